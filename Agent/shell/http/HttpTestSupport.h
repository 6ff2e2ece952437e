#pragma once
// Helpers of this folder's tests: peers run by argv in the background (a Python HTTPS server,
// tinyproxy), a self-signed certificate made with the openssl tool, loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/text/testing/TestSupport.h"

extern char** environ;

namespace velko::http_testing {

using velko::testing::CTempDir;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::WriteFile;

// Polls fn every 10 ms until it holds or `seconds` of real time passed.
inline bool WaitUntil(const std::function<bool()>& fn, double seconds = 10.0) {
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

    bool Start(const std::vector<std::string>& argv, const std::string& logPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_Pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) m_Pid = -1;
        return rc == 0;
    }
    bool Running() {
        int status;
        return m_Pid > 0 && waitpid(m_Pid, &status, WNOHANG) == 0;
    }
    void Stop() {
        if (m_Pid <= 0) return;
        kill(m_Pid, SIGTERM);
        int status;
        if (!WaitUntil([&] { return waitpid(m_Pid, &status, WNOHANG) != 0; }, 5.0)) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, &status, 0);
        }
        m_Pid = -1;
    }

private:
    pid_t m_Pid = -1;
};

// A free loopback port (bound once, then released).
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A self-signed certificate for 127.0.0.1 and localhost: dir/cert.pem, dir/key.pem.
inline bool MakeCertificate(const CTempDir& dir) {
    return RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", dir.File("key.pem"), "-out", dir.File("cert.pem"), "-days", "2",
                       "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                      "", "") == 0;
}

}  // namespace velko::http_testing
