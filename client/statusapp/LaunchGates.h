#pragma once
// The tray program's start-up decisions before any window or agent exists: the gates that end
// the process early (an upgrade restarting every instance, the root user, a login-time start on
// a computer with no registered account, an unattended installation that is not needed), the
// start delay of a restart, and the restart itself: the program spawned again by argv (never a
// shell), in a session of its own so it outlives this process, told to wait before it starts.
//
// Thread: the program's main thread, before and after its loop runs. Nothing here blocks except
// WaitStartDelay, which runs before the loop exists.
#include <optional>
#include <string>
#include <vector>

#include "common/base/Result.h"

namespace velko::statusapp {

enum class ELaunchGate {
    kRun,                     // no gate: go on
    kSilentUpgrade,           // "upgraded": every instance restarts; this one ends
    kRefuseRoot,              // root is not allowed
    kLoginItemWithoutAccount, // "loginItem" before any computer registration: nothing starts
    kSilentInstallNotNeeded,  // "silentInstall" on a registered computer
};

// The gates before the migration of an earlier product's settings, in order: "upgraded", root.
// rootAllowed: builds made for tests let their end-to-end tests (run as root) through.
ELaunchGate EarlyGate(const std::vector<std::string>& arguments, bool runningAsRoot, bool rootAllowed);
// The gates after it, in order: "loginItem" without rcid, "silentInstall" with one.
ELaunchGate AccountGate(const std::vector<std::string>& arguments, const std::string& firstAccountRcid);
// The log line of a gate that ends the process; empty for kRun and kSilentUpgrade.
std::string GateLogLine(ELaunchGate gate);

// Whether the process runs as root here; builds made for tests answer false for the root
// user when ZMR_TEST_ALLOW_ROOT is "1" (CI runs as root).
bool RootAllowedForTests();

// Builds made for tests: the folder ZMR_TEST_HELPER_FOLDER names, where the end-to-end tests put
// stand-ins of the settings and set-up programs; empty otherwise (beside the executable).
// Builds made for tests: the certificate file the tray's web client trusts instead of the
// system's store ($ZMR_TEST_WEB_CA_FILE, an absolute path); empty otherwise.
std::string WebCaFileForTests();
std::string HelperFolderForTests();
// Builds made for tests: the factor of $ZMR_TRAY_TIME_SCALE (above 0, at most 1) that shortens
// the tray's long waits, as ZMR_SESSION_TIME_SCALE does the agent's; 1 otherwise.
double TimeScaleForTests();

// The option that makes a restarted program wait before its start, and the restart's delay.
inline constexpr const char* kStartDelayOption = "--start-delay";
inline constexpr double kRestartDelaySeconds = 5.0;

// The seconds of "--start-delay <s>" (0 to 60; none when absent or not a number in range) and
// the arguments without the option.
struct SStartDelay {
    std::optional<double> seconds;
    std::vector<std::string> rest;
};
SStartDelay TakeStartDelay(const std::vector<std::string>& arguments);

// The argument vector of a restart: the executable, the delay option, nothing else.
std::vector<std::string> RestartArguments(const std::string& executable, double delaySeconds);
// Spawns it detached (a session of its own, standard input from /dev/null). The process id is
// not waited for: the child outlives this process and init reaps it.
CResult<void> SpawnRestart(const std::string& executable, double delaySeconds);
// This program's executable (/proc/self/exe); empty when it cannot be read.
std::string OwnExecutable();

// A "zmr:" URL among the arguments (the scheme's commands), if any.
std::optional<std::string> UrlArgument(const std::vector<std::string>& arguments);

}  // namespace velko::statusapp
