// An adapter the user switched off that becomes known only once the connection is made (the
// routing adapter is learnt while the agent logs in): the agent must keep waiting to reconnect,
// not stay disconnected as after the user's own disconnect, so that switching the adapter on
// again connects and logs in without a restart. Empty credentials still leave it disconnected.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "common/base/Logger.h"

namespace velko::session_test {
namespace {

// The routing adapter as the adapter module reports it: until it is known (the first `unknownFor`
// questions) the agent may connect; then the user's mode for it decides. Switch announces a
// mode the user changed, as the module does after the settings changed.
class CLateKnownAdapter : public CNetworkAdapterService {
public:
    CLateKnownAdapter() {
        m_Info.iface = "lo";
        m_Info.uniqueId = "lo";
        m_Settings.uniqueId = "lo";
    }
    bool CanConnect() override {
        ++questions;
        if (questions <= unknownFor) return true;
        return m_Settings.mode == kModeFull || m_Settings.mode == kModeLimited;
    }
    bool CanUploadThumbnails() override { return m_Settings.mode == kModeFull; }
    int32_t BackupMode() override { return m_Settings.mode; }
    const SNetworkAdapterInfo& RoutingAdapterInfo() override { return m_Info; }
    const SAdapterSettings& RoutingAdapterSettings() override { return m_Settings; }

    void SetMode(int32_t mode) { m_Settings.mode = mode; }
    void Switch(int32_t mode) {
        const SAdapterSettings old = m_Settings;
        m_Settings.mode = mode;
        const SAdapterSettings now = m_Settings;
        ForEachClient([&](CNetworkAdapterServiceClient* c) { c->NetworkAdapterSettingsChanged(old, now); });
    }

    int unknownFor = 1;  // the connect decision's question
    int questions = 0;

private:
    SNetworkAdapterInfo m_Info;
    SAdapterSettings m_Settings;
};

size_t CountErrors(const CFakeNotifier& notifier, const std::string& tag) {
    return size_t(std::count_if(notifier.errors.begin(), notifier.errors.end(),
                                [&](const auto& e) { return e.first == tag; }));
}

bool Saw(const CFakeNotifier& notifier, int status) {
    return std::find(notifier.statuses.begin(), notifier.statuses.end(), status) != notifier.statuses.end();
}

// The statuses posted since the login state was entered (the first time).
std::vector<int> SinceLoggingIn(const CFakeNotifier& notifier) {
    auto at = std::find(notifier.statuses.begin(), notifier.statuses.end(), int(kConnectionStatusLoggingIn));
    return at == notifier.statuses.end() ? std::vector<int>{} : std::vector<int>(at, notifier.statuses.end());
}

// The session subscribes to the published adapter service when it is initialised.
class AdapterSwitchedOff : public SessionFixture {
protected:
    void SetUp() override {
        CAgentService<CNetworkAdapterService>::s_Instance = &m_Adapter;
        SessionFixture::SetUp();
    }
    void TearDown() override {
        SessionFixture::TearDown();
        CAgentService<CNetworkAdapterService>::s_Instance = nullptr;
    }

    // Connected while the adapter was still unknown; the login state learns `mode`.
    void ConnectThenLearn(int32_t mode) {
        m_Adapter.SetMode(mode);
        m_Session->Connect();
        ASSERT_EQ(Status(), kConnectionStatusConnecting);
        ASSERT_EQ(m_Adapter.questions, 1);
        m_Session->ConnectionEstablished();
        Run();
        ASSERT_TRUE(Saw(m_Notifier, kConnectionStatusLoggingIn));
    }

    CLateKnownAdapter m_Adapter;
};

TEST_F(AdapterSwitchedOff, WhileLoggingInTheAgentWaitsToReconnectAndSwitchingItOnLogsIn) {
    ASSERT_NO_FATAL_FAILURE(ConnectThenLearn(CNetworkAdapterService::kModeNone));
    EXPECT_EQ(SinceLoggingIn(m_Notifier),
              (std::vector<int>{kConnectionStatusLoggingIn, kConnectionStatusWaitingReconnect}));
    EXPECT_EQ(CountErrors(m_Notifier, "ADAPTER_DISABLED"), 1u);
    EXPECT_TRUE(m_Log.Contains("network adapter lo disabled by user"));
    EXPECT_TRUE(m_Transport.OfType(msgtype::cl_req_login_token).empty());
    EXPECT_TRUE(m_Session->ReconnectTimerArmed());
    const int starts = m_Transport.starts;
    const int questions = m_Adapter.questions;

    // While the adapter stays off, every retry decides again and waits on.
    Advance(3 * m_Session->LastReconnectWait() + 10);
    EXPECT_GT(m_Adapter.questions, questions);
    EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
    EXPECT_EQ(m_Transport.starts, starts);
    EXPECT_TRUE(m_Session->ReconnectTimerArmed());

    // The user switches it on: the agent connects at once, not at the end of its back-off.
    m_Adapter.Switch(CNetworkAdapterService::kModeFull);
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.starts, starts + 1);
    LogInAgain();
    EXPECT_EQ(m_Transport.OfType(msgtype::cl_login5).size(), 1u);
}

TEST_F(AdapterSwitchedOff, EmptyCredentialsAtTheLoginLeaveTheAgentDisconnected) {
    struct SCase {
        const char* name;
        int32_t mode;
    };
    const SCase cases[] = {
        {"adapter on", CNetworkAdapterService::kModeFull},
        {"adapter off", CNetworkAdapterService::kModeNone},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Config->m_AuthenticationKey = "K3yzq";
        m_Adapter.questions = 0;
        m_Notifier.errors.clear();
        m_Adapter.SetMode(c.mode);
        m_Session->Connect();
        ASSERT_EQ(Status(), kConnectionStatusConnecting);
        // The user signs out while the connection is made.
        m_Config->m_AuthenticationKey.clear();
        m_Session->ConnectionEstablished();
        Run();
        EXPECT_EQ(Status(), kConnectionStatusDisconnected);
        EXPECT_EQ(m_Notifier.statuses.back(), kConnectionStatusDisconnected);
        EXPECT_EQ(CountErrors(m_Notifier, "INVALID_CREDENTIALS"), 1u);
        EXPECT_FALSE(m_Session->ReconnectTimerArmed());
        EXPECT_TRUE(m_Transport.OfType(msgtype::cl_req_login_token).empty());
    }
}

// The same through the real connection manager and the service emulator on loopback: the
// connection is made, the login state learns the adapter is off, and switching it on logs in.
class AdapterSwitchedOffLoopback : public CLoggedInSessionTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);  // the settings set their own level
    }
    void BeforeInitialize() override {
        m_Adapter.SetMode(CNetworkAdapterService::kModeNone);
        CAgentService<CNetworkAdapterService>::s_Instance = &m_Adapter;
    }
    void TearDown() override {
        StopSession();
        CAgentService<CNetworkAdapterService>::s_Instance = nullptr;
    }

    CMemoryLogger m_Log{4};
    CLateKnownAdapter m_Adapter;
};

TEST_F(AdapterSwitchedOffLoopback, SwitchingTheAdapterOnLogsInWithoutARestart) {
    m_Session->Connect();
    ASSERT_TRUE(Pump([&] { return CountErrors(m_Notifier, "ADAPTER_DISABLED") > 0; })) << m_Emulator.Log();
    EXPECT_EQ(SinceLoggingIn(m_Notifier),
              (std::vector<int>{kConnectionStatusLoggingIn, kConnectionStatusWaitingReconnect}));
    // The back-off is far longer than the wait below: only the switch can make the agent log in.
    EXPECT_GE(m_Session->LastReconnectWait(), 60);

    m_Adapter.Switch(CNetworkAdapterService::kModeFull);
    ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() == kConnectionStatusLoggedIn; }, 30))
        << m_Emulator.Log();
}

}  // namespace
}  // namespace velko::session_test
