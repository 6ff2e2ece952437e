#pragma once
// Test fixtures of the reports library: a logger that keeps its lines, a loopback FTP server
// (Debian's pyftpdlib, run by /usr/bin/python3) and a loop pump for uploads on real threads.
#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/Logger.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"

namespace velko::reports::testing {

// Keeps every line; safe from any thread (a line is composed between prolog and epilog).
class CKeptLog : public CLogger {
public:
    CKeptLog() : m_Previous(m_Instance) {
        m_TraceLevel = 4;
        m_Instance = this;
    }
    ~CKeptLog() override { m_Instance = m_Previous; }
    void WriteProlog(int level) override {
        m_LineLock.lock();
        m_Level = level;
        Reset();
    }
    void WriteEpilog() override {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Lines.push_back(m_Stream.str());
        }
        m_LineLock.unlock();
    }
    void InitializeLogrotate(CRunLoop&, long long, double) override {}
    size_t Count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_Lock);
        size_t n = 0;
        for (const std::string& line : m_Lines) n += line.find(part) != std::string::npos;
        return n;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::string all;
        for (const std::string& line : m_Lines) all += line + "\n";
        return all;
    }

private:
    CLogger* m_Previous;
    std::mutex m_LineLock;
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Lines;  // guarded by m_Lock
};

// pyftpdlib on 127.0.0.1 serving Root() to one account; stopped (and its process group killed)
// with the object.
class CFtpServer {
public:
    bool Start(const std::string& user, const std::string& password) {
        std::vector<std::string> argv = {"/usr/bin/python3", velko::testing::SourceDir() + "/client/common/reports/testdata/ftp_server.py",
                                         m_Root.Path(), user, password};
        if (!m_Process.Start(argv)) return false;
        if (!m_Process.ReadUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20))
            return false;
        const std::string& out = m_Process.Output();
        const size_t at = out.find("PORT ");
        if (at == std::string::npos) return false;
        m_Port = std::stoi(out.substr(at + 5));
        return true;
    }
    void Stop() { m_Process.Stop(2); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_Port); }
    const velko::testing::CTempFolder& Root() const { return m_Root; }

private:
    velko::testing::CTempFolder m_Root;
    velko::testing::CChildProcess m_Process;
    int m_Port = 0;
};

// Runs the loop's passes until done holds or `seconds` of real time pass (uploads run on real
// threads and real sockets; only the reporter's timers follow the loop's virtual clock).
inline bool PumpUntil(platform::CEventLoop& loop, const std::function<bool()>& done, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd fd{loop.PollDescriptor(), POLLIN, 0};
        poll(&fd, 1, 50);
        loop.RunInMode(0, false);
    }
    return true;
}

}  // namespace velko::reports::testing
