#pragma once
// The uninstaller's ports over the real system: the tray's session-bus name, this user's running
// programs of ours found by their executable's path in /proc, the GTK bookmarks, the login item
// and the secret store; and the first account read from its settings file.
//
// GUI thread (the bus connection is used there only).
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/uninstall/Uninstaller.h"

namespace velko::platform {
class CBusConnection;
}

namespace velko::uninstall {

// The programs of ours the uninstaller waits for: beside its own executable.
inline constexpr const char* kOurProgramNames[] = {"brimo-quillfen", "zmrAgent", "quillfen-prefs", "orsetta"};

// Processes of the real user id `uid` whose executable is one of `executables` (compared with
// /proc/<pid>/exe), this process excepted. procRoot for tests.
std::vector<pid_t> FindOwnProcesses(const std::vector<std::string>& executables, uid_t uid,
                                    const std::string& procRoot = "/proc");
// SIGTERM to pid, only when it still runs one of `executables` under `uid`.
bool TerminateOwnProcess(pid_t pid, const std::vector<std::string>& executables, uid_t uid);

// The executables of kOurProgramNames in folder.
std::vector<std::string> OurExecutables(const std::string& folder);

// The first account of the active configuration folder.
SUninstallAccount LoadFirstAccount();

// Ports over the system; `bus` (an open session connection) must outlive them.
SUninstallPorts SystemPorts(platform::CEventLoop& loop, platform::CBusConnection* bus,
                            std::vector<std::string> executables);

}  // namespace velko::uninstall
