// The service's renames and deletes recorded on the rows, the folder delete's walk, and the
// commits after the disk work.
#include <gtest/gtest.h>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/update/DeleteFolderUpdater.h"
#include "Agent/sync/update/testing/ServerUpdateRows.h"

namespace velko::sync {
namespace {

using testing::CServerUpdateRowsTest;

class RenameTest : public CServerUpdateRowsTest {};

// Each case stores a row in one status, renames it and compares the row read back. InSync and a
// local change without FLAG_NOTIFY_DIRTY have their flags replaced, so FLAG_MERGE is gone
// afterwards. The other renamed rows only gain FLAG_REQ_RENAME, which is why FLAG_REQ_UPDATE and
// FLAG_NOTIFY_DIRTY survive. A pending local rename gives way to the service's: FLAG_NOTIFY_RENAME
// is dropped.
TEST_F(RenameTest, ARenameIsRecordedByTheItemsStatus) {
    struct SCase {
        ESyncItemStatus status;
        uint32_t flags;
        bool hasLocalName;
        ESyncItemStatus endStatus;
        uint32_t endFlags;
        // Tells whether the level 3 message about an ignored rename is expected. A placeholder
        // also keeps its status and flags, but falls into the default branch, which logs nothing.
        bool ignored;
    } cases[] = {
        {InSync, FLAG_MERGE, true, ServerDirty, FLAG_REQ_RENAME, false},
        {AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME, true, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_REQ_RENAME,
         false},
        {DirtyRejected, FLAG_NOTIFY_DIRTY, true, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_REQ_RENAME, false},
        {AgentDirty, FLAG_MERGE, true, ServerDirty, FLAG_REQ_RENAME, false},
        {ServerDirty, FLAG_REQ_UPDATE, true, ServerDirty, FLAG_REQ_UPDATE | FLAG_REQ_RENAME, false},
        {PendingUpdate, 0, true, PendingUpdate, FLAG_REQ_RENAME, false},
        // Nothing on disk yet: the new name is simply the name it will be created with.
        {ServerDirty, FLAG_REQ_UPDATE, false, ServerDirty, FLAG_REQ_UPDATE, false},
        {AgentObsolete, 0, true, AgentObsolete, 0, true},
        {PendingDelete, 0, true, PendingDelete, 0, true},
        {NewPlaceholder, 0, true, NewPlaceholder, 0, false},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(n);
        // The running number keeps the cases apart: they share one project folder, and a name used
        // twice would bring in the conflict rules that another test covers.
        const std::string name = "old" + std::to_string(n) + ".txt";
        const std::string renamed = "new" + std::to_string(n) + ".txt";
        CSyncItemPtr item;
        OnEngine([&] {
            item = Add(m_Project->id(), ITEM_TYPE_FILE, name, c.status, c.flags, "r" + std::to_string(n));
            if (!c.hasLocalName) {
                // The name moves from the local to the server side, the state of an item announced
                // but not yet on disk. RequestRename then finds no local name to differ from and
                // leaves FLAG_REQ_RENAME off.
                item->set_server_name(name);
                item->set_name_null();
                Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
            }
        });
        ++n;
        // Cleared per case, so the count below covers this rename alone.
        m_Log.Clear();
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.RequestRename(item.Get(), renamed); }), "");
        CSyncItemPtr row = Row(item->id());
        EXPECT_EQ(row->status(), c.endStatus);
        EXPECT_EQ(row->flags(), c.endFlags);
        // This holds for the ignored statuses too: RequestRename sets the server name before it
        // looks at the status and stores the row after it.
        EXPECT_EQ(row->server_name(), renamed);
        EXPECT_EQ(m_Log.Count("Request rename ignored for ", 3), c.ignored ? 1u : 0u);
    }
}

// RequestRename keeps two forms of the name: the one made valid for the disk as server name, and
// the one the service sent as original name.
TEST_F(RenameTest, AServerNameIsMadeValidAndTheNameAsSentKeptAsOriginal) {
    CSyncItemPtr item = AddOnEngine(m_Project->id(), ITEM_TYPE_FILE, "a.txt", InSync, 0, "r1");
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.RequestRename(item.Get(), "x/y.txt"); }), "");
    CSyncItemPtr row = Row(item->id());
    // What replaces the slash is left to os::ValidFilename; the test only asks that the slash is
    // gone and the name was changed.
    EXPECT_NE(row->server_name(), "x/y.txt");
    EXPECT_EQ(row->server_name().find('/'), std::string::npos);
    EXPECT_EQ(row->original_name(), "x/y.txt");
}

// Each case lets one row hold the name "Taken" plus a number and renames a second row to it. The
// holder's status picks the outcome: both rows marked as conflict, the holder cut off from the
// service, the clash accepted because a rename on disk will follow, or an error that undoes the
// rename.
TEST_F(RenameTest, TheRowHoldingTheNewNameDecidesTheConflict) {
    struct SCase {
        const char* name;
        ESyncItemStatus otherStatus;
        uint32_t otherFlags;
        bool renamedHasLocalName;  // false: the renamed item is not on disk yet (no req-rename)
        const char* error;         // empty: none
        uint32_t renamedConflict;
        ESyncItemStatus otherEnd;
        uint32_t otherEndFlags;
        // False for the pending delete alone: ResolveNameConflict takes the server ids off that
        // row, so it no longer stands for an item of the service, while the renamed one gets the
        // conflict flag.
        bool otherKeepsServerId;
    } cases[] = {
        {"local change", AgentDirty, FLAG_NOTIFY_DIRTY, true, "", FLAG_CONFLICT, AgentDirty,
         FLAG_NOTIFY_DIRTY | FLAG_CONFLICT, true},
        {"rejected", DirtyRejected, 0, true, "", FLAG_CONFLICT, AgentDirty, FLAG_CONFLICT, true},
        {"obsolete", AgentObsolete, 0, true, "", 0, AgentObsolete, 0, true},
        {"pending delete", PendingDelete, 0, true, "", FLAG_CONFLICT, PendingDelete, 0, false},
        {"swap", InSync, 0, true, "", 0, InSync, 0, true},
        {"in sync, no rename", InSync, 0, false, "Invalid conflict item", 0, InSync, 0, true},
        {"server dirty, no rename", ServerDirty, FLAG_REQ_UPDATE, false, "Invalid conflict item", 0, ServerDirty,
         FLAG_REQ_UPDATE, true},
        {"placeholder", NewPlaceholder, 0, true, "Invalid conflict item", 0, NewPlaceholder, 0, true},
        {"moving away", InSync, FLAG_REQ_RENAME, false, "", 0, InSync, FLAG_REQ_RENAME, true},
    };
    int n = 0;
    // Counts the cases that end in an error, three in this table, to compare with the log after
    // the loop.
    size_t errors = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string taken = "Taken" + std::to_string(n) + ".txt";
        CSyncItemPtr item, other;
        OnEngine([&] {
            other = Add(m_Project->id(), ITEM_TYPE_FILE, taken, c.otherStatus, c.otherFlags, "o" + std::to_string(n));
            // With a rename of its own pending to another name, the holder will free the contested
            // one. In the last case "elsewhere8" differs from "Taken8.txt", so ResolveNameConflict
            // returns before it looks at the status; without that the InSync holder would cause
            // the error, as the renamed item has no FLAG_REQ_RENAME.
            if (c.otherFlags & FLAG_REQ_RENAME) {
                other->set_server_name("elsewhere" + std::to_string(n));
                Engine().ItemsDb().Update(other.Get(), NO_SYNC_OPERATION);
            }
            // The renamed item starts InSync when it is on disk, and RequestRename then gives it
            // FLAG_REQ_RENAME, which turns a clash with a synced row into a swap. Otherwise it
            // starts as a pending download, gets no such flag, and the same clash is an error.
            item = Add(m_Project->id(), ITEM_TYPE_FILE, "mine" + std::to_string(n), c.renamedHasLocalName ? InSync
                                                                                                       : ServerDirty,
                       c.renamedHasLocalName ? 0u : uint32_t(FLAG_REQ_UPDATE), "m" + std::to_string(n));
            if (!c.renamedHasLocalName) {
                item->set_server_name(item->name());
                item->set_name_null();
                Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
            }
        });
        ++n;
        // The helper returns the error's text, or an empty string when the update went through.
        const std::string error = InTransaction([&](CServerUpdate& u) { u.RequestRename(item.Get(), taken); });
        if (*c.error) {
            // The error names the holder of the name, not the renamed item. Its path is empty
            // because ResolveNameConflict passes an empty string for it.
            EXPECT_EQ(error, std::string(c.error) + " [itemId=" + std::to_string(other->id()) + " path=]");
            // The row is read from the table again because the item object in memory already
            // carries the new server name. The counter has moved on by now, hence the minus one.
            EXPECT_EQ(Row(item->id())->ServerSideName(), "mine" + std::to_string(n - 1));  // rolled back
            ++errors;
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(Row(item->id())->flags() & FLAG_CONFLICT, c.renamedConflict);
        CSyncItemPtr otherRow = Row(other->id());
        EXPECT_EQ(otherRow->status(), c.otherEnd);
        EXPECT_EQ(otherRow->flags(), c.otherEndFlags);
        EXPECT_EQ(otherRow->has_srv_file_id(), c.otherKeepsServerId);
    }
    // The log is not cleared between the cases, so it must hold one level 1 line per expected
    // error, and one line about an internal conflict from the swap case.
    EXPECT_EQ(m_Log.Count("Sync error: conflict ", 1), errors);
    EXPECT_EQ(m_Log.Count("Sync: internal name conflict with: ", 3), 1u);
}

// The early return for an external project's root comes before the row is touched, so name, server
// name and status must stay as they were.
TEST_F(RenameTest, TheRenameOfAnExternalProjectsFolderOnlyAsksForTheProjectListAgain) {
    CSyncItemPtr root;
    OnEngine([&] {
        const long long epf = testing::AddRoot(Engine(), m_Folder.File("epf"), EXTERNAL_PROJECT_FOLDER);
        root = testing::AddProject(Engine(), epf, "Mine", "ext1");
    });
    // The count is taken before the rename because adding the root and the project may have
    // changed the list already; only the difference of one matters.
    const int before = Read<int>([&] { return Engine().ProjectManager().ChangeCount(); });
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.RequestRename(root.Get(), "Theirs"); }), "");
    CSyncItemPtr row = Row(root->id());
    EXPECT_EQ(row->name(), "Mine");
    EXPECT_FALSE(row->has_server_name());
    EXPECT_EQ(row->status(), InSync);
    EXPECT_EQ(Read<int>([&] { return Engine().ProjectManager().ChangeCount(); }), before + 1);
}

// CommitItemRenamed moves the server name to the local name and clears both rename flags. The row
// becomes InSync only if no work is left: FLAG_REQ_UPDATE, FLAG_MISSING or FLAG_LOCAL_COPY each
// keep it ServerDirty. The operation depends on the kind, with the project root asked for first
// because it is a folder as well.
TEST_F(RenameTest, ACommittedRenameTakesTheServerNameAndNamesItsCauseByKind) {
    struct SCase {
        const char* name;
        ESyncItemType type;
        bool root;
        uint32_t flags;
        ESyncItemStatus endStatus;
        const char* operation;
    } cases[] = {
        {"file", ITEM_TYPE_FILE, false, FLAG_REQ_RENAME, InSync, "SRV_FILE_RENAME"},
        {"file still to download", ITEM_TYPE_FILE, false, FLAG_REQ_RENAME | FLAG_REQ_UPDATE, ServerDirty,
         "SRV_FILE_RENAME"},
        {"file to copy", ITEM_TYPE_FILE, false, FLAG_REQ_RENAME | FLAG_LOCAL_COPY, ServerDirty, "SRV_FILE_RENAME"},
        {"file missing", ITEM_TYPE_FILE, false, FLAG_NOTIFY_RENAME | FLAG_MISSING, ServerDirty, "SRV_FILE_RENAME"},
        {"folder", ITEM_TYPE_FOLDER, false, FLAG_REQ_RENAME, InSync, "SRV_FOLDER_RENAME"},
        {"project", ITEM_TYPE_FOLDER, true, FLAG_REQ_RENAME, InSync, "SRV_PROJECT_RENAME"},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item;
        OnEngine([&] {
            item = c.root ? testing::AddProject(Engine(), m_RootId, "R" + std::to_string(n), "c" + std::to_string(n))
                          : Add(m_Project->id(), c.type, "before" + std::to_string(n), ServerDirty, 0,
                                "c" + std::to_string(n));
            // Rows made by AddProject and by Add are brought to the same state here: a rename
            // recorded by the service and, as far as the disk goes, just carried out.
            item->set_status(ServerDirty);
            item->set_flags(c.flags);
            item->set_server_name("after" + std::to_string(n));
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
        // The updates of the setup are reported too, so the list is emptied right before the
        // commit.
        m_Operations.m_Seen.clear();
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.CommitItemRenamed(item.Get()); }), "");
        CSyncItemPtr row = Row(item->id());
        EXPECT_EQ(row->name(), "after" + std::to_string(n));
        EXPECT_FALSE(row->has_server_name());
        EXPECT_EQ(row->status(), c.endStatus);
        EXPECT_EQ(row->flags() & (FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME), 0u);
        // The comparison with a list of one entry also proves that the commit writes the row once,
        // not twice.
        EXPECT_EQ(m_Operations.m_Seen, std::vector<std::string>{std::string(c.operation) + ":" + std::to_string(item->id())});
        ++n;
    }
}

// The second content flag shows that only the map name bit is taken away and the rest of the mask
// stays.
TEST_F(RenameTest, TheMapNameMarkIsClearedOnceTheLocalNameWasReported) {
    CSyncItemPtr item;
    OnEngine([&] {
        item = Add(m_Project->id(), ITEM_TYPE_FILE, "mapped.txt", InSync, 0, "map1");
        item->set_content_flags(CONTENT_FLAG_MAP_NAME | CONTENT_FLAG_PDF);
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.ResetMapLocalName(item.Get()); }), "");
    EXPECT_EQ(Row(item->id())->content_flags(), uint32_t(CONTENT_FLAG_PDF));
}

class DeleteFileTest : public CServerUpdateRowsTest {};

// RequestDeleteFile first turns the InSync row into PendingDelete and then compares versions. The
// lut is checked first; after it the md5 decides if the service sent one, otherwise mtime and size
// together. A mismatch turns the row back into a local change to be sent, so a newer file is not
// lost.
TEST_F(DeleteFileTest, TheServiceMustHaveDeletedTheVersionTheAgentHolds) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    const std::string otherMd5 = "fedcba9876543210fedcba9876543210";
    struct SCase {
        const char* name;
        const char* itemLut;  // "" none
        const char* itemMd5;
        // A signature that differs from the md5 marks a compound document, whose md5 is then not
        // compared. A signature equal to the md5 does not, so there a foreign md5 still counts as
        // another version.
        const char* itemSignature;
        const char* lut;
        long mtime;
        long long size;
        // Null makes mtime and size decide. With an md5 given they are ignored, which the cases
        // with mtime 1 and size 1 show: the row holds 100 and 10 and the delete is accepted all
        // the same.
        const std::string* expectedMd5;
        ESyncItemStatus endStatus;
        uint32_t endFlags;
    } cases[] = {
        {"same lut, mtime and size", "L1", "", "", "L1", 100, 10, nullptr, PendingDelete, 0},
        {"other lut", "L1", "", "", "L2", 100, 10, nullptr, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
        {"other mtime", "L1", "", "", "L1", 101, 10, nullptr, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
        {"other size", "L1", "", "", "L1", 100, 11, nullptr, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
        {"no lut of its own", "", "", "", "L9", 100, 10, nullptr, PendingDelete, 0},
        {"no lut, other mtime", "", "", "", "L9", 5, 10, nullptr, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
        {"same md5", "L1", md5.c_str(), "", "L1", 1, 1, &md5, PendingDelete, 0},
        {"other md5", "L1", md5.c_str(), "", "L1", 100, 10, &otherMd5, AgentDirty,
         FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
        {"other md5 of a compound document", "L1", md5.c_str(), "sig", "L1", 1, 1, &otherMd5, PendingDelete, 0},
        {"other md5, signature equal to md5", "L1", md5.c_str(), md5.c_str(), "L1", 100, 10, &otherMd5, AgentDirty,
         FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
        {"no md5 of its own", "L1", "", "", "L1", 1, 1, &otherMd5, PendingDelete, 0},
        {"md5 given, other lut", "L1", md5.c_str(), "", "L2", 100, 10, &md5, AgentDirty,
         FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item;
        OnEngine([&] {
            item = Add(m_Project->id(), ITEM_TYPE_FILE, "f" + std::to_string(n), InSync, 0, "d" + std::to_string(n));
            // The held version that the table's values are measured against: mtime 101 or size 11
            // is off by one and must already be a mismatch.
            item->set_mtime(100);
            item->set_size(10);
            // Set so that the test can see the lock go, which happens whether or not the delete is
            // accepted.
            item->set_lock_id(4);
            // An empty entry skips the setter, so the row has no value at all. A missing lut or
            // md5 on the row counts as a match and leaves the decision to the remaining checks.
            if (*c.itemLut) item->set_srv_lut(c.itemLut);
            if (*c.itemMd5) item->set_md5(c.itemMd5);
            if (*c.itemSignature) item->set_signature(c.itemSignature);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
        ++n;
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                      u.RequestDeleteFile(item.Get(), c.lut, c.mtime, c.size, c.expectedMd5, 31);
                  }),
                  "");
        CSyncItemPtr row = Row(item->id());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status(), c.endStatus);
        EXPECT_EQ(row->flags(), c.endFlags);
        EXPECT_FALSE(row->has_lock_id());
        // The deleting user is recorded after the version check, in both outcomes.
        EXPECT_EQ(row->srv_last_mod_user_id(), 31);
    }
}

// A row that carries FLAG_CONFLICT and turns PendingDelete is removed at once. For an obsolete row
// the status from before the call counts, since the call itself changes it; the row is removed at
// the end. Local changes stay and are marked with FLAG_UNSUBSCRIBE.
TEST_F(DeleteFileTest, ConflictsAndObsoleteRowsGoAtOnceAndALocalChangeIsKept) {
    struct SCase {
        const char* name;
        ESyncItemStatus status;
        uint32_t flags;
        // When false, the row must be gone and the two end values beside it are not looked at.
        bool rowKept;
        ESyncItemStatus endStatus;
        uint32_t endFlags;
    } cases[] = {
        {"conflicted server version", ServerDirty, FLAG_CONFLICT | FLAG_REQ_UPDATE, false, InSync, 0},
        {"obsolete", AgentObsolete, 0, false, InSync, 0},
        {"local change", AgentDirty, FLAG_NOTIFY_DIRTY, true, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
        {"rejected change", DirtyRejected, 0, true, AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = AddOnEngine(m_Project->id(), ITEM_TYPE_FILE, "g" + std::to_string(n), c.status, c.flags,
                                        "g" + std::to_string(n));
        ++n;
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                      u.RequestDeleteFile(item.Get(), "L", 10, 0, nullptr, -1);
                  }),
                  "");
        CSyncItemPtr row = Row(item->id());
        ASSERT_EQ(bool(row), c.rowKept);
        if (!row) continue;
        EXPECT_EQ(row->status(), c.endStatus);
        EXPECT_EQ(row->flags(), c.endFlags);
    }
}

class DeleteFolderTest : public CServerUpdateRowsTest {
protected:
    // Runs the walk to its end on the engine thread; the number of steps.
    int RunWalk(SDeleteFolderUpdater& updater, long long folderId, int limit = 100) {
        // The step for which ProcessMore returns false is counted too. A result equal to the limit
        // may mean that the walk was cut off rather than finished.
        int steps = 0;
        OnEngine([&] {
            CCommandContext context(&Engine(), folderId);
            while (steps < limit) {
                ++steps;
                if (!updater.ProcessMore(context)) break;
            }
        });
        return steps;
    }
    // The row is loaded again, so the request works on the stored state and not on the object from
    // the setup. It does not run through InTransaction, because the external project's branch
    // opens a transaction itself and SQLite does not nest them. The updater may outlive the row
    // object: it was handed the folder's id.
    std::unique_ptr<SDeleteFolderUpdater> Request(unsigned messageId, const CSyncItemPtr& folder) {
        std::unique_ptr<SDeleteFolderUpdater> updater;
        OnEngine([&] {
            CServerUpdate u = Update();
            CSyncItemPtr row = Engine().ItemsDb().Load(folder->id());
            updater = u.RequestDeleteFolder(messageId, row.Get());
        });
        return updater;
    }
    // The 32 is the kClientOk code that the server update sends as its acknowledgement.
    size_t Acks(unsigned messageId) { return m_Agent.CountCalls("SendClientMessage(32," + std::to_string(messageId) + ",)"); }
};

// With the whole project going, a local change deep inside cannot hold its folders back. The file
// two levels down ends as DirtyRejected with FLAG_NOTIFY_DIRTY still set, while G, F and the root
// above it are marked for deletion just like the unchanged file.
TEST_F(DeleteFolderTest, AProjectDeleteRejectsALocalChangeAndStillMarksItsFolders) {
    CSyncItemPtr folder, sub, changed, plain;
    OnEngine([&] {
        folder = Add(m_Project->id(), ITEM_TYPE_FOLDER, "F", InSync, 0, "F");
        sub = Add(folder->id(), ITEM_TYPE_FOLDER, "G", InSync, 0, "G");
        changed = Add(sub->id(), ITEM_TYPE_FILE, "changed.txt", AgentDirty, FLAG_NOTIFY_DIRTY, "c");
        plain = Add(folder->id(), ITEM_TYPE_FILE, "plain.txt", InSync, 0, "p");
    });
    std::unique_ptr<SDeleteFolderUpdater> updater = Request(0, m_Project);
    ASSERT_TRUE(updater);
    EXPECT_TRUE(updater->m_ProjectDelete);
    RunWalk(*updater, m_Project->id());
    EXPECT_EQ(Row(changed->id())->status(), DirtyRejected);
    EXPECT_TRUE(Row(changed->id())->HasFlag(FLAG_NOTIFY_DIRTY));
    EXPECT_EQ(Row(plain->id())->status(), PendingDelete);
    EXPECT_EQ(Row(sub->id())->status(), PendingDelete);
    EXPECT_EQ(Row(folder->id())->status(), PendingDelete);
    EXPECT_EQ(Row(m_Project->id())->status(), PendingDelete);
}

// The counterpart of the project delete: the changed file stays a local change, and the folders
// that contain it, G and then F, become local changes to be sent again, since the file needs them.
// The sibling H holds nothing worth keeping and is marked for deletion. The climb ends at F, the
// folder the service deleted, so the project root stays InSync.
TEST_F(DeleteFolderTest, AFolderDeleteKeepsALocalChangeAndEveryFolderAboveItUpToTheDeletedOne) {
    CSyncItemPtr folder, sub, changed, sibling;
    OnEngine([&] {
        folder = Add(m_Project->id(), ITEM_TYPE_FOLDER, "F", InSync, 0, "F");
        sub = Add(folder->id(), ITEM_TYPE_FOLDER, "G", InSync, 0, "G");
        changed = Add(sub->id(), ITEM_TYPE_FILE, "changed.txt", AgentDirty, FLAG_NOTIFY_DIRTY, "c");
        sibling = Add(folder->id(), ITEM_TYPE_FOLDER, "H", InSync, 0, "H");
    });
    std::unique_ptr<SDeleteFolderUpdater> updater = Request(0, folder);
    ASSERT_TRUE(updater);
    EXPECT_FALSE(updater->m_ProjectDelete);
    RunWalk(*updater, folder->id());
    EXPECT_EQ(Row(changed->id())->status(), AgentDirty);
    EXPECT_EQ(Row(sub->id())->status(), AgentDirty);
    EXPECT_TRUE(Row(sub->id())->HasFlag(FLAG_NOTIFY_DIRTY));
    EXPECT_EQ(Row(folder->id())->status(), AgentDirty);
    EXPECT_TRUE(Row(folder->id())->HasFlag(FLAG_NOTIFY_DIRTY));
    EXPECT_EQ(Row(sibling->id())->status(), PendingDelete);
    EXPECT_EQ(Row(m_Project->id())->status(), InSync);
}

TEST_F(DeleteFolderTest, AProjectRootWithItsOwnLocalChangeBecomesTheLocalUsersProject) {
    OnEngine([&] {
        // The change sits on the root itself, not on an item below it, and is stored before the
        // request because Request loads the row from the table.
        m_Project->set_status(AgentDirty);
        m_Project->set_flags(FLAG_NOTIFY_DIRTY);
        Engine().ItemsDb().Update(m_Project.Get(), NO_SYNC_OPERATION);
    });
    std::unique_ptr<SDeleteFolderUpdater> updater = Request(0, m_Project);
    RunWalk(*updater, m_Project->id());
    EXPECT_EQ(Row(m_Project->id())->status(), DirtyRejected);
    // Id and name of the owner are joined into one string on the engine thread, so a single
    // comparison covers both.
    const std::string owner = Read<std::string>([&] {
        CSyncProjectPtr p = Engine().ProjectsDb().FindForRoot(m_Project->id());
        return std::to_string(p->owner_id()) + " " + p->owner();
    });
    EXPECT_EQ(owner, "42 user@example.com");
}

TEST_F(DeleteFolderTest, ThreeLevelsTakeOneStepPerFolderAndOneRevisitPerParentAndAcknowledgeAtTheEnd) {
    // The project stands at index 0, so L0, the folder to delete, is at index 1. Each folder is
    // added below the last one in the chain, which makes the nesting.
    std::vector<CSyncItemPtr> chain{m_Project};
    OnEngine([&] {
        for (int level = 0; level < 3; ++level) {
            CSyncItemPtr folder = Add(chain.back()->id(), ITEM_TYPE_FOLDER, "L" + std::to_string(level), InSync, 0,
                                      "L" + std::to_string(level));
            Add(folder->id(), ITEM_TYPE_FILE, "file.txt", InSync, 0, "f" + std::to_string(level));
            chain.push_back(folder);
        }
        // An obsolete folder below L0 must vanish during the walk without costing a step: the
        // expected count of five has no place for it.
        Add(chain[1]->id(), ITEM_TYPE_FOLDER, "obsolete", AgentObsolete, 0, "obs");
    });
    std::unique_ptr<SDeleteFolderUpdater> updater = Request(777, chain[1]);
    int steps = 0;
    OnEngine([&] {
        CCommandContext context(&Engine(), chain[1]->id());
        // The walk is driven by hand instead of through RunWalk, because the acknowledgement has
        // to be looked at after each single step.
        bool more = true;
        while (more && steps < 50) {
            more = updater->ProcessMore(context);
            ++steps;
            // The service hears of the delete only when the whole walk is done.
            EXPECT_EQ(Acks(777), more ? 0u : 1u) << "step " << steps;
        }
    });
    // L0, L1, L2 and their revisits of L1 and L0.
    EXPECT_EQ(steps, 5);
    // Starts at 1 to leave out the project, which must stay InSync as checked at the end.
    for (size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(Row(chain[i]->id())->status(), PendingDelete) << i;
    // The obsolete folder's row was not kept by the setup, so it is looked up by its server file
    // id.
    EXPECT_EQ(Read<long long>([&] {
                  return Engine().SyncDb().executeint64("select count(*) from sync_items where srv_file_id='obs'");
              }),
              0);
    EXPECT_EQ(Row(m_Project->id())->status(), InSync);
}

TEST_F(DeleteFolderTest, AnExternalProjectIsDetachedAndAcknowledgedAtOnce) {
    CSyncItemPtr root, inside;
    OnEngine([&] {
        // No project folder may start for the root meanwhile: one that finds its project pending
        // delete completes the delete at once.
        Engine().ProjectFolders().OnNotifyEngineStopped();
        const long long epf = testing::AddRoot(Engine(), m_Folder.File("epf"), EXTERNAL_PROJECT_FOLDER);
        root = testing::AddProject(Engine(), epf, "Mine", "ext1");
        inside = Add(root->id(), ITEM_TYPE_FILE, "kept.txt", InSync, 0, "k");
    });
    // No updater comes back, as there is nothing to walk: RequestDeleteFolder has marked the root,
    // removed the rows below it and committed before it returned. The acknowledgement is therefore
    // already sent here, unlike in a walk, where it waits for the last step.
    std::unique_ptr<SDeleteFolderUpdater> updater = Request(778, root);
    EXPECT_FALSE(updater);
    EXPECT_EQ(Acks(778), 1u);
    CSyncItemPtr row = Row(root->id());
    EXPECT_EQ(row->status(), PendingDelete);
    // FLAG_UNSUBSCRIBE makes a later CommitItemDeleted drop the root's row without reporting a
    // delete by the service.
    EXPECT_EQ(row->flags(), uint32_t(FLAG_UNSUBSCRIBE));
    // Only the row of the file goes; this branch does no work on disk.
    EXPECT_FALSE(Row(inside->id()));
}

class CommitDeletedTest : public CServerUpdateRowsTest {};

// CommitItemDeleted removes a pending row and names the cause by kind, the project root before the
// plain folder. An unsubscribed row goes without a cause. If the service still has to be told, the
// row is updated instead and lives on with its server side only.
TEST_F(CommitDeletedTest, OnlyPendingDeletesChangeAndAnUnsubscribeStillToSendKeepsItsRow) {
    struct SCase {
        const char* name;
        ESyncItemType type;
        bool root;
        ESyncItemStatus status;
        uint32_t flags;
        // A removal is reported with the word delete before the operation and an update with the
        // operation alone; the item's id is added when the expected list is built.
        const char* seen;  // the table's report; "" none
        bool rowKept;
    } cases[] = {
        {"file", ITEM_TYPE_FILE, false, PendingDelete, 0, "delete SRV_FILE_DELETE", false},
        {"folder", ITEM_TYPE_FOLDER, false, PendingDelete, 0, "delete SRV_FOLDER_DELETE", false},
        {"project", ITEM_TYPE_FOLDER, true, PendingDelete, 0, "delete SRV_PROJECT_DELETE", false},
        {"unsubscribed", ITEM_TYPE_FILE, false, PendingDelete, FLAG_UNSUBSCRIBE, "delete NO_SYNC_OPERATION", false},
        {"unsubscribe to send", ITEM_TYPE_FOLDER, false, PendingDelete, FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE,
         "NO_SYNC_OPERATION", true},
        {"not pending", ITEM_TYPE_FILE, false, AgentDirty, FLAG_NOTIFY_DIRTY, "", true},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item;
        OnEngine([&] {
            item = c.root ? testing::AddProject(Engine(), m_RootId, "D" + std::to_string(n), "x" + std::to_string(n))
                          : Add(m_Project->id(), c.type, "del" + std::to_string(n), InSync, 0, "x" + std::to_string(n));
            item->set_status(c.status);
            item->set_flags(c.flags);
            // Gives the row a file system id, so that the loss of it can be seen in the case that
            // keeps the row.
            item->set_node_id(5);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        });
        ++n;
        // Taken before the commit, since the report and the look-up afterwards need it even when
        // the row is gone.
        const long long id = item->id();
        m_Operations.m_Seen.clear();
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.CommitItemDeleted(item.Get()); }), "");
        // For a row that is not pending the list must be empty: not even an update without an
        // operation may be written.
        const std::vector<std::string> expected =
            *c.seen ? std::vector<std::string>{std::string(c.seen) + ":" + std::to_string(id)}
                    : std::vector<std::string>{};
        EXPECT_EQ(m_Operations.m_Seen, expected);
        CSyncItemPtr row = Row(id);
        ASSERT_EQ(bool(row), c.rowKept);
        // The local name has moved to the server side. This is case 4, so the name is "del4", and
        // the counter is already at 5.
        if (row && c.flags & FLAG_SEND_UNSUBSCRIBE) {
            EXPECT_FALSE(row->has_name());
            EXPECT_EQ(row->server_name(), "del" + std::to_string(n - 1));
            EXPECT_FALSE(row->has_node_id());
        }
    }
}

class ParentCycleTest : public CServerUpdateRowsTest {};

// Each case makes a folder A with B inside, then puts A below B, so that the parent links run in a
// circle and no longer reach the project. The filter functions and the folder delete follow those
// links, and each must notice the circle and throw instead of going round for good.
TEST_F(ParentCycleTest, ACyclePlantedBySqlEndsEveryWalkWithAConsistencyError) {
    struct SCase {
        const char* name;
        bool filtered;  // both folders inherit a filter
        std::function<void(CServerUpdate&, CSyncItem* a)> walk;
    } cases[] = {
        {"filter look-up", true, [](CServerUpdate& u, CSyncItem* a) {
             std::string letters;
             u.GetFilter(a, letters);
         }},
        {"filter match", true, [](CServerUpdate& u, CSyncItem* a) { u.MatchFilter(a, "x.doc"); }},
        {"filter set below an inherited filter", true, [](CServerUpdate& u, CSyncItem* a) { u.UpdateFilter(a, "D"); }},
        {"filter set, recursive", false, [](CServerUpdate& u, CSyncItem* a) { u.UpdateFilter(a, "IR"); }},
        {"filter removed, recursive", false, [](CServerUpdate& u, CSyncItem* a) { u.UpdateFilter(a, "ER"); }},
        {"folder delete", false, [this](CServerUpdate& u, CSyncItem* a) {
             std::unique_ptr<SDeleteFolderUpdater> updater = u.RequestDeleteFolder(5, a);
             CCommandContext context(&Engine(), a->id());
             // The limit of 100 steps lets the test end if the walk misses the cycle; the error
             // text would then still be "none" and the comparison fails.
             for (int step = 0; step < 100 && updater->ProcessMore(context); ++step) {
             }
         }},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr a, b;
        OnEngine([&] {
            a = Add(m_Project->id(), ITEM_TYPE_FOLDER, "A" + std::to_string(n), InSync, 0, "a" + std::to_string(n));
            b = Add(a->id(), ITEM_TYPE_FOLDER, "B" + std::to_string(n), InSync, 0, "b" + std::to_string(n));
            Add(b->id(), ITEM_TYPE_FILE, "x.doc", InSync, 0, "x" + std::to_string(n));
        });
        ++n;
        // Marks both folders as inheriting a filter, so that a look-up has a reason to climb from
        // A to B and back.
        const std::string flags = c.filtered ? std::to_string(CONTENT_FLAG_FILTER) : "0";
        Sql("update sync_items set content_flags=" + flags + " where id in (" + std::to_string(a->id()) + "," +
            std::to_string(b->id()) + ")");
        // Written with plain SQL, past the items table's own methods. With A as 10 and B as 11,
        // row 11 already has parent 10, and row 10 now gets parent 11.
        Sql("update sync_items set parent_id=" + std::to_string(b->id()) + " where id=" + std::to_string(a->id()));
        // Tells the outcomes apart: "none" stays if nothing was thrown, and an exception of
        // another type is prefixed with "other: ".
        std::string error = "none";
        OnEngine([&] {
            try {
                CServerUpdate u = Update();
                // Loaded after the SQL, because the objects from the setup still hold the old
                // parent and content flags.
                CSyncItemPtr row = Engine().ItemsDb().Load(a->id());
                c.walk(u, row.Get());
            } catch (const CConsistencyError& e) {
                error = e.Message();
            } catch (const std::exception& e) {
                error = std::string("other: ") + e.what();
            }
        });
        EXPECT_EQ(error, "Sync item parent cycle");
    }
}

}  // namespace
}  // namespace velko::sync
