#pragma once
// Tests only: runs a program by argv (no shell) with its standard output on a pipe, reads its
// lines with time limits and makes sure it is gone when the object is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace velko::platform::testing {

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess() { Kill(); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH when it has no slash). Returns 0 or an errno.
    int Start(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return errno;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int r = posix_spawnp(&m_Pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (r != 0) {
            close(fds[0]);
            m_Pid = -1;
            return r;
        }
        m_Out = fds[0];
        return 0;
    }

    // Reads output until `done(all output so far)` holds, the pipe closes or `seconds` pass.
    bool ReadUntil(const std::function<bool(const std::string&)>& done, double seconds) {
        double deadline = Monotonic() + seconds;
        while (!done(m_Output)) {
            double left = deadline - Monotonic();
            if (left <= 0 || m_Out < 0) return done(m_Output);
            pollfd p{m_Out, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            char buf[4096];
            ssize_t n = read(m_Out, buf, sizeof buf);
            if (n > 0) {
                m_Output.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(m_Out);
                m_Out = -1;
            }
        }
        return true;
    }
    bool ReadUntilContains(const std::string& text, double seconds) {
        return ReadUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, seconds);
    }
    const std::string& Output() const { return m_Output; }

    // Waits at most `seconds` for the exit; returns the wait status, or -1 when still running.
    int WaitExit(double seconds) {
        if (m_Pid <= 0) return m_Status;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_Pid, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            while (poll(&p, 1, static_cast<int>(seconds * 1000)) < 0 && errno == EINTR) {
            }
            close(pidfd);
        }
        int status = 0;
        if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
            m_Pid = -1;
            m_Status = status;
            return status;
        }
        return -1;
    }

    void Kill() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            int status = 0;
            waitpid(m_Pid, &status, 0);
            m_Pid = -1;
        }
        if (m_Out >= 0) close(m_Out);
        m_Out = -1;
    }

private:
    static double Monotonic() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

    pid_t m_Pid = -1;
    int m_Out = -1;
    int m_Status = -1;
    std::string m_Output;
};

}  // namespace velko::platform::testing
