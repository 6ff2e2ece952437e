/*
 * Provides the functions through which an uninstall acts on the real system: finding and ending
 * the program's own processes, asking the tray to quit over the bus, and removing the bookmark,
 * the login item and the stored secrets. SystemPorts bundles them into SUninstallPorts and does
 * none of the work itself; each step runs when its function is called. Processes are recognised by
 * the executable that /proc names and by their owner, both when they are listed and again just
 * before the signal.
 */
#include "client/uninstall/SystemPorts.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/common/AgentSettings.h"
#include "client/common/agents/LoginItems.h"
#include "client/statusapp/syncerrors/MasterFolderIcon.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "platform/bus/Bus.h"

namespace velko::uninstall {

namespace {

constexpr const char* kTrayBusName = "com.brimo.zmr.StatusItem";
constexpr const char* kTrayObjectPath = "/com/brimo/zmr";

// readlink does not terminate its result, so the length it returns sets the string's size. Failure
// gives an empty string, which RunsOneOf treats as no match.
std::string ReadLink(const std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

bool RunsOneOf(const std::string& procRoot, pid_t pid, const std::vector<std::string>& executables, uid_t uid) {
    const std::string base = procRoot + "/" + std::to_string(pid);
    struct stat st {};
    if (stat(base.c_str(), &st) != 0 || st.st_uid != uid) return false;
    std::string exe = ReadLink(base + "/exe");
    // A program whose file was replaced by a new package reads as "<path> (deleted)".
    const std::string deleted = " (deleted)";
    // "/opt/x/tray (deleted)" is compared as "/opt/x/tray", so a process still running from a
    // replaced file is found too.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return !exe.empty() && std::find(executables.begin(), executables.end(), exe) != executables.end();
}

}  // namespace

std::vector<pid_t> FindOwnProcesses(const std::vector<std::string>& executables, uid_t uid,
                                    const std::string& procRoot) {
    std::vector<pid_t> pids;
    DIR* dir = opendir(procRoot.c_str());
    if (!dir) return pids;
    const pid_t self = getpid();
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long value = strtol(entry->d_name, &end, 10);
        // Skips entries that are not plain positive numbers, such as "self", and the calling
        // process, which must not end up in the list of those to be stopped.
        if (!end || *end != '\0' || value <= 0 || value == self) continue;
        if (RunsOneOf(procRoot, static_cast<pid_t>(value), executables, uid)) pids.push_back(static_cast<pid_t>(value));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool TerminateOwnProcess(pid_t pid, const std::vector<std::string>& executables, uid_t uid) {
    // Checked again just before: the pid may have ended and been given to something else.
    if (pid <= 0 || pid == getpid() || !RunsOneOf("/proc", pid, executables, uid)) return false;
    // True means that the signal was sent, not that the process has ended.
    return kill(pid, SIGTERM) == 0;
}

std::vector<std::string> OurExecutables(const std::string& folder) {
    std::vector<std::string> out;
    for (const char* name : kOurProgramNames) out.push_back(folder + "/" + name);
    return out;
}

SUninstallAccount LoadFirstAccount() {
    SUninstallAccount account;
    account.configFolder = GetConfigurationPath();
    client::zmrAgentSettings settings(account.configFolder);
    // With no settings file, or one that does not load, the account keeps its default values apart
    // from configFolder.
    if (access(settings.path().c_str(), F_OK) == 0 && settings.load()) {
        account.rcid = settings.rcid();
        account.masterFolder = settings.masterProjectFolder();
        account.syncEnabled = settings.syncEnabled();
    }
    return account;
}

SUninstallPorts SystemPorts(platform::CEventLoop& loop, platform::CBusConnection* bus,
                            std::vector<std::string> executables) {
    SUninstallPorts ports;
    ports.loop = &loop;
    // The pointer is captured, not the connection, so the bus has to outlive the ports. A null bus
    // counts as not asked.
    ports.askTrayToQuit = [bus] {
        return bus && bus->EmitSignal(kTrayObjectPath, kTrayBusName, "Quit", platform::CBusDictionary()) == 0;
    };
    const uid_t uid = getuid();
    // The list and the user id are copied into the function because it runs after SystemPorts has
    // returned.
    ports.ourProcesses = [executables, uid] { return FindOwnProcesses(executables, uid); };
    ports.terminate = [executables, uid](pid_t pid) { TerminateOwnProcess(pid, executables, uid); };
    ports.removeBookmark = [](const std::string& folder) {
        statusapp::RemoveFromSidebar(folder);
        // Success is judged by looking again, so a bookmark that was not there to begin with
        // counts as removed.
        return !statusapp::IsInSidebar(folder);
    };
    ports.removeLoginItem = [] { client::CLoginItems::RemoveFromLoginItems(); };
    ports.removeSecrets = [](const std::string& folder) {
        client::zmrAgentSettings settings(folder);
        // No settings file or an empty rcid means there is nothing to clean up and counts as
        // success. A file that exists but does not load is a failure, because it may still name an
        // account.
        if (access(settings.path().c_str(), F_OK) != 0) return true;
        if (!settings.load()) return false;
        if (settings.rcid().empty()) return true;
        return settings.cleanupKeychain();
    };
    return ports;
}

}  // namespace velko::uninstall
