// Changes of existing items on a started engine over a real SQLite file: a local change alone, a
// local change that meets a pending change of the service, conflict items, revivals and
// resubmissions, and the racy modification time.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "Agent/sync/update/testing/LocalUpdateFixture.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;

// Planted items have mtime 10 and size 0; a modified entry differs in both.
CDirectoryEntry ChangedEntry(const std::string& name, bool folder, bool modified, uint64_t inode = 0) {
    CDirectoryEntry entry;
    entry.m_Name = name;
    entry.m_Mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    entry.m_ModificationTime = modified ? 20 : 10;
    entry.m_Size = modified ? 1 : 0;
    entry.m_Inode = inode;
    return entry;
}

class LocalChangesTest : public CLocalUpdateFixture {
protected:
    void Change(const CSyncItemPtr& item, const std::function<void(CSyncItem*)>& fn) {
        OnEngine([&] {
            fn(item.Get());
            Items().RemoveClient(&m_Ops);
            Items().Update(item.Get(), NO_SYNC_OPERATION);
            Items().AddClient(&m_Ops);
        });
    }
    // The other rows of the folder with that local name.
    std::vector<CSyncItemPtr> Others(const CSyncItemPtr& item, const std::string& name) {
        return Read<std::vector<CSyncItemPtr>>([&] {
            std::vector<CSyncItemPtr> out;
            CChangeSet set = Items().FindItemsWithName(item->parent_id(), name);
            for (CSyncItem* i = set.First(); i; i = i->m_Next.Get())
                if (i->id() != item->id()) out.emplace_back(i);
            return out;
        });
    }
};

// A local change while the item carries a change of the service.
TEST_F(LocalChangesTest, ChangeMeetsServiceChange) {
    struct SCase {
        const char* name;
        ESyncItemType type;
        ESyncItemStatus status;
        uint32_t flags;
        const char* serverName;
        bool srvId;
        const char* entryName;
        bool modified;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
        const char* localAfter;   // null: NULL
        const char* serverAfter;  // null: NULL
        ESyncOperation op;        // the operation the item's write was told with
        bool conflictItem;
    } cases[] = {
        // Folder merges: refilled from disk.
        {"fo", ITEM_TYPE_FOLDER, ServerDirty, 0, "fn", true, "fn", false, InSync, FLAG_MERGE, "fn", nullptr,
         NO_SYNC_OPERATION, false},
        {"go", ITEM_TYPE_FOLDER, ServerDirty, 0, "gn", true, "gx", false, ServerDirty, FLAG_REQ_RENAME | FLAG_MERGE,
         "gx", "gn", NO_SYNC_OPERATION, false},
        // Modified while its download is pending: no merge of equal content, so a conflict item.
        {"pu", ITEM_TYPE_FILE, PendingUpdate, 0, nullptr, true, "pu", true, PendingUpdate, FLAG_CONFLICT, nullptr,
         "pu", NO_SYNC_OPERATION, true},
        {"rq", ITEM_TYPE_FILE, ServerDirty, FLAG_REQ_UPDATE, nullptr, true, "rq", true, ServerDirty,
         FLAG_REQ_UPDATE | FLAG_CONFLICT, nullptr, "rq", NO_SYNC_OPERATION, true},
        // Renamed to another name and changed, no content pending: both go to the service.
        {"sd", ITEM_TYPE_FILE, ServerDirty, 0, nullptr, true, "sd2", true, AgentDirty,
         FLAG_REQ_RENAME | FLAG_NOTIFY_DIRTY, "sd2", "sd", NO_SYNC_OPERATION, false},
        {"su", ITEM_TYPE_FILE, ServerDirty, 0, nullptr, true, "su", false, ServerDirty, 0, "su", nullptr,
         NO_SYNC_OPERATION, false},
        // Renamed to the service's name: in step again, dirty when the content changed too.
        {"loc", ITEM_TYPE_FILE, ServerDirty, 0, "srv", true, "srv", false, InSync, 0, "srv", nullptr,
         NO_SYNC_OPERATION, false},
        {"loc2", ITEM_TYPE_FILE, ServerDirty, 0, "srv2", true, "srv2", true, AgentDirty, FLAG_NOTIFY_DIRTY, "srv2",
         nullptr, NO_SYNC_OPERATION, false},
        // A pending server rename overtaken by a local one: written as that rename.
        {"rr", ITEM_TYPE_FILE, ServerDirty, FLAG_REQ_RENAME, "rs", true, "rx", false, ServerDirty, FLAG_REQ_RENAME,
         "rx", "rs", SRV_FILE_RENAME, false},
        // Obsolete while its rename was pending: handled as the service's change.
        {"ao", ITEM_TYPE_FILE, AgentObsolete, FLAG_REQ_RENAME | FLAG_RECOVERY, nullptr, true, "ao", false, ServerDirty,
         FLAG_REQ_RENAME, "ao", nullptr, NO_SYNC_OPERATION, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item =
            Plant(m_Project->id(), c.type, c.name, c.status, c.flags, c.srvId ? std::string("s-") + c.name : "");
        Change(item, [&](CSyncItem* i) {
            if (c.serverName) i->set_server_name(c.serverName);
            i->set_md5("md5-" + std::string(c.name));
            i->set_signature("sig");
        });
        TakeOps();
        CSyncItemPtr result =
            Read<CSyncItemPtr>([&] { return Local().UpdateItem(item.Get(), ChangedEntry(c.entryName, c.type == ITEM_TYPE_FOLDER, c.modified)); });
        ASSERT_TRUE(result);
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->status(), c.statusAfter);
        EXPECT_EQ(after->flags(), c.flagsAfter) << FlagsString(after->flags());
        EXPECT_EQ(after->has_name(), c.localAfter != nullptr);
        if (c.localAfter) {
            EXPECT_EQ(after->name(), c.localAfter);
        }
        EXPECT_EQ(after->has_server_name(), c.serverAfter != nullptr);
        if (c.serverAfter) {
            EXPECT_EQ(after->server_name(), c.serverAfter);
        }
        std::vector<std::string> ops = TakeOps();
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops.back(), Op("update", item->id(), c.op));
        std::vector<CSyncItemPtr> others = Others(item, c.entryName);
        ASSERT_EQ(others.size(), c.conflictItem ? 1u : 0u);
        if (c.conflictItem) {
            const CSyncItemPtr& copy = others.front();
            EXPECT_EQ(copy->status(), AgentDirty);
            EXPECT_EQ(copy->flags(), uint32_t(FLAG_NOTIFY_DIRTY | FLAG_CONFLICT));
            EXPECT_EQ(copy->md5(), "md5-" + std::string(c.name));
            EXPECT_EQ(copy->signature(), "sig");
            EXPECT_FALSE(copy->has_srv_file_id());
            EXPECT_EQ(copy->size(), 1);
            EXPECT_FALSE(after->has_node_id());
        }
    }
}

TEST_F(LocalChangesTest, ChangeByStatus) {
    struct SCase {
        const char* name;
        ESyncItemStatus status;
        uint32_t flags;
        bool srvId;
        bool nameDropped;  // the row lost its local name when it vanished
        const char* entryName;
        bool modified;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
        bool hashesKept;
    } cases[] = {
        {"same", InSync, 0, true, false, "same", false, InSync, 0, true},
        {"edited", InSync, 0, true, false, "edited", true, AgentDirty, FLAG_NOTIFY_DIRTY, true},
        {"named", InSync, 0, true, false, "named2", false, AgentDirty, FLAG_NOTIFY_RENAME, true},
        {"dirty", AgentDirty, FLAG_NOTIFY_DIRTY, true, false, "dirty", true, AgentDirty, FLAG_NOTIFY_DIRTY, true},
        // Vanished and back unchanged: in step again; never sent or changed: sent again.
        {"back", AgentObsolete, FLAG_RECOVERY, true, true, "back", false, InSync, 0, true},
        {"unsent", AgentObsolete, 0, false, true, "unsent", false, AgentDirty, FLAG_NOTIFY_DIRTY, false},
        {"changed", AgentObsolete, FLAG_NOTIFY_DIRTY, true, true, "changed", true, AgentDirty, FLAG_NOTIFY_DIRTY,
         false},
        {"rejected", DirtyRejected, 0, true, false, "rejected2", false, AgentDirty, FLAG_NOTIFY_RENAME, true},
        {"rejected edit", DirtyRejected, 0, true, false, "rejected edit", true, DirtyRejected, FLAG_NOTIFY_DIRTY,
         true},
        {"placeholder", NewPlaceholder, FLAG_REQ_UPDATE, true, true, "placeholder", false, InSync, 0, true},
        {"deleted", PendingDelete, 0, true, false, "deleted", false, PendingDelete, 0, true},
        {"deleted edit", PendingDelete, 0, true, false, "deleted edit", true, AgentDirty, FLAG_NOTIFY_DIRTY, true},
        // Changed while its project is being unsubscribed: the new content stays unsent, so the
        // removal of the folder must keep the file.
        {"unsubscribing", PendingDelete, FLAG_UNSUBSCRIBE, true, false, "unsubscribing", true, PendingDelete,
         FLAG_UNSUBSCRIBE | FLAG_NOTIFY_DIRTY, true},
        {"unsubscribing same", PendingDelete, FLAG_UNSUBSCRIBE, true, false, "unsubscribing same", false, PendingDelete,
         FLAG_UNSUBSCRIBE, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item =
            Plant(m_Project->id(), ITEM_TYPE_FILE, c.name, c.status, c.flags, c.srvId ? std::string("s-") + c.name : "");
        Change(item, [&](CSyncItem* i) {
            i->set_md5("m");
            i->set_srv_last_mod_user_id(7);
            if (c.nameDropped) {
                i->set_server_name(c.name);
                i->set_name_null();
            }
        });
        OnEngine([&] { Local().UpdateItem(item.Get(), ChangedEntry(c.entryName, false, c.modified)); });
        CSyncItemPtr after = Reload(item->id());
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status(), c.statusAfter);
        EXPECT_EQ(after->flags(), c.flagsAfter) << FlagsString(after->flags());
        EXPECT_EQ(after->LocalName(), c.entryName);
        EXPECT_EQ(after->has_md5(), c.hashesKept);
        EXPECT_EQ(after->mtime(), c.modified ? 20 : 10);
        if (c.modified && c.status != PendingDelete) {
            EXPECT_EQ(after->srv_last_mod_user_id(), 42);
        }
    }
}

TEST_F(LocalChangesTest, ChangedFileInDeletedFolderRevivesIt) {
    CSyncItemPtr folder = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "gone", PendingDelete, 0, "s-gone");
    CSyncItemPtr file = Plant(folder->id(), ITEM_TYPE_FILE, "kept.txt", PendingDelete, 0, "s-kept");
    OnEngine([&] { Local().UpdateItem(file.Get(), ChangedEntry("kept.txt", false, true)); });
    EXPECT_EQ(Reload(file->id())->status(), AgentDirty);
    CSyncItemPtr after = Reload(folder->id());
    EXPECT_EQ(after->status(), AgentDirty);
    EXPECT_EQ(after->flags(), uint32_t(FLAG_NOTIFY_DIRTY));
    EXPECT_FALSE(after->has_srv_file_id());
}

// A vanished folder that was never sent comes back: it and its subtree are sent again. Items
// below in a state that only the service's side holds go; below a folder without a server id
// (and everything walked after it) the server ids are forgotten.
TEST_F(LocalChangesTest, ResubmittedSubtree) {
    CSyncItemPtr top = Plant(m_Project->id(), ITEM_TYPE_FOLDER, "top", AgentObsolete, 0, "s-top");
    Change(top, [](CSyncItem* i) {
        i->set_server_name("top");
        i->set_name_null();
    });
    CSyncItemPtr unsent = Plant(top->id(), ITEM_TYPE_FOLDER, "a-unsent", InSync, 0);
    CSyncItemPtr a1 = Plant(unsent->id(), ITEM_TYPE_FILE, "a1", InSync, 0, "s-a1");
    CSyncItemPtr sent = Plant(top->id(), ITEM_TYPE_FOLDER, "b-sent", InSync, 0, "s-b");
    CSyncItemPtr b1 = Plant(sent->id(), ITEM_TYPE_FILE, "b1", InSync, 0, "s-b1");
    CSyncItemPtr coming = Plant(top->id(), ITEM_TYPE_FOLDER, "c-coming", ServerDirty, 0, "s-c");
    CSyncItemPtr below = Plant(coming->id(), ITEM_TYPE_FILE, "c1", InSync, 0, "s-c1");
    // Back with a change: resubmitted, top keeps its own id (it has one and is no top-level folder).
    OnEngine([&] { Local().UpdateItem(top.Get(), ChangedEntry("top", true, false)); });
    CSyncItemPtr topAfter = Reload(top->id());
    EXPECT_EQ(topAfter->status(), InSync);
    // Nothing changed and it has a server id: back in step, nothing resubmitted.
    EXPECT_EQ(Reload(b1->id())->srv_file_id(), "s-b1");

    OnEngine([&] { Local().ResubmitItems(top.Get(), false); });
    EXPECT_EQ(Reload(top->id())->srv_file_id(), "s-top");
    for (const CSyncItemPtr& item : {unsent, a1, sent, b1}) {
        CSyncItemPtr after = Reload(item->id());
        SCOPED_TRACE(after->name());
        EXPECT_EQ(after->status(), AgentDirty);
        EXPECT_EQ(after->flags(), uint32_t(FLAG_NOTIFY_DIRTY));
        EXPECT_FALSE(after->has_srv_file_id());
    }
    EXPECT_FALSE(Reload(coming->id()));
    EXPECT_FALSE(Reload(below->id()));
}

TEST_F(LocalChangesTest, RenamedOrReplacedFolderIsRescanned) {
    struct SCase {
        const char* name;
        bool folder;
        const char* entryName;
        uint64_t inode;
        bool rescan;
    } cases[] = {
        {"f-renamed", true, "f-renamed2", 0, true},
        {"f-replaced", true, "f-replaced", 999, true},
        {"f-same", true, "f-same", 0, false},
        {"file-renamed", false, "file-renamed2", 999, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(m_Project->id(), c.folder ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE, c.name, InSync, 0,
                                  std::string("s-") + c.name);
        Change(item, [](CSyncItem* i) { i->set_node_id(5); });
        m_Log.Clear();
        OnEngine([&] { Local().UpdateItem(item.Get(), ChangedEntry(c.entryName, c.folder, false, c.inode)); });
        const std::string path = m_Root + "/P/" + c.entryName;
        EXPECT_EQ(m_Log.Count("scan request " + path + " recursive=1"), c.rescan ? 1u : 0u) << m_Log.All();
    }
}

TEST_F(LocalChangesTest, ProjectFolderRenamedLocally) {
    // The user's own project in the master folder is renamed on the service; anyone else's
    // project, or one in an external folder, only changes its local name.
    struct SCase {
        const char* name;
        long long owner;
        ESyncRootType rootType;
        ESyncItemStatus statusAfter;
        uint32_t flagsAfter;
    } cases[] = {
        {"mine", 42, MASTER_PROJECT_FOLDER, AgentDirty, FLAG_NOTIFY_RENAME},
        {"theirs", 7, MASTER_PROJECT_FOLDER, InSync, 0},
        {"external", 42, EXTERNAL_PROJECT_FOLDER, InSync, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr folder;
        OnEngine([&] {
            const int64_t rootId = testing::AddRoot(Engine(), m_Folder.MakeFolder(std::string("roots/") + c.name),
                                                    c.rootType);
            CSyncProjectPtr project(new CSyncProject());
            project->set_root_id(rootId);
            project->set_name(c.name);
            project->set_owner_id(c.owner);
            folder = testing::NewItem(0, ITEM_TYPE_FOLDER, c.name, PERM_PROJECT_UPDATE);
            folder->set_srv_file_id(std::string("p-") + c.name);
            Items().CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
        });
        OnEngine([&] { Local().UpdateItem(folder.Get(), ChangedEntry(std::string(c.name) + "-new", true, false)); });
        CSyncItemPtr after = Reload(folder->id());
        EXPECT_EQ(after->name(), std::string(c.name) + "-new");
        EXPECT_EQ(after->status(), c.statusAfter);
        EXPECT_EQ(after->flags(), c.flagsAfter) << FlagsString(after->flags());
    }
}

// New content from the file content manager made from an older version than the item holds:
// a conflict item beside it, compared by name without regard to case.
TEST_F(LocalChangesTest, ContentFromAnOlderVersionBecomesAConflictItem) {
    struct SCase {
        const char* name;
        const char* entryName;
        const char* lut;
        bool conflictItem;
        bool sameName;
    } cases[] = {
        {"Émile.txt", "ÉMILE.TXT", "1", true, true},
        {"other.txt", "else.txt", "1", true, false},
        {"current.txt", "current.txt", "2", false, true},
    };
    const std::string content = m_Folder.Write("incoming/new", "content");
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, c.name, InSync, 0, std::string("s-") + c.name);
        Change(item, [](CSyncItem* i) {
            i->set_srv_lut("2");
            i->set_md5("old-md5");
        });
        CDirectoryEntry entry = ChangedEntry(c.entryName, false, true);
        OnEngine([&] { Local().UpdateItem(item.Get(), entry, c.lut, content); });
        CSyncItemPtr after = Reload(item->id());
        std::vector<CSyncItemPtr> others = Others(item, c.entryName);
        ASSERT_EQ(others.size(), c.conflictItem ? 1u : 0u);
        if (!c.conflictItem) {
            EXPECT_EQ(after->status(), AgentDirty);
            continue;
        }
        EXPECT_EQ(after->status(), InSync);
        EXPECT_EQ(after->HasFlag(FLAG_CONFLICT), c.sameName);
        EXPECT_EQ(others.front()->HasFlag(FLAG_CONFLICT), c.sameName);
        EXPECT_EQ(others.front()->has_md5(), c.sameName);
        EXPECT_EQ(others.front()->name(), c.entryName);
    }
}

// Two writes of the same size within one second leave mtime and size as they were: when the
// first was recorded within that second, the second is not taken for "unchanged".
TEST_F(LocalChangesTest, SecondWriteInTheSameSecondIsChecked) {
    const std::string path = m_Folder.Write("root/P/racy.txt", "first");
    const double wall = platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
    const time_t second = static_cast<time_t>(wall) - 10;
    auto writeAt = [&](const std::string& text) {
        ASSERT_TRUE(velko::testing::WriteFile(path, text));
        timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct SCase {
        const char* name;
        double recordedAfter;  // seconds after the write's second when the first write was recorded
        bool checked;
    } cases[] = {{"recorded in the same second", 0.4, true},
                 {"recorded a second later", 1.5, true},
                 {"recorded long after", 2.0, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, "racy.txt", InSync, 0, "s-racy");
        writeAt("first");
        const double now = platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
        m_Clock.JumpWallClock(second + c.recordedAfter - now);
        CDirectoryEntry entry;
        ASSERT_EQ(entry.Load(path), 0);
        entry.m_Name = "racy.txt";
        OnEngine([&] { Local().UpdateItem(item.Get(), entry); });
        ASSERT_EQ(Reload(item->id())->status(), AgentDirty);
        // The first write was uploaded and committed.
        Change(item, [](CSyncItem* i) { i->ResetStatus(); });
        writeAt("secnd");
        m_Clock.JumpWallClock(0.3);
        ASSERT_EQ(entry.Load(path), 0);
        entry.m_Name = "racy.txt";
        OnEngine([&] { Local().UpdateItem(item.Get(), entry); });
        CSyncItemPtr after = Reload(item->id());
        EXPECT_EQ(after->status(), c.checked ? AgentDirty : InSync);
        EXPECT_EQ(after->flags(), c.checked ? uint32_t(FLAG_NOTIFY_DIRTY) : 0u);
        OnEngine([&] { Items().Delete(item.Get(), NO_SYNC_OPERATION); });
    }
}

}  // namespace
}  // namespace velko::sync
