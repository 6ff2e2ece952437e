#include "client/statusapp/AppPorts.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "client/common/DeviceSettings.h"
#include "client/statusapp/Accounts.h"

namespace velko::statusapp {
namespace {

namespace fs = std::filesystem;
constexpr double kPortsLimit = 10;  // real seconds; only reached when a test fails

// Real stand-in agents (they end with the test process): each test runs in a process of its own,
// with a home of its own.
class SupervisorPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/statusapp-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Home = pattern;
        setenv("HOME", m_Home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_Home + "/.config").c_str(), 1);
        m_Folder = m_Home + "/.config/com.brimo.zmr";
        fs::create_directories(m_Folder + "/account_2");
        fs::create_directories(m_Folder + "/Local");
        Write(m_Folder + "/user_info.plist", Plist("R1"));
        Write(m_Folder + "/account_2/user_info.plist", Plist("R2"));
        Write(m_Folder + "/account_2/shareinfo_R2.db", "db");
        Write(m_Folder + "/shareinfo_R1.db", "db");
        Write(m_Folder + "/Local/session", "s");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_Home, ignored);
    }
    static std::string Plist(const std::string& rcid) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>rcid</key><string>" +
               rcid + "</string></dict></plist>\n";
    }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    template <class F>
    bool PumpUntil(platform::CEventLoop& loop, F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPortsLimit);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{loop.PollDescriptor(), POLLIN, 0};
            (void)poll(&p, 1, 20);
            loop.RunInMode(0, false);
        }
        return true;
    }

    std::string m_Home;
    std::string m_Folder;
};

// The controller re-initialises an agent as "stop, empty its folder, start" in one handler, while
// a stop only begins there: the emptying must wait for the agent's end (no file removed under a
// running agent), and the start must not be lost on the process that is still ending.
TEST_F(SupervisorPortTest, ReinitialisationEmptiesAfterTheAgentEndedAndStartsItAgain) {
    platform::CEventLoop loop;
    client::AccountList accounts(false, false);
    ASSERT_EQ(accounts.count(), 2u);
    client::SAgentSupervisionHost host;
    host.agentExecutable = VELKO_STANDIN_AGENT;
    host.postConnectionStatus = [](const std::string&, int, long) {};
    client::CAgentProcessManager manager(loop, host);
    CSupervisorPort supervisor(manager, accounts);
    CFolderRulePort rule(supervisor);

    supervisor.StartAgent("1", false);
    supervisor.StartAgent("2", false);
    const auto account1 = supervisor.AccountFor("1");
    ASSERT_TRUE(account1);
    client::CAgentProcess& agent1 = manager.ProcessForAccount(*account1);
    const pid_t before = agent1.Pid();
    ASSERT_GT(before, 0);

    supervisor.StopAgent("1");
    ASSERT_TRUE(rule.EmptyAccountFolder("1", m_Folder));
    supervisor.StartAgent("1", false);
    EXPECT_TRUE(fs::exists(m_Folder + "/shareinfo_R1.db")) << "removed while the agent still ran";

    ASSERT_TRUE(PumpUntil(loop, [&] { return agent1.Pid() != before && agent1.Pid() > 0 && agent1.IsRunning(); }))
        << "the agent was not started again";
    EXPECT_FALSE(fs::exists(m_Folder + "/shareinfo_R1.db"));
    EXPECT_TRUE(fs::exists(m_Folder + "/user_info.plist"));
    EXPECT_TRUE(fs::exists(m_Folder + "/Local/session"));
    EXPECT_TRUE(fs::exists(m_Folder + "/account_2/shareinfo_R2.db"));
    EXPECT_FALSE(supervisor.Stopping("1"));

    bool ended = false;
    manager.StopAllAgents([&] { ended = true; });
    ASSERT_TRUE(PumpUntil(loop, [&] { return ended; }));
}

// A computer the service deleted: every agent stops, and the first account's folder loses its
// settings too (the restarted program then runs the set-up), never the other accounts' folders.
TEST_F(SupervisorPortTest, DeletedComputerEmptiesTheFirstFolderWithItsSettings) {
    platform::CEventLoop loop;
    client::AccountList accounts(false, false);
    client::SAgentSupervisionHost host;
    host.agentExecutable = VELKO_STANDIN_AGENT;
    host.postConnectionStatus = [](const std::string&, int, long) {};
    client::CAgentProcessManager manager(loop, host);
    CSupervisorPort supervisor(manager, accounts);
    CFolderRulePort rule(supervisor);
    supervisor.StartAllAgents(false);

    supervisor.StopAllAgents();
    EXPECT_TRUE(supervisor.StoppingAll());
    ASSERT_TRUE(rule.EmptyAccountFolder("1", m_Folder));
    ASSERT_TRUE(PumpUntil(loop, [&] { return !supervisor.StoppingAll(); }));
    EXPECT_FALSE(fs::exists(m_Folder + "/user_info.plist"));
    EXPECT_FALSE(fs::exists(m_Folder + "/shareinfo_R1.db"));
    EXPECT_TRUE(fs::exists(m_Folder + "/Local/session"));
    EXPECT_TRUE(fs::exists(m_Folder + "/account_2/user_info.plist"));
    for (const auto& p : manager.Processes()) EXPECT_FALSE(p->IsRunning());
}

// The settings the agent-event handlers change land in the files the agents read.
TEST_F(SupervisorPortTest, AccountSettingsReachTheAccountsFiles) {
    client::AccountList accounts(false, false);
    CAccountsPort port(accounts);
    EXPECT_EQ(port.AgentIds(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(port.ConfigFolder("2"), std::optional<std::string>(m_Folder + "/account_2"));
    EXPECT_EQ(port.ConfigFolder("3"), std::nullopt);
    EXPECT_EQ(port.Rcid(), "R1");
    EXPECT_EQ(port.SyncProjectAcceptMode(), -1);  // never chosen

    ASSERT_TRUE(port.SetAdapterLimited("eth-uid"));
    client::zmr_RoutingAdapterSettings adapters(m_Folder + "/network_adapters.plist");
    ASSERT_TRUE(adapters.load());
    EXPECT_EQ(adapters.modeForId("eth-uid"), 1);

    const TStoragePaths paths{{"/home/u/Documents", true}, {"/home/u/Documents/tmp", false}};
    ASSERT_TRUE(port.StoreStoragePaths("2", paths));
    const CResult<TStoragePaths> back = port.StoragePaths("2");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, paths);
    EXPECT_TRUE(fs::exists(m_Folder + "/account_2/storage_info.plist"));
    EXPECT_FALSE(port.StoragePaths("9"));

    ASSERT_TRUE(port.SetTraceLevel("2", 5));
    client::zmrAgentSettings second(m_Folder + "/account_2");
    ASSERT_TRUE(second.load());
    EXPECT_EQ(second.traceLevel(), 5);
}

}  // namespace
}  // namespace velko::statusapp
