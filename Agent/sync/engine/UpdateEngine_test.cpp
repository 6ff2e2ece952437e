#include "Agent/sync/engine/UpdateEngine.h"

#include <gtest/gtest.h>

#include <thread>

#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/engine/testing/StandinJournal.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

class UpdateEngineTest : public ::testing::Test, public CEngineFixture {
protected:
    // The journal entries since the last call.
    Strings Take() {
        Strings all = StandinJournal();
        Strings out(all.begin() + long(m_Seen), all.end());
        m_Seen = all.size();
        return out;
    }
    size_t m_Seen = 0;
};

// Every component in attachment order, each with the notifications it reacts to.
TEST_F(UpdateEngineTest, ComponentsAttachAndHearNotificationsInTheirOrder) {
    m_Core.reset();
    ClearStandinJournal();
    m_Core = std::make_unique<CTwoWaySyncCore>();
    const Strings initialize = {
        "ProgressManager.Initialize", "ErrorManager.Initialize", "FileDownloadManager.Initialize"};
    EXPECT_EQ(Take(), initialize);
    // The file download manager only records the engine: it is not in the list.
    EXPECT_EQ(Engine().Clients().size(), 15u);

    struct SStep {
        const char* what;
        std::function<void()> action;
        Strings expected;
    };
    CSyncConfigPtr newer = MakeConfig(m_Folder.Path());
    SStep steps[] = {
        {"start", [&] { Start(); },
         {"FolderStatusManager.OnNotifyEngineStarted", "UpdateScheduler.OnNotifyEngineStarted",
          "ProgressManager.OnNotifyEngineStarted", "UpdatedItems.OnNotifyEngineStarted",
          "FileCache.OnNotifyEngineStarted", "ObsoleteItems.OnNotifyEngineStarted",
          // The project folders start right after the notifications: the reported error is
          // cleared and the scheduler loads its commands.
          "ErrorManager.ReportError(0,)", "UpdateScheduler.Load"}},
        {"connect", [&] { m_Core->SetConnected(true); Settle(); },
         {"UpdateScheduler.OnNotifyConnected(1)", "ProgressManager.OnNotifyConnected(1)",
          "ErrorManager.OnNotifyConnected(1)"}},
        {"configuration", [&] { m_Core->UpdateConfiguration(newer); Settle(); }, {}},
        {"restart", [&] { OnEngine([this] { Engine().RestartEngine(); }); Settle(); },
         {"FolderStatusManager.OnNotifyEngineStopped", "UpdateScheduler.OnNotifyEngineStopped",
          "UpdatedItems.OnNotifyEngineStopped", "FileCache.OnNotifyEngineStopped",
          "UpdateScheduler.OnNotifyEngineRestart",
          "FolderStatusManager.OnNotifyEngineStarted", "UpdateScheduler.OnNotifyEngineStarted",
          "ProgressManager.OnNotifyEngineStarted", "UpdatedItems.OnNotifyEngineStarted",
          "FileCache.OnNotifyEngineStarted", "ObsoleteItems.OnNotifyEngineStarted",
          "ErrorManager.ReportError(0,)", "UpdateScheduler.Load"}},
        {"halt", [&] { m_Core->Halt(); },
         {"FolderStatusManager.OnNotifyEngineStopped", "UpdateScheduler.OnNotifyEngineStopped",
          "UpdatedItems.OnNotifyEngineStopped", "FileCache.OnNotifyEngineStopped"}},
        {"destroy", [&] { m_Core.reset(); },
         {"ProgressManager.Halt", "ErrorManager.Halt"}},
    };
    for (SStep& step : steps) {
        step.action();
        EXPECT_EQ(Take(), step.expected) << step.what;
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
    ClearStandinJournal();
    Start();
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    Strings journal = StandinJournal();
    auto clear = std::find(journal.begin(), journal.end(), "UpdateScheduler.Clear");
    ASSERT_NE(clear, journal.end());
    ASSERT_NE(clear + 1, journal.end());
    EXPECT_EQ(*(clear + 1), "UpdateScheduler.RequestSyncReset");
    EXPECT_EQ(m_Agent.CountCalls("NotifyProjectListChanged"), 1u);
}

TEST_F(UpdateEngineTest, ConnectionChanges) {
    Start();
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Agent.SyncStates(), Strings{"on"});

    // A repeated connect is ignored and tells nobody.
    ClearStandinJournal();
    m_Log.Clear();
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(m_Log.Count("Connection event ignored", 2), 1u);
    EXPECT_TRUE(StandinJournal().empty());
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
    Start();
    OnEngine([this] { Engine().StopEngine(); });
    ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    ClearStandinJournal();
    m_Core->UpdateConfiguration(MakeConfig(m_Folder.Path()));
    Settle();
    // Stopped: only the snapshot changes.
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    EXPECT_TRUE(StandinJournal().empty());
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
    ClearStandinJournal();
    m_Core->Halt();
    EXPECT_TRUE(StandinJournal().empty());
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
