/*
 * Exercises the supervision with real child processes under a virtual clock: a process ends in
 * real time and reaches the loop through its descriptor, while the 5 s relaunch and 15 s kill
 * delays pass only when a test advances the clock. The fixture's host callbacks record what the
 * supervision reports, and the tests compare those records. A typical test starts an agent, ends
 * it by a signal or a stop, pumps the loop until that end has been handled, and then moves the
 * clock up to the delay it checks. /proc shows the arguments, the ignored signals and whether a
 * process is gone.
 */
#include "client/common/agents/AgentSupervision.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko::client {
namespace {

using platform::CEventLoop;
using platform::CVirtualClock;

// A zombie still has its /proc entry, so false means the process was reaped as well as ended.
bool ProcessExists(pid_t pid) {
    struct stat st;
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// Whether the process ignores the signal (its SigIgn mask in /proc).
bool Ignores(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            // The 7 skipped characters are "SigIgn:"; stoull passes over the blank before the
            // hexadecimal digits.
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            // Signal n is bit n - 1: SIGTERM, 15, is bit 14, so a mask of 0x4000 gives true.
            return (mask >> (sig - 1)) & 1;
        }
    }
    // A process that is already gone yields no lines and lands here too, so a caller waiting for
    // true goes on waiting.
    return false;
}

// The argument vector once the new program has been loaded: posix_spawn returns when the
// child has begun its exec, a moment before the kernel has set up the arguments /proc shows.
std::vector<std::string> Arguments(pid_t pid) {
    // The exec takes real time, so the limit uses the steady clock, not the fixture's. After 10 s
    // the empty vector is returned and the caller's comparison fails.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> args = ProcessArguments(pid);
    while (args.empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
        args = ProcessArguments(pid);
    }
    return args;
}

struct SPosted {
    std::string agentId;
    int status;
};

class AgentSupervisionTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture, so a value a test changes later, such as traceLevel, is
    // what the supervision reads when it asks.
    AgentSupervisionTest() : loop(&clock) {
        SAgentSupervisionHost host;
        host.agentExecutable = VELKO_STANDIN_AGENT;
        host.accounts = [this] { return accounts; };
        host.postConnectionStatus = [this](const std::string& id, int status, long) {
            posted.push_back({id, status});
        };
        host.traceLevel = [this] { return traceLevel; };
        host.writeCrashArchive = [this] { ++archives; };
        host.agentEndedBySignal = [this](const SAgentAccount& account, pid_t pid, int signal) {
            endedBySignal.push_back({account.agentId, pid, signal});
        };
        manager = std::make_unique<CAgentProcessManager>(loop, host);
    }
    // Agents a test leaves running are killed and reaped here, while the loop and the vectors the
    // callbacks write to still exist.
    ~AgentSupervisionTest() override { manager.reset(); }

    // Drives the loop as the GUI's bridge does: waits on its descriptor (real time, bounded)
    // and makes a non-blocking pass, until the condition holds.
    bool PumpUntil(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            // A condition that never comes true fails the test after 20 s instead of hanging it.
            if (std::chrono::steady_clock::now() > limit) return false;
            pollfd p{loop.PollDescriptor(), POLLIN, 0};
            // The wait is cut at 100 ms so that the condition and the limit are looked at again
            // even when no descriptor wakes the loop.
            poll(&p, 1, 100);
            loop.RunInMode(0, false);
        }
        return true;
    }
    // Moves the virtual time, then makes one pass so that timers now due run before the test goes
    // on.
    void Advance(double seconds) {
        clock.Advance(seconds);
        loop.RunInMode(0, false);
    }
    CAgentProcess& Agent(const SAgentAccount& a) { return manager->ProcessForAccount(a); }

    // The loop keeps a pointer to the clock, so the clock has to be declared before it; the
    // manager, which refers to the loop, comes last.
    CVirtualClock clock;
    CEventLoop loop;
    std::vector<SAgentAccount> accounts{{"1", "/cfg/one"}, {"2", "/cfg/two"}};
    std::vector<SPosted> posted;
    // 3 is the highest level at which a crash writes no archive; a test that wants one sets 4.
    int traceLevel = 3;
    int archives = 0;
    struct SEnd {
        std::string agentId;
        pid_t pid;
        int signal;
    };
    std::vector<SEnd> endedBySignal;
    std::unique_ptr<CAgentProcessManager> manager;
};

TEST_F(AgentSupervisionTest, ArgumentVectorCarriesTheApprovalOrAnEmptyThirdArgument) {
    manager->StartAgentForAccount(accounts[0], true);
    manager->StartAgentForAccount(accounts[1], false);
    pid_t one = Agent(accounts[0]).Pid(), two = Agent(accounts[1]).Pid();
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    EXPECT_EQ(Arguments(one), (std::vector<std::string>{VELKO_STANDIN_AGENT, "1", "--hw-approved"}));
    // The third argument is present even without approval, as an empty string, so the vector has
    // three entries in both cases.
    EXPECT_EQ(Arguments(two), (std::vector<std::string>{VELKO_STANDIN_AGENT, "2", ""}));
    EXPECT_EQ(getpgid(one), one);  // a process group of its own
    manager->StartAgentForAccount(accounts[0], false);  // running: no effect
    EXPECT_EQ(Agent(accounts[0]).Pid(), one);
    EXPECT_EQ(manager->Processes().size(), 2u);
}

TEST_F(AgentSupervisionTest, KilledAgentComesBackFiveSecondsLaterWithoutApproval) {
    traceLevel = 4;
    manager->StartAgentForAccount(accounts[0], true);
    CAgentProcess& agent = Agent(accounts[0]);
    pid_t first = agent.Pid();
    // The signal bypasses the supervision, which therefore still wants the agent and must treat
    // this end as a crash.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(PumpUntil([&] { return agent.RelaunchPending(); }));
    EXPECT_FALSE(ProcessExists(first)) << "reaped, no zombie left";
    EXPECT_TRUE(agent.IsRunning());
    // A crash that leads to a relaunch does not announce the agent as disconnected; a stop does.
    EXPECT_TRUE(posted.empty());
    // At 4.9 s the relaunch must still be pending, with the old pid reported; the next 0.1 s
    // completes the 5 s.
    Advance(4.9);
    EXPECT_EQ(agent.Pid(), first);
    EXPECT_TRUE(agent.RelaunchPending());
    Advance(0.1);
    ASSERT_FALSE(agent.RelaunchPending());
    ASSERT_NE(agent.Pid(), first);
    // The first start had the approval, yet the relaunched process gets the empty argument.
    EXPECT_EQ(Arguments(agent.Pid()), (std::vector<std::string>{VELKO_STANDIN_AGENT, "1", ""}));
    EXPECT_EQ(archives, 1);
    // The kill came from elsewhere: the supervisor is told once, with the ended process's id.
    ASSERT_EQ(endedBySignal.size(), 1u);
    EXPECT_EQ(endedBySignal[0].agentId, "1");
    EXPECT_EQ(endedBySignal[0].pid, first);
    EXPECT_EQ(endedBySignal[0].signal, SIGKILL);
}

TEST_F(AgentSupervisionTest, StopSendsSigtermPostsDisconnectedAndCompletesOnceEnded) {
    manager->StartAllAgents(false);
    CAgentProcess& agent = Agent(accounts[1]);
    pid_t pid = agent.Pid();
    bool stopped = false;
    manager->StopAgentForAccount(accounts[1], [&] { stopped = true; });
    EXPECT_TRUE(agent.IsStopping());
    // The signal has been sent, but the end is handled in a later pass of the loop, so the
    // completion cannot have run yet.
    EXPECT_FALSE(stopped);
    ASSERT_TRUE(PumpUntil([&] { return stopped; }));
    ASSERT_TRUE(agent.LastExitStatus());
    EXPECT_TRUE(WIFSIGNALED(*agent.LastExitStatus()));
    EXPECT_EQ(WTERMSIG(*agent.LastExitStatus()), SIGTERM);
    EXPECT_EQ(agent.Pid(), 0);
    EXPECT_FALSE(agent.IsRunning());
    EXPECT_FALSE(ProcessExists(pid));
    // Both agents were started, but just the stopped one is announced.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].agentId, "2");
    EXPECT_EQ(posted[0].status, 1);
    // A start right after the stop starts a new process at once.
    manager->StartAgentForAccount(accounts[1], false);
    EXPECT_NE(agent.Pid(), 0);
    EXPECT_NE(agent.Pid(), pid);
    // Stopping an agent that is not running does nothing but complete.
    bool again = false;
    // This account has no process, so the completion runs inside the call and nothing is posted:
    // the count stays at 1.
    manager->StopAgentForAccount({"9", "/cfg/nine"}, [&] { again = true; });
    EXPECT_TRUE(again);
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(AgentSupervisionTest, AgentIgnoringSigtermIsKilledAfterFifteenSeconds) {
    SAgentAccount stubborn{"stubborn", "/cfg/stubborn"};
    manager->StartAgentForAccount(stubborn, false);
    CAgentProcess& agent = Agent(stubborn);
    pid_t pid = agent.Pid();
    // Spawn gives the child the default action for SIGTERM. Until the agent has set it to ignored,
    // a stop would end it at once and the kill timer would go untested.
    ASSERT_TRUE(PumpUntil([&] { return Ignores(pid, SIGTERM); }));
    bool stopped = false;
    agent.Stop([&] { stopped = true; });
    bool replied = false;
    // An agent is stopping, so the answer is false and the reply is kept until no agent has a
    // process.
    EXPECT_FALSE(manager->ApplicationShouldTerminate([&](bool yes) { replied = yes; }));
    Advance(14.9);
    // SIGTERM was sent (and ignored); nothing ends the agent before its 15 s.
    pollfd p{loop.PollDescriptor(), POLLIN, 0};
    poll(&p, 1, 50);
    loop.RunInMode(0, false);
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(ProcessExists(pid));
    Advance(0.1);
    // The clock made the SIGKILL due, but the process ends in real time, so the loop has to be
    // pumped for it.
    ASSERT_TRUE(PumpUntil([&] { return stopped; }));
    EXPECT_EQ(WTERMSIG(*agent.LastExitStatus()), SIGKILL);
    EXPECT_TRUE(replied);
    EXPECT_FALSE(ProcessExists(pid));
    // The supervisor's own stop is no crash, however it ended.
    EXPECT_TRUE(endedBySignal.empty());
}

TEST_F(AgentSupervisionTest, StopDuringTheRelaunchWaitSendsNothingAndEndsIdle) {
    manager->StartAgentForAccount(accounts[0], false);
    CAgentProcess& agent = Agent(accounts[0]);
    ASSERT_EQ(kill(agent.Pid(), SIGKILL), 0);
    ASSERT_TRUE(PumpUntil([&] { return agent.RelaunchPending(); }));
    bool stopped = false;
    agent.Stop([&] { stopped = true; });
    // With just a relaunch pending there is no process to wait for, so the completion has run
    // before Stop returns.
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(agent.IsRunning());
    EXPECT_EQ(agent.Pid(), 0);
    ASSERT_EQ(posted.size(), 1u);
    // Twice the relaunch delay: a timer that Stop had left behind would have started a process by
    // now.
    Advance(10);
    EXPECT_EQ(agent.Pid(), 0);
}

TEST_F(AgentSupervisionTest, RestartStopsAndRelaunchesFiveSecondsLater) {
    manager->StartAgentForAccount(accounts[0], true);
    CAgentProcess& agent = Agent(accounts[0]);
    pid_t first = agent.Pid();
    bool ended = false;
    // The completion marks the end of the old process, not the start of the new one, which is
    // still 5 s away.
    manager->RestartAgentForAccount(accounts[0], [&] { ended = true; });
    ASSERT_TRUE(PumpUntil([&] { return ended; }));
    EXPECT_TRUE(agent.RelaunchPending());
    EXPECT_TRUE(posted.empty());
    Advance(5);
    EXPECT_NE(agent.Pid(), first);
    EXPECT_EQ(Arguments(agent.Pid()), (std::vector<std::string>{VELKO_STANDIN_AGENT, "1", ""}));
}

TEST_F(AgentSupervisionTest, AnotherChildOfTheProgramKeepsItsExitStatus) {
    manager->StartAllAgents(false);
    // A child the program starts by other means, ending while the agents end too.
    CResult<CChildProcess> plain = CChildProcess::Spawn(VELKO_STANDIN_AGENT, {VELKO_STANDIN_AGENT, "exit-7"});
    ASSERT_TRUE(plain);
    pid_t plainPid = plain->Pid();
    // Wait for its end without reaping it: it is a zombie, ready to be stolen, while the
    // agents' ends are handled.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(plainPid), &info, WEXITED | WNOWAIT), 0);
    // One agent ends by an outside signal and the other by the stop, so both ways of ending are
    // handled beside the zombie.
    kill(Agent(accounts[0]).Pid(), SIGKILL);
    bool stopped = false;
    manager->StopAllAgents([&] { stopped = true; });
    ASSERT_TRUE(PumpUntil([&] { return stopped; }));
    int status = 0;
    // Had the supervision reaped this child, waitpid would return -1 with ECHILD here.
    ASSERT_EQ(waitpid(plainPid, &status, 0), plainPid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(AgentSupervisionTest, QuittingLeavesNoAgentAndNoZombie) {
    manager->StartAllAgents(false);
    std::vector<pid_t> pids;
    for (const auto& p : manager->Processes()) pids.push_back(p->Pid());
    // Agents that merely run do not hold up the quit; the stop has to be asked for first, as
    // below.
    EXPECT_TRUE(manager->ApplicationShouldTerminate([](bool) {}));  // nothing stopping yet
    bool stopped = false;
    manager->StopAllAgents([&] { stopped = true; });
    bool replied = false;
    EXPECT_FALSE(manager->ApplicationShouldTerminate([&](bool yes) { replied = yes; }));
    ASSERT_TRUE(PumpUntil([&] { return stopped; }));
    EXPECT_TRUE(replied);
    for (pid_t pid : pids) EXPECT_FALSE(ProcessExists(pid)) << pid;
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(AgentSupervisionTest, AgentReapedBehindItsBackStillCountsAsEnded) {
    manager->StartAgentForAccount(accounts[0], false);
    CAgentProcess& agent = Agent(accounts[0]);
    pid_t pid = agent.Pid();
    bool stopped = false;
    agent.Stop([&] { stopped = true; });
    int status = 0;
    // Blocks until the SIGTERM from Stop has ended the agent, and takes the status before the loop
    // can.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);  // some other code reaps every child
    ASSERT_TRUE(PumpUntil([&] { return stopped; }));
    // Reap found no child left to wait for and reported -1 in place of the lost status.
    EXPECT_EQ(agent.LastExitStatus(), -1);
    EXPECT_FALSE(agent.IsRunning());
}

TEST_F(AgentSupervisionTest, ProgramThatCannotRunIsRetriedEveryFiveSecondsWhileWanted) {
    SAgentSupervisionHost host;
    host.agentExecutable = "/nonexistent/zmrAgent";
    // Left empty, this member would make the stop below send the real notification.
    host.postConnectionStatus = [](const std::string&, int, long) {};
    CAgentProcessManager broken(loop, host);
    CAgentProcess& agent = broken.ProcessForAccount(accounts[0]);
    agent.Start(false);
    // The failed spawn leaves no process, yet it takes the same 5 s wait as a crash.
    EXPECT_TRUE(agent.RelaunchPending());
    Advance(5);
    // The second attempt has failed as well and has set the next wait.
    EXPECT_TRUE(agent.RelaunchPending());
    bool stopped = false;
    agent.Stop([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(agent.IsRunning());
}

}  // namespace
}  // namespace velko::client
