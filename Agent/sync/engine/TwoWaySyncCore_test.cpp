#include "Agent/sync/engine/TwoWaySyncCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Agent/sync/commands/BrowseFileCommand.h"
#include "Agent/sync/commands/SubscribeUpdateCommand.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

// Also keeps the project lists' tags and the lock results, which the recording agent leaves out.
class CSeeingAgent : public testing::CRecordingAgent {
public:
    void NotifyProjectList(EProjectListResult, const SProjectListResponse& response) override {
        auto tag = response.m_Params.find("tag");
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Lists.push_back(tag == response.m_Params.end() ? std::string() : tag->second);
    }
    void NotifyLockRequestResult(const StringMap& params, ELockRequestResult result) override {
        auto ctx = params.find("ctx");
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_LockResults.push_back((ctx == params.end() ? std::string() : ctx->second) + ":" +
                                std::to_string(int(result)));
    }
    Strings Lists() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Lists;
    }
    Strings LockResults() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_LockResults;
    }

private:
    std::mutex m_SeenLock;
    Strings m_Lists;        // guarded by m_SeenLock
    Strings m_LockResults;  // guarded by m_SeenLock
};

class CoreTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        m_Core->Initialize(m_Scanner, &m_Seeing, &m_Seeing, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    }
    void TearDown() override {
        m_Gate.Set();
        // The seeing agent goes before the fixture's core: nothing may reach it after this.
        m_Core->Halt();
    }
    // Holds the engine thread inside a call until Release; what is posted meanwhile queues up.
    void Block() {
        m_Gate.Reset();
        Engine().CallQueue().Call([this] {
            m_Blocked.Set();
            m_Gate.Wait();
        });
        m_Blocked.Wait();
        m_Blocked.Reset();
    }
    void Release() { m_Gate.Set(); }
    size_t Pending() { return Engine().CallQueue().Pending(); }

    CSyncEvent m_Gate{true};
    CSyncEvent m_Blocked;
    CSeeingAgent m_Seeing;
};

TEST_F(CoreTest, InitializeFreezesTheConfigurationAndFillsTheFullName) {
    CSyncConfigPtr config = MakeConfig(m_Folder.Path());
    m_Core->UpdateConfiguration(config);
    EXPECT_TRUE(config->IsFrozen());
    EXPECT_EQ(config->FullUsername(), "user");
    EXPECT_THROW(config->SetRcid("other"), std::logic_error);
}

TEST_F(CoreTest, BrowseRequestsCountFromOneAcrossTheFourKinds) {
    auto doc = [] { return std::make_unique<rapidjson::Document>(rapidjson::kObjectType); };
    EXPECT_EQ(m_Core->RequestBrowseFolder(doc()), 1);
    EXPECT_EQ(m_Core->RequestBrowseFolder(doc()), 2);
    EXPECT_EQ(m_Core->RequestBrowseFile(doc(), "/p"), 3);
    EXPECT_EQ(m_Core->RequestBrowseCommand(doc()), 4);
    EXPECT_EQ(m_Core->RequestBrowsePutFile(doc()), 5);
    Settle();
    // The cancel reaches the browse-file command by its request id and aborts its download. The
    // request, the download's registration and the cancels run in one drain of the engine's
    // calls: the scheduler's tick cannot take the command (and finish it, disconnected) between.
    int64_t browseItem = 0;
    Block();
    EXPECT_EQ(m_Core->RequestBrowseFile(doc(), "/q"), 6);
    Engine().CallQueue().Call([&] {
        auto find = [&](CCommand* command) {
            if (std::string(command->Kind()) != CBrowseFileCommand::BROWSE_FILE_COMMAND) return true;
            if (static_cast<CBrowseFileCommand*>(command)->RequestId() == 6) browseItem = command->m_ItemId;
            return browseItem == 0;
        };
        Engine().UpdateScheduler().Traverse(find);
        SDownloadRequest download;
        download.m_TransferId = 71;
        download.m_MessageId = 88;
        download.m_DestinationPath = m_Folder.File("browse.tmp");
        if (browseItem != 0) Engine().FileCache().RequestDownload(browseItem, download);
    });
    m_Core->RequestCancelBrowseFile(7);
    m_Core->RequestCancelBrowseFile(6);
    Release();
    Settle();
    ASSERT_NE(browseItem, 0);
    EXPECT_EQ(m_Seeing.CountCalls("SendClientMessage(4,88,ABORTED)"), 1u);
}

TEST_F(CoreTest, AWaitFirstQueryOvertakesAQueuedBacklog) {
    const std::string projectPath = m_Folder.MakeFolder("mpf") + "/P";
    OnEngine([&] {
        const int64_t root = testing::AddRoot(Engine(), m_Folder.File("mpf"));
        testing::AddProject(Engine(), root, "P", "prj");
    });
    Block();
    // The head of the backlog takes the project's id away: only a query that goes ahead of it
    // still finds the project.
    Engine().CallQueue().Call([this] {
        CSyncItemPtr folder = Engine().ItemsDb().FindItemWithFileId("prj", "");
        folder->set_srv_file_id("moved");
        Engine().ItemsDb().Update(folder.Get(), NO_SYNC_OPERATION);
    });
    for (int i = 0; i < 199; ++i) m_Core->RequestSyncStatus("/backlog/" + std::to_string(i));
    std::string path = "unset";
    std::thread lan([&] { path = m_Core->GetPathForFileId("prj", ""); });
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Pending() == 201; }));
    Release();
    lan.join();
    EXPECT_EQ(path, projectPath);
    Settle();
    EXPECT_EQ(m_Core->GetPathForFileId("prj", ""), "");
}

// A file's announcement is what the service's next messages (its content) wait for: it goes
// ahead of transfers' ends and the engine's own work, never ahead of an earlier message.
TEST_F(CoreTest, AFileAnnouncementGoesAheadOfTransfersEndsButNotOfEarlierMessages) {
    // Each test message is refused at once (its parameters are missing): the answers tell the order.
    auto answerAt = [&](uint32_t msgId) {
        const Strings calls = m_Seeing.Calls();
        const std::string head = "SendClientMessage(";
        const std::string id = "," + std::to_string(msgId) + ",";
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(head, 0) == 0 && calls[i].find(id) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    struct SCase {
        const char* what;
        bool earlierMessage;  // a message of the service queued before the announcement
    };
    uint32_t next = 100;
    for (const SCase& c : {SCase{"only transfers' ends and the engine's own work wait", false},
                           SCase{"a message waits", true}, SCase{"again only ends wait", false}}) {
        SCOPED_TRACE(c.what);
        const uint32_t earlier = ++next, announcement = ++next;
        Block();
        for (int i = 0; i < 3; ++i) m_Core->OnDownloadRequestFinished(9000 + i, os::kFailure, "", "", "");
        if (c.earlierMessage) m_Core->RequestDeleteFile(earlier, {});
        bool announcementFirst = false;
        Engine().CallQueue().Call([&] { announcementFirst = answerAt(announcement) >= 0; });
        const size_t queued = Pending() + 1;
        std::thread service([&] { m_Core->RequestDownloadFile(announcement, {}); });
        ASSERT_TRUE(velko::testing::WaitUntil([&] { return Pending() == queued; }));
        Release();
        service.join();
        Settle();
        ASSERT_GE(answerAt(announcement), 0) << ::testing::PrintToString(m_Seeing.Calls());
        EXPECT_EQ(announcementFirst, !c.earlierMessage);
        if (c.earlierMessage) {
            EXPECT_LT(answerAt(earlier), answerAt(announcement));
        }
    }
}

TEST_F(CoreTest, FirstFlaggedProjectRequestsRunBeforeQueuedOnesNewestFirst) {
    Block();
    m_Core->RequestSubscribedProjects({{"tag", "plain"}}, false);
    m_Core->RequestSubscribedProjects({{"tag", "first-1"}}, true);
    m_Core->RequestSubscribedProjects({{"tag", "first-2"}}, true);
    Release();
    Settle();
    EXPECT_EQ(m_Seeing.Lists(), (Strings{"first-2", "first-1", "plain"}));
}

TEST_F(CoreTest, ShortcutQueriesWorkOnTheEngineThread) {
    std::string path = "unset";
    bool pending = true;
    long long root = -1;
    std::vector<SSyncRootInfo> roots{SSyncRootInfo()};
    OnEngine([&] {
        path = m_Core->GetPathForFileId("p", "f");
        pending = m_Core->HasPendingUpload("abc");
        root = m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, m_Folder.File("m"), true);
        roots = m_Core->GetMasterProjectFolderList();
        m_Core->GetPermissionsViolationList(true, 250);
    });
    EXPECT_EQ(path, "");
    EXPECT_FALSE(pending);
    EXPECT_GT(root, 0);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].m_RootId, root);
    EXPECT_EQ(m_Log.Count("a waiting call on the loop's own thread is refused"), 0u);
}

TEST_F(CoreTest, ArgumentsReachTheEngineInItsOrder) {
    m_Log.Clear();
    // The calls and the look at the scheduler run in one drain of the engine's calls: its tick
    // cannot run the subscriptions' commands before they are seen.
    Strings subscribed;
    Block();
    m_Core->CommitUpdateCommand("DeleteFileRequest", 12);
    m_Core->RequestLockFile("/p/a", "exclusive", "by me", 300, {{"ctx", "c1"}});
    m_Core->RequestCreateExternalProjectWithOwnerId("/ext", "7", "Ext", "");
    m_Core->RequestSubscribeProject("pid-mpf", "fid", {}, 0);
    m_Core->RequestSubscribeProject("pid-epf", "fid", {}, FS_TYPE_VIRTUAL, "/v");
    Engine().CallQueue().Call([&] {
        auto collect = [&](CCommand* command) {
            if (std::string(command->Kind()) == CSubscribeUpdateCommand::KIND)
                subscribed.push_back(static_cast<CSubscribeUpdateCommand*>(command)->ProjectId());
            return true;
        };
        Engine().UpdateScheduler().Traverse(collect);
        std::sort(subscribed.begin(), subscribed.end());
    });
    Release();
    Settle();
    const std::string log = m_Log.All();
    const size_t commit = log.find("CommitUpdateCommand item not found: 12");
    const size_t lock = log.find("RequestLockFile: item not found for path /p/a");
    ASSERT_NE(commit, std::string::npos) << log;
    ASSERT_NE(lock, std::string::npos) << log;
    EXPECT_LT(commit, lock);
    EXPECT_EQ(m_Seeing.LockResults(), (Strings{"c1:" + std::to_string(int(LOCK_RESULT_FAILED))}));
    // The subscriptions are the scheduler's commands, each with its own project.
    EXPECT_EQ(subscribed, (Strings{"pid-epf", "pid-mpf"}));
    // The external project's command runs at the scheduler's next tick: the folder it names
    // cannot be made, and its report names that folder.
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& [error, params] : m_Seeing.ErrorReports()) {
            auto path = params.find("path");
            if (path != params.end() && path->second == "/ext") return true;
        }
        return false;
    }));
}

// The facade hands out the store's detector (the one CEntropyCalculator of the agent): none for
// a file below 4,096 bytes, a working one otherwise.
TEST_F(CoreTest, EntropyCalculatorIsTheStoresDetector) {
    EXPECT_EQ(m_Core->CreateEntropyCalculator(4095, "/p/small"), nullptr);
    std::unique_ptr<CEntropyCalculatorInterface> calculator(m_Core->CreateEntropyCalculator(1 << 20, "/p/a"));
    ASSERT_NE(calculator, nullptr);
    EXPECT_NE(dynamic_cast<CEntropyCalculator*>(calculator.get()), nullptr);
    std::vector<uint8_t> bytes(8192, 0);
    EXPECT_TRUE(calculator->CalculateBufferData(int32_t(bytes.size()), bytes.data()));
    std::string text;
    calculator->FinalizeCalculation(text);
    EXPECT_NE(text.find("\"Encrypted\" val = \"false\""), std::string::npos) << text;
}

TEST_F(CoreTest, ServiceRequestsAreRefusedUnlessStarted) {
    m_Core->RequestDeleteFile(11, {});
    m_Core->NotifySingleUpdate(0, {});
    m_Core->NotifyUpdates(0, {});
    Settle();
    EXPECT_EQ(m_Seeing.CountCalls("SendClientMessage(32,0,)"), 1u);  // the single update, even for id 0
    OnEngine([this] { Engine().StopEngine(); });
    m_Core->RequestDeleteFile(12, {});
    m_Core->RequestUpdatePermissions(13, {});
    m_Core->NotifyNewProject(14, {});
    Settle();
    const Strings calls = m_Seeing.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendClientMessage(4,12,RESOURCE_UNAVAILABLE)"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendClientMessage(4,13,RESOURCE_UNAVAILABLE)"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendClientMessage(32,14,)"), 1);
}

TEST_F(CoreTest, ABlockingCallAfterHaltReturnsItsDefaultAtOnce) {
    m_Core->Halt();
    EXPECT_EQ(m_Core->GetPathForFileId("p", "f"), "");
    EXPECT_FALSE(m_Core->HasPendingUpload("abc"));
    EXPECT_EQ(m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, "/m", true), 0);
    EXPECT_EQ(m_Core->GetSyncSequenceNumber(), -2);
    EXPECT_FALSE(m_Core->GetPermissionsViolationList(false, 10));
    m_Core->HandleResponseMessage(5, 1, "x", 1);
    std::ostringstream out;
    CInternalDump dump(out);
    m_Core->InternalDump(dump);
    EXPECT_EQ(out.str(), "");
    // Asynchronous calls are kept unrun.
    m_Core->RequestSyncStatus("/late");
}

TEST_F(CoreTest, ABlockingCallDroppedByHaltReturnsItsDefault) {
    Block();
    std::thread halting([this] { m_Core->Halt(); });
    // Halt waits a second of the clock for its stop, then queues the end of the loop.
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Pending() == 1 && m_Clock.WaiterCount() > 0; }));
    m_Clock.Advance(1.0);
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Pending() == 2; }));
    std::string dumped = "unset";
    std::thread late([&] {
        std::ostringstream out;
        CInternalDump dump(out);
        m_Core->InternalDump(dump);
        dumped = out.str();
    });
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return Pending() == 3; }));
    Release();
    late.join();  // dropped behind the end of the loop: it returns without running
    halting.join();
    EXPECT_EQ(dumped, "");
    EXPECT_FALSE(Engine().IsThreadRunning());
}

// Sync switched off and on again halts the module's one core and initializes it anew: the
// engine thread must run again and take work, not stay behind its halted queue.
TEST_F(CoreTest, InitializedAgainAfterHaltTheEngineRunsAndTakesWork) {
    m_Core->Halt();
    ASSERT_FALSE(Engine().IsThreadRunning());
    m_Core->RequestSyncStatus("/while halted");  // kept unrun: it belongs to the halted run
    Start();
    ASSERT_TRUE(Engine().IsThreadRunning());
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    bool ran = false;
    EXPECT_TRUE(Engine().CallQueue().CallWaitResponse([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(Pending(), 0u);
    m_Core->Halt();
    Start();
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
}

}  // namespace
}  // namespace velko::sync
