/*
 * Decides from the arguments, the user and the account whether a launch goes on, and lets the
 * program start a successor of itself. The gates are pure functions that return a verdict, which
 * GateLogLine turns into text. For a restart, SpawnRestart passes the delay on the command line
 * that RestartArguments builds, and TakeStartDelay in the new process takes it out again. The
 * ForTests functions read the environment only in builds with VELKO_TEST_HOOKS and otherwise
 * return fixed defaults.
 */
#include "client/statusapp/LaunchGates.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velko::statusapp {

namespace {

bool HasArgument(const std::vector<std::string>& arguments, const char* word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

}  // namespace

// The order matters: "upgraded" is answered before the root check, so an upgrade started as root
// gives kSilentUpgrade and not kRefuseRoot.
ELaunchGate EarlyGate(const std::vector<std::string>& arguments, bool runningAsRoot, bool rootAllowed) {
    if (HasArgument(arguments, "upgraded")) return ELaunchGate::kSilentUpgrade;
    if (runningAsRoot && !rootAllowed) return ELaunchGate::kRefuseRoot;
    return ELaunchGate::kRun;
}

// The two words need opposite things: "loginItem" stops without an account, "silentInstall" stops
// with one. An empty rcid means there is no account.
ELaunchGate AccountGate(const std::vector<std::string>& arguments, const std::string& firstAccountRcid) {
    if (HasArgument(arguments, "loginItem") && firstAccountRcid.empty()) return ELaunchGate::kLoginItemWithoutAccount;
    if (HasArgument(arguments, "silentInstall") && !firstAccountRcid.empty()) return ELaunchGate::kSilentInstallNotNeeded;
    return ELaunchGate::kRun;
}

// The empty string means there is nothing to log, as for kRun and kSilentUpgrade.
std::string GateLogLine(ELaunchGate gate) {
    switch (gate) {
        case ELaunchGate::kRefuseRoot: return "INFO: application is not allowed to run under root";
        case ELaunchGate::kLoginItemWithoutAccount: return "INFO:loginItem cannot initiate orsetta, exiting";
        case ELaunchGate::kSilentInstallNotNeeded: return "INFO: silent install not needed; exiting";
        case ELaunchGate::kRun:
        case ELaunchGate::kSilentUpgrade: break;
    }
    return std::string();
}

bool RootAllowedForTests() {
#ifdef VELKO_TEST_HOOKS
    const char* allow = getenv("ZMR_TEST_ALLOW_ROOT");
    return allow && std::strcmp(allow, "1") == 0;
#else
    return false;
#endif
}

std::string WebCaFileForTests() {
#ifdef VELKO_TEST_HOOKS
    // Only an absolute path is accepted; a relative or empty value counts as unset.
    if (const char* file = getenv("ZMR_TEST_WEB_CA_FILE"); file && *file == '/') return file;
#endif
    return std::string();
}

std::string HelperFolderForTests() {
#ifdef VELKO_TEST_HOOKS
    if (const char* folder = getenv("ZMR_TEST_HELPER_FOLDER"); folder && *folder == '/') return folder;
#endif
    return std::string();
}

double TimeScaleForTests() {
#ifdef VELKO_TEST_HOOKS
    if (const char* text = getenv("ZMR_TRAY_TIME_SCALE"); text && *text) {
        char* end = nullptr;
        const double scale = std::strtod(text, &end);
        // The whole text must be a number above 0 and at most 1. "0.5" is taken, while "0.5x",
        // "0", "2" and "nan" give 1.0.
        if (end && *end == '\0' && std::isfinite(scale) && scale > 0 && scale <= 1) return scale;
    }
#endif
    return 1.0;
}

// Splits the arguments into the delay and the rest. The option followed by "2.5" and "loginItem"
// gives 2.5 seconds and a rest of just "loginItem". An invalid value is removed with its option
// but sets nothing, and of several valid ones the last wins.
SStartDelay TakeStartDelay(const std::vector<std::string>& arguments) {
    SStartDelay out;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != kStartDelayOption) {
            out.rest.push_back(arguments[i]);
            continue;
        }
        if (i + 1 >= arguments.size()) break;  // a bare option at the end: dropped
        const std::string& text = arguments[++i];
        char* end = nullptr;
        // strtod sets errno on a range error but never clears it, so an old value would reject a
        // good number.
        errno = 0;
        const double seconds = std::strtod(text.c_str(), &end);
        if (!text.empty() && end && *end == '\0' && errno == 0 && std::isfinite(seconds) && seconds >= 0 &&
            seconds <= 60)
            out.seconds = seconds;
    }
    return out;
}

std::vector<std::string> RestartArguments(const std::string& executable, double delaySeconds) {
    char text[32];
    // Writes 2.0 as "2" and 0.25 as "0.25", text that TakeStartDelay can read back.
    snprintf(text, sizeof text, "%g", delaySeconds);
    return {executable, kStartDelayOption, text};
}

CResult<void> SpawnRestart(const std::string& executable, double delaySeconds) {
    if (executable.empty()) return SError{"restart the program", "its executable is unknown", 0};
    const std::vector<std::string> arguments = RestartArguments(executable, delaySeconds);
    // The pointers refer into the strings of arguments, which must stay unchanged until
    // posix_spawn returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // A session of its own: a signal to this process's group (a terminal closing) must not reach
    // the program that replaces it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    // The child would otherwise inherit the calling thread's mask, and signals blocked here would
    // stay blocked there.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno. Success means the child was
    // started; nothing here waits for it.
    const int error = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) return PosixError("restart " + executable, error);
    return Success();
}

std::string OwnExecutable() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    // readlink adds no terminating zero, so the length must come from its result.
    return std::string(path, size_t(n));
}

std::optional<std::string> UrlArgument(const std::vector<std::string>& arguments) {
    // The scheme must stand at the very start of an argument, and the first match wins.
    for (const std::string& a : arguments)
        if (a.rfind("zmr:", 0) == 0) return a;
    return std::nullopt;
}

}  // namespace velko::statusapp
