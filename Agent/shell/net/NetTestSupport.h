#pragma once
// Helpers of this folder's tests: a suite sharing one service emulator, a client that records a
// connection's events, and the connection suite built on them. Peers, certificates, ports and
// temporary folders come from the shared test support.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Agent/shell/net/SslConnection.h"
#include "common/base/Error.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulator.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"
#include "tests/support/Waits.h"
#include "common/os/testing/LoopbackGuardCheck.h"

namespace velko::net_testing {

using CProcess = velko::testing::CChildProcess;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::CEmulator;
using velko::testing::CertificateSha256;
using velko::testing::CListener;
using velko::testing::COpenSslServer;
using velko::testing::FreePort;
using velko::testing::HexDecode;
using velko::testing::MakeCertificate;
using velko::testing::PortAccepts;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::SourceDir;
using velko::testing::WaitUntil;
using velko::testing::WriteFile;

// A test suite sharing one emulator, started before its first test and stopped after its last.
class CEmulatorSuite : public ::testing::Test {
protected:
    // A failed start fails every test of the suite in its SetUp: any failure recorded here
    // would make GoogleTest skip the tests, and CTest count the run as skipped, not failed.
    static void SetUpTestSuite() {
        s_Emulator = new CEmulator;
        s_Started = s_Emulator->Start();
    }
    void SetUp() override { ASSERT_TRUE(s_Started) << "the emulator did not start: " << s_Emulator->Log(); }
    static void TearDownTestSuite() {
        delete s_Emulator;
        s_Emulator = nullptr;
    }

    static inline CEmulator* s_Emulator = nullptr;
    static inline bool s_Started = false;
};

// Records a connection's events.
class CRecordingClient : public CSslConnectionClient {
public:
    enum EEvent { kFailed, kEstablish, kError, kClosed };
    ~CRecordingClient() = default;

    void ConnectionFailed(CSslConnection*) override { Add(kFailed); }
    void ConnectionEstablish(CSslConnection*) override { Add(kEstablish); }
    void ConnectionCanRead(CSslConnection* c) override {
        if (!readInEvents) return;
        char buffer[4096];
        int n;
        while ((n = c->Read(buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            received.append(buffer, size_t(n));
        }
        m_Cond.notify_all();
    }
    void ConnectionCanWrite(CSslConnection* c) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (toSend.empty()) return;
        int n = c->Write(toSend.data(), int(toSend.size()));
        if (n > 0) toSend.erase(0, size_t(n));
    }
    void ConnectionError(CSslConnection*, const TError& e) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            error = e;
        }
        Add(kError);
    }
    void ConnectionClosed(CSslConnection*) override { Add(kClosed); }

    bool WaitFor(EEvent e, double seconds = 10.0) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (EEvent x : events)
                if (x == e) return true;
            return false;
        });
    }
    bool WaitReceived(size_t n, double seconds = 10.0) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return received.size() >= n; });
    }
    // Waits for an event that ends an attempt; returns it (or -1).
    int WaitEnd(double seconds = 10.0) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        int found = -1;
        m_Cond.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (EEvent x : events)
                if (x != kEstablish) {
                    found = x;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<EEvent> Events() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return events;
    }
    void Send(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        toSend += bytes;
    }
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return received;
    }
    TError Error() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return error;
    }

    bool readInEvents = true;

private:
    void Add(EEvent e) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            events.push_back(e);
        }
        m_Cond.notify_all();
    }
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::vector<EEvent> events;
    std::string received, toSend;
    TError error;
};

// Waits until every attempt thread of the process has ended.
inline bool NoConnectionThreads(double seconds = 15.0) {
    return WaitUntil([] { return CSslConnection::RunningThreads() == 0; }, seconds);
}

// One connection per test, recorded by m_Client; each test ends with the connection closed and
// every attempt thread gone.
class CConnectionSuite : public CEmulatorSuite {
protected:
    void TearDown() override {
        if (m_Connection) m_Connection->Close();
        m_Connection = nullptr;
        EXPECT_TRUE(NoConnectionThreads());
    }

    CMemoryLogger m_Log{4};
    CRecordingClient m_Client;
    CSmartPtr<CSslConnection*> m_Connection;
};

}  // namespace velko::net_testing
