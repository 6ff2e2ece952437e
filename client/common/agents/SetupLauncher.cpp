/*
 * Hands over from the tray application to the set-up program. A request first deals with set-up
 * processes that already run, then starts the new one either at once or from a timer after a
 * message, and finally asks the host to quit. Host callbacks that are left empty are skipped or
 * replaced by the real process and event functions, so the decisions can be exercised without
 * starting anything.
 */
#include "client/common/agents/SetupLauncher.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "client/common/agents/ChildProcess.h"
#include "client/common/agents/ProgramLog.h"

namespace velko::client {
namespace {

std::string ExecutableOf(pid_t pid) {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // process that has ended or may not be inspected gives an empty string.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The /proc link names the real file, so a path that leads through symbolic links must be resolved
// before the two are compared. A path that cannot be resolved is used as given.
std::string Canonical(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

std::vector<pid_t> FindProcessesByExecutable(const std::string& executable) {
    std::vector<pid_t> found;
    const std::string wanted = Canonical(executable);
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        pid_t pid = pid_t(std::strtol(e->d_name, nullptr, 10));
        // This process is left out, so a program looking for its own executable finds only other
        // instances.
        if (pid <= 0 || pid == getpid()) continue;
        if (ExecutableOf(pid) == wanted) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Only asks the process to end and does not wait for it. False means that no signal was sent: the
// process is gone, it runs another file, or a pidfd call failed.
bool TerminateProcessRunning(pid_t pid, const std::string& executable) {
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    // The descriptor holds this process: once it is open, the id cannot pass to another one
    // unseen, so the check below is about the process the signal reaches.
    bool ok = ExecutableOf(pid) == Canonical(executable) && syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0;
    close(fd);
    return ok;
}

CSetupLauncher::CSetupLauncher(platform::CEventLoop& loop, SSetupLauncherHost host)
    : m_Loop(loop), m_Host(std::move(host)) {
    // Reads m_Host, because the parameter host has already been moved from.
    m_Executable = m_Host.setupExecutable.empty() ? ExecutableFolder() + "/orsetta" : m_Host.setupExecutable;
}

CSetupLauncher::~CSetupLauncher() {
    // The timer's callback uses this object, so it must not outlive it.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
}

bool CSetupLauncher::RunOrsettaForAccount(const std::optional<std::string>& accountFolderPath) {
    bool silent = false;
    for (const std::string& arg : m_Host.programArguments) silent = silent || arg == "silentInstall";
    // Without a folder and without the silent argument this gives "default", "normalInstall".
    std::vector<std::string> arguments{accountFolderPath.value_or("default"), silent ? "silentInstall" : "normalInstall"};

    std::vector<pid_t> running =
        m_Host.findRunning ? m_Host.findRunning(m_Executable) : FindProcessesByExecutable(m_Executable);
    for (pid_t pid : running) {
        // The handle is looked at only when a set-up process was found, so a handle alone does not
        // block a new start.
        if (m_Host.orsettaHandle && !m_Host.orsettaHandle().empty()) {
            if (m_Host.showAlert) {
                m_Host.showAlert("Unable to start manual Orsetta",
                                 "Existing silent installation is in process. Please contact your administrator "
                                 "about finishing it.");
            }
            if (m_Host.quit) m_Host.quit();
            return false;
        }
        if (m_Host.terminate) {
            m_Host.terminate(pid);
        } else {
            TerminateProcessRunning(pid, m_Executable);
        }
    }

    std::string teamKey = m_Host.teamKey ? m_Host.teamKey() : std::string();
    // An unattended start, or one without a team key, goes ahead without message or delay.
    if (silent || teamKey.empty()) {
        LaunchSetup(arguments);
        return true;
    }
    NotificationDictionary message;
    message.SetString("title", "Quillfen");
    message.SetString("text", "Silent installation starting... ");
    message.SetString("timeout", "10");
    if (m_Host.postEvent) {
        m_Host.postEvent("0", "show_message", message);
    } else {
        QueueAgentEvent(std::string("0"), std::string("show_message"), std::move(message));
    }
    // A second request during the delay replaces the first, so the two do not both start a set-up.
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    // The arguments are captured by value, since the local vector is gone when the timer fires.
    m_Timer = m_Loop.AddTimer(m_Loop.Now() + kMessageDelay, 0, [this, arguments] {
        // Cleared first, so that neither the destructor nor a later request removes a timer that
        // has already fired.
        m_Timer = 0;
        LaunchSetup(arguments);
    });
    return true;
}

void CSetupLauncher::LaunchSetup(const std::vector<std::string>& arguments) {
    // By convention argv[0] is the program itself; the account and the mode follow it.
    std::vector<std::string> argv{m_Executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CResult<void> launched = Success();
    if (m_Host.launch) {
        launched = m_Host.launch(m_Executable, argv);
    } else {
        // The set-up program outlives this application, which quits right away: it is not
        // watched (it runs in a process group of its own and passes to the session's reaper).
        CResult<CChildProcess> child = CChildProcess::Spawn(m_Executable, argv);
        // Spawn returns a different result type, so only its error is carried over; otherwise
        // launched keeps its initial success.
        if (!child) launched = child.Error();
    }
    if (!launched) {
        LogLine("ERROR: unable to run Orsetta: " + launched.Error().Text());
        if (m_Host.showAlert) m_Host.showAlert("Brimo Quillfen", "Error: Unable to run Orsetta.");
    }
    LogLine("INFO: Started Orsetta, exiting application");
    if (m_Host.quit) m_Host.quit();
}

}  // namespace velko::client
