// TLS upload throughput of CSslConnection (TCP socket, OpenSSL client over a memory BIO pair,
// pinned self-signed certificate, the connection's own thread moving the bytes) side by side with
// `openssl s_client` sending the same bytes. The receiver is the same for both: `openssl s_server`
// on 127.0.0.1 with a certificate made by `openssl req` in a temporary folder, writing what it
// receives to a pipe that this program counts. A transfer ends when the last byte came out of the
// server; its time includes connecting and the handshake (and for s_client its start-up).
//
//     tls_bench [MiB per transfer, default 256, at most 2048] [rounds, default 3]
//
// Both sides use TLS 1.3 with TLS_AES_256_GCM_SHA384 (the server allows nothing else). Every
// transfer has a 60-second deadline. The best round of each counts; MB are MiB.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Agent/shell/net/SslConnection.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"
#include "tests/support/Waits.h"

using namespace velko;
using velko::testing::CChildProcess;
using velko::testing::COpenSslServer;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

namespace {

constexpr double kTransferDeadline = 60.0;
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";

// Raw SHA-256 of the certificate, the form the pin list holds.
std::string CertificateDigest(const std::string& path) {
    return velko::testing::HexDecode(velko::testing::CertificateSha256(path));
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
        CChildProcess::SOptions streams;
        streams.in = {in[0], {}};
        streams.out = {out[1], {}};
        streams.err = {-1, m_Dir.File("s_server.log")};
        bool started = m_Process.Start(m_Dir.File("server"), {"-tls1_3", "-ciphersuites", kSuite}, streams);
        close(in[0]);
        close(out[1]);
        if (!started) return false;
        port = m_Process.port;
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
        m_Process.Stop();  // its stdout closes: the counter sees the end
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
    COpenSslServer m_Process;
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
    return velko::testing::WaitUntil([] { return CSslConnection::RunningThreads() == 0; }, 15);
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

// The same upload by `openssl s_client` reading the data file.
double ToolOnce(const CTempDir& dir, size_t size) {
    CServer server(dir, size);
    if (!server.Start()) return -1;
    CChildProcess client;
    const double start = bench::NowSeconds();
    CChildProcess::SOptions streams;
    streams.in = {-1, dir.File("data")};
    streams.out = {-1, "/dev/null"};
    streams.err = {-1, dir.File("s_client.log")};
    if (!client.Start({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(server.port),
                       "-tls1_3", "-ciphersuites", kSuite},
                      streams))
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
    if (!velko::testing::MakeCertificate(dir.File("server"))) {
        fprintf(stderr, "openssl req failed\n");
        return 1;
    }
    const std::string digest = CertificateDigest(dir.File("server.crt"));
    const std::string data = bench::MixedData(mib << 20, 99);
    if (digest.size() != 32 || !WriteFile(dir.File("data"), data)) {
        fprintf(stderr, "cannot prepare the certificate or the data\n");
        return 1;
    }
    bench::PrintMachine();
    printf("upload of %zu MiB over 127.0.0.1 to openssl s_server, TLS 1.3 %s, best of %d rounds (MB = MiB)\n", mib,
           kSuite, rounds);
    bool ok = true;
    double ours = 1e30, tool = 1e30;
    // Alternating, so a burst of other load on the machine hits both sides alike.
    for (int r = 0; r < rounds && ok; ++r) {
        double a = OursOnce(dir, data, digest);
        double b = ToolOnce(dir, data.size());
        if (a < 0 || b < 0) ok = false;
        else {
            ours = std::min(ours, a);
            tool = std::min(tool, b);
        }
    }
    if (!ok) return 1;
    bench::Report("tls upload", double(mib), "MB/s", ours, "openssl s_client", tool);
    printf("ratio > 1: ours is faster\n");
    return 0;
}
