// The two-way sync module over a real session logged in to the service emulator on loopback, with
// the real directory scanner and engine: when sync runs, when the service's sync messages reach
// it, what a refused message gets, and what the module adds to the login.
#include "Agent/sync/module/TwoWaySyncModule.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/modules/DiagnosticsModule.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/modules/testing/RecordingSession.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/data/Json.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"

namespace velko {
namespace {

class TwoWaySyncModuleTest : public session_test::CLoggedInSessionTest {
protected:
    sync::testing::CLevelLogger m_Log{4};

    void SetUp() override {
        m_Scanner.SetSleepFactor(0);
        CRunLoop loop = CRunLoop::Current();
        ASSERT_TRUE(m_Scanner.Initialize(loop));
    }
    void BeforeInitialize() override {
        m_Config->two_way_sync = m_SyncOn;
        m_Config->master_project_folder = m_Files.MakeFolder("mpf");
    }
    // The session (not logged in) and the module initialised over it.
    void Start(bool syncOn) {
        m_SyncOn = syncOn;
        ASSERT_NO_FATAL_FAILURE(StartSession());
        // The program's archive writer: a database rebuild keeps the settings files in it.
        CTwoWaySyncModule::SParts parts{&m_Scanner, nullptr, nullptr, &CDiagnosticsModule::CreateAllFilesZip};
        ASSERT_TRUE(m_Module.Initialize(m_Config.get(), m_Session.get(), std::move(parts)));
    }
    void TearDown() override {
        m_Module.Halt();
        m_Scanner.Halt();
        StopSession();
    }
    // The module's slots that the session's dispatcher holds.
    size_t RegisteredSlots() {
        size_t n = 0;
        for (uint16_t type : CTwoWaySyncModule::HandledTypes()) n += m_Session->Dispatcher().HasHandler(type);
        return n;
    }
    void SetSyncSetting(bool on) {
        m_Config->two_way_sync = on;
        m_Module.ConfigurationUserInfoChanged();
    }
    // Sends a sync message from the service; the agent's answers with its id ("cl_ok" or
    // "cl_error: <text>"), once the first came or after a while.
    std::vector<std::string> Answers(int type, const std::string& body) {
        rapidjson::Document request(rapidjson::kObjectType);
        auto& a = request.GetAllocator();
        request.AddMember("op", "sync_request", a);
        request.AddMember("type", type, a);
        request.AddMember("body", rapidjson::Value(body.c_str(), rapidjson::SizeType(body.size()), a), a);
        request.AddMember("wait", false, a);
        rapidjson::Document doc;
        EXPECT_TRUE(json::ParseObject(doc, m_Emulator.Control(json::ToString(request))));
        const int id = doc["id"].GetInt();
        std::vector<std::string> out;
        auto poll = [&] {
            out.clear();
            rapidjson::Document answer;
            const std::string text =
                m_Emulator.Control("{\"op\": \"sync_answer\", \"id\": " + std::to_string(id) + ", \"timeout\": 0}");
            if (!json::ParseObject(answer, text) || !answer.HasMember("answers")) return false;
            for (const auto& a : answer["answers"].GetArray()) {
                std::string line = a["reply"].GetString();
                if (line == "cl_error") line += std::string(": ") + a["text"].GetString();
                out.push_back(line);
            }
            return !out.empty();
        };
        Pump(poll, 10);
        // A second answer (the engine's own) would come right after the module's.
        const double until = platform::Clock().Now() + 0.5;
        Pump([&] { return platform::Clock().Now() > until; }, 2);
        poll();
        return out;
    }

    bool m_SyncOn = false;
    CDirectoryScanner m_Scanner;
    CTwoWaySyncModule m_Module;
};

TEST_F(TwoWaySyncModuleTest, SyncRunsWithTheSettingAndTheHandlersOnlyWhileLoggedIn) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_EQ(CAgentService<CTwoWaySyncService>::s_Instance, &m_Module);
    EXPECT_FALSE(m_Module.SyncStarted());
    // Without a running engine the service's question is answered at once.
    EXPECT_EQ(m_Module.GetPathForFileId("f-1"), "");
    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_EQ(RegisteredSlots(), 0u);

    // On: the engine runs and, the session being logged in, every slot is the module's.
    SetSyncSetting(true);
    EXPECT_TRUE(m_Module.SyncStarted());
    EXPECT_EQ(RegisteredSlots(), 26u);
    // A disconnect withdraws them; the next login brings them back.
    m_Session->Disconnect();
    ASSERT_TRUE(Pump([&] { return !m_Module.HandlersRegistered(); }));
    EXPECT_EQ(RegisteredSlots(), 0u);
    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_EQ(RegisteredSlots(), 26u);

    // Off again (settings-changed hint 0x1): the engine stops and the slots go.
    SetSyncSetting(false);
    EXPECT_FALSE(m_Module.SyncStarted());
    EXPECT_EQ(RegisteredSlots(), 0u);
    EXPECT_EQ(m_Module.SyncCore().GetSyncSequenceNumber(), -2);
    // On once more: it resumes.
    SetSyncSetting(true);
    EXPECT_EQ(RegisteredSlots(), 26u);

    m_Module.Halt();
    EXPECT_EQ(CAgentService<CTwoWaySyncService>::s_Instance, nullptr);
    EXPECT_FALSE(m_Module.SyncStarted());
    EXPECT_EQ(RegisteredSlots(), 0u);
}

TEST_F(TwoWaySyncModuleTest, AStartBeforeTheLoginRegistersTheHandlersWithTheLogin) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    EXPECT_TRUE(m_Module.SyncStarted());
    EXPECT_EQ(RegisteredSlots(), 0u);
    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_EQ(RegisteredSlots(), 26u);
}

TEST_F(TwoWaySyncModuleTest, ABodyThatIsNoRequestDocumentIsRefusedAndNeverReachesTheEngine) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_EQ(RegisteredSlots(), 26u);
    struct SCase {
        int type;
        const char* body;
        std::vector<std::string> answers;
    } cases[] = {
        // Refused by the module alone: one answer, no engine reply after it.
        {147, "not a request", {"cl_error: INVALID_PARAMETER"}},
        {156, "<request id=\"1\"><parameters>", {"cl_error: INVALID_PARAMETER"}},
        {201, "{\"fileid\": \"x\"}", {"cl_error: INVALID_PARAMETER"}},
        {146, "\x01\x02", {"cl_error: INVALID_PARAMETER"}},
        // The lists' change notice is always acknowledged.
        {218, "", {"cl_ok"}},
    };
    for (const SCase& c : cases) EXPECT_EQ(Answers(c.type, c.body), c.answers) << c.type << " " << c.body;
}

TEST_F(TwoWaySyncModuleTest, TheLoginCarriesTheSyncSequenceStatusAndCapabilities) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    struct SCase {
        const char* before;
        const char* after;
    } cases[] = {
        {nullptr, "lansyncclient renamemapping backupexclusions eula doghouse"},
        {"", "lansyncclient renamemapping backupexclusions eula doghouse"},
        {"print", "print lansyncclient renamemapping backupexclusions eula doghouse"},
    };
    for (const SCase& c : cases) {
        TStringMap agent;
        if (c.before) agent["agentcapabilities"] = c.before;
        TStringMap account;
        m_Module.OnLoginRequest({}, account, agent);
        EXPECT_EQ(agent["agentcapabilities"], c.after);
        // The engine does not run: no sequence number.
        EXPECT_EQ(agent["sync-sequence"], "-2");
        EXPECT_EQ(agent["sync-status"], "false");
    }
    TStringMap configuration;
    m_Module.OnRequestClientConfiguration(configuration);
    EXPECT_EQ(configuration["projects_folderpath"], m_Config->master_project_folder);
}

TEST_F(TwoWaySyncModuleTest, AccountPropertiesReachTheSettings) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    CConfiguration& c = *m_Config;
    struct SCase {
        const char* key;
        const char* value;
        std::function<bool()> holds;
    } cases[] = {
        {"account.secure_wipe", "y", [&] { return c.secure_wipe; }},
        {"account.secure_wipe", "Y", [&] { return !c.secure_wipe; }},  // only "y" is true here
        {"account.sync_file_locking", "y", [&] { return c.sync_file_locking; }},
        {"account.epf_restricted_to_userprofile", "Y", [&] { return c.epf_restricted_to_userprofile; }},
        {"company.policyPreventProjectCreation", "true", [&] { return c.prevent_project_creation_policy; }},
        {"account.fsa_upload", "250", [&] { return c.fsa_upload_speed == 250; }},
        {"account.fsa_upload", "-1", [&] { return c.fsa_upload_speed == 250; }},  // -1 leaves it
        {"account.fsa_download", "many", [&] { return c.fsa_download_speed == 0; }},  // no number: 0
        {"account.full_rescan_interval", "30.5", [&] { return c.full_rescan_iterval == 30.5; }},
        {"desktop.sync_filter", "~$*,*.tmp", [&] { return c.sync_filter == "~$*,*.tmp"; }},
    };
    for (const SCase& k : cases) {
        m_Module.OnPropertiesChanged({{k.key, k.value}});
        EXPECT_TRUE(k.holds()) << k.key << "=" << k.value;
    }
    // Without "account.sync_enabled" the setting as it was decides: still off.
    EXPECT_FALSE(m_Module.SyncStarted());
    m_Module.OnPropertiesChanged({{"account.sync_enabled", "y"}});
    EXPECT_TRUE(m_Module.SyncStarted());
    EXPECT_TRUE(c.two_way_sync);
    m_Module.OnPropertiesChanged({{"account.sync_enabled", "n"}});
    EXPECT_FALSE(m_Module.SyncStarted());
    EXPECT_FALSE(c.two_way_sync);
}

// Counts the answers with the subscribed projects among the events posted, from any thread.
class CAnswerCounter : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& parameters) override {
        if (name != "sync_response") return;
        for (const auto& [key, value] : parameters) {
            if (key == "command" && value == "subscribed-projects") {
                std::lock_guard<std::mutex> g(m_Lock);
                ++m_Count;
            }
        }
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Count;
    }

private:
    std::mutex m_Lock;
    size_t m_Count = 0;  // guarded by m_Lock
};

TEST_F(TwoWaySyncModuleTest, SubscribedProjectsAreAskedForAtMostOnceIn2SecondsUnlessForced) {
    platform::CVirtualClock clock(1000.0);
    m_Module.SetClock(&clock);
    ASSERT_NO_FATAL_FAILURE(Start(true));  // asks once, forced, at 1000
    auto& engine = m_Module.SyncCore().Engine();
    ASSERT_TRUE(Pump([&] { return engine.Status() == sync::CUpdateEngine::ENGINE_STARTED; }));
    // The engine answers each request it runs with the subscribed projects, as an event for the
    // programs. Installed on the engine thread, which posts those events.
    CAnswerCounter answers;
    ASSERT_TRUE(engine.CallQueue().CallWaitResponse([&] { SetNotificationManager(&answers); }));
    // What reached the engine: the calls it ran before a marker posted after them.
    auto asked = [&] {
        std::atomic<bool> done{false};
        engine.CallQueue().Call([&] { done = true; });
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        return answers.Count();
    };
    const size_t atStart = asked();
    struct SStep {
        double advance;
        bool force;
        size_t reached;  // requests reaching the engine after the step
    } steps[] = {
        {0, false, 0},    // within the window of the start's request
        {2, false, 0},    // 1002: still within 2 whole seconds
        {1, false, 1},    // 1003: goes, and the window starts again
        {0, true, 2},     // forced: always goes
        {1.9, false, 2},  // 1004.9 counts as 1004
        {1.1, false, 3},  // 1006
    };
    for (const SStep& step : steps) {
        clock.Advance(step.advance);
        m_Module.RequestSubscribedProjects(step.force);
        EXPECT_EQ(asked() - atStart, step.reached) << clock.Now();
    }
    // The one held back last is not lost: it goes once the throttle has passed.
    m_Module.RequestSubscribedProjects(false);
    EXPECT_EQ(asked() - atStart, 3u);
    clock.Advance(3);
    // Its timer runs on the loop's own clock: three seconds of the loop, then it has gone.
    const double until = platform::Clock().Now() + 3.5;
    Pump([&] { return platform::Clock().Now() > until; }, 10);
    EXPECT_EQ(asked() - atStart, 4u);
    m_Module.Halt();
    m_Module.SetClock(nullptr);
    SetNotificationManager(nullptr);
}

TEST_F(TwoWaySyncModuleTest, ADatabaseRebuildKeepsTheSettingsFilesInAnArchiveAndRunsOn) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    // As the service may raise it.
    m_Log.SetTraceLevel(4);
    const std::string folder = m_Config->m_ConfigurationFolder;
    std::ofstream(folder + "/rebuild-a.txt") << "a";
    std::ofstream(folder + "/dbrebuild.zip") << "an archive of an earlier rebuild";
    // The engine reports it on its own thread.
    auto& engine = m_Module.SyncCore().Engine();
    ASSERT_TRUE(Pump([&] { return engine.Status() == sync::CUpdateEngine::ENGINE_STARTED; }));
    std::atomic<bool> reported{false};
    engine.CallQueue().Call([&] {
        m_Module.ReportError(sync::SYNC_ERROR_DB_REBUILD, {{"password", "hunter2"}});
        reported = true;
    });
    ASSERT_TRUE(Pump([&] { return reported.load(); }));

    const std::string listing = m_Files.Path() + "/listing";
    ASSERT_EQ(velko::testing::RunProgram({"bsdtar", "-tf", folder + "/dbrebuild.zip"}, "", listing), 0);
    std::ifstream in(listing);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    EXPECT_NE(std::find(names.begin(), names.end(), "rebuild-a.txt"), names.end()) << ::testing::PrintToString(names);
    // The earlier archive was replaced, not packed into the new one.
    EXPECT_EQ(std::find(names.begin(), names.end(), "dbrebuild.zip"), names.end());
    // The engine runs on with a fresh snapshot.
    EXPECT_TRUE(m_Module.SyncStarted());
    EXPECT_TRUE(Pump([&] { return engine.Status() == sync::CUpdateEngine::ENGINE_STARTED; }));
    // The error's parameters reach the log without their secrets.
    EXPECT_EQ(m_Log.Count("Report Sync Error: SYNC_ERROR_DB_REBUILD"), 1u) << m_Log.All();
    EXPECT_EQ(m_Log.Count("hunter2"), 0u);
}

// The service refuses a login for a bad sync sequence: the number reaches the engine, the session
// logs in again, and that login (sync on) runs the recovery, whose first visible step is the
// project list request.
TEST_F(TwoWaySyncModuleTest, ARefusedSyncSequenceAtLoginRecoversWithTheNextLogin) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    auto& engine = m_Module.SyncCore().Engine();
    ASSERT_TRUE(Pump([&] { return engine.Status() == sync::CUpdateEngine::ENGINE_STARTED; }));
    rapidjson::Document doc;
    ASSERT_TRUE(json::ParseObject(
        doc, m_Emulator.Control(R"({"op": "next_login", "code": "BAD_SYNC_SEQUENCE", "detail": "9"})")));
    ASSERT_NO_FATAL_FAILURE(LogIn());

    auto listRequests = [&] {
        rapidjson::Document answer;
        if (!json::ParseObject(answer,
                               m_Emulator.Control(R"({"op": "project_subscriptions", "rcid": "R1", "type": 171})")) ||
            !answer.HasMember("requests"))
            return 0u;
        return answer["requests"].Size();
    };
    ASSERT_TRUE(Pump([&] { return m_Log.Count("CRecoverSyncSequenceCommand::Process clear") == 1; }))
        << m_Emulator.Log();
    ASSERT_TRUE(Pump([&] { return listRequests() >= 1; })) << m_Emulator.Log();
    auto onEngine = [&](const std::function<int64_t()>& fn) {
        std::atomic<int64_t> value{0};
        std::atomic<bool> done{false};
        engine.CallQueue().Call([&] {
            value = fn();
            done = true;
        });
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        return value.load();
    };
    // Cleared by the recovery; stored as the refused number plus one, and one more for the login
    // the service accepted.
    EXPECT_EQ(onEngine([&] { return engine.RejectedSyncSequenceNumber(); }), -2);
    EXPECT_EQ(m_Module.SyncCore().GetSyncSequenceNumber(), 11);
    // The accepted login carried the number the refusal asked for.
    ASSERT_TRUE(json::ParseObject(doc, m_Emulator.Control(R"({"op": "summary"})")));
    ASSERT_EQ(doc["logins"].GetInt(), 2);
    EXPECT_STREQ(doc["last_login"]["agent"]["sync-sequence"].GetString(), "10");
    EXPECT_EQ(m_Log.Count("CRecoverSyncSequenceCommand::Process clear"), 1u);
}


// LAN transfer switched by its setting while sync runs, over the logged-in session: the engines,
// the listener the login names in "fsaport", and the one reconnect that tells the service.
class TwoWaySyncModuleLanTest : public TwoWaySyncModuleTest {
protected:
    void BeforeInitialize() override {
        TwoWaySyncModuleTest::BeforeInitialize();
        m_Config->lan_transfer = true;
    }
    // The loaded settings set the trace level: the engines' lines are at 4.
    void Start(bool syncOn) {
        TwoWaySyncModuleTest::Start(syncOn);
        m_Log.SetTraceLevel(4);
    }
    void SetLan(bool on) {
        m_Config->lan_transfer = on;
        m_Module.ConfigurationUserInfoChanged();
    }
    rapidjson::Document Summary() {
        rapidjson::Document doc;
        EXPECT_TRUE(json::ParseObject(doc, m_Emulator.Control(R"({"op": "summary"})")));
        return doc;
    }
    int Logins() {
        rapidjson::Document doc = Summary();
        return doc.HasMember("logins") ? doc["logins"].GetInt() : -1;
    }
    // The last login's "fsaport", "" when it had none.
    std::string LoginPort() {
        rapidjson::Document doc = Summary();
        if (!doc.HasMember("last_login") || !doc["last_login"].IsObject()) return "?";
        const auto& agent = doc["last_login"]["agent"];
        return agent.HasMember("fsaport") ? agent["fsaport"].GetString() : "";
    }
    // Waits for the n-th login to be done.
    void WaitForLogin(int n) {
        ASSERT_TRUE(Pump([&] {
            return Logins() >= n && m_Session->ConnectionStatus() == kConnectionStatusLoggedIn;
        })) << m_Emulator.Log();
        ASSERT_EQ(Logins(), n);
    }
    // The session's reconnects asked for since the log was cleared.
    size_t Reconnects() {
        const std::string all = "\n" + m_Log.All();
        size_t n = 0;
        for (size_t at = all.find("\n3 Reconnect\n"); at != std::string::npos; at = all.find("\n3 Reconnect\n", at + 1))
            ++n;
        return n;
    }
    // A TCP connection to the port on loopback, closed with the object.
    struct SConnection {
        explicit SConnection(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        }
        ~SConnection() {
            if (fd >= 0) ::close(fd);
        }
        int fd;
        bool connected = false;
    };
    // Whether a TCP connection to the port on loopback is taken.
    static bool Accepts(uint16_t port) { return SConnection(port).connected; }
    void SetPort(uint16_t port) {
        m_Config->lan_port = port;
        m_Module.ConfigurationUserInfoChanged();
    }
    // A port on loopback this test listens on, until Close or the end of the object.
    struct SListening {
        SListening() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof at;
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
                port = ntohs(at.sin_port);
        }
        ~SListening() { Close(); }
        void Close() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        int fd;
        uint16_t port = 0;
    };
};

TEST_F(TwoWaySyncModuleLanTest, TheSettingMakesAndHaltsBothEnginesAndTheListenerAndReconnectsOnce) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_TRUE(m_Module.SyncStarted());
    ASSERT_TRUE(m_Module.LanRunning()) << m_Log.All();
    std::shared_ptr<CModuleLan> lan = m_Module.Lan();
    ASSERT_TRUE(lan && lan->Client() && lan->Server());
    // What a download naming a peer asks before it takes the LAN road.
    EXPECT_TRUE(m_Module.HasLanClient());
    // Peers are told the port at login, on the address the service sees.
    EXPECT_EQ(m_Module.LanPort(), 0);
    ASSERT_NO_FATAL_FAILURE(LogIn());
    const uint16_t port = m_Module.LanPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(LoginPort(), std::to_string(port));
    EXPECT_TRUE(Accepts(port));

    // A peer listed by the service gives the client engine a connection to halt.
    rapidjson::Document pushed;
    ASSERT_TRUE(json::ParseObject(
        pushed,
        m_Emulator.Control(R"({"op": "push_frame", "type": 225, "text": )"
                           R"("{\"servers\":[{\"rcid\":8,\"name\":\"b\",\"host\":\"127.0.0.1\",\"port\":1}]}"})")));
    ASSERT_TRUE(Pump([&] { return m_Log.Count("FSA client create") == 1; })) << m_Log.All();

    // A peer that connected and says nothing: the server's Halt shuts its connection down and
    // waits for it to end.
    auto silent = std::make_unique<SConnection>(port);
    ASSERT_TRUE(silent->connected);
    ASSERT_TRUE(Pump([&] { return m_Log.Count("Start connection conn=") == 2; })) << m_Log.All();

    // Off (settings-changed hint 0x1): server engine first, then the client; the listener closes
    // and the service learns it through one new login without the port.
    m_Log.Clear();
    SetLan(false);
    silent.reset();
    EXPECT_FALSE(m_Module.LanRunning());
    EXPECT_EQ(m_Module.Lan(), nullptr);
    EXPECT_EQ(m_Module.LanPort(), 0);
    // The engines are halted, not freed: this test's reference to the road keeps them, as the
    // sync engine's thread may while the main loop switches LAN off.
    EXPECT_NE(lan->Client(), nullptr);
    lan.reset();
    // Such a download is now answered "CONTENT_NEEDED" and the service sends the content.
    EXPECT_FALSE(m_Module.HasLanClient());
    // Each engine ends by withdrawing its signature requests: the first to do so is the server,
    // whose connections had all finished by then.
    const std::string halted = m_Log.All();
    const size_t server = halted.find("FSA server connections finished");
    const size_t first = halted.find("FSA cancel all signature requests");
    ASSERT_NE(server, std::string::npos) << halted;
    ASSERT_NE(first, std::string::npos) << halted;
    EXPECT_LT(server, first) << halted;
    EXPECT_EQ(m_Log.Count("FSA cancel all signature requests"), 2u) << halted;
    // The silent peer's connection ended within the server's 101 looks 50 ms apart: Halt did
    // not give up on it.
    EXPECT_LT(m_Log.Count("FSA server closing connections"), 101u) << halted;
    EXPECT_EQ(Reconnects(), 1u);
    EXPECT_FALSE(Accepts(port));
    ASSERT_NO_FATAL_FAILURE(WaitForLogin(2));
    EXPECT_EQ(LoginPort(), "");

    // The same hint with nothing switched keeps the connection.
    m_Log.Clear();
    m_Module.ConfigurationUserInfoChanged();
    EXPECT_EQ(Reconnects(), 0u);

    // On again: new engines and listener, one more login naming its port.
    SetLan(true);
    ASSERT_TRUE(m_Module.LanRunning());
    EXPECT_EQ(Reconnects(), 1u);
    ASSERT_NO_FATAL_FAILURE(WaitForLogin(3));
    const uint16_t again = m_Module.LanPort();
    ASSERT_NE(again, 0);
    EXPECT_EQ(LoginPort(), std::to_string(again));
    EXPECT_TRUE(Accepts(again));

    // Sync stopping takes the LAN side with it.
    m_Log.Clear();
    SetSyncSetting(false);
    EXPECT_EQ(Reconnects(), 1u);
    EXPECT_FALSE(m_Module.LanRunning());
    EXPECT_FALSE(Accepts(again));
    ASSERT_NO_FATAL_FAILURE(WaitForLogin(4));
    EXPECT_EQ(LoginPort(), "");
}

// A change of `lan_port` while the road runs moves the listener there, and the service learns the
// new port through one new login; a port another program holds leaves the listener where it is.
TEST_F(TwoWaySyncModuleLanTest, ANewLanPortMovesTheListenerAndTheServiceLearnsIt) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    const uint16_t first = m_Module.LanPort();
    ASSERT_NE(first, 0);
    // Ports held by this test: one let go just before the agent asks for it, one kept.
    SListening wanted, taken;
    ASSERT_NE(wanted.port, 0);
    ASSERT_NE(taken.port, 0);
    const uint16_t next = wanted.port;
    wanted.Close();

    m_Log.Clear();
    SetPort(next);
    EXPECT_EQ(m_Module.LanPort(), next);
    EXPECT_TRUE(Accepts(next));
    EXPECT_FALSE(Accepts(first));
    EXPECT_EQ(Reconnects(), 1u);
    ASSERT_NO_FATAL_FAILURE(WaitForLogin(2));
    EXPECT_EQ(LoginPort(), std::to_string(next));

    // The same setting once more moves nothing.
    m_Log.Clear();
    SetPort(next);
    EXPECT_EQ(Reconnects(), 0u);

    m_Log.Clear();
    SetPort(taken.port);
    EXPECT_EQ(m_Module.LanPort(), next);
    EXPECT_TRUE(Accepts(next));
    EXPECT_EQ(Reconnects(), 0u);
    EXPECT_EQ(m_Log.Count("FSA listener failed"), 1u) << m_Log.All();
}

TEST_F(TwoWaySyncModuleLanTest, WithoutSyncTheSettingMakesNoEngineAndTheLoginNoPort) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_FALSE(m_Module.LanRunning());
    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_EQ(LoginPort(), "");
    // Nothing switched as far as the service can see: no reconnect.
    m_Log.Clear();
    SetLan(false);
    SetLan(true);
    EXPECT_EQ(Reconnects(), 0u);
    EXPECT_FALSE(m_Module.LanRunning());
}


// The desktop programs' requests through the module: its session, its settings and its engine.
class TwoWaySyncModuleRequestsTest : public TwoWaySyncModuleTest {
protected:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The session's settings home installs its own manager: the events are caught after it.
    void Start(bool syncOn) {
        TwoWaySyncModuleTest::Start(syncOn);
        SetNotificationManager(&m_Events);
    }
    void TearDown() override {
        TwoWaySyncModuleTest::TearDown();
        SetNotificationManager(nullptr);
    }
    modules_test::CRecordingManager m_Events;
};

TEST_F(TwoWaySyncModuleRequestsTest, WithSyncOffTheWaitingRequestsAnswerAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    m_Module.OnAgentEvent("sync_request", {{"command", "file-info"}, {"file-id", "61"}});
    m_Module.OnAgentEvent("sync_request", {{"command", "get-folder-info"}, {"path", "/x"}});
    m_Module.OnAgentEvent("sync_request", {{"command", "permissions-violations-list"}});
    ASSERT_EQ(m_Events.events, (std::vector<std::string>{"sync_response", "sync_response"}));
    EXPECT_EQ(m_Events.eventParameters[0], (Pairs{{"command", "file-info"}, {"file-id", "61"}, {"file-path", ""}}));
    EXPECT_EQ(m_Events.eventParameters[1], (Pairs{{"command", "get-folder-info"}, {"path", "/x"}, {"fid", ""},
                                                  {"found", "0"}, {"size", "0"}, {"count", "0"}}));
}

// A quote or backslash in the stored version used to corrupt the JSON body.
TEST_F(TwoWaySyncModuleRequestsTest, AnAcceptedLicenceReachesTheServiceAsValidJson) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    const std::string version = "7 \"beta\" \\ 2";
    m_Config->eula_version_accepted = version;
    m_Module.OnAgentEvent("eula_accept", {{"command", "accepted"}});
    rapidjson::Document answer;
    ASSERT_TRUE(Pump([&] {
        return json::ParseObject(answer, m_Emulator.Control(R"({"op": "sync_values", "rcid": "R1"})")) &&
               answer.HasMember("values") && answer["values"].Size() > 0;
    }, 10));
    const auto& value = answer["values"][0];
    EXPECT_EQ(std::string(value["key"].GetString()), "accepteula");
    EXPECT_EQ(std::string(value["val"].GetString()), version);
    EXPECT_EQ(m_Config->eula_version_accepted, "");
}

TEST_F(TwoWaySyncModuleRequestsTest, SuspendDisconnectsAndUnsuspendLogsInAgain) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    m_Module.OnAgentEvent("request_suspend", {});
    ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() == kConnectionStatusDisconnected; }, 10));
    m_Module.OnAgentEvent("request_unsuspend", {});
    EXPECT_TRUE(Pump([&] { return m_Session->ConnectionStatus() == kConnectionStatusLoggedIn; }, 30));
}

// The engine's answers to "subscribed-projects" decide the out-of-storage status the programs see.
TEST_F(TwoWaySyncModuleRequestsTest, ProjectsOverQuotaGiveTheQuotaStatusOfTheirOwner) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    m_Config->user_id = "7";  // sync is off: nothing reads it elsewhere
    auto answer = [&](std::vector<std::pair<int64_t, bool>> owners) {
        sync::SProjectListResponse response;
        response.m_Params = {{"command", "subscribed-projects"}};
        for (const auto& [owner, over] : owners) {
            sync::SProjectInfo p;
            p.ProjectId = std::to_string(owner);
            p.OwnerId = owner;
            p.OutOfQuota = over;
            response.m_Projects.push_back(p);
        }
        m_Module.NotifyProjectList(sync::PROJECT_LIST_RECEIVED, response);
    };
    auto statuses = [&] {
        std::vector<std::string> out;
        for (size_t i = 0; i < m_Events.events.size(); ++i)
            if (m_Events.events[i] == "sync_quota_status") out.push_back(m_Events.eventParameters[i].at(0).second);
        return out;
    };
    using Texts = std::vector<std::string>;
    answer({{8, true}, {7, false}});
    ASSERT_TRUE(Pump([&] { return statuses().size() == 1; }, 10));
    EXPECT_EQ(m_Module.OutOfStorageStatus(), 1u);
    answer({{8, true}, {7, true}});
    ASSERT_TRUE(Pump([&] { return statuses().size() == 2; }, 10));
    EXPECT_EQ(statuses(), (Texts{"1", "2"}));
    // An unchanged status is not sent again; back to none over quota is.
    answer({{7, true}});
    answer({});
    ASSERT_TRUE(Pump([&] { return statuses().size() == 3; }, 10));
    EXPECT_EQ(statuses(), (Texts{"1", "2", "0"}));
    // Another command's project list leaves the status alone.
    sync::SProjectListResponse other;
    other.m_Params = {{"command", "all-projects"}};
    sync::SProjectInfo mine;
    mine.OwnerId = 7;
    mine.OutOfQuota = true;
    other.m_Projects = {mine};
    m_Module.NotifyProjectList(sync::PROJECT_LIST_RECEIVED, other);
    m_Module.OnReportStatus();
    ASSERT_TRUE(Pump([&] { return statuses().size() == 4; }, 10));
    EXPECT_EQ(statuses().back(), "0");
}

// Only projects live at the top of the master project folder: a file dropped there moves to
// "Personal Documents" without replacing anything, and the user is told.
TEST_F(TwoWaySyncModuleRequestsTest, AFileDroppedInTheMasterProjectFolderMovesToPersonalDocuments) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    const std::string mpf = m_Config->master_project_folder;
    const std::string drop = m_Files.MakeFolder("mpf/Personal Documents");
    const std::string icon = m_Files.Write("mpf/Icon\r", "icon");
    m_Module.NotifyDroppedChange(sync::FILE_IN_MASTER_PROJECT_FOLDER, icon);
    EXPECT_EQ(velko::testing::ReadFile(icon), "icon");
    EXPECT_TRUE(m_Events.events.empty());

    m_Files.Write("mpf/Personal Documents/report.txt", "already there");
    const std::string dropped = m_Files.Write("mpf/report.txt", "dropped");
    m_Module.NotifyDroppedChange(sync::FILE_IN_MASTER_PROJECT_FOLDER, dropped);
    EXPECT_EQ(::access(dropped.c_str(), F_OK), -1);
    EXPECT_EQ(velko::testing::ReadFile(drop + "/report.txt"), "already there");
    EXPECT_EQ(velko::testing::ReadFile(drop + "/report 1.txt"), "dropped");
    ASSERT_EQ(m_Events.events, (std::vector<std::string>{"show_message"}));
    EXPECT_EQ(m_Events.eventParameters[0],
              (Pairs{{"id", "drop-file-" + dropped},
                     {"title", "Quillfen"},
                     {"text", "Files are not allowed in the mpf.\nreport.txt moved to project Personal Documents."},
                     {"timeout", "300"}}));
}

// The company's folder list while no master project folder is set: unsafe entries are passed
// over, the first usable one is taken; with none usable the default folder.
TEST_F(TwoWaySyncModuleRequestsTest, TheCompanyFolderListChoosesTheMasterProjectFolder) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    m_Config->SetMasterProjectFolder("");
    const std::string base = m_Home.MakeFolder("company");
    m_Home.Write("company/taken/file.txt", "x");
    const std::string list = "<propertylist><item>Projects</item><item>~no-such-user-zmr/x</item><item>" + base +
                             "/.hidden/P</item><item>" + base + "/taken</item><item>" + base +
                             "/%accountid%/Projects/</item></propertylist>";
    m_Config->user_id = "42";  // sync is off: nothing reads it elsewhere
    m_Module.OnPropertiesChanged({{"company.lorvaneFolderPaths", list}});
    EXPECT_EQ(m_Config->master_project_folder, base + "/42/Projects");
    EXPECT_EQ(::access((base + "/.hidden").c_str(), F_OK), -1);

    // Set once, the list is not looked at again.
    m_Module.OnPropertiesChanged({{"company.lorvaneFolderPaths", "<propertylist><item>" + base +
                                                                     "/other</item></propertylist>"}});
    EXPECT_EQ(m_Config->master_project_folder, base + "/42/Projects");

    m_Config->SetMasterProjectFolder("");
    m_Module.OnPropertiesChanged({{"company.lorvaneFolderPaths", "<propertylist><item>relative</item></propertylist>"}});
    EXPECT_EQ(m_Config->master_project_folder, m_Config->DefaultMasterProjectFolder());
}

}  // namespace
}  // namespace velko
