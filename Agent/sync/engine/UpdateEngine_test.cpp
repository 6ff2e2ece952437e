#include "Agent/sync/engine/UpdateEngine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "Agent/sync/commands/ResetUpdateCommand.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

// A component of the test: attached after the engine's own, it hears every notification in the
// engine's order, on whichever thread the engine sends it.
class CNotificationRecorder : public CUpdateEngineClient {
public:
    void Halt() override {
        Add("Halt");
        CUpdateEngineClient::Halt();
    }
    void OnNotifyEngineInited() override { Add("EngineInited"); }
    void OnNotifyWorkerStarted() override { Add("WorkerStarted"); }
    void OnNotifyEngineStarted() override { Add("EngineStarted"); }
    void OnNotifyEngineStopped() override { Add("EngineStopped"); }
    void OnNotifyEngineRestart() override { Add("EngineRestart"); }
    void OnNotifyWorkerStopped() override { Add("WorkerStopped"); }
    void OnNotifyEngineHalted() override { Add("EngineHalted"); }
    void OnNotifyConnected(bool connected) override { Add(connected ? "Connected(1)" : "Connected(0)"); }
    void OnNotifyConfig(CSyncConfig*, CSyncConfig*) override { Add("Config"); }

    // The notifications since the last call.
    Strings Take() {
        std::lock_guard<std::mutex> g(m_Lock);
        Strings out;
        out.swap(m_Heard);
        return out;
    }

private:
    void Add(const char* what) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Heard.emplace_back(what);
    }
    std::mutex m_Lock;
    Strings m_Heard;  // guarded by m_Lock
};

class UpdateEngineTest : public ::testing::Test, public CEngineFixture {
protected:
    // Attached to the fixture's engine before it starts; the engine is gone before the recorder.
    void Listen() { m_Heard.Initialize(&Engine()); }
    void TearDown() override { m_Core.reset(); }
    CNotificationRecorder m_Heard;
};

// Every component in attachment order: the order in which each hears the engine's notifications.
TEST_F(UpdateEngineTest, ComponentsAttachAndHearNotificationsInTheirOrder) {
    std::vector<std::type_index> attached;
    for (CUpdateEngineClient* client : Engine().Clients()) attached.emplace_back(typeid(*client));
    // The file download manager only records the engine: it is not in the list.
    const std::vector<std::type_index> expected = {
        typeid(CFolderStatusManager),     typeid(CUpdateScheduler),
        typeid(CListsManager),            typeid(CProjectFolderManager),
        typeid(CProgressManager),         typeid(CProjectManager),
        typeid(CRegularFileSystemTraits), typeid(CVirtualFileSystemTraits),
        typeid(CChangesClient<CUpdatedItems>), typeid(CFileCache),
        typeid(CChangesClient<CObsoleteItems>), typeid(COutOfDiskManager),
        typeid(CFileContentManager),      typeid(CErrorManager),
        typeid(CEncryptionDetectionManager)};
    ASSERT_EQ(attached.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(attached[i], expected[i]) << "client " << i;

    Listen();
    struct SStep {
        const char* what;
        std::function<void()> action;
        Strings expected;
    };
    CSyncConfigPtr newer = MakeConfig(m_Folder.Path());
    SStep steps[] = {
        {"start", [&] { Start(); }, {"EngineInited", "WorkerStarted", "EngineStarted"}},
        {"connect", [&] { m_Core->SetConnected(true); Settle(); }, {"Connected(1)"}},
        {"configuration", [&] { m_Core->UpdateConfiguration(newer); Settle(); }, {"Config"}},
        {"restart", [&] { OnEngine([this] { Engine().RestartEngine(); }); Settle(); },
         {"EngineStopped", "EngineRestart", "EngineStarted"}},
        {"halt", [&] { m_Core->Halt(); }, {"EngineStopped", "WorkerStopped", "EngineHalted"}},
        {"destroy", [&] { m_Core.reset(); }, {"Halt"}},
    };
    for (SStep& step : steps) {
        m_Log.Clear();
        step.action();
        EXPECT_EQ(m_Heard.Take(), step.expected) << step.what;
        // Each start loads the scheduler's commands once the project folders stand.
        const bool starts = std::string(step.what) == "start" || std::string(step.what) == "restart";
        EXPECT_EQ(m_Log.Count("Sync scheduler load", 4), starts ? 1u : 0u) << step.what;
    }
}

TEST_F(UpdateEngineTest, AStartThatCannotOpenTheDatabaseSendsOffOnceAndRetriesEveryFiveSeconds) {
    // A configuration folder below a regular file: no process can create the database there.
    const std::string blocked = m_Folder.Write("file", "x") + "/config";
    Start(MakeConfig(blocked));
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_RETRY_PENDING);
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Agent.SyncStates(), Strings{"off:0"});
    EXPECT_TRUE(Read<bool>([this] { return Engine().InitTimerArmed(); }));

    // One clock step per expected firing, each waited for and its attempt finished (Settle runs
    // after it on the engine thread) before the clock moves on: a retry that ran at a later clock
    // would arm the next one later.
    Advance(4.5, 4.5);
    Settle();
    EXPECT_EQ(m_Log.Count("Initializing projects (retry=2"), 0u);
    Advance(0.5, 0.5);
    EXPECT_TRUE(WaitFor([this] { return m_Log.Count("Initializing projects (retry=2") == 1; }));
    Settle();
    Advance(4.5, 4.5);
    Settle();
    EXPECT_EQ(m_Log.Count("Initializing projects (retry=3"), 0u);
    Advance(0.5, 0.5);
    EXPECT_TRUE(WaitFor([this] { return m_Log.Count("Initializing projects (retry=3") == 1; }));
    Settle();
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_RETRY_PENDING);
    EXPECT_EQ(m_Agent.SyncStates(), Strings{"off:0"});

    // A configuration change while failing starts at once.
    m_Core->UpdateConfiguration(MakeConfig(m_Folder.Path()));
    Settle();
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_EQ(m_Agent.SyncStates(), (Strings{"off:0", "on"}));
}

TEST_F(UpdateEngineTest, AGoodStartArmsTheTenMinuteRecoveryOfTheErrorCount) {
    Start();
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_TRUE(Read<bool>([this] { return Engine().RecoverTimerArmed(); }));
    EXPECT_FALSE(Read<bool>([this] { return Engine().InitTimerArmed(); }));
    OnEngine([this] {
        for (int i = 0; i < 3; ++i) Engine().ProcessException("Test", 1, std::runtime_error("boom"), false);
    });
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 3);
    Advance(599, 10);
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 3);
    Advance(2);
    EXPECT_TRUE(WaitFor([this] { return Read<int>([this] { return Engine().Errors(); }) == 0; }));
}

TEST_F(UpdateEngineTest, AStartWithResetSetClearsTheSchedulerAndTellsTheProjectListChanged) {
    {
        CSyncDb db;
        db.Open(DbPath());
        CPropertiesDb(db).Set("reset", 1);
    }
    Start();
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    // One reset command: the start's and the load's are the same unique command.
    const size_t resets = Read<size_t>([this] {
        size_t n = 0;
        auto count = [&n](CCommand* command) {
            n += std::string(command->Kind()) == CResetUpdateCommand::KIND;
            return true;
        };
        Engine().UpdateScheduler().Traverse(count);
        return n;
    });
    EXPECT_EQ(resets, 1u);
    EXPECT_EQ(m_Agent.CountCalls("NotifyProjectListChanged"), 1u);
}

TEST_F(UpdateEngineTest, ConnectionChanges) {
    Listen();
    Start();
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Agent.SyncStates(), Strings{"on"});

    // A repeated connect is ignored and tells nobody.
    m_Log.Clear();
    m_Heard.Take();
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Log.Count("Connection event ignored", 2), 1u);
    EXPECT_TRUE(m_Heard.Take().empty());
    EXPECT_EQ(m_Agent.SyncStates(), Strings{"on"});

    // A disconnect drops the one-shot handlers unanswered; a later answer goes to the scheduler.
    struct SHandler {
        int calls = 0;
        bool On(uint16_t, uint32_t, const std::string&) {
            ++calls;
            return true;
        }
    } handler;
    EXPECT_TRUE(Read<bool>([&] { return Engine().RegisterResponseHandler(7, &handler, &SHandler::On); }));
    EXPECT_FALSE(Read<bool>([&] { return Engine().RegisterResponseHandler(0, &handler, &SHandler::On); }));
    // Beside the error report's (the connect sent the standing errors).
    EXPECT_EQ(Read<size_t>([this] { return Engine().ResponseHandlerCount(); }), 2u);
    m_Core->SetConnected(false);
    Settle();
    EXPECT_EQ(Read<size_t>([this] { return Engine().ResponseHandlerCount(); }), 0u);
    m_Core->SetConnected(true);
    Settle();
    m_Log.Clear();
    m_Core->HandleResponseMessage(5, 7, "", 0);
    Settle();
    EXPECT_EQ(handler.calls, 0);
    EXPECT_EQ(m_Log.Count("Update command not found for msg ID 7", 4), 1u);
}

TEST_F(UpdateEngineTest, AResponseReachesItsHandlerOnceAndLowersThePendingCount) {
    Start();
    m_Core->SetConnected(true);
    Settle();
    ASSERT_NO_FATAL_FAILURE(AnswerProjectListRequest());
    // The error report and the "on" report.
    EXPECT_EQ(Read<int>([this] { return Engine().NumPendingRequests(); }), 2);
    struct SHandler {
        std::vector<std::string> bodies;
        bool handled = true;
        bool On(uint16_t, uint32_t, const std::string& body) {
            bodies.push_back(body);
            return handled;
        }
    } handler;
    OnEngine([&] { Engine().RegisterResponseHandler(9, &handler, &SHandler::On); });
    m_Log.Clear();
    const char body[] = {'a', '\0', 'b'};
    m_Core->HandleResponseMessage(5, 9, body, 3);
    m_Core->HandleResponseMessage(5, 9, body, 3);
    Settle();
    EXPECT_EQ(handler.bodies, Strings{std::string(body, 3)});
    EXPECT_EQ(m_Log.Count("Update command not found for msg ID 9", 4), 1u);
    EXPECT_EQ(Read<int>([this] { return Engine().NumPendingRequests(); }), 0);

    // A handler that leaves the answer unhandled passes it on to the scheduler; the count still
    // falls once per answer, never below 0.
    handler.handled = false;
    OnEngine([&] {
        Engine().AddPendingRequest();
        Engine().AddPendingRequest();
        Engine().RegisterResponseHandler(11, &handler, &SHandler::On);
    });
    m_Log.Clear();
    m_Core->HandleResponseMessage(7, 11, "x", 1);
    Settle();
    EXPECT_EQ(handler.bodies.size(), 2u);
    EXPECT_EQ(m_Log.Count("Update command not found for msg ID 11", 4), 1u);
    EXPECT_EQ(Read<int>([this] { return Engine().NumPendingRequests(); }), 1);
}

TEST_F(UpdateEngineTest, ConfigurationUpdatesByStatus) {
    Listen();
    Start();
    OnEngine([this] { Engine().StopEngine(); });
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    m_Heard.Take();
    CSyncConfigPtr newer = MakeConfig(m_Folder.Path());
    m_Core->UpdateConfiguration(newer);
    Settle();
    // Stopped: only the snapshot changes.
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    EXPECT_TRUE(m_Heard.Take().empty());
    EXPECT_EQ(Read<CSyncConfigPtr>([this] { return Engine().Config(); }), newer);
}

// The engine's memories of its own changes and of vanished items read the configuration the
// engine holds now, sweep on the engine loop while it runs, and hear the regular traits' scans.
TEST_F(UpdateEngineTest, TheChangeMemoriesFollowTheEngineConfigurationAndItsLoop) {
    CSyncConfigPtr config = MakeConfig(m_Folder.Path());
    config->SetPushDelayExtensions({"xlsx"});
    Start(config);
    const CSyncRootPtr regular(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, m_Folder.File("root"), false));
    const auto state = [&] {
        return Read<Strings>([&] {
            CUpdatedItems& own = Engine().UpdatedItems();
            Engine().LocalOpsHost().PostponeRoot(*regular);
            return Strings{own.IsPushDelayCandicate("a.xlsx") ? "xlsx" : "-",
                           own.IsPushDelayCandicate("a.docx") ? "docx" : "-", own.IsTimerArmed() ? "sweep" : "-",
                           Engine().ObsoleteItems().ComputeItemDelay(nullptr) > 5 ? "held" : "-"};
        });
    };
    EXPECT_EQ(state(), (Strings{"xlsx", "-", "sweep", "held"}));

    OnEngine([&] { Engine().UpdatedItems().AddItem(5, 1, 1); });
    Advance(140, 10);
    EXPECT_TRUE(Read<bool>([&] { return Engine().UpdatedItems().FindItem(5) != nullptr; }));
    Advance(11, 10);
    EXPECT_TRUE(WaitFor([&] { return Read<bool>([&] { return Engine().UpdatedItems().FindItem(5) == nullptr; }); }));

    CSyncConfigPtr newer = MakeConfig(m_Folder.Path());
    newer->SetPushDelayExtensions({"docx"});
    newer->SetDisableDeleteDeferrals(true);
    m_Core->UpdateConfiguration(newer);
    Settle();
    EXPECT_EQ(state(), (Strings{"-", "docx", "sweep", "-"}));

    m_Core->Halt();
    // The engine thread has ended: its members may be read here.
    EXPECT_FALSE(Engine().UpdatedItems().IsTimerArmed());
}

TEST_F(UpdateEngineTest, SyncSequenceNumber) {
    EXPECT_EQ(m_Core->GetSyncSequenceNumber(), -2);  // never started: not even posted
    Start();
    EXPECT_EQ(m_Core->GetSyncSequenceNumber(), -2);
    m_Core->SetSyncSequenceNumber(5);
    EXPECT_EQ(m_Core->GetSyncSequenceNumber(), 5);

    // A rejected number is stored plus one and refuses the init request until recovered.
    m_Core->BadSyncSequenceNumber(9);
    EXPECT_EQ(m_Core->GetSyncSequenceNumber(), 10);
    m_Core->RequestInit(77, {});
    Settle();
    EXPECT_EQ(m_Agent.CountCalls("SendClientMessage(4,77,RESOURCE_UNAVAILABLE)"), 1u);

    const char* const recovery = "CRecoverSyncSequenceCommand::RecoverBadSyncSequence";
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Log.Count(recovery), 1u);
    EXPECT_FALSE(Read<bool>([this] { return Engine().RecoveryUnderWay(); }));
    // Sent: "on" with the bad number pending, then "on" once the recovery cleared it.
    EXPECT_EQ(m_Agent.SyncStates(), (Strings{"on", "on"}));
    EXPECT_EQ(m_Log.Count("Send sync enabled, last error SYNC_ERROR_NONE bad sync sequence"), 1u);

    // Cleared: a later connect starts no recovery.
    m_Core->SetConnected(false);
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Log.Count(recovery), 1u);

    // With sync switched off none is created at all.
    m_Core->BadSyncSequenceNumber(20);
    OnEngine([this] { Engine().SetSyncEnabled(false); });
    m_Core->SetConnected(false);
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Log.Count(recovery), 1u);
    EXPECT_EQ(m_Agent.SyncStates().back(), "off:0");
}

TEST_F(UpdateEngineTest, HaltFromAnotherThreadReturnsAfterTheEngineThreadEnded) {
    Start();
    ASSERT_TRUE(Engine().IsThreadRunning());
    std::thread other([this] { m_Core->Halt(); });
    other.join();
    EXPECT_FALSE(Engine().IsThreadRunning());
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    EXPECT_EQ(m_Log.Count("Sync core halted", 4), 1u);
    // Halting again, or destroying, does nothing more.
    m_Core->Halt();
    EXPECT_EQ(m_Log.Count("Sync core halted", 4), 1u);
}

TEST_F(UpdateEngineTest, HaltOfANeverStartedEngineDoesNothing) {
    Listen();
    m_Core->Halt();
    EXPECT_TRUE(m_Heard.Take().empty());
    EXPECT_EQ(m_Log.Count("Sync core halted"), 0u);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_IDLE);
}

TEST_F(UpdateEngineTest, DumpNamesTheStateAndTheComponents) {
    Start();
    std::ostringstream out;
    CInternalDump dump(out);
    m_Core->InternalDump(dump);
    const std::string text = out.str();
    size_t at = 0;
    for (const char* key : {"<m_Config>", "<m_Rcid>r1</m_Rcid>", "<m_Status>2</m_Status>", "<m_LastReportedError>",
                            "<m_NumPendingRequests>", "<m_RetryCount>", "<m_Errors>", "<m_SeriousErrors>",
                            "<m_Reason>", "<m_InitTimer>", "<m_RecoverTimer>", "<m_UpdateScheduler>", "<m_FileCache>",
                            "<m_UpdatedItems>", "<m_ProgressManager>", "<m_ProjectManager>", "<m_ListsManager>",
                            "<FileContentManager>"}) {
        size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << "\n" << text;
        at = found;
    }
}

}  // namespace
}  // namespace velko::sync
