#include "Agent/app/AgentMain.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>

#include "common/base/Logger.h"
#include "common/base/StopRequest.h"
#include "platform/clock/Clock.h"

namespace velko {
namespace {

TEST(ShellAgentMain, AgentIdAndHardwareApprovalFromTheArguments) {
    struct SCase {
        std::vector<const char*> argv;
        std::string agentId;
        bool approved;
    } cases[] = {
        {{"zmrAgent"}, "1", false},
        {{"zmrAgent", "7"}, "7", false},
        {{"zmrAgent", "7", "--hw-approved"}, "7", true},
        // The first argument is the agent id whatever it says, and still approves.
        {{"zmrAgent", "--hw-approved"}, "--hw-approved", true},
        {{"zmrAgent", "3", "x", "--hw-approved", "y"}, "3", true},
        {{"zmrAgent", "3", "--hw-approved=no"}, "3", false},
    };
    for (const auto& c : cases) {
        SAgentArguments args = ParseAgentArguments(int(c.argv.size()), c.argv.data());
        EXPECT_EQ(args.agentId, c.agentId) << c.argv.size();
        EXPECT_EQ(args.hardwareChangeApproved, c.approved) << c.agentId;
    }
}

TEST(ShellAgentMain, HelpVersionAndArgumentsThatCannotBeAnAgentId) {
    struct SCase {
        std::vector<const char*> argv;
        bool help, version;
        std::string unusable;
    } cases[] = {
        {{"zmrAgent", "7", "--hw-approved"}, false, false, ""},
        {{"zmrAgent", "--hw-approved"}, false, false, ""},
        {{"zmrAgent", "--help"}, true, false, ""},
        {{"zmrAgent", "-h"}, true, false, ""},
        {{"zmrAgent", "7", "--version"}, false, true, ""},
        {{"zmrAgent", "-x"}, false, false, "-x"},
        {{"zmrAgent", "7", "--hw-approved=no", "-y"}, false, false, "--hw-approved=no"},
        {{"zmrAgent", "-"}, false, false, "-"},
        // Help wins over a wrong word: the user asked how to call it.
        {{"zmrAgent", "-x", "--help"}, true, false, "-x"},
    };
    for (const auto& c : cases) {
        SAgentArguments args = ParseAgentArguments(int(c.argv.size()), c.argv.data());
        EXPECT_EQ(args.help, c.help) << c.argv[1];
        EXPECT_EQ(args.version, c.version) << c.argv[1];
        EXPECT_EQ(args.unusable, c.unusable) << c.argv[1];
    }
    EXPECT_NE(AgentUsageText().find("Usage: zmrAgent [AGENT-ID] [--hw-approved]\n"), std::string::npos);
    EXPECT_EQ(AgentVersionText().rfind("zmrAgent 8.4.2.3 (built ", 0), 0u);
}

TEST(ShellAgentMain, TheStderrLineOfAnUnusableStartIsOneLineWithTheLogAndWhatToDo) {
    CUnusableStart missing("Cannot load configuration: no configuration folder /h/c/account_8", "set it up");
    EXPECT_EQ(UnusableStartLine(missing, "/h/s/BrimoQuillfen.log"),
              "zmrAgent: Cannot load configuration: no configuration folder /h/c/account_8; set it up "
              "(log: /h/s/BrimoQuillfen.log)");
    std::runtime_error other("broken\nsecond line");
    EXPECT_EQ(UnusableStartLine(other, "/l"), "zmrAgent: broken second line; the agent stopped (log: /l)");
}

TEST(ShellAgentMain, BuildDateInTheVersionLineForm) {
    EXPECT_EQ(BuildDateText("Nov  3 2022", "08:34:35"), "Thu Nov  3 08:34:35 2022");
    EXPECT_EQ(BuildDateText("Dec 13 2026", "14:05:43"), "Sun Dec 13 14:05:43 2026");
}

// Counts the lines begun while a signal is being raised on this thread (raise returns after
// the handler has run). The handler must not log: the logger locks, and the signal may have
// interrupted a thread in the middle of a line.
class CSignalWatchLogger : public CMemoryLogger {
public:
    void WriteProlog(int level) override {
        if (m_Raising) ++m_LinesInHandler;
        CMemoryLogger::WriteProlog(level);
    }
    std::atomic<bool> m_Raising{false};
    std::atomic<int> m_LinesInHandler{0};
};

TEST(ShellAgentMain, SigtermOnlySignalsTheStopTriggerAndLaterSigtermsAreIgnored) {
    CSignalWatchLogger log;
    // The handler stops the run of the loop it runs on: this thread's.
    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    ASSERT_TRUE(InstallStopTrigger(loop));
    InstallSignalHandlers();

    ClearStopRequestForTest();
    log.m_Raising = true;
    raise(SIGTERM);
    log.m_Raising = false;
    EXPECT_EQ(log.m_LinesInHandler, 0);
    // Long work on any thread learns of the stop at its next step, before the loop runs again.
    EXPECT_TRUE(StopRequested());
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);  // a second SIGTERM does nothing
    EXPECT_FALSE(log.Contains("Terminating agent..."));

    // The stop happens on the loop's own thread: the run ends at its first pass.
    auto result = loop.RunInMode(10, false);
    EXPECT_EQ(result, platform::CEventLoop::kRunStopped);
    EXPECT_TRUE(log.Contains("Terminating agent..."));
    EXPECT_TRUE(log.Contains("Quit Application Handler"));

    RemoveStopTrigger();
    signal(SIGTERM, SIG_DFL);
    ClearStopRequestForTest();
}

TEST(ShellAgentMain, SigintStopsLikeSigtermAndBothAreIgnoredAfterwards) {
    CMemoryLogger log;
    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    ASSERT_TRUE(InstallStopTrigger(loop));
    InstallSignalHandlers();
    raise(SIGINT);
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << signal;
    }
    EXPECT_EQ(loop.RunInMode(10, false), platform::CEventLoop::kRunStopped);
    EXPECT_TRUE(log.Contains("Terminating agent..."));
    RemoveStopTrigger();
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    ClearStopRequestForTest();
}

// The stop waits for the connection threads that are still closing, but never longer than its
// bound: a peer that does not answer the close must not hold up the agent's exit.
TEST(ShellAgentMain, ExitWaitsForClosingConnectionThreadsWithinItsBound) {
    platform::CVirtualClock clock;
    platform::SetClock(&clock);
    int calls = 0;
    // The last thread ends at the third look.
    EXPECT_TRUE(WaitForConnectionThreads(2.0, [&] { return ++calls < 3 ? 1 : 0; }));
    EXPECT_EQ(calls, 3);
    // A thread that never ends: every look moves time on by 0.5 s, the bound of 2 s ends the wait.
    calls = 0;
    EXPECT_FALSE(WaitForConnectionThreads(2.0, [&] {
        ++calls;
        clock.Advance(0.5);
        return 1;
    }));
    EXPECT_EQ(calls, 4);
    platform::SetClock(nullptr);
}

}  // namespace
}  // namespace velko
