// The status users see for items and folders, on a started engine over a real database file with
// the virtual clock: the folders holding denied items and their climb, the master project
// folder's state from its projects, status lists (also of a folder that has no item), the
// reports suppressed during bulk work, the 1 s local-size work and the unclean-stop mark.
#include "Agent/sync/commands/FolderStatusManager.h"

#include <gtest/gtest.h>

#include "Agent/sync/commands/testing/ItemCommandFixture.h"

namespace velko::sync {
namespace {

class FolderStatusManagerTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        SetUpEngine();
        AnswerErrorReports();
        m_Agent.ClearReports();
    }
    void TearDown() override {
        if (m_Core) m_Core->Halt();
        CSyncItem::log_creates = true;
    }

    CFolderStatusManager& Manager() { return Engine().FolderStatusManager(); }
    long long AddFolder(long long parent, const std::string& name, const std::string& fileId) {
        return Add(parent, ITEM_TYPE_FOLDER, name, fileId, InSync, 0);
    }
    // A new file the service refused: denied 3 (CREATE_PERMISSIONS_DENIED).
    long long AddRefused(long long parent, const std::string& name) {
        return Add(parent, ITEM_TYPE_FILE, name, "", DirtyRejected, 0);
    }
    std::map<long long, std::set<long long>> Entries() {
        return Read<std::map<long long, std::set<long long>>>([&] {
            std::map<long long, std::set<long long>> out;
            for (const auto& [id, entry] : Manager().PermissionsFolders()) out[id] = entry.m_Children;
            return out;
        });
    }
    // The reports of one item id since the last clear, as "status/denied".
    std::vector<std::string> ReportsOf(long long id) {
        std::vector<std::string> out;
        for (const SSyncItemNotification& r : m_Agent.ItemReports())
            if (r.m_ItemId == id) out.push_back(std::to_string(r.m_Status) + "/" + std::to_string(r.m_Denied));
        return out;
    }
    std::vector<std::string> RootReports() {
        std::vector<std::string> out;
        for (const SSyncItemNotification& r : m_Agent.ItemReports())
            if (r.m_ItemId == 0 && r.m_Path == m_RootPath)
                out.push_back(std::to_string(r.m_Status) + "/" + std::to_string(r.m_Denied));
        return out;
    }
};

TEST_F(FolderStatusManagerTest, ADeniedFileEntersItsFolderChainAndItsRemovalClimbsBack) {
    const long long a = AddFolder(m_Project, "A", "fa");
    const long long b = AddFolder(a, "B", "fb");
    m_Agent.ClearReports();
    const long long file = AddRefused(b, "new.txt");
    using Set = std::set<long long>;
    EXPECT_EQ(Entries(), (std::map<long long, Set>{{b, Set{file}}, {a, Set{b}}, {m_Project, Set{a}}}));
    // Each folder is reported dirty with the reason, nearest first; the file with its own.
    EXPECT_EQ(ReportsOf(b), (std::vector<std::string>{"1/3"}));
    EXPECT_EQ(ReportsOf(a), (std::vector<std::string>{"1/3"}));
    EXPECT_EQ(ReportsOf(file), (std::vector<std::string>{"4/3"}));
    // The project is a top-level folder of the master project folder: its state shows there.
    EXPECT_EQ(RootReports(), (std::vector<std::string>{"1/3"}));
    // A second denied file in A joins the entry without new folder reports.
    m_Agent.ClearReports();
    const long long second = AddRefused(a, "other.txt");
    EXPECT_EQ(Entries()[a], (Set{b, second}));
    EXPECT_TRUE(ReportsOf(a).empty());
    // The folders' own status and denied mark come from the map.
    OnEngine([&] {
        CSyncItemPtr folder = Engine().ItemsDb().Load(b);
        EXPECT_EQ(Manager().GetItemStatus(folder.Get()), 1);
        EXPECT_EQ(Manager().CalculateDeniedPermission(folder.Get()), 3);
    });

    // The first file goes: B empties and is reported clean, A keeps its other child.
    m_Agent.ClearReports();
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(file);
        Engine().ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
    });
    EXPECT_EQ(Entries(), (std::map<long long, Set>{{a, Set{second}}, {m_Project, Set{a}}}));
    EXPECT_EQ(ReportsOf(b), (std::vector<std::string>{"0/0"}));
    EXPECT_TRUE(ReportsOf(a).empty());
    // The deleted file itself is reported obsolete.
    EXPECT_EQ(ReportsOf(file), (std::vector<std::string>{"3/0"}));
    // The second goes: the climb reaches the top.
    m_Agent.ClearReports();
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(second);
        Engine().ItemsDb().Delete(item.Get(), NO_SYNC_OPERATION);
    });
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(ReportsOf(a), (std::vector<std::string>{"0/0"}));
    EXPECT_EQ(RootReports(), (std::vector<std::string>{"0/0"}));
}

TEST_F(FolderStatusManagerTest, ClimbsThroughAParentCycleEndAndLeaveTheMapConsistent) {
    const long long a = AddFolder(m_Project, "A", "fa");
    const long long b = AddFolder(a, "B", "fb");
    OnEngine([&] {
        sqlite3x::sqlite3_command command(Engine().ItemsDb().Connection(),
                                          "update sync_items set parent_id=? where id=?");
        command.bind(1, b);
        command.bind(2, a);
        command.executenonquery();
    });
    CSyncItemPtr file(new CSyncItem(ITEM_TYPE_FILE, "x"));
    file->set_parent_id(b);
    file->set_status(DirtyRejected);
    file->set_id(999999);
    OnEngine([&] { Manager().NotifyItemChanged(file.Get(), NO_SYNC_OPERATION); });
    using Set = std::set<long long>;
    EXPECT_EQ(Entries(), (std::map<long long, Set>{{b, Set{999999, a}}, {a, Set{b}}}));
    // Going, the file leaves B, which keeps A: the walk stops there.
    file->set_status(InSync);
    OnEngine([&] { Manager().NotifyItemChanged(file.Get(), NO_SYNC_OPERATION); });
    EXPECT_EQ(Entries(), (std::map<long long, Set>{{b, Set{a}}, {a, Set{b}}}));
}

TEST_F(FolderStatusManagerTest, TheMasterProjectFolderShowsItsProjectsCombined) {
    struct SStep {
        int status, denied;
        std::vector<std::string> root;  // the master project folder's reports
    } steps[] = {
        {0, 5, {"0/3"}},  // denied 5 shows as 3, status stays 0
        {0, 5, {}},       // the same again: nothing
        {1, 5, {"1/3"}},
        {3, 5, {"0/0"}},  // obsolete leaves the projects' states: the map empties
        {0, 0, {}},       // no entry to remove
        {2, 0, {"1/0"}},
        {0, 0, {"0/0"}},
    };
    int n = 0;
    for (const SStep& step : steps) {
        m_Agent.ClearReports();
        OnEngine([&] {
            CSyncItemPtr project = Engine().ItemsDb().Load(m_Project);
            Manager().NotifySyncStatus(project.Get(), step.status, step.denied, NO_SYNC_OPERATION);
        });
        EXPECT_EQ(RootReports(), step.root) << "step " << n;
        ++n;
    }
    // The report of the master project folder itself.
    OnEngine([&] {
        CSyncItemPtr project = Engine().ItemsDb().Load(m_Project);
        Manager().NotifySyncStatus(project.Get(), 1, 0, NO_SYNC_OPERATION);
    });
    SSyncItemNotification root;
    for (const SSyncItemNotification& r : m_Agent.ItemReports())
        if (r.m_Path == m_RootPath) root = r;
    ASSERT_EQ(root.m_Path, m_RootPath);
    EXPECT_EQ(root.m_ItemId, 0);
    EXPECT_EQ(root.m_Type, ITEM_TYPE_FOLDER);
    EXPECT_EQ(root.m_Permissions, PERM_DELETE);
    EXPECT_EQ(root.m_ModifiedById, CSyncItem::my_user_id);
}

TEST_F(FolderStatusManagerTest, StatusListsOfAFolderAFileAndTheMasterProjectFolder) {
    const long long a = AddFolder(m_Project, "A", "fa");
    const long long file = Add(m_Project, ITEM_TYPE_FILE, "f.txt", "ff", InSync, 0);
    AddRefused(a, "new.txt");
    struct SCase {
        std::string path;
        bool result;
        std::map<std::string, std::string> children;  // name -> "id status denied type"
    } cases[] = {
        {m_RootPath + "/Proj", true,
         {{"A", std::to_string(a) + " 1 3 2"}, {"f.txt", std::to_string(file) + " 0 0 1"}}},
        {m_RootPath + "/Proj/f.txt", false, {}},
        // The master project folder has no item: its projects from the path cache.
        {m_RootPath, true, {{"Proj", std::to_string(m_Project) + " 1 3 2"}}},
    };
    for (const SCase& c : cases) {
        m_Agent.ClearReports();
        m_Core->RequestSyncStatusList(c.path);
        Settle();
        const auto lists = m_Agent.StatusLists();
        ASSERT_EQ(lists.size(), 1u) << c.path;  // sent whatever the result
        EXPECT_EQ(lists[0].m_Path, c.path);
        std::map<std::string, std::string> children;
        for (const auto& [name, e] : lists[0])
            children[name] = std::to_string(e.m_Id) + " " + std::to_string(e.m_Status) + " " +
                             std::to_string(e.m_Denied) + " " + std::to_string(e.m_Type);
        EXPECT_EQ(children, c.children) << c.path;
        SSyncStatusNotificationList list;
        EXPECT_EQ(Read<bool>([&] { return Manager().GetStatusList(c.path, list); }), c.result) << c.path;
    }
}

TEST_F(FolderStatusManagerTest, DuringBulkWorkNothingIsReportedButTheMapsAreKept) {
    const long long a = AddFolder(m_Project, "A", "fa");
    m_Agent.ClearReports();
    OnEngine([&] { CSyncItem::log_creates = false; });
    const long long file = AddRefused(a, "new.txt");
    OnEngine([&] { CSyncItem::log_creates = true; });
    EXPECT_TRUE(m_Agent.ItemReports().empty());
    EXPECT_EQ(Entries()[a], (std::set<long long>{file}));
    EXPECT_EQ(Read<size_t>([&] { return Manager().RootStatus().size(); }), 1u);
}

TEST_F(FolderStatusManagerTest, LocalSizesWaitForTheTimerAndAnotherFolderFlushesAtOnce) {
    const long long a = AddFolder(m_Project, "A", "fa");
    const long long b = AddFolder(m_Project, "B", "fb");
    Advance(3.0);
    EXPECT_FALSE(Read<bool>([&] { return Manager().CalcLocalSizeTimerArmed(); }));
    auto localCount = [&](long long folder) {
        return Read<long long>([&] {
            long long count = 0, size = 0;
            Manager().GetLocalSize(folder, count, size);
            return count;
        });
    };
    Add(a, ITEM_TYPE_FILE, "1", "f1", InSync, 0);
    EXPECT_EQ(Read<long long>([&] { return Manager().CalcLocalSizeFolder(); }), a);
    EXPECT_TRUE(Read<bool>([&] { return Manager().CalcLocalSizeTimerArmed(); }));
    EXPECT_EQ(localCount(a), 0);
    // A change in B recalculates A at once and leaves B waiting.
    Add(b, ITEM_TYPE_FILE, "2", "f2", InSync, 0);
    EXPECT_EQ(localCount(a), 1);
    EXPECT_EQ(localCount(b), 0);
    Advance(1.0);
    EXPECT_EQ(localCount(b), 1);
    EXPECT_EQ(Read<long long>([&] { return Manager().CalcLocalSizeFolder(); }), 0);
    // An idle tick stops the timer.
    Advance(1.0);
    EXPECT_FALSE(Read<bool>([&] { return Manager().CalcLocalSizeTimerArmed(); }));
    // Folder 0 has no figures.
    EXPECT_EQ(localCount(0), 0);

    // Paused, nothing is recalculated on the tick; resumed, the work starts again.
    OnEngine([&] { Manager().PauseStatusUpdate(); });
    EXPECT_EQ(Read<long long>([&] { return Manager().CalcLocalSizeFolder(); }), -1);
    Advance(2.0);
    OnEngine([&] { Manager().ResumeStatusUpdate(); });
    EXPECT_EQ(m_Log.Count("Sync folder status pause update"), 1u);
    EXPECT_EQ(m_Log.Count("Sync folder status resume update"), 1u);
}

TEST_F(FolderStatusManagerTest, AFolderUploadQuestionCountsAFileMadeBeforeTheTick) {
    const long long a = AddFolder(m_Project, "A", "fa");
    Advance(3.0);
    const std::string pathA =
        Read<std::string>([&] { return Engine().PathCache().Path(Engine().ItemsDb().Load(a).Get()); });
    const std::string project = m_RootPath + "/Proj";
    struct SAsk {
        std::string path;
        bool wholeTree;
        long long count;
        long long size;
    };
    auto ask = [&](const std::string& path, bool wholeTree) {
        return Read<SAsk>([&] {
            SUploadInfo info;
            bool found = false;
            Engine().GetFolderUploadInfo(path, info, found, wholeTree);
            EXPECT_TRUE(found) << path;
            return SAsk{path, wholeTree, info.m_Count, info.m_Size};
        });
    };
    // A new file not sent yet, and the question before the 1 s tick: it is counted in its folder
    // and, through the climb, in the project around it.
    const long long file = Add(a, ITEM_TYPE_FILE, "new.txt", "", AgentDirty, FLAG_NOTIFY_DIRTY);
    Change(file, [](CSyncItem& item) { item.set_size(17); });
    ASSERT_EQ(Read<long long>([&] { return Manager().CalcLocalSizeFolder(); }), a);
    for (const SAsk& expected : {SAsk{pathA, true, 1, 17}, SAsk{pathA, false, 1, 17}, SAsk{project, true, 1, 17},
                                 SAsk{project, false, 0, 0}}) {
        const SAsk got = ask(expected.path, expected.wholeTree);
        EXPECT_EQ(got.count, expected.count) << expected.path << " " << expected.wholeTree;
        EXPECT_EQ(got.size, expected.size) << expected.path << " " << expected.wholeTree;
    }
    EXPECT_EQ(Read<long long>([&] { return Manager().CalcLocalSizeFolder(); }), 0);
    // The tick then finds nothing to do and stops.
    Advance(2.0);
    EXPECT_FALSE(Read<bool>([&] { return Manager().CalcLocalSizeTimerArmed(); }));
    EXPECT_EQ(ask(pathA, true).count, 1);
}

TEST_F(FolderStatusManagerTest, AnUncleanStopRecalculatesEveryLocalSizeAtTheNextStart) {
    const long long a = AddFolder(m_Project, "A", "fa");
    Add(a, ITEM_TYPE_FILE, "1", "f1", InSync, 0);
    Add(a, ITEM_TYPE_FILE, "2", "f2", InSync, 0);
    Advance(2.0);
    auto localCount = [&] {
        return Read<long long>([&] {
            long long count = 0, size = 0;
            Manager().GetLocalSize(a, count, size);
            return count;
        });
    };
    ASSERT_EQ(localCount(), 2);
    EXPECT_EQ(Read<std::string>([&] { return Engine().PropertiesDb().Get(CFolderStatusManager::kMountedProperty, "-"); }),
              "Y");
    // Between runs the figures go wrong behind the agent's back; mark: whether the last run
    // left "folder-status-mounted" behind, as a killed agent does.
    struct SCase {
        bool mark;
        long long count;  // the folder's local count after the start
    } cases[] = {{false, 7}, {true, 2}};
    for (const SCase& c : cases) {
        m_Core->Halt();
        m_Core = std::make_unique<CTwoWaySyncCore>();
        {
            sqlite3x::sqlite3_connection db;
            db.open(DbPath());
            EXPECT_EQ(db.executeint("select count(*) from sync_properties where name='folder-status-mounted'"), 0);
            db.executenonquery("update folder_status set local_count=7 where folder_id=" + std::to_string(a));
            if (c.mark) db.executenonquery("insert into sync_properties (name,value) values ('folder-status-mounted','Y')");
        }
        m_Log.Clear();
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        Settle();
        EXPECT_EQ(localCount(), c.count) << c.mark;
        EXPECT_EQ(m_Log.Count("Folder status manager not properly unmounted - recalculate local sizes..."),
                  c.mark ? 1u : 0u);
    }
}

}  // namespace
}  // namespace velko::sync
