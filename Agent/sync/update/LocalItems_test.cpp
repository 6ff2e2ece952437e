// New, vanished and renamed local items on a started engine over a real SQLite file: what each
// status becomes, which flags and columns change, and which operation the items table tells its
// observers.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "Agent/sync/update/testing/LocalUpdateFixture.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;

// Builds an entry in memory, so a test can report a file or folder that need not exist on disk.
// The type bits in m_Mode tell the two kinds apart, and the defaults describe an empty regular
// file.
CDirectoryEntry Entry(const std::string& name, bool folder = false, int64_t mtime = 10, int64_t size = 0,
                      uint64_t inode = 0) {
    CDirectoryEntry entry;
    entry.m_Name = name;
    entry.m_Mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    entry.m_ModificationTime = mtime;
    entry.m_Size = size;
    entry.m_Inode = inode;
    return entry;
}

// Gives the tests direct access to rows for preparing and counting them. Columns set through
// Change bypass m_Ops, so they do not show up among the operations a test takes afterwards.
class LocalItemsTest : public CLocalUpdateFixture {
protected:
    // Runs fn on the engine thread with the item's row, and writes what fn changed (unobserved).
    void Change(const CSyncItemPtr& item, const std::function<void(CSyncItem*)>& fn) {
        OnEngine([&] {
            fn(item.Get());
            // The recorder is detached around this one write and attached again within the same
            // engine call, so no other engine work can go unrecorded in between.
            Items().RemoveClient(&m_Ops);
            Items().Update(item.Get(), NO_SYNC_OPERATION);
            Items().AddClient(&m_Ops);
        });
    }
    // Counts the rows the items table lists under the parent, which shows whether a call added a
    // row or reused one.
    size_t Rows(long long parentId) {
        return Read<size_t>([&] { return Items().GetFolderList(parentId).Size(); });
    }
    std::string ProjectPath() { return m_Root + "/P"; }
};

// Each case plants an item, calls ObsoleteItem on it and compares what is left of the row. InSync
// and DirtyRejected items stay as AgentObsolete, while a NewPlaceholder, a PendingDelete without
// FLAG_SEND_UNSUBSCRIBE and the dirty conflict copy lose their row.
TEST_F(LocalItemsTest, VanishedItemByStatus) {
    // As an example, "dirty" starts with six flags and no server id and ends AgentObsolete with
    // three of them: FLAG_NOTIFY_DIRTY, FLAG_UPLOAD and FLAG_RECOVERY. Where kept is false, the
    // columns from statusAfter to userIdSet are not compared and are only fillers.
    struct SCase {
        const char* name;
        ESyncItemType type;
        ESyncItemStatus status;
        uint32_t flags;
        bool srvId;
        bool kept;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
        bool localNameKept;
        bool userIdSet;
        std::string op;  // the last operation told, "" for none
    } cases[] = {
        {"in sync", ITEM_TYPE_FILE, InSync, FLAG_CONFLICT | FLAG_RECOVERY | FLAG_NOTIFY_RENAME, true, true,
         AgentObsolete, FLAG_RECOVERY, false, true, "update:0"},
        {"rejected", ITEM_TYPE_FILE, DirtyRejected, FLAG_NOTIFY_DIRTY, true, true, AgentObsolete, 0, false, true,
         "update:0"},
        {"dirty conflict copy", ITEM_TYPE_FILE, AgentDirty, FLAG_CONFLICT | FLAG_NOTIFY_DIRTY, true, false, InSync, 0,
         false, true, "delete:0"},
        {"dirty", ITEM_TYPE_FILE, AgentDirty,
         FLAG_CONFLICT | FLAG_NOTIFY_DIRTY | FLAG_UPLOAD | FLAG_RECOVERY | FLAG_NOTIFY_RENAME | FLAG_MERGE, false, true,
         AgentObsolete, FLAG_NOTIFY_DIRTY | FLAG_UPLOAD | FLAG_RECOVERY, false, true, "update:0"},
        {"server dirty, content pending", ITEM_TYPE_FILE, ServerDirty, FLAG_REQ_UPDATE | FLAG_REQ_RENAME, true, true,
         ServerDirty, FLAG_REQ_UPDATE, false, false, "update:0"},
        {"server dirty, local copy", ITEM_TYPE_FILE, ServerDirty, FLAG_LOCAL_COPY, true, true, ServerDirty,
         FLAG_LOCAL_COPY, false, false, "update:0"},
        {"server dirty", ITEM_TYPE_FOLDER, ServerDirty, FLAG_REQ_RENAME | FLAG_MERGE | FLAG_RECOVERY, true, true,
         AgentObsolete, FLAG_REQ_RENAME | FLAG_RECOVERY, true, true, "update:0"},
        {"placeholder", ITEM_TYPE_FILE, NewPlaceholder, 0, true, false, InSync, 0, false, false, "delete:0"},
        {"deleted file", ITEM_TYPE_FILE, PendingDelete, 0, true, false, InSync, 0, false, true, "delete:3"},
        {"deleted folder", ITEM_TYPE_FOLDER, PendingDelete, 0, true, false, InSync, 0, false, true, "delete:9"},
        {"unsubscribing", ITEM_TYPE_FOLDER, PendingDelete, FLAG_UNSUBSCRIBE, true, false, InSync, 0, false, true,
         "delete:0"},
        {"unsubscribe to send", ITEM_TYPE_FOLDER, PendingDelete, FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE, true, true,
         PendingDelete, FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE, false, true, "update:0"},
        {"download pending", ITEM_TYPE_FILE, PendingUpdate, FLAG_RECOVERY | FLAG_REQ_UPDATE, true, true,
         PendingUpdate, FLAG_REQ_UPDATE, false, true, "update:0"},
        {"already obsolete", ITEM_TYPE_FILE, AgentObsolete, FLAG_NOTIFY_DIRTY, true, true, AgentObsolete,
         FLAG_NOTIFY_DIRTY, true, false, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item =
            Plant(m_Project->id(), c.type, c.name, c.status, c.flags, c.srvId ? std::string("s-") + c.name : "");
        // Both columns get recognisable values first. A last modifier of 42 afterwards shows that
        // ObsoleteItem wrote the column, 7 that it left it alone, and an absent node id that it
        // was cleared.
        Change(item, [](CSyncItem* i) {
            i->set_srv_last_mod_user_id(7);
            i->set_node_id(1234);
        });
        const long long id = item->id();
        // Drops the operations told while planting, so the list taken after the call holds only
        // those of ObsoleteItem.
        TakeOps();
        CSyncItemPtr result = Read<CSyncItemPtr>([&] { return Local().ObsoleteItem(item.Get()); });
        // A null result means that the row was removed; the reload further down confirms the same
        // in the table.
        EXPECT_EQ(bool(result), c.kept);
        std::vector<std::string> ops = TakeOps();
        // Splits op at the colon: "delete:3" becomes the kind "delete" and ESyncOperation(3). An
        // empty op yields npos, but the empty branch below is chosen before colon is used.
        const size_t colon = c.op.find(':');
        const std::string expected =
            c.op.empty() ? std::string()
                         : Op(c.op.substr(0, colon).c_str(), id, ESyncOperation(std::stoi(c.op.substr(colon + 1))));
        // Only the last operation is compared, so earlier ones from the same call do not fail a
        // case. The empty string stands in for an empty list, on which back() must not be called.
        EXPECT_EQ(ops.empty() ? std::string() : ops.back(), expected);
        CSyncItemPtr after = Reload(id);
        ASSERT_EQ(bool(after), c.kept);
        if (!after) continue;
        EXPECT_EQ(after->status(), c.statusAfter);
        EXPECT_EQ(after->flags(), c.flagsAfter) << FlagsString(after->flags());
        EXPECT_EQ(after->has_name(), c.localNameKept);
        // The name must still be readable as the service's name even in the cases where the local
        // name column was nulled.
        EXPECT_EQ(after->ServerSideName(), c.name);
        EXPECT_EQ(after->srv_last_mod_user_id(), c.userIdSet ? 42 : 7);
        // An item that was AgentObsolete already is left as it is: no operation is told and its
        // flags, name and user id stay. Its node id is therefore not expected to be gone.
        if (c.status != AgentObsolete) {
            EXPECT_FALSE(after->has_node_id());
        }
    }
}

// Checks how the stored server name follows a rename. Renaming "a" to "a2" saves "a" as the server
// name and sets FLAG_NOTIFY_RENAME; renaming "b2" back to its stored server name "b" nulls that
// column, clears the flag and returns the item to InSync.
TEST_F(LocalItemsTest, RenameByStatus) {
    struct SCase {
        const char* name;
        ESyncItemStatus status;
        uint32_t flags;
        bool srvId;
        const char* serverName;  // stored server name, null for none
        const char* newName;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
        const char* nameAfter;
        const char* serverNameAfter;  // null: NULL
        // The operation the update is told with. It differs from NO_SYNC_OPERATION only where a
        // ServerDirty item is given the very name the service wants.
        ESyncOperation op;
    } cases[] = {
        {"a", InSync, 0, true, nullptr, "a2", AgentDirty, FLAG_NOTIFY_RENAME, "a2", "a", NO_SYNC_OPERATION},
        // Renamed back before the rename was sent: nothing left to send.
        {"b2", AgentDirty, FLAG_NOTIFY_RENAME, true, "b", "b", InSync, 0, "b", nullptr, NO_SYNC_OPERATION},
        // Renamed back to the service's name while its rename was pending: told as that rename.
        {"c-local", ServerDirty, 0, true, "c", "c", InSync, 0, "c", nullptr, SRV_FILE_RENAME},
        {"d", ServerDirty, FLAG_REQ_RENAME, true, nullptr, "d2", ServerDirty, FLAG_REQ_RENAME, "d2", "d",
         NO_SYNC_OPERATION},
        {"e", AgentObsolete, 0, false, nullptr, "e2", AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME, "e2", "e",
         NO_SYNC_OPERATION},
        {"f", AgentObsolete, 0, true, nullptr, "f2", AgentDirty, FLAG_NOTIFY_RENAME, "f2", "f", NO_SYNC_OPERATION},
        {"g", DirtyRejected, 0, true, nullptr, "g2", AgentDirty, FLAG_NOTIFY_RENAME, "g2", "g", NO_SYNC_OPERATION},
        {"h", NewPlaceholder, 0, true, nullptr, "h2", NewPlaceholder, 0, "h", nullptr, NO_SYNC_OPERATION},
        {"i", PendingDelete, 0, true, nullptr, "i2", PendingDelete, 0, "i2", nullptr, NO_SYNC_OPERATION},
        {"j", PendingUpdate, FLAG_REQ_UPDATE, true, nullptr, "j2", PendingUpdate, FLAG_REQ_UPDATE | FLAG_NOTIFY_RENAME,
         "j2", "j", NO_SYNC_OPERATION},
        // Never sent: whatever the rename, it is a new item for the service.
        {"k", AgentDirty, FLAG_NOTIFY_DIRTY, false, nullptr, "k2", AgentDirty, FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME,
         "k2", "k", NO_SYNC_OPERATION},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item =
            Plant(m_Project->id(), ITEM_TYPE_FILE, c.name, c.status, c.flags, c.srvId ? std::string("s-") + c.name : "");
        // Without a serverName the column stays as planted, so a server name found after the call
        // was written by RenameItem.
        if (c.serverName) Change(item, [&](CSyncItem* i) { i->set_server_name(c.serverName); });
        TakeOps();
        // The log is emptied per case as well, so the single message counted below belongs to this
        // rename.
        m_Log.Clear();
        OnEngine([&] { Local().RenameItem(item.Get(), c.newName); });
        CSyncItemPtr after = Reload(item->id());
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status(), c.statusAfter);
        EXPECT_EQ(after->flags(), c.flagsAfter) << FlagsString(after->flags());
        EXPECT_EQ(after->LocalName(), c.nameAfter);
        EXPECT_EQ(after->has_server_name(), c.serverNameAfter != nullptr);
        if (c.serverNameAfter) {
            EXPECT_EQ(after->server_name(), c.serverNameAfter);
        }
        std::vector<std::string> ops = TakeOps();
        // The placeholder rename is refused without a write: no operation, the old name "h" and
        // one log message. The other statuses all tell an update, even PendingDelete, whose status
        // and flags do not change.
        if (c.status == NewPlaceholder) {
            EXPECT_TRUE(ops.empty());
            EXPECT_EQ(m_Log.Count("IGNORE: Rename of NewPlaceholder item to h2: ", 3), 1u);
        } else {
            ASSERT_FALSE(ops.empty());
            EXPECT_EQ(ops.back(), Op("update", item->id(), c.op));
        }
    }
}

// Covers a new name that another row already claims. The outcome depends on whether that row has a
// local file, and whether the file on disk still has the recorded size and modification time.
TEST_F(LocalItemsTest, RenameOntoOtherItems) {
    const std::string folder = m_Folder.MakeFolder("root/P");
    // Another item already holds the new name and its file is not the one recorded: it is gone.
    CSyncItemPtr mover = Plant(m_Project->id(), ITEM_TYPE_FILE, "mover", InSync, 0, "s-mover");
    // No file "taken" is ever written below the project folder, so nothing on disk backs this row
    // and the rename may push it aside.
    CSyncItemPtr holder = Plant(m_Project->id(), ITEM_TYPE_FILE, "taken", InSync, 0, "s-taken");
    OnEngine([&] { Local().RenameItem(mover.Get(), "taken"); });
    EXPECT_EQ(Reload(holder->id())->status(), AgentObsolete);
    EXPECT_EQ(Reload(mover->id())->name(), "taken");
    EXPECT_EQ(Reload(mover->id())->status(), AgentDirty);

    // A server item waiting under the new name competes: both carry the conflict flag.
    CSyncItemPtr local = Plant(m_Project->id(), ITEM_TYPE_FILE, "mine", InSync, 0, "s-mine");
    CSyncItemPtr coming = Plant(m_Project->id(), ITEM_TYPE_FILE, "x", ServerDirty, FLAG_REQ_UPDATE, "s-coming");
    // With the local name nulled and only a server name stored, the row stands for an item that
    // the service announced but that has no local entry yet.
    Change(coming, [](CSyncItem* i) {
        i->set_name_null();
        i->set_server_name("theirs");
    });
    OnEngine([&] { Local().RenameItem(local.Get(), "theirs"); });
    EXPECT_TRUE(Reload(coming->id())->HasFlag(FLAG_CONFLICT));
    // The whole flag word is compared here: the pending rename survives beside the conflict flag.
    // For the other row only the one bit is tested.
    EXPECT_EQ(Reload(local->id())->flags(), uint32_t(FLAG_NOTIFY_RENAME | FLAG_CONFLICT));

    // The watcher's report of a rename the conflict resolution made: the holder's file is on disk
    // as recorded, so nothing changes.
    ASSERT_TRUE(velko::testing::WriteFile(folder + "/resolved", "12345"));
    // The row has to match the file exactly, and the modification time is not known before the
    // write, so both values are read back from disk.
    struct stat st {};
    ASSERT_EQ(stat((folder + "/resolved").c_str(), &st), 0);
    CSyncItemPtr renamed = Plant(m_Project->id(), ITEM_TYPE_FILE, "orig", InSync, 0, "s-orig");
    CSyncItemPtr resolved = Plant(m_Project->id(), ITEM_TYPE_FILE, "resolved", AgentDirty, FLAG_NOTIFY_DIRTY);
    // The row now records 5 bytes and the file's own modification time, which is what makes the
    // first rename report below count as already handled.
    Change(resolved, [&](CSyncItem* i) {
        i->set_size(st.st_size);
        i->set_mtime(st.st_mtime);
    });
    TakeOps();
    m_Log.Clear();
    OnEngine([&] { Local().RenameItem(renamed.Get(), "resolved"); });
    // An ignored report must leave both rows alone: "orig" keeps its name and "resolved" stays
    // AgentDirty instead of becoming obsolete.
    EXPECT_TRUE(TakeOps().empty());
    EXPECT_EQ(Reload(renamed->id())->name(), "orig");
    EXPECT_EQ(Reload(resolved->id())->status(), AgentDirty);
    EXPECT_EQ(m_Log.Count("Ignore rename after conflict resolution: ", 4), 1u);
    // The same report once the file changed is a user's rename.
    ASSERT_TRUE(velko::testing::WriteFile(folder + "/resolved", "123456"));
    // The file has 6 bytes now against the 5 recorded. A changed size decides the case even if
    // both writes fell within the same second, where st_mtime would be equal.
    OnEngine([&] { Local().RenameItem(renamed.Get(), "resolved"); });
    EXPECT_EQ(Reload(resolved->id())->status(), AgentObsolete);
    EXPECT_EQ(Reload(renamed->id())->name(), "resolved");
}

// Shows what a new item takes over from its parent, when a parent refuses new items, and that a
// second report of the same entry does not add a second row.
TEST_F(LocalItemsTest, NewItems) {
    CSyncItemPtr filtered = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "filtered", InSync, 0, "s-f");
    // The parent gets a filter flag and a permission level that differ from the defaults, so
    // values found on the children can be traced to it.
    Change(filtered, [](CSyncItem* i) {
        i->SetContentFlag(CONTENT_FLAG_FILTER);
        i->set_permissions(PERM_PROJECT_UPDATE);
    });
    CSyncItemPtr leaving = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "leaving", PendingDelete, FLAG_UNSUBSCRIBE, "s-l");
    // A file inherits the permissions but not the filter flag. A folder inherits both and has
    // PERM_SUBSCRIBED added to its permissions. The fields after created are not read for the
    // refused case.
    struct SCase {
        const char* name;
        CSyncItemPtr parent;
        bool folder;
        bool created;
        uint32_t contentFlags;
        EItemPermissions permissions;
    } cases[] = {
        {"file", filtered, false, true, 0, PERM_PROJECT_UPDATE},
        {"folder", filtered, true, true, CONTENT_FLAG_FILTER, EItemPermissions(PERM_PROJECT_UPDATE | PERM_SUBSCRIBED)},
        {"refused", leaving, false, false, 0, PERM_NONE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Log.Clear();
        TakeOps();
        CSyncItemPtr item = Read<CSyncItemPtr>([&] { return Local().CreateItem(c.parent.Get(), Entry(c.name, c.folder)); });
        ASSERT_EQ(bool(item), c.created);
        // The parent is PendingDelete with FLAG_UNSUBSCRIBE, so the call returns null, writes
        // nothing and leaves only a log message.
        if (!item) {
            EXPECT_EQ(m_Log.Count("Sync: ignore new item in unsubscribed project: ", 3), 1u);
            EXPECT_TRUE(TakeOps().empty());
            continue;
        }
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->status(), AgentDirty);
        EXPECT_EQ(after->flags(), uint32_t(FLAG_NOTIFY_DIRTY));
        EXPECT_EQ(after->content_flags(), c.contentFlags);
        EXPECT_EQ(after->permissions(), c.permissions);
        EXPECT_EQ(after->srv_last_mod_user_id(), 42);
        EXPECT_EQ(after->item_type(), c.folder ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE);
        // The complete list is compared, so creating an item must tell exactly one operation and
        // no extra update.
        EXPECT_EQ(TakeOps(), std::vector<std::string>{Op("create", item->id(), NO_SYNC_OPERATION)});
    }
    // An entry of a kind the folder already holds under that name updates that item.
    const size_t rows = Rows(filtered->id());
    // Relies on the first case of the loop having created "file" in this folder. The entry now
    // carries size 5, which must land in that row while the row count stays the same.
    CSyncItemPtr again =
        Read<CSyncItemPtr>([&] { return Local().CreateItem(filtered.Get(), Entry("file", false, 99, 5)); });
    EXPECT_EQ(Rows(filtered->id()), rows);
    EXPECT_EQ(Reload(again->id())->size(), 5);
}

// A new file in a deleted folder needs its folders back, so CreateItem has to walk up the
// ancestors and turn each PendingDelete folder into one that is to be created again.
TEST_F(LocalItemsTest, NewFileRevivesDeletedFolders) {
    // P / live / gone1 (deleted) / gone2 (deleted) / new file; a rejected file below gone1.
    CSyncItemPtr live = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "live", InSync, 0, "s-live");
    // FLAG_MERGE and the server id are planted to prove that they are dropped: the revived folder
    // keeps FLAG_NOTIFY_DIRTY alone.
    CSyncItemPtr gone1 = Plant(live->id(), ITEM_TYPE_FOLDER, "gone1", PendingDelete, FLAG_MERGE, "s-g1");
    CSyncItemPtr gone2 = Plant(gone1->id(), ITEM_TYPE_FOLDER, "gone2", PendingDelete, 0, "s-g2");
    CSyncItemPtr rejected = Plant(gone1->id(), ITEM_TYPE_FILE, "rejected", DirtyRejected, 0);
    // The checksum is set only so that its absence afterwards means something.
    Change(gone1, [](CSyncItem* i) { i->set_md5("m"); });
    CSyncItemPtr item = Read<CSyncItemPtr>([&] { return Local().CreateItem(gone2.Get(), Entry("new")); });
    ASSERT_TRUE(item);
    for (const CSyncItemPtr& folder : {gone1, gone2}) {
        CSyncItemPtr after = Reload(folder->id());
        EXPECT_EQ(after->status(), AgentDirty);
        EXPECT_EQ(after->flags(), uint32_t(FLAG_NOTIFY_DIRTY));
        // Without the old server id the folder counts as new to the service and does not refer to
        // the one being deleted.
        EXPECT_FALSE(after->has_srv_file_id());
        EXPECT_FALSE(after->has_md5());
    }
    // The ancestor that was not deleted stays as it was, so the revival stops at the deleted
    // folders.
    EXPECT_EQ(Reload(live->id())->status(), InSync);
    // The revival also reaches down: a rejected file in a revived folder becomes AgentDirty again,
    // although it is not on the path of the new file.
    EXPECT_EQ(Reload(rejected->id())->status(), AgentDirty);
}

TEST_F(LocalItemsTest, ChangedPathLooksUpOrCreates) {
    // A file where a folder was, and a folder where a file was: the old item goes, a new one
    // of the entry's kind stands for the name.
    struct SCase {
        const char* name;
        ESyncItemType oldType;
        bool entryFolder;
    } cases[] = {{"was-file", ITEM_TYPE_FILE, true}, {"was-folder", ITEM_TYPE_FOLDER, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr old = Plant(m_Project->id(), c.oldType, c.name, InSync, FLAG_RECOVERY, std::string("s-") + c.name);
        // A null item tells UpdateItem that the caller knows no row for the entry, so it has to
        // find one by name or create one.
        CSyncItemPtr none;
        CSyncItemPtr now =
            Read<CSyncItemPtr>([&] { return Local().UpdateItem(m_Project.Get(), none, Entry(c.name, c.entryFolder)); });
        ASSERT_TRUE(now);
        // The row is not converted to the other kind; a second row with its own id takes over the
        // name.
        EXPECT_NE(now->id(), old->id());
        EXPECT_EQ(now->IsFolder(), c.entryFolder);
        EXPECT_EQ(Reload(old->id())->status(), AgentObsolete);
        // FLAG_RECOVERY is gone here, whereas the in sync file that simply vanished keeps it. The
        // two ways of becoming obsolete differ in this.
        EXPECT_EQ(Reload(old->id())->flags(), 0u);
    }
    // A file renamed locally, then replaced by a folder of its new name: the look-up by the
    // service's name does not find it, but its row holds the name and goes all the same.
    CSyncItemPtr renamed = Plant(m_Project->id(), ITEM_TYPE_FILE, "new-name", AgentDirty, FLAG_NOTIFY_RENAME, "s-r");
    // Now the row has the local name "new-name" and the server name "first-name", so the two names
    // lead to different look-up results.
    Change(renamed, [](CSyncItem* i) { i->set_server_name("first-name"); });
    CSyncItemPtr noItem;
    CSyncItemPtr folder =
        Read<CSyncItemPtr>([&] { return Local().UpdateItem(m_Project.Get(), noItem, Entry("new-name", true)); });
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->IsFolder());
    EXPECT_EQ(Reload(renamed->id())->status(), AgentObsolete);
    // The local name has to be released, or two rows in the folder would hold "new-name".
    EXPECT_FALSE(Reload(renamed->id())->has_name());
    // The name's holder was renamed away locally: the entry is another file.
    CSyncItemPtr holder = Plant(m_Project->id(), ITEM_TYPE_FILE, "moved-on", AgentDirty, FLAG_NOTIFY_RENAME, "s-h");
    // The reverse situation: "old-name" is only the server name of this row, and its local file is
    // called "moved-on". An entry "old-name" must not be taken for it.
    Change(holder, [](CSyncItem* i) { i->set_server_name("old-name"); });
    CSyncItemPtr none;
    CSyncItemPtr fresh =
        Read<CSyncItemPtr>([&] { return Local().UpdateItem(m_Project.Get(), none, Entry("old-name")); });
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id(), holder->id());
    EXPECT_EQ(Reload(holder->id())->name(), "moved-on");
    // The same kind under the name: that item is updated.
    CSyncItemPtr same = Plant(m_Project->id(), ITEM_TYPE_FILE, "same", InSync, 0, "s-same");
    // The entry's size 3 and time 50 stand for changed content, so the InSync row is reused and
    // becomes AgentDirty.
    CSyncItemPtr found = Read<CSyncItemPtr>([&] { return Local().UpdateItem(m_Project.Get(), none, Entry("same", false, 50, 3)); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), same->id());
    EXPECT_EQ(Reload(same->id())->status(), AgentDirty);
}

// A folder with a link to a file outside the project, a FIFO, a socket and a regular file: only
// the regular file becomes an item; nothing opens the link's target or waits on the FIFO.
TEST_F(LocalItemsTest, OnlyRegularFilesAndFoldersBecomeItems) {
    const std::string folder = m_Folder.MakeFolder("root/P");
    const std::string secret = m_Folder.Write("outside/secret", "not for the service");
    ASSERT_EQ(symlink(secret.c_str(), (folder + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
    // Binding creates the socket's entry in the folder, and closing the descriptor does not remove
    // it, so the entry is still there for the loop.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sockPath = folder + "/sock";
    // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero
    // that the copy below includes.
    ASSERT_LT(sockPath.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(sock);
    m_Folder.Write("root/P/plain", "text");
    // Non-blocking, so that reading without any event returns at once with EAGAIN instead of
    // hanging the test.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the target has been written, so the test's own write raises no event,
    // and before the entries are loaded, so Load is covered too.
    ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

    const size_t before = Rows(m_Project->id());
    for (const char* name : {"link", "fifo", "sock", "plain"}) {
        SCOPED_TRACE(name);
        CDirectoryEntry entry;
        ASSERT_EQ(entry.Load(folder + "/" + name), 0);
        // The entry was loaded by its full path, while the item is to be created under the bare
        // name within the folder.
        entry.m_Name = name;
        CSyncItemPtr created = Read<CSyncItemPtr>([&] { return Local().CreateItem(m_Project.Get(), entry); });
        EXPECT_EQ(bool(created), std::string(name) == "plain");
        // The unchecked variant must refuse the special entries as well. For "plain" this line
        // passes whatever is returned; the row count after the loop shows that it did create a
        // row.
        EXPECT_FALSE(Read<CSyncItemPtr>([&] { return Local().CreateItemNoCheck(m_Project.Get(), entry); }) &&
                     std::string(name) != "plain");
    }
    EXPECT_EQ(Rows(m_Project->id()), before + 2);  // plain, twice: once checked, once not
    EXPECT_EQ(m_Log.Count("symbolic link not synced: ", 2), 2u);
    EXPECT_EQ(m_Log.Count("FIFO not synced: ", 2), 2u);
    EXPECT_EQ(m_Log.Count("socket not synced: ", 2), 2u);
    const std::vector<std::string> notices = m_Projects.DroppedChanges();
    // Three refused kinds times two calls each give six notices, and "plain" adds none.
    EXPECT_EQ(notices.size(), 6u);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "3:" + folder + "/fifo"), 2);
    char buffer[4096];
    // A result of -1 with EAGAIN means that no open or access event is queued, so the link's
    // target was not touched.
    EXPECT_EQ(read(watch, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(watch);

    // An item whose entry turned into one of them has vanished.
    CSyncItemPtr was = Plant(m_Project->id(), ITEM_TYPE_FILE, "fifo", InSync, 0, "s-fifo");
    CDirectoryEntry entry;
    ASSERT_EQ(entry.Load(folder + "/fifo"), 0);
    entry.m_Name = "fifo";
    // This overload gets the known item and hands back the same row as obsolete, with its local
    // name cleared.
    EXPECT_FALSE(Read<CSyncItemPtr>([&] { return Local().UpdateItem(was.Get(), entry); })->has_name());
    EXPECT_EQ(Reload(was->id())->status(), AgentObsolete);
    CSyncItemPtr none;
    CSyncItemPtr linked = Plant(m_Project->id(), ITEM_TYPE_FILE, "link", InSync, 0, "s-link");
    ASSERT_EQ(entry.Load(folder + "/link"), 0);
    entry.m_Name = "link";
    // Found by name this time: the old row becomes obsolete, but no new item replaces it, so the
    // result is null.
    EXPECT_FALSE(Read<CSyncItemPtr>([&] { return Local().UpdateItem(m_Project.Get(), none, entry); }));
    EXPECT_EQ(Reload(linked->id())->status(), AgentObsolete);
}

}  // namespace
}  // namespace velko::sync
