/*
 * Runs the query watcher over real folders in a temporary directory and checks what reaches the
 * recording storages and the log. The fixture plays the share-info worker: watcher operations go
 * through OnWorker, while queries and timers run on the watcher's own loop, whose clock the tests
 * move by hand. Most scenarios add a storage, bring it to the state they need and then cause a
 * change or let a timer run out. Items hop from the watcher thread to the worker, so a test has to
 * let both sides run before it reads results.
 */
#include "Agent/FileSystem/FilesystemSpotlightWatcher.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Agent/FileSystem/FilesystemFsEventsWatcher.h"
#include "Agent/FileSystem/testing/WatcherTestSupport.h"
#include "common/os/Trash.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using testing::ByPath;
using testing::CEnvGuard;
using testing::CLinesLogger;
using testing::CTempFolder;
using testing::StorageKey;
using testing::WaitUntil;
using Gather = platform::CLiveQuery::EGatherMode;

class QueryWatching : public ::testing::Test, protected testing::CWorkerFixture {
protected:
    void SetUp() override {
        m_Root = m_Temp.MakeFolder("docs");
        m_Second = m_Temp.MakeFolder("second");
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored(m_Temp.Path(), true);
        folders->AddFolderExclusionPattern(m_Root + "/excluded");
        m_Config = new CStorageConfiguration();
        m_Config->SetFolderConfiguration(folders);
        OnWorker([this] {
            m_Watcher = std::make_unique<CFilesystemSpotlightWatcher>(m_Storages);
            m_Watcher->SetStorageConfiguration(m_Config);
            m_Watcher->Start(&m_Scanner);
        });
    }
    void TearDown() override {
        // Halt has to run on the worker, so the worker stops only afterwards; the watcher is
        // deleted last, when no call on the worker can still refer to it.
        OnWorker([this] { m_Watcher->Halt(); });
        StopWorker();
        m_Watcher.reset();
        // The gather mode is a static setting shared by the whole process; left at a stalling
        // mode, it would hold up the queries of later tests.
        platform::CLiveQuery::SetGatherModeForTests(Gather::kNormal);
    }

    void Add(int key, const std::string& root) {
        m_Storages.SetRoot(StorageKey(key), root);
        OnWorker([&] { m_Watcher->AddStorage(StorageKey(key)); });
    }
    void Remove(int key) {
        OnWorker([&] { m_Watcher->RemoveStorage(StorageKey(key)); });
    }
    void Advance(double seconds) {
        CWorkerFixture::Advance(seconds, m_Watcher->WatcherLoop().Get());
    }
    // Lets the watcher thread's immediate work (gathering, fetch batches 1 ms apart) and the
    // worker's run until pred holds.
    bool Settle(const std::function<bool()>& pred) {
        // Each round moves the clock by 1 ms, one kBatchInterval, so 74 items at 50 a batch need
        // two batches. Quiesce then lets the worker handle what was handed over before pred looks.
        return WaitUntil([&] {
            Advance(0.001);
            Quiesce();
            return pred();
        });
    }
    int State(int key) {
        auto c = m_Watcher->ControllerFor(StorageKey(key));
        return c ? c->ScanState() : -1;
    }
    bool Completed() {
        bool completed = false;
        OnWorker([&] { completed = m_Watcher->IsScanCompleted(); });
        return completed;
    }
    // Through the query pass and the directory scan to a completed storage.
    void Complete(int key) {
        // A failed ASSERT leaves only this helper; the calling test carries on with a storage that
        // is not complete.
        ASSERT_TRUE(Settle([&] { return State(key) == CSpotlightStorageController::kDirectoryScan; }));
        ASSERT_TRUE(Quiesce());
        // The controller looks 5 s after the scan's last folder (a call the worker handed to
        // the watcher thread, which must have run before the clock moves).
        SettleLoop(m_Watcher->WatcherLoop().Get());
        Advance(5);
        ASSERT_EQ(State(key), CSpotlightStorageController::kComplete);
    }

    CTempFolder m_Temp;
    std::string m_Root, m_Second;
    CStorageConfiguration::Ptr m_Config;
    std::unique_ptr<CFilesystemSpotlightWatcher> m_Watcher;
};

TEST_F(QueryWatching, QueryPassRecordsEveryStoredItemThenTheDirectoryScanRuns) {
    CLinesLogger& log = m_Log;
    // 70 files exceed the batch size of 50, so the fetch has to carry on from one batch to the
    // next.
    for (int i = 0; i < 70; ++i) m_Temp.Write("docs/many/f" + std::to_string(i), "x");
    m_Temp.Write("docs/a/b/two", "2");
    m_Temp.Write("docs/excluded/secret", "3");
    Add(1, m_Root);
    Complete(1);
    EXPECT_TRUE(Completed());
    EXPECT_EQ(log.Count("Initial Query fetched: " + m_Root + " {"), 1u);
    EXPECT_EQ(log.Count("Initial scan complete for " + m_Root), 1u);

    std::set<std::string> updated;
    for (auto& call : m_Storages.TakeNodeCalls()) {
        EXPECT_EQ(call.what, "update");
        EXPECT_NE(call.id, nullptr);
        // The set drops repeats, and paths are cut to the part below the root; the root itself
        // would show up as an empty string and make the count 75.
        updated.insert(call.path.substr(m_Root.size()));
    }
    EXPECT_EQ(updated.size(), 74u) << "70 files, many/, a/, a/b/, a/b/two";
    EXPECT_TRUE(updated.count("/a/b/two"));
    EXPECT_FALSE(updated.count("/excluded")) << "the backup does not store it";
    EXPECT_FALSE(updated.count("/excluded/secret"));
    auto listings = ByPath(m_Storages.TakeListings());
    EXPECT_EQ(listings[m_Root + "/a/b"].second, (std::set<std::string>{"two"}));
    EXPECT_EQ(listings.count(m_Root + "/excluded"), 0u);
}

TEST_F(QueryWatching, OneStoragePassAtATimeAndAStalledQueryGoesToTheDirectoryScan) {
    CLinesLogger& log = m_Log;
    m_Temp.Write("docs/f", "1");
    m_Temp.Write("second/g", "2");
    platform::CLiveQuery::SetGatherModeForTests(Gather::kNoProgress);
    Add(1, m_Root);
    Add(2, m_Second);
    // AddStorage waits for the watcher thread to do its work, so the pass order can be read right
    // away.
    EXPECT_EQ(m_Watcher->BusyStorage(), StorageKey(1));
    EXPECT_EQ(m_Watcher->PendingCount(), 1u);
    EXPECT_EQ(log.Count("Pending: " + m_Second), 1u);
    EXPECT_FALSE(Completed());

    // 89 s stays one second short of the first progress check; the further 1.5 s bring the clock
    // to 90.5 s, past kFetchCheckInterval.
    Advance(89);
    ASSERT_TRUE(Quiesce());
    EXPECT_EQ(m_Storages.ListingCount(), 0u);
    Advance(1.5);
    ASSERT_TRUE(Quiesce());
    EXPECT_EQ(log.Count("Spotlight scan failed: " + m_Root), 1u);
    auto first = ByPath(m_Storages.TakeListings());
    EXPECT_EQ(first[m_Root].second, (std::set<std::string>{"f"})) << "the directory scan does the work";
    // The next storage takes its turn.
    EXPECT_EQ(m_Watcher->BusyStorage(), StorageKey(2));
    EXPECT_EQ(m_Watcher->PendingCount(), 0u);

    // A storage whose query made progress but never finished is given up at the 11th check.
    platform::CLiveQuery::SetGatherModeForTests(Gather::kProgressOnly);
    // Storage 2 still has a query made in the stalled mode, so it is removed and added again to
    // get one in the new mode. With nothing pending, the removal leaves no busy storage.
    Remove(2);
    EXPECT_EQ(m_Watcher->BusyStorage(), nullptr);
    Add(2, m_Second);
    ASSERT_TRUE(Settle([&] { return m_Watcher->BusyStorage() == StorageKey(2); }));
    // The checks at 90 s, 180 s and so on up to 900 s use up the kRetries of 10; the one at 990 s
    // finds none left and gives up. Hence ten progress lines and one failure.
    for (int i = 0; i < 10; ++i) {
        Advance(90);
        EXPECT_EQ(log.Count("Spotlight scan failed: " + m_Second), 0u) << "check " << i + 1;
    }
    Advance(90);
    EXPECT_EQ(log.Count("Query in progress: " + m_Second), 10u);
    EXPECT_EQ(log.Count("Spotlight scan failed: " + m_Second), 1u);
    ASSERT_TRUE(Quiesce());
    EXPECT_EQ(ByPath(m_Storages.TakeListings())[m_Second].second, (std::set<std::string>{"g"}));
    // Without a query the storage tries one again an hour after its directory scan (the look
    // 5 s after the scan is a call the worker handed to the watcher thread).
    SettleLoop(m_Watcher->WatcherLoop().Get());
    Advance(30);
    EXPECT_EQ(State(2), CSpotlightStorageController::kComplete);
    EXPECT_EQ(log.Count("Request Full Rescan: " + m_Second + ", delay 3600s"), 1u);
}

TEST_F(QueryWatching, RemovingTheBusyStorageStartsTheNextPendingOne) {
    // The stalled query keeps storage 1 in its pass, so it is still busy when it is removed.
    platform::CLiveQuery::SetGatherModeForTests(Gather::kNoProgress);
    Add(1, m_Root);
    Add(2, m_Second);
    Remove(1);
    EXPECT_EQ(m_Watcher->BusyStorage(), StorageKey(2));
    EXPECT_EQ(m_Watcher->ControllerFor(StorageKey(1)).Get(), nullptr);
}

TEST_F(QueryWatching, MoreThanTenBogusRemovalsForceAFullRescan) {
    CLinesLogger& log = m_Log;
    std::vector<std::string> files;
    for (int i = 0; i < 11; ++i) files.push_back(m_Temp.Write("docs/f" + std::to_string(i), "x"));
    Add(1, m_Root);
    Complete(1);
    m_Storages.TakeNodeCalls();
    auto controller = m_Watcher->ControllerFor(StorageKey(1));
    // Removals reported for files that are still there.
    auto remove = [&](size_t i) {
        const void* id = reinterpret_cast<const void*>(uintptr_t(0x5000 + i));
        m_Storages.RememberNode(id, files[i]);
        // The call is made on the watcher thread, as a query would make it. The controller hands
        // the item to the worker, which is why Quiesce comes before the count is read.
        m_Watcher->CallOnWatcher([&] { controller->OnSpotlightFileRemoved(CSpotlightItem({0x5000 + i, files[i], false})); });
    };
    for (size_t i = 0; i < 10; ++i) remove(i);
    ASSERT_TRUE(Quiesce());
    EXPECT_EQ(controller->SuspiciousRemovals(), 10u);
    // 30 s is one kTimerInterval, so the controller's timer gets to look at the ten paths. Ten
    // equals kMaxSuspiciousRemovals and does not exceed it, so the storage stays complete.
    Advance(30);
    EXPECT_EQ(log.Count("bogus delete: "), 0u);
    EXPECT_EQ(State(1), CSpotlightStorageController::kComplete);

    remove(10);
    ASSERT_TRUE(Quiesce());
    Advance(30);
    // The eleventh path tips the count: all eleven are logged, the set is emptied and the storage
    // is back in the query pass before its query is made again.
    EXPECT_EQ(log.Count("bogus delete: "), 11u);
    EXPECT_EQ(State(1), CSpotlightStorageController::kSpotlightPass);
    EXPECT_EQ(controller->SuspiciousRemovals(), 0u);
    EXPECT_EQ(log.CountStarting("Full Rescan: " + m_Root), 0u);
    Advance(5);
    EXPECT_EQ(log.CountStarting("Full Rescan: " + m_Root), 1u) << "the query is made again 5 s later";
    for (auto& call : m_Storages.TakeNodeCalls()) EXPECT_NE(call.what, "delete") << call.path;
}

TEST_F(QueryWatching, FileMovedToTheTrashIsReportedRemoved) {
    // XDG_DATA_HOME puts the Trash inside the temporary folder but outside docs, so a trashed file
    // leaves the storage's root and the user's own Trash is not touched.
    CEnvGuard data("XDG_DATA_HOME", m_Temp.MakeFolder("data"));
    m_Temp.MakeFolder("data/Trash/files");
    m_Temp.MakeFolder("data/Trash/info");
    // The watcher notes the Trash's state when it is made.
    OnWorker([this] {
        m_Watcher->Halt();
        m_Watcher = std::make_unique<CFilesystemSpotlightWatcher>(m_Storages);
        m_Watcher->SetStorageConfiguration(m_Config);
        m_Watcher->Start(&m_Scanner);
    });
    CLinesLogger& log = m_Log;
    std::string doomed = m_Temp.Write("docs/doomed", "x");
    m_Temp.Write("docs/kept", "x");
    Add(1, m_Root);
    Complete(1);
    m_Storages.TakeNodeCalls();
    ASSERT_EQ(os::MoveToTrash(doomed), os::kSuccess);
    // Folder events come from the kernel; the query reports within its latency.
    SettleLoop(m_Watcher->WatcherLoop().Get());
    Advance(3.1);
    ASSERT_TRUE(Settle([&] { return m_Storages.NodeCallCount() >= 1; }));
    auto calls = m_Storages.TakeNodeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "delete");
    EXPECT_EQ(calls[0].path, doomed);
    // The Trash changed: the next check within 90 s makes every query check its scope.
    Advance(90);
    EXPECT_EQ(log.Count("Request scope check: " + m_Root), 1u);
    EXPECT_TRUE(Settle([&] { return log.Count("Scope check finished: " + m_Root + " {") == 1; }));
}

TEST_F(QueryWatching, NewFolderIsRecordedAndStartsAFullRescan) {
    CLinesLogger& log = m_Log;
    m_Temp.Write("docs/f", "x");
    Add(1, m_Root);
    Complete(1);
    m_Storages.TakeNodeCalls();
    m_Temp.MakeFolder("docs/fresh");
    SettleLoop(m_Watcher->WatcherLoop().Get());
    Advance(3.1);
    ASSERT_TRUE(Settle([&] { return log.Count("Request Full Rescan: " + m_Root + ", delay 5s") == 1; }));
    auto calls = m_Storages.TakeNodeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].path, m_Root + "/fresh");
    EXPECT_TRUE(calls[0].folder);
}

TEST(WatcherChoice, FolderEventsUnlessTheQueryWatcherIsSelected) {
    testing::CRecordingStorages storages;
    // The temporary pointer lives until the whole comparison is done, so the cast result is still
    // valid when it is checked.
    EXPECT_NE(dynamic_cast<CFilesystemFsEventsWatcher*>(CreateFilesystemWatcher(storages).get()), nullptr);
    SelectQueryWatcherForTests(true);
    EXPECT_NE(dynamic_cast<CFilesystemSpotlightWatcher*>(CreateFilesystemWatcher(storages).get()), nullptr);
    // The selection outlives this test and has to be put back, or later tests would get the query
    // watcher.
    SelectQueryWatcherForTests(false);
}

}  // namespace
}  // namespace velko
