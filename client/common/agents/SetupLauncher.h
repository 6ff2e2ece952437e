#pragma once
// Starting the set-up program (orsetta) for an account that still has to be set up, after
// which the tray application quits. Arguments: the account's folder or "default", then
// "silentInstall" when the tray application itself was started with it, else "normalInstall".
// A set-up program already running is asked to end (SIGTERM) unless an unattended set-up is in
// progress (the default account holds a set-up handle): then the user is told and the tray
// application quits without starting a second one.
//
// Thread: the main loop's thread. Nothing blocks: the 12 s wait before a manual set-up (which
// shows a message first) is a loop timer.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/Result.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"

namespace velko::client {

struct SSetupLauncherHost {
    // The set-up program; empty: "orsetta" beside this program's executable.
    std::string setupExecutable;
    // The tray application's own arguments.
    std::vector<std::string> programArguments;
    std::function<std::string()> orsettaHandle;  // the default account's set-up handle
    std::function<std::string()> teamKey;        // the account list's team key
    std::function<void(const std::string& title, const std::string& text)> showAlert;
    std::function<void()> quit;
    // Empty: the real thing (the "show_message" agent event, posix_spawn, /proc, SIGTERM).
    std::function<void(const std::string& agentId, const std::string& eventName, const NotificationDictionary&)>
        postEvent;
    std::function<CResult<void>(const std::string& path, const std::vector<std::string>& argv)> launch;
    std::function<std::vector<pid_t>(const std::string& executable)> findRunning;
    std::function<void(pid_t)> terminate;
};

class CSetupLauncher {
public:
    static constexpr double kMessageDelay = 12.0;

    CSetupLauncher(platform::CEventLoop& loop, SSetupLauncherHost host);
    ~CSetupLauncher();
    CSetupLauncher(const CSetupLauncher&) = delete;
    CSetupLauncher& operator=(const CSetupLauncher&) = delete;

    // False when an unattended set-up is already running (the application then quits).
    bool RunOrsettaForAccount(const std::optional<std::string>& accountFolderPath);
    const std::string& SetupExecutable() const { return m_Executable; }

private:
    void LaunchSetup(const std::vector<std::string>& arguments);

    platform::CEventLoop& m_Loop;
    SSetupLauncherHost m_Host;
    std::string m_Executable;
    platform::CEventLoop::Id m_Timer = 0;
};

// The processes of this user whose executable is the given file (by /proc/<pid>/exe).
std::vector<pid_t> FindProcessesByExecutable(const std::string& executable);
// SIGTERM to the process, when it still runs the given executable (through a pidfd, so an id
// that was reused in the meantime is never signalled).
bool TerminateProcessRunning(pid_t pid, const std::string& executable);

}  // namespace velko::client
