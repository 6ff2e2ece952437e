// Login redirects from a service that cannot be trusted to send sane ones, and the web call of
// the low-disk state, which must never leave the machine under test.
#include <sys/stat.h>

#include "Agent/shell/session/BasicProtocol.h"
#include "common/text/HostName.h"
#include "Agent/shell/session/SessionTestSupport.h"
#include "common/os/LoopbackGuard.h"

namespace velko::session_test {
namespace {

const char* const kToken = "<request><parameters><logintoken>t</logintoken></parameters></request>";

std::string Cluster(const std::string& domain, const std::string& pool, const std::string& api) {
    return "REDIRECT_LOGIN_CLUSTER <properties><property name=\"domain\">" + domain +
           "</property><property name=\"clientpoolhostname\">" + pool +
           "</property><property name=\"apiDomainName\">" + api + "</property></properties>";
}

class Redirects : public SessionFixture {
protected:
    // A service that accepts every connection at once and answers every login with verdict, for
    // this much virtual time: the number of logins the session makes.
    int LoginsUnder(const std::string& verdict, double seconds) {
        int logins = 0;
        if (Status() == kConnectionStatusDisconnected) m_Session->Connect();
        const double end = m_Clock.Now() + seconds;
        // The step cap only keeps a broken session from spinning this test forever.
        for (int steps = 0; m_Clock.Now() < end && steps < 100000; ++steps) {
            if (Status() == kConnectionStatusConnecting) {
                m_Session->ConnectionEstablished();
                Run();
                Deliver(msgtype::srv_login_token, 5, kToken);
                auto sent = m_Transport.OfType(msgtype::cl_login5);
                if (sent.empty()) {
                    ADD_FAILURE() << "no login sent";
                    return logins;
                }
                ++logins;
                Deliver(msgtype::srv_error, sent.back().id, verdict);
            } else {
                Advance(1);
            }
        }
        return logins;
    }
};

TEST_F(Redirects, ARedirectAtEveryLoginIsFollowedWithTheBackOff) {
    for (const std::string& verdict : {std::string("REDIRECT_LOGIN 127.0.0.1"),
                                       Cluster("web.example", "127.0.0.1", "api.example:8443")}) {
        SCOPED_TRACE(verdict.substr(0, 22));
        const double start = m_Clock.Now();
        int first = LoginsUnder(verdict, 0.5);
        // The first redirects are followed at once, then the session waits.
        EXPECT_EQ(first, 1 + CBasicProtocolBase::kMaxRedirectsInARow);
        EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
        EXPECT_GE(m_Session->LastReconnectWait(), 100);
        EXPECT_TRUE(m_Log.Contains("Redirected 3 times in a row, waiting"));
        // An hour of it: at most four logins per back-off wait of at least 100 s (it was
        // hundreds a second), and the session keeps trying.
        int more = LoginsUnder(verdict, 3600);
        EXPECT_LE(first + more, 4 * (3600 / 100 + 1));
        EXPECT_GE(first + more, 4 * (3600 / 200));
        EXPECT_GT(m_Clock.Now() - start, 3600);
        m_Session->Disconnect();
    }
}

TEST_F(Redirects, InvalidHostsAreNeitherUsedNorSaved) {
    const std::string folder = m_Config->m_ConfigurationFolder;
    const std::string userInfo = velko::testing::ReadFile(folder + "/user_info.plist");
    const std::string serverInfo = velko::testing::ReadFile(folder + "/server_info.plist");
    const std::string huge(1 << 20, 'a');
    const std::string verdicts[] = {
        Cluster("web.example", "", "api.example"),
        Cluster("web.example", "127.0.0.1\t", "api.example"),
        Cluster("web.example", "127.0.0.2", huge + ".example"),
        Cluster(huge, "127.0.0.2", "api.example"),
        Cluster("web example", "127.0.0.2", "api.example"),
        "REDIRECT_LOGIN ",
        "REDIRECT_LOGIN 127.0.0.1\t",
        "REDIRECT_LOGIN " + huge,
    };
    for (const std::string& verdict : verdicts) {
        SCOPED_TRACE(ShortTextForLog(verdict));
        m_Log.Clear();
        m_Notifier.errors.clear();
        m_Session->Disconnect();
        unsigned id = UpToVerdict();
        Deliver(msgtype::srv_error, id, verdict);
        // Treated as any other refusal: "Login failed", then the 300 s wait.
        EXPECT_EQ(Status(), kConnectionStatusWaitingReconnect);
        EXPECT_EQ(m_Session->LastReconnectWait(), 300);
        ASSERT_FALSE(m_Notifier.errors.empty());
        EXPECT_EQ(m_Notifier.errors.back().second, "Login failed");
        EXPECT_EQ(m_Transport.server, "127.0.0.1");
        EXPECT_EQ(m_Config->Copy(&CConfiguration::server), "127.0.0.1");
        EXPECT_EQ(velko::testing::ReadFile(folder + "/user_info.plist"), userInfo);
        EXPECT_EQ(velko::testing::ReadFile(folder + "/server_info.plist"), serverInfo);
        // The refusal is logged, and the host in it kept short.
        bool refused = false;
        for (const std::string& line : m_Log.Lines()) {
            if (line.find("Refusing") == std::string::npos) continue;
            refused = true;
            EXPECT_LT(line.size(), 400u);
            EXPECT_EQ(line.find('\t'), std::string::npos);
        }
        EXPECT_TRUE(refused);
    }
    // A sound redirect still works, and is saved.
    m_Session->Disconnect();
    unsigned id = UpToVerdict();
    Deliver(msgtype::srv_error, id, Cluster("web.example:444", "127.0.0.2", "[::1]:8443"));
    EXPECT_EQ(Status(), kConnectionStatusConnecting);
    EXPECT_EQ(m_Transport.server, "127.0.0.2");
    EXPECT_EQ(m_Config->Copy(&CConfiguration::server), "127.0.0.2");
    config::CPropertyReader saved(folder + "/server_info.plist");
    EXPECT_EQ(saved.GetString("web_server"), "web.example:444");
    EXPECT_EQ(saved.GetString("api_server"), "[::1]:8443");
}

class CLowDisk : public CLowDiskSpaceService {
public:
    bool ForceCheck() override { return true; }
};

TEST_F(Redirects, TheLowDiskWebCallStaysOnLoopbackUnderTest) {
    CLowDisk disk;
    CAgentService<CLowDiskSpaceService>::s_Instance = &disk;
    // With the fixture's server_info.plist the call goes to a closed loopback port.
    m_Session->Connect();
    EXPECT_EQ(Status(), kConnectionStatusLowDiskSpace);
    EXPECT_TRUE(m_Log.Contains("Web API: https://127.0.0.1:1/VelkoWebApi"));
    EXPECT_EQ(loopback_guard::Refusals(), 0u);
    if (loopback_guard::Active()) {
        // Without it the built-in public host would be asked: the guard refuses it before any
        // name is resolved.
        m_Session->Disconnect();
        ASSERT_EQ(unlink((m_Config->m_ConfigurationFolder + "/server_info.plist").c_str()), 0);
        m_Session->Connect();
        EXPECT_EQ(Status(), kConnectionStatusLowDiskSpace);
        EXPECT_TRUE(m_Log.Contains("Loopback guard (test build): refused web request to " +
                                   std::string(kDefaultApiServerHost)));
        EXPECT_EQ(loopback_guard::Refusals(), 1u);
        loopback_guard::ResetRefusals();
    }
    CAgentService<CLowDiskSpaceService>::s_Instance = nullptr;
}

}  // namespace
}  // namespace velko::session_test
