// The watcher's reports reaching the sync database on a started engine over a real SQLite file:
// the rules for the master project folder, filtered names, the agent's own changes and deletes
// of paths the database does not know.
#include "Agent/sync/update/ItemNotifications.h"

#include <sys/stat.h>

#include <fstream>

#include "Agent/sync/update/testing/LocalUpdateFixture.h"
#include "common/config/FilterConfiguration.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;

CDirectoryEntry Load(const std::string& path) {
    CDirectoryEntry entry;
    EXPECT_EQ(entry.Load(path), 0) << path;
    entry.m_Name = GetLastPathComponent(path);
    return entry;
}

class ItemNotificationsTest : public CLocalUpdateFixture {
protected:
    // The engine's settings replaced the way the agent replaces them (the running ones are frozen).
    void Configure(bool block, bool autoSync, const CFilterConfigurationPtr& filter = CFilterConfigurationPtr()) {
        CSyncConfigPtr config = testing::MakeConfig(m_ConfigFolder);
        config->SetBlockProjectCreation(block);
        config->SetAutoSyncNewProjects(autoSync);
        if (filter) config->SetFilterConfiguration(filter);
        m_Core->UpdateConfiguration(config);
        Settle();
        ASSERT_TRUE(WaitFor([this] { return HasProjectFolder(m_RootId); }));
    }
    void Write(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }
    CSyncItemPtr Child(long long parentId, const std::string& name) {
        return Read<CSyncItemPtr>([&] {
            CSyncItemPtr found;
            CChangeSet set = Items().GetFolderList(parentId);
            while (!set.Empty()) {
                CSyncItemPtr candidate(set.First());
                set.RemoveFirst();
                if (candidate->LocalName() == name || candidate->server_name() == name) found = candidate;
            }
            return found;
        });
    }
    // A planted InSync file of the project whose node id is that of the file on disk.
    CSyncItemPtr PlantFile(const std::string& name) {
        const std::string path = ProjectPath() + "/" + name;
        Write(path);
        const CDirectoryEntry entry = Load(path);
        CSyncItemPtr item = Plant(m_Project->id(), ITEM_TYPE_FILE, name, InSync, 0, "srv-" + name);
        OnEngine([&] {
            item->set_node_id(static_cast<long long>(entry.m_Inode));
            item->set_mtime(entry.m_ModificationTime);
            item->set_size(entry.m_Size);
            Items().Update(item.Get(), NO_SYNC_OPERATION);
        });
        return item;
    }
    std::string ProjectPath() { return m_Root + "/P"; }
    double HoldBack() {
        return Read<double>([this] { return Engine().ObsoleteItems().HoldBackUntil(); });
    }
    size_t ScanRequests(const std::string& path, bool recursive) {
        return m_Log.Count("Sync scan request " + path + " recursive=" + (recursive ? "1" : "0"));
    }
};

TEST_F(ItemNotificationsTest, NewEntriesInTheMasterProjectFolder) {
    struct SCase {
        const char* name;
        bool block;
        bool autoSync;
        bool folder;
        std::string dropped;  // "<reason>:" or "" when a project is made
    } cases[] = {
        {"Fa", false, true, true, ""},
        {"Fb", true, true, true, "2:"},
        {"Fc", false, false, true, "1:"},
        {"Fd", true, false, true, "2:"},
        {"fe", false, true, false, "0:"},
        {"ff", true, false, false, "0:"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_Root + "/" + c.name;
        if (c.folder) ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        else Write(path);
        Configure(c.block, c.autoSync);
        const size_t droppedBefore = m_Projects.DroppedChanges().size();
        OnEngine([&] { CUpdateItemNotification::ProcessUpdate(&Engine(), path, 0, Load(path)); });
        const auto dropped = m_Projects.DroppedChanges();
        const CSyncItemPtr top = Child(0, c.name);
        if (c.dropped.empty()) {
            EXPECT_EQ(dropped.size(), droppedBefore);
            ASSERT_TRUE(top);
            EXPECT_EQ(top->status(), AgentDirty);
            EXPECT_EQ(ScanRequests(path, true), 1u);
        } else {
            ASSERT_EQ(dropped.size(), droppedBefore + 1);
            EXPECT_EQ(dropped.back(), c.dropped + path);
            EXPECT_FALSE(top);
        }
    }
}

TEST_F(ItemNotificationsTest, ChangesInsideAProject) {
    Configure(false, true, new CFilterConfiguration({}, {"*.tmp"}, true, 0));
    ASSERT_FALSE(Read<bool>([this] { return Engine().ProjectFolders().IsFileNameStored("x.tmp"); }));
    const CSyncItemPtr kept = PlantFile("kept.txt");
    const CSyncItemPtr hidden = PlantFile("hidden.txt");

    // A new file becomes an AgentDirty row.
    Write(ProjectPath() + "/new.txt");
    OnEngine([&] {
        CUpdateItemNotification::ProcessUpdate(&Engine(), ProjectPath() + "/new.txt", 0,
                                               Load(ProjectPath() + "/new.txt"));
    });
    CSyncItemPtr created = Child(m_Project->id(), "new.txt");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status(), AgentDirty);

    // A file renamed to an excluded name leaves sync instead of being renamed.
    ASSERT_EQ(::rename((ProjectPath() + "/hidden.txt").c_str(), (ProjectPath() + "/hidden.tmp").c_str()), 0);
    OnEngine([&] {
        CUpdateItemNotification::ProcessUpdate(&Engine(), ProjectPath() + "/hidden.tmp", 0,
                                               Load(ProjectPath() + "/hidden.tmp"));
    });
    EXPECT_EQ(Reload(hidden->id())->status(), AgentObsolete);
    EXPECT_FALSE(Child(m_Project->id(), "hidden.tmp"));

    // A changed path whose parent folder is not known yet is ignored.
    m_Folder.MakeFolder("root/P/sub");
    Write(ProjectPath() + "/sub/x");
    OnEngine([&] {
        CUpdateItemNotification::ProcessUpdate(&Engine(), ProjectPath() + "/sub/x", 0, Load(ProjectPath() + "/sub/x"));
    });
    EXPECT_EQ(m_Log.Count("Sync: IGNORED, parent folder not yet created for " + ProjectPath() + "/sub/x"), 1u);
    EXPECT_EQ(Reload(kept->id())->status(), InSync);

    // By id: a creation under an unknown parent is logged and dropped; parent 0 and a file does nothing.
    const size_t rows = Read<size_t>([this] { return Items().GetFolderList(0).Size(); });
    OnEngine([&] {
        CUpdateItemNotification::ProcessCreate(&Engine(), 987654LL, 0, Load(ProjectPath() + "/sub/x"));
        CUpdateItemNotification::ProcessCreate(&Engine(), 0LL, 0, Load(ProjectPath() + "/sub/x"));
    });
    EXPECT_EQ(m_Log.Count("Sync: ignore new item, invalid parent ID: "), 1u);
    EXPECT_EQ(Read<size_t>([this] { return Items().GetFolderList(0).Size(); }), rows);
}

TEST_F(ItemNotificationsTest, ACreationAtThePathOfTheAgentsOwnRenameIsThatItemsRename) {
    Configure(false, true);
    struct SCase {
        const char* from;
        const char* to;
        // The agent itself renamed the file, and the delete of the old path was matched; else the
        // user made another file at the new name.
        bool own;
    } cases[] = {{"own-old.txt", "own-new.txt", true}, {"user-old.txt", "user-new.txt", false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.from);
        const CSyncItemPtr planted = PlantFile(c.from);
        const std::string to = ProjectPath() + "/" + c.to;
        if (c.own) {
            ASSERT_EQ(::rename((ProjectPath() + "/" + c.from).c_str(), to.c_str()), 0);
        } else {
            Write(to, "another");
        }
        const size_t converted = m_Log.Count("Create event converted to rename: ", 3);
        OnEngine([&] {
            if (c.own) {
                Engine().UpdatedItems().AddItem(planted->id(), c.to);
                CDirectoryEntry entry;
                Engine().UpdatedItems().AdjustDeletedItem(ProjectPath() + "/" + c.from, planted->id(), entry);
            }
            CUpdateItemNotification::ProcessCreate(&Engine(), to, 0, Load(to));
        });
        const CSyncItemPtr row = Reload(planted->id());
        const CSyncItemPtr atNewName = Child(m_Project->id(), c.to);
        ASSERT_TRUE(atNewName);
        if (c.own) {
            EXPECT_EQ(atNewName->id(), planted->id());
            EXPECT_EQ(row->name(), c.to);
            EXPECT_EQ(row->server_name(), c.from);
            EXPECT_TRUE(row->HasFlag(FLAG_NOTIFY_RENAME));
            EXPECT_EQ(m_Log.Count("Create event converted to rename: " + ProjectPath() + "/" + c.from + " to " + c.to, 3),
                      converted + 1);
        } else {
            EXPECT_EQ(m_Log.Count("Create event converted to rename: ", 3), converted);
            EXPECT_NE(atNewName->id(), planted->id());
            EXPECT_EQ(atNewName->status(), AgentDirty);
            EXPECT_EQ(row->name(), c.from);
            EXPECT_EQ(row->status(), InSync);
        }
    }
}

TEST_F(ItemNotificationsTest, DeleteReports) {
    const CSyncItemPtr plain = PlantFile("plain.txt");
    const CSyncItemPtr moved = PlantFile("moved.txt");

    // The agent itself renamed a file away: the delete of its old name is no delete.
    ASSERT_EQ(::rename((ProjectPath() + "/moved.txt").c_str(), (ProjectPath() + "/moved2.txt").c_str()), 0);
    OnEngine([&] { Engine().UpdatedItems().AddItem(moved->id(), std::string("moved2.txt")); });
    EXPECT_EQ(HoldBack(), 0.0);
    bool known = false;
    OnEngine([&] {
        known = CDeleteItemNotification::Process(&Engine(), ProjectPath() + "/moved.txt", 0, CDirectoryEntry());
    });
    EXPECT_TRUE(known);
    EXPECT_EQ(Reload(moved->id())->status(), InSync);
    EXPECT_EQ(m_Log.Count("Sync delete notification ignored - item exists"), 1u);
    EXPECT_EQ(HoldBack(), 0.0);

    // A real delete: the row vanishes and its delete is held back.
    ASSERT_EQ(::unlink((ProjectPath() + "/plain.txt").c_str()), 0);
    OnEngine([&] {
        known = CDeleteItemNotification::Process(&Engine(), ProjectPath() + "/plain.txt", 0, CDirectoryEntry());
    });
    EXPECT_TRUE(known);
    EXPECT_EQ(Reload(plain->id())->status(), AgentObsolete);
    EXPECT_GT(HoldBack(), 0.0);

    // A path the database does not know in a folder it knows: a rescan of the folder, nothing else.
    Advance(10, 10);
    EXPECT_LT(HoldBack(), Read<double>([] { return platform::Clock().Now(); }));
    TakeOps();
    OnEngine([&] {
        known = CDeleteItemNotification::Process(&Engine(), ProjectPath() + "/never.txt", 0, CDirectoryEntry());
    });
    EXPECT_TRUE(known);
    EXPECT_TRUE(TakeOps().empty());
    EXPECT_GT(HoldBack(), Read<double>([] { return platform::Clock().Now(); }));
    EXPECT_EQ(ScanRequests(ProjectPath(), false), 1u) << m_Log.All();

    // Outside every root: not found.
    OnEngine([&] {
        known = CDeleteItemNotification::Process(&Engine(), m_Folder.Path() + "/elsewhere/x", 0, CDirectoryEntry());
    });
    EXPECT_FALSE(known);

    // By id.
    OnEngine([&] { known = CDeleteItemNotification::Process(&Engine(), 987654LL, 0, CDirectoryEntry()); });
    EXPECT_FALSE(known);
}

}  // namespace
}  // namespace velko::sync
