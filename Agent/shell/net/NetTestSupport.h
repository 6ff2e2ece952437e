#pragma once
// Helpers of this folder's tests: background peers run by argv (the service emulator, openssl
// s_server, proxies), loopback ports, certificates made with the openssl tool, and a client that
// records a connection's events.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Agent/shell/net/SslConnection.h"
#include "common/text/testing/TestSupport.h"

extern char** environ;

namespace velko::net_testing {

using velko::testing::CProcess;
using velko::testing::CTempDir;
using velko::testing::FreePort;
using velko::testing::PortAccepts;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::WaitUntil;
using velko::testing::WriteFile;

inline std::string SourceDir() {
    const char* source = getenv("VELKO_SOURCE_DIR");
    return source && *source ? source : ".";
}

// A listening loopback socket (port 0 picks one). Accepts nothing unless asked.
class CListener {
public:
    CListener() {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_Fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
    }
    ~CListener() { close(m_Fd); }
    int Port() const { return m_Port; }
    int Fd() const { return m_Fd; }
    int Accept() { return accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

inline std::string JsonString(const std::string& json, const std::string& key) {
    size_t k = json.find("\"" + key + "\"");
    if (k == std::string::npos) return {};
    size_t q1 = json.find('"', json.find(':', k) + 1);
    size_t q2 = json.find('"', q1 + 1);
    return json.substr(q1 + 1, q2 - q1 - 1);
}

inline std::vector<int> JsonInts(const std::string& json, const std::string& key) {
    std::vector<int> out;
    size_t k = json.find("\"" + key + "\"");
    if (k == std::string::npos) return out;
    size_t b = json.find('[', k), e = json.find(']', b);
    std::string list = json.substr(b + 1, e - b - 1);
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        out.push_back(atoi(list.substr(pos, comma - pos).c_str()));
        pos = comma + 1;
    }
    return out;
}

inline std::string HexDecode(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The service emulator as a process: `python3 -m zmremu --ports 0,0 --state-dir DIR`, or a
// Python script (given as `script`) that writes the same state file.
class CEmulator {
public:
    bool Start(const std::vector<std::string>& extraArgs = {}, const std::string& script = {}) {
        std::vector<std::string> argv = {"python3"};
        if (script.empty()) {
            argv.insert(argv.end(), {"-m", "zmremu", "--ports", "0,0", "--state-dir", m_Dir.Path()});
            argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        } else {
            argv.insert(argv.end(), {"-c", script, m_Dir.Path()});
        }
        if (!m_Process.Start(argv, m_Dir.File("emulator.log"),
                             {"PYTHONPATH=" + SourceDir() + "/tests/emulator", "PYTHONDONTWRITEBYTECODE=1"}))
            return false;
        std::string state = m_Dir.File("state.json");
        if (!WaitUntil([&] { return access(state.c_str(), R_OK) == 0 || !m_Process.Running(); }, 20.0)) return false;
        std::string json = ReadFile(state);
        ports = JsonInts(json, "ports");
        cert = JsonString(json, "cert");
        key = JsonString(json, "key");
        fingerprint = JsonString(json, "fingerprint");
        return ports.size() >= 2 && fingerprint.size() == 64;
    }
    std::string Events() { return ReadFile(m_Dir.File("events.jsonl")); }
    std::string Log() { return ReadFile(m_Dir.File("emulator.log")); }
    std::string Dir() const { return m_Dir.Path(); }
    void Stop() { m_Process.Stop(); }

    std::vector<int> ports;
    std::string cert, key, fingerprint;

private:
    CTempDir m_Dir;
    CProcess m_Process;
};

// A test suite sharing one emulator, started before its first test and stopped after its last.
class CEmulatorSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_Emulator = new CEmulator;
        ASSERT_TRUE(s_Emulator->Start()) << s_Emulator->Log();
    }
    static void TearDownTestSuite() {
        delete s_Emulator;
        s_Emulator = nullptr;
    }

    static inline CEmulator* s_Emulator = nullptr;
};

// Makes a certificate with the openssl tool: self-signed, or signed by the CA in caPrefix.
inline bool MakeCertificate(const std::string& prefix, const std::string& caPrefix = {},
                            const std::string& subject = "/CN=127.0.0.1") {
    std::vector<std::string> key = {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", prefix + ".key", "-subj", subject};
    if (caPrefix.empty()) {
        key.insert(key.end(), {"-x509", "-days", "2", "-out", prefix + ".crt"});
        return RunProgram(key, "", "") == 0;
    }
    key.insert(key.end(), {"-out", prefix + ".csr"});
    if (RunProgram(key, "", "") != 0) return false;
    return RunProgram({"openssl", "x509", "-req", "-in", prefix + ".csr", "-CA", caPrefix + ".crt", "-CAkey",
                       caPrefix + ".key", "-CAcreateserial", "-days", "2", "-out", prefix + ".crt"},
                      "", "") == 0;
}

// Lower-case hex SHA-256 of a PEM certificate file.
inline std::string CertificateSha256(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return {};
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    std::string hex = CSslConnection::Sha256Hex(x);
    X509_free(x);
    return hex;
}

// `openssl s_server` on a free loopback port.
class COpenSslServer {
public:
    bool Start(const std::string& prefix, const std::vector<std::string>& options, const std::string& log) {
        port = FreePort();
        std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", prefix + ".crt", "-key", prefix + ".key"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!m_Process.Start(argv, log)) return false;
        return WaitUntil([&] { return PortAccepts(port) || !m_Process.Running(); }, 10.0) && m_Process.Running();
    }
    int port = 0;

private:
    CProcess m_Process;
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
