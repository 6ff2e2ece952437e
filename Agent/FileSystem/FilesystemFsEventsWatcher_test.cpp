#include "Agent/FileSystem/FilesystemFsEventsWatcher.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/FileSystem/testing/WatcherTestSupport.h"
#include "platform/fsevents/testing/InjectingSource.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using platform::testing::CInjectingSource;
using testing::ByPath;
using testing::CLinesLogger;
using testing::CTempFolder;
using testing::StorageKey;
using testing::WaitUntil;

// Brings up a started watcher without storages for each test. The recording storages, the scanner,
// the log and the worker come from the worker fixture.
class FsEventsWatching : public ::testing::Test, protected testing::CWorkerFixture {
protected:
    void SetUp() override {
        m_Root = m_Temp.MakeFolder("docs");
        // The notice is logged once and its state is static, so without this reset an earlier test
        // could use up the line that a later one counts.
        CFsEventsWatcher::ResetWatchLimitNoticeForTests();
        // Installed before any storage is added, because adding one opens a source. The lock is
        // needed as the factory need not run on the thread of the test that reads m_Controls.
        CFsEventsWatcher::SetSourceFactoryForTests([this] {
            auto control = std::make_shared<CInjectingSource::SControl>();
            std::lock_guard<std::mutex> g(m_ControlsLock);
            // Copied here, so changing m_Refuse or m_OpenError later has no effect on a source
            // that already exists.
            control->refuse = m_Refuse;
            control->openError = m_OpenError;
            m_Controls.push_back(control);
            return std::make_unique<CInjectingSource>(control);
        });
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        // The whole temporary folder is stored, not just docs, so tests can add storages beside
        // it, such as second or docs2. Only docs/excluded is taken out.
        folders->SetPathStored(m_Temp.Path(), true);
        folders->AddFolderExclusionPattern(m_Root + "/excluded");
        m_Config = new CStorageConfiguration();
        m_Config->SetFolderConfiguration(folders);
        // Start makes its calling thread the share-info worker, so it has to run there. The
        // configuration goes in first, so it is in place before any storage is scanned.
        OnWorker([this] {
            m_Watcher = std::make_unique<CFilesystemFsEventsWatcher>(m_Storages);
            m_Watcher->SetStorageConfiguration(m_Config);
            m_Watcher->Start(&m_Scanner);
        });
    }
    void TearDown() override {
        // Halt is a worker operation, so it must come before StopWorker. The watcher is destroyed
        // only after that, when no worker call can still reach it.
        OnWorker([this] { m_Watcher->Halt(); });
        StopWorker();
        m_Watcher.reset();
        // The factory holds a pointer to this fixture, so it must not outlive the test.
        CFsEventsWatcher::SetSourceFactoryForTests(nullptr);
    }

    // Adds a storage and waits for its first whole scan; the listings it gave are returned.
    std::vector<testing::CRecordingStorages::SListing> AddStorage(int key, const std::string& root) {
        // The root is registered first, so that it is known when the watcher adds the storage.
        m_Storages.SetRoot(StorageKey(key), root);
        OnWorker([&] { m_Watcher->AddStorage(StorageKey(key)); });
        EXPECT_TRUE(Quiesce());
        // Taking the listings also empties the record, so what a test counts afterwards comes only
        // from its own changes.
        return m_Storages.TakeListings();
    }
    // Real kernel events: wait until the watcher holds `folders` changed folders.
    bool EventsArrived(size_t folders) {
        // Counts folders, not events: thirty files written into one folder give one. The
        // comparison is "at least", because one action may touch more folders than the test waits
        // for.
        return WaitUntil([&] { return m_Watcher->PendingEventCount() >= folders; });
    }
    // Hides the fixture's version to pass it the watcher's own loop as well, where the latency
    // windows and the rescan timer run.
    void Advance(double seconds) {
        CWorkerFixture::Advance(seconds, m_Watcher->WatcherLoop().Get());
    }
    // The watcher thread has read every kernel event of what the test did so far.
    void Settle() { SettleLoop(m_Watcher->WatcherLoop().Get()); }
    // Closes the window of the events waiting now and lets the scanner list what they queued.
    void CloseWindow() {
        // Must come before the clock moves: an event read only afterwards would start a window
        // that this advance does not close.
        Settle();
        // Just past the latency window; the burst test shows that 2.8 seconds is still inside it.
        Advance(3.1);
        EXPECT_EQ(m_Watcher->PendingEventCount(), 0u);
        EXPECT_TRUE(Quiesce());
    }

    CTempFolder m_Temp;
    // The docs folder, root of storage 1 in most tests.
    std::string m_Root;
    CStorageConfiguration::Ptr m_Config;
    std::unique_ptr<CFilesystemFsEventsWatcher> m_Watcher;
    // Guards m_Controls.
    std::mutex m_ControlsLock;
    // One entry per source opened, so two storages give two.
    std::vector<std::shared_ptr<CInjectingSource::SControl>> m_Controls;
    // Returns the errno with which watching a path fails, or 0 to let it through.
    std::function<int(const std::string&)> m_Refuse;
    // The errno with which opening a source fails; 0 opens it normally.
    int m_OpenError = 0;
};

// ByPath gives for each path the number of its listings and the names seen. A folder that was not
// listed yields an empty set, so a missing level fails here too.
TEST_F(FsEventsWatching, FirstScanListsTheWholeStorage) {
    m_Temp.Write("docs/a/one", "1");
    m_Temp.Write("docs/a/b/two", "2");
    auto listings = ByPath(AddStorage(1, m_Root));
    EXPECT_EQ(listings[m_Root].second, (std::set<std::string>{"a"}));
    EXPECT_EQ(listings[m_Root + "/a"].second, (std::set<std::string>{"one", "b"}));
    EXPECT_EQ(listings[m_Root + "/a/b"].second, (std::set<std::string>{"two"}));
    OnWorker([&] { EXPECT_TRUE(m_Watcher->IsScanCompleted()); });
}

// Thirty names stay below kMaxFilesPerReport (256), so their number is not what leads to a
// listing: the recording storage does not take single files unless takeFiles is set.
TEST_F(FsEventsWatching, BurstIsListedOncePerFolderPerWindow) {
    m_Temp.MakeFolder("docs/a");
    m_Temp.MakeFolder("docs/b");
    AddStorage(1, m_Root);
    for (int i = 0; i < 30; ++i) m_Temp.Write("docs/a/f" + std::to_string(i), "x");
    m_Temp.Write("docs/b/g", "y");
    ASSERT_TRUE(EventsArrived(2));
    Settle();  // the rest of the burst
    Advance(2.8);
    // Waits for the scanner before looking, so that a listing queued too early has arrived and is
    // caught.
    EXPECT_TRUE(Quiesce());
    {
        auto early = m_Storages.TakeListings();
        EXPECT_TRUE(early.empty()) << "listed before the window closed: " << (early.empty() ? "" : early[0].path + " rec " + std::to_string(early[0].recursive));
    }
    CloseWindow();
    auto listings = ByPath(m_Storages.TakeListings());
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(listings[m_Root + "/a"].first, 1);
    EXPECT_EQ(listings[m_Root + "/a"].second.size(), 30u);
    EXPECT_EQ(listings[m_Root + "/b"].first, 1);
}

TEST_F(FsEventsWatching, ChangedFilesReachTheStorageAsTheScannerWouldListThem) {
    m_Temp.Write("docs/a/old", "o");
    m_Temp.Write("docs/a/kept", "k");
    AddStorage(1, m_Root);
    // From here the storage accepts named files, so the changes below should cause no listing.
    m_Storages.takeFiles = true;
    m_Temp.Write("docs/a/new", "four");
    ASSERT_EQ(unlink((m_Root + "/a/old").c_str()), 0);
    m_Temp.Write("docs/a/.hidden", "h");
    m_Temp.Link("docs/a/link", m_Root + "/a/kept");
    ASSERT_TRUE(EventsArrived(1));
    CloseWindow();
    EXPECT_EQ(m_Storages.ListingCount(), 0u) << "the files alone are looked at";
    auto calls = m_Storages.TakeFileCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].storage, StorageKey(1));
    EXPECT_EQ(calls[0].folder, m_Root + "/a");
    EXPECT_TRUE(calls[0].onWorker) << "storages are only called on the worker";
    // Keyed by name because the order of the report is not part of what is checked. The text
    // "four" has 4 bytes, hence "present 4"; .hidden must be missing altogether, not reported as
    // absent.
    std::map<std::string, std::string> seen;
    for (auto& f : calls[0].files) seen[f.name] = f.present ? "present " + std::to_string(f.size) : "absent";
    // Hidden entries are never listed; a link is not something the backup stores.
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"new", "present 4"}, {"old", "absent"}, {"link", "absent"}}));
    struct stat st {};
    // lstat looks at the entry itself without following links. The report must carry the same
    // inode and the modification time in whole seconds.
    ASSERT_EQ(lstat((m_Root + "/a/new").c_str(), &st), 0);
    for (auto& f : calls[0].files)
        if (f.name == "new") {
            EXPECT_EQ(f.inode, uint64_t(st.st_ino));
            EXPECT_EQ(f.mtime, int64_t(st.st_mtime));
        }

    // A storage that cannot take them exactly has the folder listed instead.
    m_Storages.takeFiles = false;
    m_Temp.Write("docs/a/another", "x");
    ASSERT_TRUE(EventsArrived(1));
    CloseWindow();
    // The refused offer is recorded as well, so this window shows one file call and one listing of
    // the same folder.
    EXPECT_EQ(m_Storages.TakeFileCalls().size(), 1u);
    auto listings = ByPath(m_Storages.TakeListings());
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings.begin()->first, m_Root + "/a");
}

TEST_F(FsEventsWatching, ExcludedFolderQueuesNothing) {
    m_Temp.MakeFolder("docs/excluded/deep");
    m_Temp.MakeFolder("docs/kept");
    auto first = ByPath(AddStorage(1, m_Root));
    EXPECT_EQ(first.count(m_Root + "/excluded"), 0u);
    m_Temp.Write("docs/excluded/f", "x");
    m_Temp.Write("docs/excluded/deep/g", "x");
    m_Temp.Write("docs/.hidden", "x");
    // That nothing arrives cannot be waited for, so every event must have been read before the
    // zero count means anything.
    Settle();
    EXPECT_EQ(m_Watcher->PendingEventCount(), 0u);
    // A change next to it still arrives, alone.
    m_Temp.Write("docs/kept/h", "x");
    ASSERT_TRUE(EventsArrived(1));
    CloseWindow();
    auto listings = ByPath(m_Storages.TakeListings());
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings.begin()->first, m_Root + "/kept");
}

// A watch reports nothing that happened before it was set, so files written into a brand-new
// folder may send no event. The listings must still find all levels.
TEST_F(FsEventsWatching, SubtreeCreatedAndFilledAtOnceIsRecordedWhole) {
    AddStorage(1, m_Root);
    m_Temp.Write("docs/new/x/y/deepest", "1");
    m_Temp.Write("docs/new/x/middle", "2");
    m_Temp.Write("docs/new/top", "3");
    ASSERT_TRUE(EventsArrived(2));
    Settle();
    CloseWindow();
    auto listings = ByPath(m_Storages.TakeListings());
    EXPECT_EQ(listings[m_Root].second, (std::set<std::string>{"new"}));
    EXPECT_EQ(listings[m_Root + "/new"].second, (std::set<std::string>{"x", "top"}));
    EXPECT_EQ(listings[m_Root + "/new/x"].second, (std::set<std::string>{"y", "middle"}));
    EXPECT_EQ(listings[m_Root + "/new/x/y"].second, (std::set<std::string>{"deepest"}));
}

// An inotify watch stays with its folder across a rename, and its events do not carry the folder's
// path. The second half checks that a later change is reported under the new path, not the old
// one.
TEST_F(FsEventsWatching, FolderRenamedAndChangedIsRecordedUnderItsNewPath) {
    m_Temp.Write("docs/old/sub/before", "1");
    AddStorage(1, m_Root);
    ASSERT_EQ(rename((m_Root + "/old").c_str(), (m_Root + "/renamed").c_str()), 0);
    ASSERT_TRUE(EventsArrived(2));
    CloseWindow();
    auto renamed = ByPath(m_Storages.TakeListings());
    EXPECT_EQ(renamed[m_Root].second, (std::set<std::string>{"renamed"}));
    EXPECT_EQ(renamed[m_Root + "/renamed/sub"].second, (std::set<std::string>{"before"}));

    m_Temp.Write("docs/renamed/sub/after", "2");
    ASSERT_TRUE(EventsArrived(1));
    CloseWindow();
    auto listings = ByPath(m_Storages.TakeListings());
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings.begin()->first, m_Root + "/renamed/sub");
    EXPECT_EQ(listings.begin()->second.second, (std::set<std::string>{"before", "after"}));
}

TEST_F(FsEventsWatching, OverflowRescansEveryRoot) {
    std::string second = m_Temp.MakeFolder("second");
    m_Temp.Write("docs/a/f", "1");
    m_Temp.Write("second/b/g", "2");
    AddStorage(1, m_Root);
    AddStorage(2, second);
    {
        std::lock_guard<std::mutex> g(m_ControlsLock);
        ASSERT_EQ(m_Controls.size(), 2u);
        // An overflow means that events were lost and nobody knows which, so each tree must have
        // its whole root listed again.
        for (auto& c : m_Controls) c->InjectOverflow();
    }
    // One pending folder per root, added up over both storages.
    ASSERT_TRUE(EventsArrived(2));
    CloseWindow();
    auto listings = m_Storages.TakeListings();
    auto paths = ByPath(listings);
    EXPECT_EQ(paths.count(m_Root), 1u);
    EXPECT_EQ(paths.count(m_Root + "/a"), 1u);
    EXPECT_EQ(paths.count(second), 1u);
    EXPECT_EQ(paths.count(second + "/b"), 1u);
    for (auto& l : listings)
        if (l.path == m_Root || l.path == second) {
            // Only the roots are asked for recursively; the flag of the folders below them is not
            // checked.
            EXPECT_TRUE(l.recursive) << l.path;
        }
}

TEST_F(FsEventsWatching, WatchLimitIsLoggedOnceAndTheUnwatchedSubtreeRescannedEvery900s) {
    CLinesLogger& log = m_Log;
    std::string big = m_Root + "/big", big2 = m_Root + "/big2";
    m_Temp.MakeFolder("docs/big/inner");
    m_Temp.MakeFolder("docs/big2");
    m_Temp.MakeFolder("docs/small");
    // The paths are captured by value because m_Refuse outlives this test's local variables.
    // ENOSPC is what inotify gives when the watch limit is reached.
    m_Refuse = [big, big2](const std::string& path) {
        return StartsWithPath(path, big) || StartsWithPath(path, big2) ? ENOSPC : 0;
    };
    AddStorage(1, m_Root);
    // Two, not three: big/inner has no entry of its own, since the recursive listing of big covers
    // it.
    ASSERT_TRUE(WaitUntil([&] { return m_Watcher->RescanFolders().size() == 2; }));
    EXPECT_EQ(log.Count("fs.inotify.max_user_watches"), 1u);
    std::string line = log.Find("fs.inotify.max_user_watches");
    EXPECT_NE(line.find("sysctl fs.inotify.max_user_watches="), std::string::npos) << line;
    EXPECT_NE(line.find("/etc/sysctl.d/"), std::string::npos) << line;
    EXPECT_TRUE(m_Watcher->IsRescanTimerArmed());

    // Unwatched: a change there sends nothing, until the timer lists the subtree.
    m_Temp.Write("docs/big/inner/new", "x");
    ASSERT_EQ(rmdir(big2.c_str()), 0);  // a listed folder that is gone by then
    CloseWindow();
    auto root = m_Storages.TakeListings();
    ASSERT_EQ(root.size(), 1u) << "only the watched root saw the removal";
    EXPECT_EQ(root[0].path, m_Root);
    // CloseWindow already used 3.1 seconds, so this reaches 898.1 of the 900, and the next 2
    // seconds pass the mark at 900.1.
    Advance(895);
    EXPECT_TRUE(Quiesce());
    EXPECT_EQ(m_Storages.ListingCount(), 0u);
    Advance(2);
    // The three are big, big/inner and the removed big2, which is handed over with an error
    // instead of names.
    ASSERT_TRUE(WaitUntil([&] { return m_Storages.ListingCount() >= 3; }));
    EXPECT_TRUE(Quiesce());
    auto listings = m_Storages.TakeListings();
    auto paths = ByPath(listings);
    EXPECT_EQ(paths[big + "/inner"].second, (std::set<std::string>{"new"}));
    ASSERT_EQ(paths.count(big2), 1u);
    for (auto& l : listings) {
        EXPECT_TRUE(l.onWorker) << l.path << ": storages are only called on the worker";
        if (l.path == big2) {
            EXPECT_EQ(l.error, ENOENT);
        }
    }
    // Going through the rescan list again must not repeat the notice.
    EXPECT_EQ(log.Count("fs.inotify.max_user_watches"), 1u);
}

TEST_F(FsEventsWatching, InstanceLimitAtStartNamesItsSetting) {
    CLinesLogger& log = m_Log;
    // EMFILE is what inotify gives when a user has too many instances. The tree then cannot start,
    // so the controller queues no scan and no listing arrives.
    m_OpenError = EMFILE;
    auto listings = AddStorage(1, m_Root);
    EXPECT_TRUE(listings.empty()) << "an unwatched storage is not scanned";
    EXPECT_EQ(log.Count("fs.inotify.max_user_instances"), 1u);
    EXPECT_EQ(log.Count("Cannot create FSEvents stream for"), 1u);
}

TEST_F(FsEventsWatching, ScanCountsAsCompleteAfter1200s) {
    m_Temp.MakeFolder("docs/a");
    // A paused scanner cannot finish, which leaves the deadline as the only way to completion. The
    // fixture's AddStorage is not used because it waits for the first scan.
    m_Scanner.Pause();
    m_Storages.SetRoot(StorageKey(1), m_Root);
    OnWorker([&] { m_Watcher->AddStorage(StorageKey(1)); });
    // Starts as the opposite of what is expected, so the check cannot pass unless the worker
    // really answered.
    bool completed = true;
    OnWorker([&] { completed = m_Watcher->IsScanCompleted(); });
    EXPECT_FALSE(completed);
    Advance(1199);
    OnWorker([&] { completed = m_Watcher->IsScanCompleted(); });
    EXPECT_FALSE(completed);
    // 1199 + 2 = 1201 seconds, just past kInitialScanDeadline.
    Advance(2);
    OnWorker([&] { completed = m_Watcher->IsScanCompleted(); });
    EXPECT_TRUE(completed);
    // A full rescan starts a new period.
    OnWorker([&] {
        m_Watcher->StartFullRescan();
        completed = m_Watcher->IsScanCompleted();
    });
    EXPECT_FALSE(completed);
    m_Scanner.Resume();
    EXPECT_TRUE(Quiesce());
    // The clock has not moved since the full rescan began, so this time completion comes from the
    // scanner and not from the deadline.
    OnWorker([&] { completed = m_Watcher->IsScanCompleted(); });
    EXPECT_TRUE(completed);
}

TEST_F(FsEventsWatching, RescanFolderGoesToTheStorageThatHoldsIt) {
    std::string docs2 = m_Temp.MakeFolder("docs2/sub");
    // MakeFolder returned the path of sub, but the storage's root is its parent.
    docs2 = m_Temp / "docs2";
    AddStorage(1, m_Root);
    AddStorage(2, docs2);
    // Not recursive, so exactly one listing is due.
    OnWorker([&] { m_Watcher->RescanFolder(docs2 + "/sub", false); });
    EXPECT_TRUE(Quiesce());
    auto listings = m_Storages.TakeListings();
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].storage, StorageKey(2)) << "/x/docs must not take /x/docs2/sub";
    // A folder of no storage goes nowhere.
    OnWorker([&] { m_Watcher->RescanFolder(m_Temp / "docs3", true); });
    EXPECT_TRUE(Quiesce());
    EXPECT_EQ(m_Storages.ListingCount(), 0u);
}

TEST_F(FsEventsWatching, StorageAddedTwiceHasOneControllerAndRemovedOneIsSilent) {
    AddStorage(1, m_Root);
    // Adding the same storage again must not create a second controller, which would list each
    // change twice.
    OnWorker([&] { m_Watcher->AddStorage(StorageKey(1)); });
    EXPECT_EQ(m_Watcher->ControllerCount(), 1u);
    OnWorker([&] { m_Watcher->RemoveStorage(StorageKey(1)); });
    EXPECT_EQ(m_Watcher->ControllerCount(), 0u);
    m_Temp.Write("docs/after", "x");
    Settle();
    // Long enough for the window to close, so a controller still at work would have listed the
    // change by now.
    Advance(3.1);
    EXPECT_TRUE(Quiesce());
    EXPECT_EQ(m_Storages.ListingCount(), 0u);
}

TEST_F(FsEventsWatching, OfficeDataFolderIsRescannedUntilItsStorageGoes) {
    // Set before the storage is added, so that the Office folder created below lies under the home
    // folder's Documents.
    testing::CEnvGuard home("HOME", m_Temp.Path());
    std::string office = m_Temp.MakeFolder("Documents/Microsoft User Data/Office");
    AddStorage(1, office);
    // The folder is on the rescan list although no watch was refused here.
    EXPECT_EQ(m_Watcher->RescanFolders(), (std::vector<std::string>{office}));
    ASSERT_TRUE(WaitUntil([&] { return m_Watcher->IsRescanTimerArmed(); }));
    Advance(900.5);
    ASSERT_TRUE(WaitUntil([&] { return m_Storages.ListingCount() >= 1; }));
    EXPECT_TRUE(Quiesce());
    EXPECT_EQ(ByPath(m_Storages.TakeListings()).count(office), 1u);
    OnWorker([&] { m_Watcher->RemoveStorage(StorageKey(1)); });
    // The clock reaches 1800.5 seconds, a second full interval. By then the folder of the removed
    // storage must have left the list, and with the list empty the timer must be off.
    Advance(900);
    ASSERT_TRUE(WaitUntil([&] { return m_Watcher->RescanFolders().empty(); }));
    EXPECT_TRUE(WaitUntil([&] { return !m_Watcher->IsRescanTimerArmed(); }));
}

}  // namespace
}  // namespace velko
