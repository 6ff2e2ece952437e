/*
 * Starts child programs with posix_spawnp and collects them with waitpid, either at once in
 * RunProgram or later through a CProcess that holds the pid. WaitUntil is the polling loop beneath
 * CProcess::Stop and can equally wait for PortAccepts on a server just started. RunProgram,
 * WriteFile and Start report failure through their return value and not to the test framework, so
 * the caller has to check it.
 */
#pragma once
// Test and benchmark helpers: programs run by argv (never through a shell), in the foreground
// with standard input and output redirected to files or in the background, temporary folders,
// loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Declared at global scope so that it names the C library's variable and not a new one inside the
// namespace.
extern char** environ;

namespace velko::testing {

// Returns the exit status, or -1 when the program could not be run. Empty paths leave the
// stream as inherited (stdout then goes to /dev/null so test output stays readable).
inline int RunProgram(const std::vector<std::string>& argv, const std::string& stdinPath,
                      const std::string& stdoutPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, so the test's own streams stay untouched.
    if (!stdinPath.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // posix_spawnp wants non-const pointers but does not write through them. They point into argv,
    // which must hold at least the program name.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait while the child still runs, so EINTR only means to wait
    // again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private temporary folder, removed with its content on destruction.
class CTempDir {
public:
    CTempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/velko-text-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated
        // buffer. If it fails, m_Path stays empty and the destructor removes nothing.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) m_Path = buf.data();
    }
    ~CTempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

inline bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls fn every 10 ms until it holds or `seconds` of real time passed.
inline bool WaitUntil(const std::function<bool()>& fn, double seconds = 10.0) {
    // The steady clock keeps the limit independent of wall clock changes. fn is asked before the
    // limit is checked, so it runs at least once even with 0 seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!fn()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A program running in the background, stopped with SIGTERM (then SIGKILL) on destruction.
class CProcess {
public:
    CProcess() = default;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    ~CProcess() { Stop(); }

    bool Start(const std::vector<std::string>& argv, const std::string& logPath,
               const std::vector<std::string>& extraEnv = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Appending keeps the output of an earlier program started with the same log.
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Must come after the open above: it sends standard error to whatever descriptor 1 is by
        // then, the log.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (const auto& e : extraEnv) env.push_back(e);
        std::vector<char*> envp, args;
        // Pointers are taken only once env is complete, since a growing vector moves its strings.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argvCopy = argv;
        for (auto& a : argvCopy) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_Pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The pid is unspecified after a failed spawn; -1 makes Running and Stop do nothing.
        if (rc != 0) m_Pid = -1;
        return rc == 0;
    }
    bool Running() {
        if (m_Pid <= 0) return false;
        int status;
        return waitpid(m_Pid, &status, WNOHANG) == 0;
    }
    void Stop() {
        // Also protects the kill below: a pid of -1 would signal every process the user may
        // signal.
        if (m_Pid <= 0) return;
        kill(m_Pid, SIGTERM);
        int status;
        // Nonzero means the child was collected or there is none to wait for; either ends the
        // wait. After 5 seconds SIGKILL follows, which a program cannot catch, so the last wait
        // may block.
        if (!WaitUntil([&] { return waitpid(m_Pid, &status, WNOHANG) != 0; }, 5.0)) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, &status, 0);
        }
        m_Pid = -1;
    }
    pid_t Pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
};

// A free loopback port (bound once, then released).
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel choose a free one at bind; getsockname then reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool PortAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    // This is a real connection, so the server sees a client that leaves without sending anything.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace velko::testing
