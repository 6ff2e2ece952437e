// Folder scans reconciled with the rows of a started engine over a real SQLite file: pairs by
// inode and by name, new and vanished entries, failed and outdated scans and the time slices on
// the virtual clock.
#include "Agent/sync/update/UpdatePathNotification.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "Agent/sync/update/ServerUpdate.h"
#include "Agent/sync/update/testing/FolderListing.h"
#include "Agent/sync/update/testing/LocalUpdateFixture.h"
#include "common/config/FilterConfiguration.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;

CDirectoryScannerResultPtr Scan(const std::string& path, bool recursive = false) {
    return testing::ListFolder(path, recursive);
}

// Moves the clock on with every row written: the pairing then sees time pass.
class CClockMover : public CItemsDbClient {
public:
    CClockMover(platform::CVirtualClock& clock, double step) : m_Clock(clock), m_Step(step) {}
    void OnItemCreated(CSyncItem*, ESyncOperation) override { m_Clock.Advance(m_Step); }
    void OnItemPreUpdate(CSyncItem*, ESyncOperation) override { m_Clock.Advance(m_Step); }
    void OnItemDeleted(CSyncItem*, ESyncOperation) override {}

private:
    platform::CVirtualClock& m_Clock;
    double m_Step;
};

class UpdatePathNotificationTest : public CLocalUpdateFixture {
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
    std::string ProjectPath() { return m_Root + "/P"; }
    // Files dated long ago: a modification time close to the clock would count as racy and be
    // looked at again by every scan.
    void Write(const std::string& relative, const std::string& text = "x") {
        const std::string path = ProjectPath() + "/" + relative;
        std::ofstream(path) << text;
        const timeval old[2] = {{kOldTime, 0}, {kOldTime, 0}};
        EXPECT_EQ(::utimes(path.c_str(), old), 0);
    }
    static constexpr long kOldTime = 1000000;
    uint64_t Inode(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::lstat((ProjectPath() + "/" + relative).c_str(), &st), 0) << relative;
        return st.st_ino;
    }
    // An InSync row of the project, with the node id given (0: none).
    CSyncItemPtr PlantRow(const std::string& name, ESyncItemType type, uint64_t nodeId, long long parentId = 0) {
        CSyncItemPtr item = Plant(parentId ? parentId : m_Project->id(), type, name, InSync, 0, "srv-" + name);
        if (nodeId) {
            OnEngine([&] {
                item->set_node_id(static_cast<long long>(nodeId));
                if (type == ITEM_TYPE_FILE) {
                    item->set_mtime(kOldTime);
                    item->set_size(1);
                }
                Items().RemoveClient(&m_Ops);
                Items().Update(item.Get(), NO_SYNC_OPERATION);
                Items().AddClient(&m_Ops);
            });
        }
        return item;
    }
    // The rows below a folder as "name:status" (local name, else server name), in id order.
    std::vector<std::string> Rows(long long parentId) {
        return Read<std::vector<std::string>>([&] {
            std::vector<std::pair<long long, std::string>> rows;
            CChangeSet set = Items().GetFolderList(parentId);
            while (!set.Empty()) {
                CSyncItemPtr item(set.First());
                set.RemoveFirst();
                rows.emplace_back(item->id(), item->LocalName() + ":" + EnumString(item->status()));
            }
            std::sort(rows.begin(), rows.end());
            std::vector<std::string> out;
            for (auto& row : rows) out.push_back(row.second);
            return out;
        });
    }
    void Process(const CDirectoryScannerResultPtr& scan) {
        OnEngine([&] { CUpdatePathNotification::Process(&Engine(), *scan); });
    }
    double HoldBack() {
        return Read<double>([this] { return Engine().ObsoleteItems().HoldBackUntil(); });
    }
    size_t ScanRequests(const std::string& path, bool recursive) {
        return m_Log.Count("Sync scan request " + path + " recursive=" + (recursive ? "1" : "0"));
    }
};

TEST_F(UpdatePathNotificationTest, PairsByInodeThenByNameAndCreatesTheRest) {
    Configure(false, true, new CFilterConfiguration({}, {"*.tmp"}, true, 0));
    // renamed while no report came: same inode, new name
    Write("after.txt");
    const CSyncItemPtr renamed = PlantRow("before.txt", ITEM_TYPE_FILE, Inode("after.txt"));
    // same name, no node id: paired by name
    Write("same.txt");
    const CSyncItemPtr same = PlantRow("same.txt", ITEM_TYPE_FILE, 0);
    OnEngine([&] {
        same->set_mtime(kOldTime);
        same->set_size(1);
        Items().RemoveClient(&m_Ops);
        Items().Update(same.Get(), NO_SYNC_OPERATION);
        Items().AddClient(&m_Ops);
    });
    // a file replaced by a folder of that name
    ASSERT_EQ(::mkdir((ProjectPath() + "/swap").c_str(), 0755), 0);
    const CSyncItemPtr replaced = PlantRow("swap", ITEM_TYPE_FILE, 9000000000000000001ULL);
    // gone from disk
    const CSyncItemPtr gone = PlantRow("gone.txt", ITEM_TYPE_FILE, 9000000000000000002ULL);
    // its name is filtered now (same inode)
    Write("was.tmp");
    const CSyncItemPtr filtered = PlantRow("was.txt", ITEM_TYPE_FILE, Inode("was.tmp"));
    // entries that never get rows
    Write(".hidden");
    Write("new.tmp");
    // new entries
    Write("fresh.txt");
    ASSERT_EQ(::mkdir((ProjectPath() + "/newdir").c_str(), 0755), 0);

    EXPECT_EQ(HoldBack(), 0.0);
    Process(Scan(ProjectPath()));

    EXPECT_EQ(Reload(renamed->id())->LocalName(), "after.txt");
    EXPECT_NE(Reload(renamed->id())->status(), AgentObsolete);
    EXPECT_EQ(Reload(same->id())->status(), InSync);
    EXPECT_EQ(Reload(same->id())->node_id(), static_cast<long long>(Inode("same.txt")));
    EXPECT_EQ(Reload(replaced->id())->status(), AgentObsolete);
    EXPECT_EQ(Reload(gone->id())->status(), AgentObsolete);
    EXPECT_EQ(Reload(filtered->id())->status(), AgentObsolete);
    EXPECT_GT(HoldBack(), 0.0);

    std::vector<std::string> rows = Rows(m_Project->id());
    for (const char* absent : {".hidden", "new.tmp", "was.tmp"}) {
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                [&](const std::string& row) { return row.rfind(std::string(absent) + ":", 0) == 0; }),
                  0)
            << absent;
    }
    for (const char* created : {"fresh.txt:AgentDirty", "newdir:AgentDirty", "swap:AgentDirty"}) {
        EXPECT_EQ(std::count(rows.begin(), rows.end(), created), 1) << created;
    }
    // A new folder of a non-recursive scan gets its own scan.
    EXPECT_EQ(ScanRequests(ProjectPath() + "/newdir", true), 1u);

    // The same scan again changes nothing.
    TakeOps();
    Process(Scan(ProjectPath()));
    EXPECT_EQ(Rows(m_Project->id()), rows);
}

TEST_F(UpdatePathNotificationTest, AFailedScanPairsNothing) {
    m_Folder.MakeFolder("root/P/sub");
    const long long sub = PlantRow("sub", ITEM_TYPE_FOLDER, Inode("sub"))->id();
    Write("sub/a.txt");
    Write("sub/b.txt");
    const CSyncItemPtr a = PlantRow("a.txt", ITEM_TYPE_FILE, Inode("sub/a.txt"), sub);
    const CSyncItemPtr b = PlantRow("b.txt", ITEM_TYPE_FILE, Inode("sub/b.txt"), sub);
    const std::vector<std::string> before = Rows(sub);
    ASSERT_EQ(before, (std::vector<std::string>{"a.txt:InSync", "b.txt:InSync"}));
    const std::string path = ProjectPath() + "/sub";

    struct SCase {
        const char* label;
        std::function<CDirectoryScannerResultPtr()> scan;
    } cases[] = {
        {"an I/O error",
         [&] {
             CDirectoryScannerResultPtr scan = Scan(path);
             scan->m_Error = EIO;  // the listing broke off: what it holds is not the folder
             CDirectoryEntry* first = scan->m_Entries.Front();
             if (first) {
                 decltype(scan->m_Entries)::Unlink(first);
                 delete first;
             }
             return scan;
         }},
        {"unreadable",
         [&] {
             EXPECT_EQ(::chmod(path.c_str(), 0), 0);
             CDirectoryScannerResultPtr scan = Scan(path);
             EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
             // The superuser reads it anyway: the scanner's answer for everyone else.
             if (scan->m_Error == 0) {
                 scan = new CDirectoryScannerResult();
                 scan->m_Path = path;
                 scan->m_Error = EACCES;
             }
             return scan;
         }},
        {"gone for a moment",
         [&] {
             CDirectoryScannerResultPtr scan(new CDirectoryScannerResult());
             scan->m_Path = path;
             scan->m_Error = ENOENT;
             return scan;
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        const double holdBack = HoldBack();
        TakeOps();
        Process(c.scan());
        EXPECT_TRUE(TakeOps().empty());
        EXPECT_EQ(Rows(sub), before);
        EXPECT_EQ(HoldBack(), holdBack);
    }
    EXPECT_EQ(m_Log.Count("Sync: scan failed, folder left as it is: " + path), 3u);

    // Readable again: the next rescan pairs normally.
    // c.txt first: it must not take over the inode b.txt leaves free.
    Write("sub/c.txt");
    ASSERT_EQ(::unlink((path + "/b.txt").c_str()), 0);
    Process(Scan(path));
    EXPECT_EQ(Reload(a->id())->status(), InSync);
    EXPECT_EQ(Reload(b->id())->status(), AgentObsolete);
    const std::vector<std::string> after = Rows(sub);
    EXPECT_EQ(std::count(after.begin(), after.end(), "c.txt:AgentDirty"), 1);
}

TEST_F(UpdatePathNotificationTest, AScanOlderThanAnOwnWriteIsThrownAwayWithin30Seconds) {
    // The agent has just written "own.txt"; the scan was taken before it existed.
    const CSyncItemPtr own = PlantRow("own.txt", ITEM_TYPE_FILE, 0);
    const CSyncItemPtr other = PlantRow("other.txt", ITEM_TYPE_FILE, 0);
    const CDirectoryScannerResultPtr early = Scan(ProjectPath());
    Write("own.txt");
    OnEngine([&] { Engine().UpdatedItems().AddItem(own->id(), 10, 1); });

    TakeOps();
    Process(early);
    EXPECT_TRUE(TakeOps().empty());
    EXPECT_EQ(Reload(own->id())->status(), InSync);
    EXPECT_EQ(Reload(other->id())->status(), InSync);
    EXPECT_EQ(m_Log.Count("Sync: scan result outdated " + ProjectPath()), 1u);
    EXPECT_EQ(ScanRequests(ProjectPath(), false), 1u);

    // After 30 s the memory of the own write is gone: the same stale scan is taken as it is.
    Advance(31, 31);
    const CDirectoryScannerResultPtr late = Scan(ProjectPath());
    ASSERT_EQ(::unlink((ProjectPath() + "/own.txt").c_str()), 0);
    Process(early);
    EXPECT_EQ(m_Log.Count("Sync: scan result outdated " + ProjectPath()), 1u);
    EXPECT_EQ(Reload(own->id())->status(), AgentObsolete);
    EXPECT_EQ(Reload(other->id())->status(), AgentObsolete);
}

TEST_F(UpdatePathNotificationTest, AProjectFolderTheServiceHadMadeOutlivesAnEarlierScanOfTheProjectsFolder) {
    // The projects folder was listed just before the service's project folder was made (the
    // first scan after login runs while the service already subscribes the computer): the
    // project must stay, not be taken for a folder the user removed and be unsubscribed.
    const CDirectoryScannerResultPtr early = Scan(m_Root);
    ASSERT_EQ(::mkdir((m_Root + "/Q").c_str(), 0700), 0);
    CSyncItemPtr made;
    OnEngine([&] {
        sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
        CUpdateEngine& e = Engine();
        CServerUpdate update(&e, e.Config().Get(), e.PathCache(), e.ItemsDb(), e.ProjectsDb(), e.SyncDb());
        CDirectoryEntry entry;
        entry.Load(m_Root + "/Q");
        CSyncRootPtr root = e.ProjectsDb().LoadRoot(m_RootId);
        made = update.CreateProject(root.Get(), entry, "srv-Q", "Q", 9, PERM_UPDATE, false, 0);
        transaction.commit();
    });
    ASSERT_TRUE(made);

    Process(early);
    EXPECT_EQ(Reload(made->id())->status(), InSync);
    EXPECT_EQ(Reload(m_Project->id())->status(), InSync);
    // A scan taken afterwards finds it in place.
    Process(Scan(m_Root));
    EXPECT_EQ(Reload(made->id())->status(), InSync);
}

TEST_F(UpdatePathNotificationTest, ALargeFolderGoesInFiveSecondSlices) {
    const int kFiles = 250;
    for (int i = 0; i < kFiles; ++i) Write("f" + std::to_string(1000 + i));
    CClockMover mover(m_Clock, 0.03);  // 100 rows: 3 s; 200 rows: 6 s
    OnEngine([&] { Items().AddClient(&mover); });

    struct SStep {
        size_t rows;       // rows after the scan
        size_t slices;     // "time slice ellapsed" lines so far
    } steps[] = {{200, 1}, {250, 1}, {250, 1}};
    for (const SStep& s : steps) {
        const std::vector<std::string> before = Rows(m_Project->id());
        Process(Scan(ProjectPath()));
        const std::vector<std::string> after = Rows(m_Project->id());
        EXPECT_EQ(after.size(), s.rows);
        EXPECT_EQ(m_Log.Count("Process scan: time slice ellapsed: path=" + ProjectPath()), s.slices);
        // Rows already there are unchanged by the follow-up scans.
        for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
        for (const std::string& row : after) EXPECT_NE(row.find(":AgentDirty"), std::string::npos) << row;
    }
    EXPECT_EQ(m_Log.Count("Process scan: time slice ellapsed: path=" + ProjectPath() + " count=200 reqs/sec=40"),
              1u)
        << m_Log.All();
    EXPECT_EQ(ScanRequests(ProjectPath(), false), 1u);
    OnEngine([&] { Items().RemoveClient(&mover); });
}

TEST_F(UpdatePathNotificationTest, MasterProjectFolderScan) {
    ASSERT_EQ(::mkdir((m_Root + "/Q").c_str(), 0755), 0);
    std::ofstream(m_Root + "/loose.txt") << "x";
    struct SCase {
        bool block;
        bool autoSync;
        bool projectMade;
        std::vector<std::string> dropped;
    } cases[] = {
        {true, true, false, {"2:" + m_Root + "/Q", "0:" + m_Root + "/loose.txt"}},
        {false, false, false, {"1:" + m_Root + "/Q", "0:" + m_Root + "/loose.txt"}},
        {false, true, true, {"0:" + m_Root + "/loose.txt"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + std::to_string(c.autoSync));
        Configure(c.block, c.autoSync);
        const size_t before = m_Projects.DroppedChanges().size();
        Process(Scan(m_Root));
        const auto dropped = m_Projects.DroppedChanges();
        std::vector<std::string> added(dropped.begin() + before, dropped.end());
        std::sort(added.begin(), added.end());
        std::vector<std::string> expected = c.dropped;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(added, expected);
        const std::vector<std::string> top = Rows(0);
        EXPECT_EQ(std::count(top.begin(), top.end(), "Q:AgentDirty"), c.projectMade ? 1 : 0);
        EXPECT_EQ(std::count(top.begin(), top.end(), "P:InSync"), 1);
    }
    EXPECT_EQ(ScanRequests(m_Root + "/Q", true), 1u);
}

}  // namespace
}  // namespace velko::sync
