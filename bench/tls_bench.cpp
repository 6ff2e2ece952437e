// TLS upload throughput of the agent's send path side by side with `openssl s_client` sending the
// same bytes. The receiver is the same for every side: `openssl s_server` on 127.0.0.1 with a
// certificate made by `openssl req` in a temporary folder, writing what it receives to a pipe
// that this program counts. A transfer ends when the last byte came out of the server; its time
// includes connecting and the handshake, and for s_client its process start-up.
//
//   - framed: protocol messages of mixed sizes (as framing_bench makes them) handed to
//     CConnectionManager::Send, which queues them, writes their frames into its 64 KiB output
//     chunks and moves them through the active CSslConnection (OpenSSL over a memory BIO pair,
//     pinned self-signed certificate, the connection's own thread), with the manager's timers on
//     this thread's loop. s_client sends a file holding exactly the frames the manager sends.
//   - raw: the same number of bytes written straight to a CSslConnection, no framing or queue.
//
//     tls_bench [MiB per transfer, default 256, at most 2048] [rounds, default 3]
//
// All sides use TLS 1.3 with TLS_AES_256_GCM_SHA384 (the server allows nothing else). Every
// transfer has a 60-second deadline. The best round of each counts; MB are MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fcntl.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/transport/Message.h"
#include "platform/runloop/EventLoop.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using CChild = velko::testing::CChildProcess;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

namespace {

constexpr double kTransferDeadline = 60.0;
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";

using velko::testing::FreePort;
using velko::testing::PortAccepts;

// Raw SHA-256 of the certificate, the form the pin list holds.
std::string CertificateDigest(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return {};
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    std::string hex = CSslConnection::Sha256Hex(x);
    X509_free(x);
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
}

// Pins the one certificate (the settings record's field has had two names; either works).
template <class TSettings>
void Pin(TSettings& settings, const std::string& digest) {
    if constexpr (requires { settings.trustedFingerprints; }) settings.trustedFingerprints = {digest};
    else settings.fingerprints = {digest};
}

// `openssl s_server` for one transfer; counts the bytes it prints and notes when `expected`
// of them arrived.
class CServer {
public:
    CServer(const CTempDir& dir, size_t expected) : m_Dir(dir), m_Expected(expected) {}
    ~CServer() { Stop(); }

    bool Start() {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        // Its standard input stays open and silent: the server only ever receives.
        m_StdinWrite = in[1];
        m_Read = out[0];
        port = FreePort();
        bool started = m_Process.Start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-cert", m_Dir.File("server.crt"), "-key", m_Dir.File("server.key"),
                                        "-tls1_3", "-ciphersuites", kSuite},
                                       CChild::SOptions{{in[0], {}}, {out[1], {}}, {-1, m_Dir.File("s_server.log")}, false, false, {}});
        close(in[0]);
        close(out[1]);
        if (!started) return false;
        double until = bench::NowSeconds() + 10;
        while (!PortAccepts(port)) {
            if (!m_Process.Running() || bench::NowSeconds() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_Counter = std::thread([this] { Count(); });
        return true;
    }

    // Seconds-since-steady-epoch when the last expected byte arrived, or 0 after the deadline.
    double WaitDone(double deadline) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cond.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(deadline))),
                          [&] { return m_DoneAt != 0 || m_Ended; });
        return m_DoneAt;
    }
    size_t Received() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Count;
    }

    void Stop() {
        m_Process.Kill();  // its stdout closes: the counter sees the end
        if (m_Counter.joinable()) m_Counter.join();
        if (m_Read >= 0) close(m_Read);
        if (m_StdinWrite >= 0) close(m_StdinWrite);
        m_Read = m_StdinWrite = -1;
    }

    int port = 0;

private:
    void Count() {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            ssize_t n = read(m_Read, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (n <= 0) {
                m_Ended = true;
                m_Cond.notify_all();
                return;
            }
            m_Count += size_t(n);
            if (m_Count >= m_Expected && m_DoneAt == 0) {
                m_DoneAt = bench::NowSeconds();
                m_Cond.notify_all();
            }
        }
    }

    const CTempDir& m_Dir;
    const size_t m_Expected;
    CChild m_Process;
    int m_Read = -1;
    int m_StdinWrite = -1;
    std::thread m_Counter;
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    size_t m_Count = 0;
    double m_DoneAt = 0;
    bool m_Ended = false;
};

// Writes the data whenever the connection can take more; reads (and drops) what the server says.
class CSender : public CSslConnectionClient {
public:
    explicit CSender(const std::string& data) : m_Data(data) {}
    ~CSender() = default;

    void ConnectionFailed(CSslConnection*) override { End("connection failed"); }
    void ConnectionEstablish(CSslConnection* c) override { ConnectionCanWrite(c); }
    void ConnectionCanRead(CSslConnection* c) override {
        char sink[16384];
        while (c->Read(sink, sizeof sink) > 0) {
        }
    }
    void ConnectionCanWrite(CSslConnection* c) override {
        while (m_Sent < m_Data.size()) {
            int n = c->Write(m_Data.data() + m_Sent, int(std::min<size_t>(m_Data.size() - m_Sent, 1 << 20)));
            if (n <= 0) return;
            m_Sent += size_t(n);
        }
    }
    void ConnectionError(CSslConnection*, const TError& e) override { End(("error " + std::to_string(e.code)).c_str()); }
    void ConnectionClosed(CSslConnection*) override { End("closed"); }

    std::string Failure() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Failure;
    }

private:
    void End(const char* why) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Failure.empty()) m_Failure = why;
    }
    const std::string& m_Data;
    size_t m_Sent = 0;  // only touched on the connection's thread
    std::mutex m_Mutex;
    std::string m_Failure;
};

bool WaitNoConnectionThreads() {
    double until = bench::NowSeconds() + 15;
    while (CSslConnection::RunningThreads() != 0) {
        if (bench::NowSeconds() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One upload through CSslConnection; seconds, or a negative value on failure.
double OursOnce(const CTempDir& dir, const std::string& data, const std::string& digest) {
    CServer server(dir, data.size());
    if (!server.Start()) {
        fprintf(stderr, "s_server did not start (see %s)\n", dir.File("s_server.log").c_str());
        return -1;
    }
    CSender sender(data);
    CSmartPtr<CSslConnection*> connection(new CSslConnection);
    SSslSettings ssl;
    Pin(ssl, digest);
    connection->Initialize("127.0.0.1", uint32_t(server.port), &sender);
    connection->SetSslSettings(ssl);
    const double start = bench::NowSeconds();
    if (connection->Connect() != 0) return -1;
    const double done = server.WaitDone(start + kTransferDeadline);
    connection->Close();
    connection.Reset();
    WaitNoConnectionThreads();
    if (done == 0) {
        fprintf(stderr, "CSslConnection: %zu of %zu bytes arrived (%s)\n", server.Received(), data.size(),
                sender.Failure().c_str());
        return -1;
    }
    return done - start;
}

// Protocol messages whose frames add up to about `total` bytes: mostly small requests and replies,
// some listings, a few file blocks (the mix of framing_bench).
std::vector<CSmartPtr<CMessage*>> MakeMessages(size_t total, const std::string& data) {
    std::mt19937_64 rng(7);
    std::vector<CSmartPtr<CMessage*>> messages;
    size_t sum = 0;
    size_t at = 0;
    uint32_t id = 1;
    while (sum + kMessageHeaderSize < total) {
        size_t pick = rng() % 100;
        size_t n;
        if (pick < 70) n = 16 + rng() % 497;
        else if (pick < 95) n = 1024 + rng() % (63 * 1024);
        else n = 256 * 1024 + rng() % (768 * 1024);
        n = std::min(n, total - sum - kMessageHeaderSize);
        if (at + n > data.size()) at = 0;
        messages.push_back(new CMessage(60, id++, 3, data.substr(at, n)));
        at += n;
        sum += n + kMessageHeaderSize;
    }
    return messages;
}

class CManagerConfiguration : public IConnectionConfiguration {
public:
    std::string ServerName() const override { return "127.0.0.1"; }
    std::vector<SConnectionSettings> ConnectionPorts() const override { return ports; }
    SSslSettings SslSettings() const override { return ssl; }
    TProxySettings ProxySettings() const override { return {}; }
    std::vector<SConnectionSettings> ports;
    SSslSettings ssl;
};

class CManagerClient : public CConnectionManagerClient {
public:
    void ConnectionEstablished() override { established = true; }
    void ConnectionFailed() override { failed = true; }
    void ConnectionError(const TError& e) override {
        error = int(e.code);
        failed = true;
    }
    void ConnectionClosed() override { failed = true; }
    std::atomic<bool> established{false}, failed{false};
    std::atomic<int> error{0};
};

// One upload of the messages through CConnectionManager; seconds, or a negative value on failure.
double FramedOnce(const CTempDir& dir, const std::vector<CSmartPtr<CMessage*>>& messages, size_t bytes,
                  const std::string& digest) {
    CServer server(dir, bytes);
    if (!server.Start()) {
        fprintf(stderr, "s_server did not start (see %s)\n", dir.File("s_server.log").c_str());
        return -1;
    }
    CManagerConfiguration config;
    config.ports = {{uint32_t(server.port), true}};
    Pin(config.ssl, digest);
    CManagerClient client;
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    double done = 0;
    bool sent = false;
    const double start = bench::NowSeconds();
    {
        CConnectionManager manager;
        manager.Initialize(&config, &client);
        if (!manager.Start()) return -1;
        const double deadline = start + kTransferDeadline;
        while (bench::NowSeconds() < deadline && !client.failed) {
            loop->RunInMode(0.002, true);
            if (client.established && !sent) {
                // As the session sends: each message handed over on the manager's loop.
                for (const auto& m : messages) {
                    if (!manager.Send(CSmartPtr<CPayloadProvider*>(m.Get()))) {
                        client.failed = true;
                        break;
                    }
                }
                sent = true;
            }
            if ((done = server.WaitDone(0)) != 0) break;
        }
        manager.Stop();
        while (loop->RunInMode(0, true) == platform::CEventLoop::kRunHandledSource) {
        }
    }
    WaitNoConnectionThreads();
    if (done == 0) {
        fprintf(stderr, "CConnectionManager: %zu of %zu bytes arrived (error %d)\n", server.Received(), bytes,
                int(client.error));
        return -1;
    }
    return done - start;
}

// The same upload by `openssl s_client` reading the data file.
double ToolOnce(const CTempDir& dir, const std::string& file, size_t size) {
    CServer server(dir, size);
    if (!server.Start()) return -1;
    CChild client;
    const double start = bench::NowSeconds();
    if (!client.Start({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(server.port),
                       "-tls1_3", "-ciphersuites", kSuite},
                      CChild::SOptions{{-1, file}, {-1, "/dev/null"}, {-1, dir.File("s_client.log")}, false, false, {}}))
        return -1;
    const double done = server.WaitDone(start + kTransferDeadline);
    client.Kill();
    if (done == 0) {
        fprintf(stderr, "s_client: %zu of %zu bytes arrived (see %s)\n", server.Received(), size,
                dir.File("s_client.log").c_str());
        return -1;
    }
    return done - start;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const size_t mib = size_t(bench::ArgInt(argc, argv, 1, 256, 1, 2048));
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 100);
    CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    if (velko::testing::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir.File("server.key"), "-out", dir.File("server.crt"), "-subj", "/CN=127.0.0.1",
                    "-days", "2"},
                   "/dev/null", "/dev/null", dir.File("req.log")) != 0) {
        fprintf(stderr, "openssl req failed: %s\n", ReadFile(dir.File("req.log")).c_str());
        return 1;
    }
    const std::string digest = CertificateDigest(dir.File("server.crt"));
    const std::vector<CSmartPtr<CMessage*>> messages = MakeMessages(mib << 20, bench::MixedData(4 << 20, 99));
    // The bytes the manager sends, in the order it sends them (one priority, so first in, first out).
    std::string frames;
    {
        CBuffer stream;
        for (const auto& m : messages) {
            if (!m->Write(stream)) return 1;
        }
        frames.assign(reinterpret_cast<const char*>(stream.Data()), stream.Size());
    }
    const std::string framesFile = dir.File("frames");
    if (digest.size() != 32 || !WriteFile(framesFile, frames)) {
        fprintf(stderr, "cannot prepare the certificate or the data\n");
        return 1;
    }
    const double mb = double(frames.size()) / (1 << 20);
    bench::PrintMachine();
    printf("upload of %zu messages (%.1f MiB of frames) over 127.0.0.1 to openssl s_server, TLS 1.3 %s, best of %d "
           "rounds (MB = MiB)\n",
           messages.size(), mb, kSuite, rounds);
    bool ok = true;
    double framed = 1e30, raw = 1e30, tool = 1e30;
    // Alternating, so a burst of other load on the machine hits every side alike.
    for (int r = 0; r < rounds && ok; ++r) {
        double a = FramedOnce(dir, messages, frames.size(), digest);
        double b = OursOnce(dir, frames, digest);
        double c = ToolOnce(dir, framesFile, frames.size());
        if (a < 0 || b < 0 || c < 0) ok = false;
        else {
            framed = std::min(framed, a);
            raw = std::min(raw, b);
            tool = std::min(tool, c);
        }
    }
    if (!ok) return 1;
    bench::Report("tls framed messages", mb, "MB/s", framed, "openssl s_client", tool);
    bench::Report("tls raw bytes", mb, "MB/s", raw, "openssl s_client", tool);
    printf("ratio > 1: ours is faster\n");
    return 0;
}
