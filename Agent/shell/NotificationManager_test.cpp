/*
 * Runs CNotificationManager against a real session bus. A test posts notifications, then pumps its
 * thread's event loop until an expected text line turns up in the journal. The recording client,
 * the stop function and the error observer all append to that one journal, so it also shows the
 * order in which they were called. To prove that something was not delivered, a test posts a
 * marker event after it, waits for the marker and then looks for the unwanted line.
 */
#include "Agent/shell/NotificationManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Agent/shell/net/NetTestSupport.h"
#include "Agent/shell/session/BasicProtocol.h"
#include "common/base/Error.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko {
namespace {

constexpr double kLimit = 10;  // seconds; only reached when a test fails

// Records what the manager hands to its clients, as text lines. Events sent without an agent id
// reach every test process on the bus; those carrying another test's token are not recorded.
class CRecordingClient : public CNotificationClient {
public:
    CRecordingClient(std::vector<std::string>& journal, const std::string& agent)
        : m_Journal(journal), m_Agent(agent) {}
    void OnReportStatus() override { m_Journal.push_back("report"); }
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override {
        // The token is optional. Without one the event is recorded and its line ends after the
        // name, as in "event speed_status".
        auto token = parameters.find("token");
        if (token != parameters.end() && IsOtherTestsToken(token->second)) return;
        m_Journal.push_back("event " + name + (token != parameters.end() ? " " + token->second : std::string()));
        // Holds the parameters of the last recorded event only; an event skipped above leaves them
        // as they were.
        m_Parameters = parameters;
    }
    void OnConnectionStatusChanged(int status, const long& time) override {
        m_Journal.push_back("status " + std::to_string(status) + " " + std::to_string(time));
    }
    void OnAgentSettingsChanged(unsigned hint) override { m_Journal.push_back("settings " + std::to_string(hint)); }

    std::map<std::string, std::string> m_Parameters;

private:
    // A token counts as foreign only if it has the tests' prefix and is neither this agent's id
    // nor that id followed by a dash. The dash matters: for agent "shell-nm-50-1" the token
    // "shell-nm-50-1-last" is its own, while "shell-nm-50-12-last" belongs to another test.
    bool IsOtherTestsToken(const std::string& token) const {
        if (token.rfind("shell-nm-", 0) != 0) return false;
        return token != m_Agent && token.rfind(m_Agent + "-", 0) != 0;
    }

    std::vector<std::string>& m_Journal;
    // A reference, because the fixture builds the client before SetUp assigns the id; a copy would
    // stay empty.
    const std::string& m_Agent;
};

// Every test uses an agent id of its own on the shared session bus, so tests running at the
// same time (and the other agents there) never act on each other's notifications.
class ShellNotificationManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
        // The process id keeps test processes apart, the counter keeps the tests within one
        // process apart.
        static int counter = 0;
        agent = "shell-nm-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        savedAgentId = AgentID();
        SetAgentID(agent);
        loop = platform::CEventLoop::Current();
        ASSERT_TRUE(AttachNotificationsToLoop(*loop));
        // Stopping only leaves a line in the journal, so the test process goes on and can check
        // when it happened.
        manager.SetStopFunction([this] { journal.push_back("stop"); });
        // Reads the flag at each call, so a test can make the parent disappear halfway through.
        manager.SetParentGoneFunction([this] { return parentGone; });
        manager.AddClient(&client);
        manager.Initialize(nullptr, &session);
        RegisterAgentErrorObserver(&errorObserver, this, &OnError);
    }
    void TearDown() override {
        // The observer was registered with this fixture's address, so it has to go before the
        // fixture is destroyed.
        RemoveAgentObserver(&errorObserver);
        manager.Stop();
        manager.RemoveClient(&client);
        // GoogleTest runs TearDown even after SetUp has skipped, and then loop is still null.
        if (loop) loop->RunInMode(0, false);
        SetAgentID(savedAgentId);
    }

    // Checks the condition before pumping, so one that already holds returns at once, and then
    // again after each run of at most 0.05 s. The deadline comes from the system clock, not from
    // platform::Clock(), which a test may replace with a virtual one that stands still.
    bool RunUntil(const std::function<bool()>& done) {
        double deadline = platform::SystemClock().Now() + kLimit;
        while (!done()) {
            if (platform::SystemClock().Now() > deadline) return false;
            loop->RunInMode(0.05, true);
        }
        return true;
    }
    // Matches a whole line anywhere in the journal, old lines included. Clear the journal before
    // waiting for the same line a second time, or the earlier copy satisfies the wait.
    bool RunUntilSeen(const std::string& line) {
        return RunUntil([&] { return std::find(journal.begin(), journal.end(), line) != journal.end(); });
    }

    // Static, with the fixture passed in as self. An error without an agent id never equals ours
    // and is dropped. An empty tag with message "Connection refused", domain 1 and code 111
    // becomes "error [] [Connection refused] 1 111".
    static void OnError(void* self, const std::optional<std::string>& agentId, const std::string& tag,
                        const std::string& message, int domain, int code) {
        auto* me = static_cast<ShellNotificationManager*>(self);
        if (agentId != me->agent) return;
        me->journal.push_back("error [" + tag + "] [" + message + "] " + std::to_string(domain) + " " +
                              std::to_string(code));
    }

    std::string agent;
    std::string savedAgentId;
    platform::CEventLoop* loop = nullptr;
    std::vector<std::string> journal;
    // Declared after journal and agent, to which it keeps references, so both outlive it.
    CRecordingClient client{journal, agent};
    CBasicProtocol session;
    CNotificationManager manager;
    SAgentObserver errorObserver;
    bool parentGone = false;
};

TEST_F(ShellNotificationManager, IsMyAgentIdAcceptsOwnIdBroadcastAndMissingId) {
    EXPECT_TRUE(manager.IsMyAgentID(agent));
    // "0" addresses all agents, as a missing id does, whereas the empty string below is an id that
    // matches nobody.
    EXPECT_TRUE(manager.IsMyAgentID(std::string("0")));
    EXPECT_TRUE(manager.IsMyAgentID(std::nullopt));
    EXPECT_FALSE(manager.IsMyAgentID(agent + "x"));
    EXPECT_FALSE(manager.IsMyAgentID(std::string("")));
}

TEST_F(ShellNotificationManager, DeliversOnlyEventsAddressedToThisAgentAndIgnoresCrashTest) {
    // Each event carries a token of this test, so events that other processes send without an
    // agent id are told apart. Order on the bus is kept, so "last" closes the sequence.
    std::string t = agent;
    // The token starts with this test's own id, so the client would record the event if the
    // manager let it through. Only the manager's check of the agent id can keep it out of the
    // journal.
    NotifyAgentEvent(agent + "-other", "shell_test_event", {{"token", t + "-other"}});
    NotifyAgentEvent(std::string("0"), "shell_test_event", {{"token", t + "-all"}});
    NotifyAgentEvent(agent, "shell_test_event", {{"token", t + "-own"}});
    NotifyAgentEvent(std::nullopt, "shell_test_event", {{"token", t + "-none"}});
    NotifyAgentEvent(agent, "crash_test", {{"token", t + "-crash"}});
    NotifyAgentEvent(agent, "shell_test_event", {{"token", t + "-last"}});
    ASSERT_TRUE(RunUntilSeen("event shell_test_event " + t + "-last"));

    std::vector<std::string> mine;
    // Other processes may broadcast events without a test token, and those are recorded too.
    // Picking out the lines with this test's id makes the exact comparison possible.
    for (const auto& line : journal)
        if (line.find(t) != std::string::npos) mine.push_back(line);
    EXPECT_EQ(mine, (std::vector<std::string>{"event shell_test_event " + t + "-all",
                                              "event shell_test_event " + t + "-own",
                                              "event shell_test_event " + t + "-none",
                                              "event shell_test_event " + t + "-last"}));
    // The whole dictionary reaches the clients, including the notification's own keys.
    EXPECT_EQ(client.m_Parameters["agent-id"], agent);
    EXPECT_EQ(client.m_Parameters["event_name"], "shell_test_event");
}

TEST_F(ShellNotificationManager, StopRequestsReachTheClientsFirstThenStopTheAgent) {
    for (const char* name : {"request_stop", "request_relaunch_stop"}) {
        SCOPED_TRACE(name);
        journal.clear();
        NotifyAgentEvent(agent, name, {{"token", agent}});
        ASSERT_TRUE(RunUntilSeen("stop"));
        // Comparing the whole journal fixes the order: the clients get the event before the stop
        // function runs.
        EXPECT_EQ(journal, (std::vector<std::string>{std::string("event ") + name + " " + agent, "stop"}));
    }
    // Another agent's stop request stops nobody here.
    journal.clear();
    NotifyAgentEvent(agent + "-other", "request_stop", {{"token", agent}});
    // This marker was posted after the foreign request, so once it is seen, the absence of "stop"
    // is conclusive.
    NotifyAgentEvent(agent, "shell_test_event", {{"token", agent + "-last"}});
    ASSERT_TRUE(RunUntilSeen("event shell_test_event " + agent + "-last"));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "stop"), 0);
}

TEST_F(ShellNotificationManager, ConnectRequestConnectsTheSession) {
    CMemoryLogger log(4);
    NotifyAgentEvent(agent, "request_connect", {{"token", agent}});
    ASSERT_TRUE(RunUntilSeen("event request_connect " + agent));
    // Connecting adds no line to the journal, so the evidence is taken from the log, captured
    // since before the request.
    EXPECT_TRUE(log.Contains("Connect"));
}

TEST_F(ShellNotificationManager, StatusAndSettingsNotificationsReachTheClients) {
    velko::NotifyConnectionStatusChanged(agent + "-other", 3, 1234);
    velko::NotifyAgentSettingsChanged(agent + "-other", 0x1);
    velko::NotifyConnectionStatusChanged(agent, 4, 5678);
    // The journal prints the hint in decimal, so 0x800 is looked for as "settings 2048".
    velko::NotifyAgentSettingsChanged(agent, 0x800);
    NotifyAgentEvent(agent, "shell_test_event", {{"token", agent + "-last"}});
    ASSERT_TRUE(RunUntilSeen("event shell_test_event " + agent + "-last"));
    EXPECT_NE(std::find(journal.begin(), journal.end(), "status 4 5678"), journal.end());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "settings 2048"), journal.end());
    EXPECT_EQ(std::find(journal.begin(), journal.end(), "status 3 1234"), journal.end());
    EXPECT_EQ(std::find(journal.begin(), journal.end(), "settings 1"), journal.end());
}

TEST_F(ShellNotificationManager, ReportStatusAsksTheClientsThenRepostsTheLastError) {
    NotifyAgentReportStatus(agent);
    // With no error stored yet, a status request still posts one, with empty texts and zeros.
    ASSERT_TRUE(RunUntilSeen("error [] [] 0 0"));
    EXPECT_EQ(journal.front(), "report");

    journal.clear();
    manager.NotifyConnectionError("INVALID_CREDENTIALS", "Cannot login, the credentials are empty.");
    ASSERT_TRUE(RunUntilSeen("error [INVALID_CREDENTIALS] [Cannot login, the credentials are empty.] 0 0"));
    // Removes the line of the first posting, so the next wait can be met only by the repost.
    journal.clear();
    NotifyAgentReportStatus(agent);
    ASSERT_TRUE(RunUntilSeen("error [INVALID_CREDENTIALS] [Cannot login, the credentials are empty.] 0 0"));

    journal.clear();
    // This overload takes the message and a TError and leaves the tag empty; the kPosix domain is
    // printed as 1.
    manager.NotifyConnectionError("Connection refused", TError{TError::kPosix, 111});
    ASSERT_TRUE(RunUntilSeen("error [] [Connection refused] 1 111"));
    manager.ResetLastError();
    journal.clear();
    manager.ReportLastError();
    ASSERT_TRUE(RunUntilSeen("error [] [] 0 0"));
}

// The connection manager reports through the notification manager: a status request reaches
// it as a client (speeds), and a failed race becomes the last error the programs see.
class CRefusingConfiguration : public IConnectionConfiguration {
public:
    std::string ServerName() const override { return "127.0.0.1"; }
    std::vector<SConnectionSettings> ConnectionPorts() const override { return {{port, true}}; }
    SSslSettings SslSettings() const override { return {}; }
    TProxySettings ProxySettings() const override { return {}; }
    // Chosen once, when the object is built, so each call of ConnectionPorts names the same port.
    // Nothing is expected to listen there, which makes the connection fail with ECONNREFUSED.
    uint32_t port = uint32_t(net_testing::FreePort());
};

TEST_F(ShellNotificationManager, ConnectionManagerReportsSpeedsAndErrorsThroughIt) {
    SetNotificationManager(&manager);
    CRefusingConfiguration configuration;
    {
        // The inner scope destroys the connection manager while the configuration and the
        // notification manager it was given still exist.
        CConnectionManager connections;
        connections.Initialize(&configuration, nullptr, &manager);
        NotifyAgentReportStatus(agent);
        ASSERT_TRUE(RunUntilSeen("event speed_status"));
        EXPECT_EQ(client.m_Parameters["inputmax"], "0");

        journal.clear();
        ASSERT_TRUE(connections.Start());
        const std::string refused = "error [] [Cannot establish connection] 1 " + std::to_string(ECONNREFUSED);
        ASSERT_TRUE(RunUntilSeen(refused));
        EXPECT_EQ(manager.LastError().message, "Cannot establish connection");
        EXPECT_EQ(manager.LastError().code, ECONNREFUSED);
        journal.clear();
        NotifyAgentReportStatus(agent);
        ASSERT_TRUE(RunUntilSeen(refused));
        // One-pair events reach the programs as they are.
        manager.NotifyAgentEvent(std::string("shell_test_event"), std::string("token"), agent + "-pair");
        ASSERT_TRUE(RunUntilSeen("event shell_test_event " + agent + "-pair"));
    }
    // The manager dies with the fixture, so the pointer set at the start is taken back.
    SetNotificationManager(nullptr);
}

TEST_F(ShellNotificationManager, AgentEventPairsEndAtTheFirstNullAndShowMessageIsLogged) {
    CMemoryLogger log(3);
    CAgentEventQueue& queue = AgentEventQueue();
    // Holding the queue keeps the events in it long enough for Snapshot to see them.
    queue.Hold(true);
    manager.NotifyAgentEvent("shell_pairs", "a", "1", "b", static_cast<const char*>(nullptr), "c", "3",
                             static_cast<const char*>(nullptr));
    manager.NotifyAgentEvent("show_message", "title", "Quillfen", "text", "Low disk",
                             static_cast<const char*>(nullptr));
    auto waiting = queue.Snapshot();
    // Released before the first assertion, so a failing one cannot leave the queue held for later
    // tests.
    queue.Hold(false);
    const NotificationDictionary* pairs = nullptr;
    // Iterates by reference because pairs must point into waiting, which lives to the end of the
    // test.
    for (const auto& d : waiting)
        if (d.GetString("agent-id") == agent && d.GetString("event_name") == "shell_pairs") pairs = &d;
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(pairs->GetString("a"), "1");
    EXPECT_FALSE(pairs->Has("b"));
    EXPECT_FALSE(pairs->Has("c"));
    EXPECT_TRUE(log.Contains("Agent Event show_message: title=Quillfen, text=Low disk"));
    EXPECT_FALSE(log.Contains("Agent Event shell_pairs"));
    EXPECT_TRUE(queue.WaitIdle(kLimit));
}

TEST_F(ShellNotificationManager, ParentCheckStopsTheAgentWithinFifteenSecondsOfVirtualTime) {
    // The check is a timer on this thread's loop; a virtual clock drives it.
    manager.Stop();
    // SetUp started the manager under the real clock. It is stopped, and initialised again once
    // the virtual clock is in place, so that the timer is armed on virtual time.
    platform::CVirtualClock clock;
    platform::SetClock(&clock);
    CMemoryLogger log(3);
    manager.Initialize(nullptr, &session);
    ASSERT_TRUE(manager.ParentCheckArmed());

    clock.Advance(15);
    loop->ClockChanged();
    loop->RunInMode(0, false);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "stop"), 0);  // parent still there

    parentGone = true;
    // Counted from Initialize, the first check falls at 15 s, with the parent present. This step
    // reaches 29.5 s, where nothing is due yet, and the next half second reaches 30 s, where the
    // second check stops the agent once.
    clock.Advance(14.5);
    loop->ClockChanged();
    loop->RunInMode(0, false);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "stop"), 0);
    clock.Advance(0.5);
    loop->ClockChanged();
    loop->RunInMode(0, false);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "stop"), 1);
    EXPECT_TRUE(log.Contains("Parent process exited"));

    manager.Stop();
    EXPECT_FALSE(manager.ParentCheckArmed());
    // The virtual clock is a local variable, so it must be uninstalled before it goes out of
    // scope.
    platform::SetClock(nullptr);
}

}  // namespace
}  // namespace velko
