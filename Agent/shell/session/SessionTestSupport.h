/*
 * Runs a CBasicProtocol without a network: the fakes record what the session sends and reports,
 * and the fixture plays the server. A test delivers a message by queueing it in the transport and
 * telling the session to fetch it, then turns the loop so that the follow-up work happens. Login
 * helpers build on this and check the connection status on the way. The session, the configuration
 * and the installed clock refer to objects owned by the fixture, so the order of setup and
 * teardown matters.
 */
#pragma once
// A session under test: a fake transport and notifier, a virtual clock that drives the main
// loop's timers, and a real settings object in a temporary home.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/PropertyList.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/os/Files.h"
#include "common/os/testing/LoopbackGuardCheck.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::session_test {

// A copy of the message's fields, so a test can inspect them after the message itself is gone.
struct SSent {
    unsigned type;
    unsigned id;
    unsigned flags;
    std::string payload;
};

class CFakeTransport : public ISessionTransport {
public:
    bool Start() override { ++starts; return true; }
    void Stop() override { ++stops; }
    bool Send(const CMessage& message) override {
        // Recorded before the result is returned, so a send that fails because sendResult is false
        // still appears in sent.
        sent.push_back({message.Type(), message.Id(), message.Flags(), message.PayloadString()});
        return sendResult;
    }
    // Provider sends are only counted; OfType never finds them.
    bool Send(const CSmartPtr<CPayloadProvider*>&) override { ++providers; return sendResult; }
    CSmartPtr<CMessage*> NextMessage() override {
        // An empty pointer tells the session that the queue is drained.
        if (incoming.empty()) return CSmartPtr<CMessage*>();
        CSmartPtr<CMessage*> m = incoming.front();
        incoming.pop_front();
        return m;
    }
    int GetLocalAddress(uint32_t& address) override { address = 0x0100007f; return 0; }
    std::string ServerName() override { return server; }
    void SetServerName(const std::string& host) override { server = host; }
    uint32_t ActivePort() override { return 443; }
    void SetInputLimit(uint32_t v) override { inputLimit = v; }
    void SetOutputLimit(uint32_t v) override { outputLimit = v; }
    void SetBaseChunkSize(uint32_t v) override { chunk = v; }
    void SetInboundLogging(bool v) override { inbound = v; }
    // A live connection has traffic all the time unless a test says otherwise.
    double LastActivityTime() override { return alive ? platform::Clock().Now() : lastActivity; }

    // Keeps the sending order, so back() of the result is the latest message of that type. The
    // entries are copies and stay valid when sent grows.
    std::vector<SSent> OfType(unsigned type) const {
        std::vector<SSent> out;
        for (const auto& s : sent)
            if (s.type == type) out.push_back(s);
        return out;
    }

    int starts = 0, stops = 0, providers = 0;
    bool sendResult = true;
    std::vector<SSent> sent;
    std::deque<CSmartPtr<CMessage*>> incoming;
    std::string server = "127.0.0.1";
    uint32_t inputLimit = 0, outputLimit = 0, chunk = 0;
    bool inbound = false;
    // Read only while alive is false; to simulate a silent connection, a test clears alive and
    // sets this on the scale of platform::Clock().
    double lastActivity = 0;
    bool alive = true;
};

// Keeps statuses, errors and events in the order of the calls, repeats included, so a test can
// check a whole sequence; the time of a status is dropped.
class CFakeNotifier : public ISessionNotifier {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyConnectionStatusChanged(EConnectionStatus status, long) override { statuses.push_back(status); }
    void NotifyConnectionError(const std::string& tag, const std::string& message) override {
        errors.push_back({tag, message});
    }
    void ResetLastError() override { ++resets; }
    void NotifyAgentEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& parameters) override {
        events.push_back({name, parameters});
    }
    std::vector<int> statuses;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
    int resets = 0;
};

class CSilentManager : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned hint) override { hints.push_back(hint); }
    void NotifyAgentEvent(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
    std::vector<unsigned> hints;
};

// The network never changes under test.
class CQuietReachability : public IReachabilitySource {
public:
    // Reports success so that setup can go on, but the listener passed to Schedule is never kept
    // or called.
    bool Create(const std::string&) override { return true; }
    bool Schedule(CRunLoop&, IListener*) override { return true; }
    void Unschedule() override {}
    void Evaluate() override {}
};

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home = m_Tmp.Path() + "/home";
        ASSERT_TRUE(CreateFolder(m_Home + "/.config/com.brimo.zmr", true));
        m_Settings.emplace(m_Home, &m_Manager);
        SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
        platform::SetClock(&m_Clock);
        m_Loop = platform::CEventLoop::Current();
        velko::testing::WriteFile(m_Home + "/.config/com.brimo.zmr/user_info.plist",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>rcid</key><string>R1</string><key>server</key><string>127.0.0.1</string>"
                              "</dict></plist>\n");
        // The web API's host is the built-in public one unless this file names another: a port
        // on loopback where nothing listens, so a web call under test goes nowhere.
        velko::testing::WriteFile(m_Home + "/.config/com.brimo.zmr/server_info.plist",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>api_server</key><string>127.0.0.1:1</string></dict></plist>\n");
        m_Config = std::make_unique<CConfiguration>();
        // Both property lists must be on disk by now, since this is where the configuration loads
        // its settings.
        m_Config->LoadSettings("1");
        m_Config->m_AuthenticationKey = "K3yzq";
        m_Log.SetTraceLevel(4);  // the settings set their own level
        m_Session = std::make_unique<CBasicProtocol>();
        // The notifier, the reachability factory and the wipe functions are all in place before
        // Initialize, so the session never starts on its real counterparts.
        m_Session->SetNotifier(&m_Notifier);
        m_Session->SetReachabilitySourceFactory([] { return std::make_unique<CQuietReachability>(); });
        SAgentWipe();
        ASSERT_TRUE(m_Session->Initialize(m_Config.get(), &m_Transport));
    }
    void TearDown() override {
        // The session goes first because it was given raw pointers to m_Config and m_Transport.
        // The loop then runs once more, still on the virtual clock, to work off calls left queued;
        // the loop is not owned by the fixture and would carry them further. The clock is
        // uninstalled before m_Clock dies.
        m_Session.reset();
        m_Config.reset();
        Run();
        platform::SetClock(nullptr);
        // Reset by hand while m_Manager lives: m_Manager is declared after m_Settings, so member
        // destruction alone would take it first.
        m_Settings.reset();
    }
    void SAgentWipe() {
        // Replaces the real wipe and kill actions with counters. The lambdas capture this, so
        // m_WipeResult is read at the time of the call and a test may change it after SetUp.
        m_Session->SetWipeFunctions({[this](CConfiguration*) {
                                         ++m_Wipes;
                                         return m_WipeResult;
                                     },
                                     [this] { ++m_Kills; }});
    }

    // One pass of the loop: due timers and queued calls.
    void Run() {
        // Several turns with no waiting, because a call handled in one turn may queue another; a
        // longer chain needs a further Run.
        for (int i = 0; i < 3; ++i) m_Loop->RunInMode(0, false);
    }
    void Advance(double seconds) { velko::testing::AdvanceLoop(m_Clock, *m_Loop, seconds, 1, 3); }
    void Deliver(unsigned type, unsigned id, const std::string& payload = {}) {
        // The message must be queued before MessageReceived, which makes the session fetch it
        // through NextMessage. The type is cut to 16 bits and the flags are always 0.
        m_Transport.incoming.push_back(CSmartPtr<CMessage*>(new CMessage(uint16_t(type), id, 0, payload)));
        m_Session->MessageReceived();
        Run();
    }
    int Status() const { return m_Session->ConnectionStatus(); }
    // Connected and logged in up to the verdict; returns the id of the login message.
    unsigned UpToVerdict() {
        m_Session->Connect();
        m_Session->ConnectionEstablished();
        Run();
        EXPECT_EQ(Status(), kConnectionStatusLoggingIn);
        auto requests = m_Transport.OfType(msgtype::cl_req_login_token);
        EXPECT_FALSE(requests.empty());
        // The token message has an id of its own, 77; the verdict that follows is instead
        // delivered with the id of the login message.
        Deliver(msgtype::srv_login_token, 77,
                "<request id=\"srv_login_token\"><parameters><logintoken>tok</logintoken></parameters></request>");
        auto logins = m_Transport.OfType(msgtype::cl_login5);
        EXPECT_FALSE(logins.empty());
        // The failed expectation above does not stop the function, so an empty list must not reach
        // back(); 0 then stands for no login.
        return logins.empty() ? 0 : logins.back().id;
    }
    // After a reconnect: connected and logged in again.
    void LogInAgain() {
        // Connect is not called here: the session must already be reconnecting by itself.
        m_Session->ConnectionEstablished();
        Run();
        Deliver(msgtype::srv_login_token, 88, "<request><parameters><logintoken>t</logintoken></parameters></request>");
        // Earlier logins remain in sent, so the verdict takes the id of the last one: after LogIn
        // and one reconnect there are two, and the second is answered.
        Deliver(msgtype::srv_ok, m_Transport.OfType(msgtype::cl_login5).back().id, "<settings/>");
        EXPECT_EQ(Status(), kConnectionStatusLoggedIn);
    }
    // The settings text becomes the payload of the accepting verdict, so a test can log in with
    // settings of its choice.
    void LogIn(const std::string& settings = "<settings/>") {
        unsigned id = UpToVerdict();
        Deliver(msgtype::srv_ok, id, settings);
        EXPECT_EQ(Status(), kConnectionStatusLoggedIn);
    }

    velko::testing::CTempFolder m_Tmp;
    std::string m_Home;
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    CSilentManager m_Manager;
    platform::CVirtualClock m_Clock;
    platform::CEventLoop* m_Loop = nullptr;
    // Declared before the configuration and the session, so the logger outlives both.
    CMemoryLogger m_Log{4};
    std::unique_ptr<CConfiguration> m_Config;
    CFakeTransport m_Transport;
    CFakeNotifier m_Notifier;
    std::unique_ptr<CBasicProtocol> m_Session;
    int m_Wipes = 0, m_Kills = 0;
    bool m_WipeResult = true;
};

}  // namespace velko::session_test
