/*
 * Checks how the set-up launcher decides whether, when and with which arguments to start its
 * program. The table test wires a host of recording callbacks to a loop on a virtual clock, makes
 * one RunOrsettaForAccount call per row and compares the record with the row's expectations, so no
 * process is started and no real time passes. The second test uses a real child process to check
 * the lookup of a running program by its executable and its termination.
 */
#include "client/common/agents/SetupLauncher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/common/agents/ChildProcess.h"
#include "platform/clock/Clock.h"

namespace velko::client {
namespace {

// Filled by the host callbacks in the order they are called; a fresh one is made for each row, so
// nothing carries over between cases.
struct SRecord {
    std::vector<std::vector<std::string>> launched;
    std::vector<std::string> alerts;
    std::vector<pid_t> terminated;
    std::vector<std::string> events;
    int quits = 0;
};

struct SSetupCase {
    const char* what;
    std::optional<std::string> account;
    // These are the launcher's own arguments, not the child's: "silentInstall" here turns the
    // child's second argument from "normalInstall" into "silentInstall" and removes the wait.
    std::vector<std::string> ownArguments;
    std::string teamKey;
    std::string handle;
    std::vector<pid_t> running;
    bool launchFails;
    // expected
    bool answer;
    // Zero means the launch has happened by the time RunOrsettaForAccount returns; a positive
    // value is waited out on the virtual clock.
    double launchAfter;  // seconds; < 0: never
    // Compared without argv[0]. The first entry is the account, or "default" when the row has
    // none.
    std::vector<std::string> arguments;
    bool message;
    std::vector<std::string> alerts;
    std::vector<pid_t> terminated;
};

TEST(SetupLauncher, Table) {
    const std::vector<SSetupCase> cases = {
        {"no account, no team key", std::nullopt, {}, "", "", {}, false, true, 0, {"default", "normalInstall"}, false,
         {}, {}},
        {"team key: message, then 12 s", std::string("/cfg/a"), {}, "TK", "", {}, false, true, 12,
         {"/cfg/a", "normalInstall"}, true, {}, {}},
        {"silent: at once despite a team key", std::string("/cfg/a"), {"loginItem", "silentInstall"}, "TK", "", {},
         false, true, 0, {"/cfg/a", "silentInstall"}, false, {}, {}},
        {"a running manual set-up is ended", std::nullopt, {}, "", "", {4242}, false, true, 0,
         {"default", "normalInstall"}, false, {}, {4242}},
        {"a running unattended set-up wins", std::nullopt, {}, "", "H", {4242}, false, false, -1, {}, false,
         {"Unable to start manual Orsetta"}, {}},
        {"launch failure is shown", std::nullopt, {}, "", "", {}, true, true, 0, {"default", "normalInstall"}, false,
         {"Brimo Quillfen"}, {}},
    };
    for (const SSetupCase& k : cases) {
        SCOPED_TRACE(k.what);
        platform::CVirtualClock clock;
        platform::CEventLoop loop(&clock);
        SRecord r;
        SSetupLauncherHost host;
        host.setupExecutable = "/opt/brimo/bin/orsetta";
        host.programArguments = k.ownArguments;
        host.teamKey = [&] { return k.teamKey; };
        host.orsettaHandle = [&] { return k.handle; };
        host.showAlert = [&](const std::string& title, const std::string&) { r.alerts.push_back(title); };
        host.quit = [&] { ++r.quits; };
        host.postEvent = [&](const std::string& agentId, const std::string& name, const NotificationDictionary& d) {
            r.events.push_back(agentId + " " + name + " " + d.GetString("title").value_or("") + "|" +
                               d.GetString("text").value_or("") + "|" + d.GetString("timeout").value_or(""));
        };
        host.launch = [&](const std::string& path, const std::vector<std::string>& argv) -> CResult<void> {
            EXPECT_EQ(path, "/opt/brimo/bin/orsetta");
            EXPECT_EQ(argv.front(), path);
            // Recorded before the failure is returned, so the row with launchFails still expects
            // one launch. The path in front is dropped because it has been checked just above.
            r.launched.emplace_back(argv.begin() + 1, argv.end());
            if (k.launchFails) return SError{"posix_spawn", "No such file or directory", 2};
            return Success();
        };
        host.findRunning = [&](const std::string&) { return k.running; };
        host.terminate = [&](pid_t pid) { r.terminated.push_back(pid); };
        CSetupLauncher launcher(loop, host);
        // The answer is true even when the launch fails; it is false only in the row where a
        // handle is set and a set-up is already running.
        EXPECT_EQ(launcher.RunOrsettaForAccount(k.account), k.answer);
        if (k.launchAfter > 0) {
            EXPECT_TRUE(r.launched.empty());
            // For the 12 s row the clock first goes to 11.9 s, where nothing may have been
            // launched, and then by the last 0.1 s to the deadline. Each step needs a pass of the
            // loop, since moving the clock runs no timer by itself.
            clock.Advance(k.launchAfter - 0.1);
            loop.RunInMode(0, false);
            EXPECT_TRUE(r.launched.empty());
            clock.Advance(0.1);
            loop.RunInMode(0, false);
        }
        if (k.launchAfter >= 0) {
            // An assertion rather than an expectation, because the next line indexes the vector.
            ASSERT_EQ(r.launched.size(), 1u);
            EXPECT_EQ(r.launched[0], k.arguments);
        } else {
            EXPECT_TRUE(r.launched.empty());
        }
        // Quitting is expected exactly once in every row, also after a refusal or a failed launch.
        EXPECT_EQ(r.quits, 1);
        EXPECT_EQ(r.alerts, k.alerts);
        EXPECT_EQ(r.terminated, k.terminated);
        // The expected line is agent id "0", the event name, then title, text and timeout joined
        // by bars, as postEvent above builds it.
        EXPECT_EQ(r.events, k.message ? std::vector<std::string>{"0 show_message Quillfen|Silent installation "
                                                                 "starting... |10"}
                                      : std::vector<std::string>{});
    }
}

TEST(SetupLauncher, FindsAndEndsARunningInstanceByItsExecutable) {
    CResult<CChildProcess> child = CChildProcess::Spawn(VELKO_STANDIN_AGENT, {VELKO_STANDIN_AGENT, "default"});
    ASSERT_TRUE(child);
    CChildProcess& c = child.Value();
    // Until the kernel has loaded the program, /proc still shows the test's.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ProcessArguments(c.Pid()).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    std::vector<pid_t> found = FindProcessesByExecutable(VELKO_STANDIN_AGENT);
    EXPECT_NE(std::find(found.begin(), found.end(), c.Pid()), found.end());
    EXPECT_FALSE(TerminateProcessRunning(c.Pid(), "/usr/bin/env")) << "another program's process is left alone";
    EXPECT_TRUE(TerminateProcessRunning(c.Pid(), VELKO_STANDIN_AGENT));
    int status = 0;
    ASSERT_TRUE(c.Reap(true, &status));
    // Tells death by signal from an ordinary exit; WTERMSIG has a meaning only in the first case.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace velko::client
