/*
 * Starts a child with posix_spawn and opens a pidfd on it at once; from then on signals and
 * reaping go through that descriptor instead of the process id. The descriptor becomes readable
 * when the child ends, and Reap then collects the status a single time and sets m_Reaped, after
 * which Signal and Reap refuse to act. Two helpers read /proc for a process's arguments and for
 * this program's folder.
 */
#include "client/common/agents/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

extern char** environ;

namespace velko::client {
namespace {

// The kernel makes this descriptor close-on-exec, so children started later do not inherit it.
int PidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int fd, int sig) { return int(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

constexpr idtype_t kIdPidfd = idtype_t(3);  // P_PIDFD, which the C library's headers may lack

// Like SFileActions below, frees its libc object on each way out of Spawn, the error returns
// included.
struct SSpawnAttributes {
    posix_spawnattr_t attr;
    SSpawnAttributes() { posix_spawnattr_init(&attr); }
    ~SSpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct SFileActions {
    posix_spawn_file_actions_t actions;
    SFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

CChildProcess::~CChildProcess() {
    if (m_PidFd >= 0) close(m_PidFd);
}

CChildProcess::CChildProcess(CChildProcess&& other) noexcept
    : m_Pid(std::exchange(other.m_Pid, 0)),
      m_PidFd(std::exchange(other.m_PidFd, -1)),
      m_Reaped(std::exchange(other.m_Reaped, false)) {}

CChildProcess& CChildProcess::operator=(CChildProcess&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (m_PidFd >= 0) close(m_PidFd);
        m_Pid = std::exchange(other.m_Pid, 0);
        m_PidFd = std::exchange(other.m_PidFd, -1);
        m_Reaped = std::exchange(other.m_Reaped, false);
    }
    return *this;
}

CResult<CChildProcess> CChildProcess::Spawn(const std::string& path, const std::vector<std::string>& argv,
                                            EOutput output, int stdio) {
    SSpawnAttributes a;
    SFileActions actions;
    if (output == EOutput::kDiscarded) {
        posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child performs these actions in the order they were added, so with kDiscarded as well,
    // descriptor 1 ends up on stdio and just standard error stays on /dev/null.
    if (stdio >= 0) {
        posix_spawn_file_actions_adddup2(&actions.actions, stdio, 0);
        posix_spawn_file_actions_adddup2(&actions.actions, stdio, 1);
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive an exec; without the reset, a child of a program
    // that ignores SIGPIPE would ignore it too.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&a.attr, &empty);
    posix_spawnattr_setsigdefault(&a.attr, &defaults);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&a.attr, 0);
    // The values set above take effect only through these flags.
    posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the caller's strings, which outlive the spawn call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions.actions, &a.attr, args.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return PosixError("posix_spawn " + path, rc);

    CChildProcess child;
    child.m_Pid = pid;
    child.m_PidFd = PidfdOpen(pid);
    if (child.m_PidFd < 0) {
        // Without a descriptor the child could not be watched: end it now, reaping this one
        // child by its id (it cannot have been reaped by us yet, so the id is still its own).
        int err = errno;
        // The error was saved first because kill and waitpid may overwrite errno.
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return PosixError("pidfd_open of " + std::to_string(pid), err);
    }
    return child;
}

bool CChildProcess::Signal(int sig) {
    if (m_PidFd < 0 || m_Reaped) return false;
    return PidfdSendSignal(m_PidFd, sig) == 0;
}

bool CChildProcess::Reap(bool wait, int* status) {
    if (m_PidFd < 0 || m_Reaped) return false;
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when the child has not ended, and si_pid then stays 0;
    // that is how the two cases are told apart below.
    std::memset(&info, 0, sizeof(info));
    int rc;
    do {
        rc = waitid(kIdPidfd, id_t(m_PidFd), &info, WEXITED | (wait ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == ECHILD) {
        // Reaped behind our back (a waitpid of any child elsewhere in the program): it has
        // ended, its status is lost. Reporting the end keeps the descriptor from waking the
        // loop for ever.
        m_Reaped = true;
        if (status) *status = -1;
        return true;
    }
    if (rc < 0 || info.si_pid == 0) return false;
    m_Reaped = true;
    // waitid gives the reason and the number separately, so they are packed as waitpid would: exit
    // code 7 becomes 0x0700, SIGKILL becomes 9. An end with a core dump counts as an end by
    // signal.
    if (status) {
        *status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : W_EXITCODE(0, info.si_status);
    }
    return true;
}

std::vector<std::string> ProcessArguments(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // Each argument ends with a NUL, so an empty one is kept: "a", NUL, "1", NUL, NUL gives
        // "a", "1" and "".
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

std::string ExecutableFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    // readlink writes no terminating NUL, so the length comes from its result.
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    // The slash is dropped: "/opt/x/app" gives "/opt/x", and "/app" gives an empty string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace velko::client
