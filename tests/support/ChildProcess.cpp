/*
 * Starts programs with fork and execve, and ends a child's whole process group when the child is
 * collected. The shorter Start overloads fill an SOptions and meet in the first one, which sets
 * the pid, the pidfd and the read end of the capture pipe. Exited only looks, Reap kills the group
 * and collects the status, and Running, WaitExit, Wait and Stop are built from these two. A
 * positive m_Pid means a child not yet reaped; afterwards m_Status holds its raw wait status.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velko::testing {

namespace {

// The steady clock does not jump when the system time is set, so deadlines built on it hold.
double Monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The search happens here because execve does not look in PATH. A name with a slash is returned
// unchecked; an empty result means that no PATH entry holds an executable of that name.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that an empty last entry counts as the current folder: "/bin:" has
    // size 5, the first round ends with start = 5, and the second tries "./name".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Our descriptor for a stream: opened here (close-on-exec) so the child only has to dup2 it.
int OpenStream(const CChildProcess::SStream& s, bool input, bool* owned) {
    *owned = false;
    // A descriptor wins over a path and stays the caller's: owned remains false, so Start does not
    // close it.
    if (s.fd >= 0) return s.fd;
    if (s.path.empty()) return -1;
    int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
    int fd = open(s.path.c_str(), flags | O_CLOEXEC, 0600);
    *owned = fd >= 0;
    return fd;
}

}  // namespace

bool CChildProcess::Start(const std::vector<std::string>& argv, const SOptions& options) {
    if (argv.empty() || m_Pid > 0) return false;
    // Everything the child needs is made before the fork: after it, in a process that may
    // have other threads, the child calls only async-signal-safe functions.
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) return false;
    std::vector<char*> args;
    // These pointers borrow from argv's strings, which stay alive until execve has copied them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& extra : options.env) {
            size_t eq = extra.find('=');
            // The comparison includes the equals sign, so an extra "A=new" (eq = 1) replaces
            // "A=old" but leaves "AB=old" alone.
            if (eq != std::string::npos && entry.compare(0, eq + 1, extra, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    // env must not change from here on, since envp points into its strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    bool ownIn = false, ownOut = false, ownErr = false;
    int in = OpenStream(options.in, true, &ownIn);
    int out = OpenStream(options.out, false, &ownOut);
    int err = options.errToOut ? -1 : OpenStream(options.err, false, &ownErr);
    int pipeFds[2] = {-1, -1};
    if (options.captureOutput && pipe2(pipeFds, O_CLOEXEC) == 0) out = pipeFds[1];
    const bool errToOut = options.errToOut;

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Both sides set the group, since either may run first after the fork.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. A changed parent
        // pid reveals one that died between fork and prctl.
        if (getppid() != parent) _exit(127);  // the parent is already gone
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        // Ignored signals and the blocked mask survive execve, so both are reset, or the program
        // would start with the test's settings.
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) dup2(out, 1);
        // Both descriptors then share one file offset, so the two streams do not overwrite each
        // other in a file.
        if (errToOut && out >= 0) dup2(out, 2);
        else if (err >= 0) dup2(err, 2);
        execve(program.c_str(), args.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    if (ownIn) close(in);
    if (ownOut) close(out);
    if (ownErr) close(err);
    // While our copy of the write end is open, ReadUntil would never see the end of the output.
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (pid < 0) {
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        return false;
    }
    setpgid(pid, pid);  // also here: the group exists before anyone signals it
    m_Pid = pid;
    // Where pidfd_open fails this is -1, and Exited falls back to waitid.
    m_PidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    m_Out = pipeFds[0];
    m_Output.clear();
    m_Status = -1;
    return true;
}

bool CChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                          const std::vector<std::string>& env) {
    SOptions options;
    options.out = {-1, logPath, true};
    options.errToOut = true;
    options.env = env;
    return Start(argv, options);
}

bool CChildProcess::Start(const std::vector<std::string>& argv) {
    SOptions options;
    options.captureOutput = true;
    return Start(argv, options);
}

bool CChildProcess::Exited(double seconds) {
    if (m_Pid <= 0) return true;
    if (m_PidFd >= 0) {
        // A pidfd turns readable when the process ends, and polling it leaves the zombie for Reap.
        pollfd p{m_PidFd, POLLIN, 0};
        const double deadline = Monotonic() + seconds;
        for (;;) {
            const double left = deadline - Monotonic();
            // The added millisecond rounds up: 0.0004 s left gives 1, not 0, which would return
            // before the deadline.
            int r = poll(&p, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }
    // Without a pidfd: look without reaping.
    const double deadline = Monotonic() + seconds;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT keeps the child reapable. si_pid stays 0 while it still runs, although waitid
        // itself succeeds.
        if (waitid(P_PID, id_t(m_Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_Pid) return true;
        if (Monotonic() >= deadline) return false;
        usleep(1000);
    }
}

void CChildProcess::Reap() {
    // Stop also gets here with a child that ignored SIGTERM; this signal ends it, so that the
    // waitpid below returns.
    kill(-m_Pid, SIGKILL);  // whatever the child left in its group
    int status = 0;
    while (waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_Status = status;
    m_Pid = -1;
    if (m_PidFd >= 0) close(m_PidFd);
    m_PidFd = -1;
}

// Not a pure query: once the child has ended, this call reaps it, kills the rest of its group and
// resets Pid() to -1.
bool CChildProcess::Running() {
    if (m_Pid <= 0) return false;
    if (!Exited(0)) return true;
    Reap();
    return false;
}

int CChildProcess::WaitExit(double seconds) {
    // The status is undecoded: an exit code of 2 reads as 512 here, and as 2 from Wait.
    if (m_Pid <= 0) return m_Status;
    if (!Exited(seconds)) return -1;
    Reap();
    return m_Status;
}

int CChildProcess::Wait() {
    if (m_Pid > 0) {
        while (!Exited(3600)) {
        }
        Reap();
    }
    return m_Status >= 0 && WIFEXITED(m_Status) ? WEXITSTATUS(m_Status) : -1;
}

void CChildProcess::Stop(double grace) {
    if (m_Pid > 0) {
        // A grace of 0 skips SIGTERM. Whether the wait below succeeds does not matter, since Reap
        // handles both cases.
        if (grace > 0 && !Exited(0)) {
            kill(-m_Pid, SIGTERM);
            Exited(grace);
        }
        Reap();
    }
    // Only the pipe goes; m_Output stays readable until the next Start clears it.
    if (m_Out >= 0) close(m_Out);
    m_Out = -1;
}

bool CChildProcess::ReadUntil(const std::function<bool(const std::string&)>& done, double seconds) {
    const double deadline = Monotonic() + seconds;
    while (!done(m_Output)) {
        const double left = deadline - Monotonic();
        if (left <= 0 || m_Out < 0) return done(m_Output);
        pollfd p{m_Out, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno != EINTR) return false;
        // A timeout or an interruption goes back to the top, where the deadline decides.
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(m_Out, buf, sizeof buf);
        if (n > 0) {
            m_Output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of output closes the pipe, and the next round ends on m_Out < 0 after a last
            // call of done.
            close(m_Out);
            m_Out = -1;
        }
    }
    return true;
}

bool CChildProcess::ReadUntilContains(const std::string& text, double seconds) {
    return ReadUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, seconds);
}

int RunProgram(const std::vector<std::string>& argv, const std::string& stdinPath, const std::string& stdoutPath,
               const std::string& stderrPath, const std::vector<std::string>& env) {
    CChildProcess child;
    CChildProcess::SOptions options;
    options.in = {-1, stdinPath.empty() ? "/dev/null" : stdinPath};
    options.out = {-1, stdoutPath.empty() ? "/dev/null" : stdoutPath};
    options.err = {-1, stderrPath};
    options.env = env;
    if (!child.Start(argv, options)) return -1;
    return child.Wait();
}

}  // namespace velko::testing
