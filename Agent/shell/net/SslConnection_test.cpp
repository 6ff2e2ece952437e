/*
 * Drives real TLS attempts over loopback and checks what the client is told, what Read and Write
 * return and what is logged. The attempt runs on its own thread, so a test starts it and then
 * waits on recorded events, log lines or a file before the next step. Time-outs are reached by
 * moving a virtual clock and calling WakeUp, since the clock alone does not stir the thread. Where
 * the client lives on the stack, the test calls Close and waits for the attempt's thread to end
 * before the client goes. Address order and certificate data are checked without a connection.
 */
#include "Agent/shell/net/SslConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Agent/shell/net/NetTestSupport.h"
#include "common/os/LoopbackGuard.h"
#include "platform/clock/Clock.h"

namespace velko {
namespace {

using namespace net_testing;

// Builds one frame: a 14-byte header (marker 2, length 4, two zero bytes, type 2, id 4), then the
// payload. Numbers go high byte first, and the length counts the header too: a payload of 100000
// bytes gives 100014, sent as 00 01 86 AE.
std::string Frame(uint16_t type, uint32_t id, const std::string& payload) {
    std::string f = "KX";
    uint32_t length = uint32_t(payload.size() + 14);
    for (int s = 24; s >= 0; s -= 8) f.push_back(char((length >> s) & 0xFF));
    f.push_back(0);
    f.push_back(0);
    f.push_back(char(type >> 8));
    f.push_back(char(type & 0xFF));
    for (int s = 24; s >= 0; s -= 8) f.push_back(char((id >> s) & 0xFF));
    return f + payload;
}

// Takes digests as hexadecimal text and stores the decoded bytes, so 64 digits become 32 bytes.
// The pin flag keeps its default; a test that needs another value sets it afterwards.
SSslSettings Pinned(const std::vector<std::string>& hexDigests) {
    SSslSettings settings;
    for (const auto& h : hexDigests) settings.trustedFingerprints.push_back(HexDecode(h));
    return settings;
}

class SslConnectionTest : public CConnectionSuite {
protected:
    // Sets everything before Connect, because that call starts the thread that uses the settings.
    // The fixture keeps its own reference in m_Connection, so a test may ignore the returned one.
    // The reject pause is cut from 3 s to 0.01 s to keep the refusal tests short.
    CSmartPtr<CSslConnection*> Open(int port, const SSslSettings& settings, const TProxySettings& proxy = {}) {
        m_Connection = new CSslConnection;
        m_Connection->Initialize("127.0.0.1", uint32_t(port), &m_Client);
        m_Connection->SetSslSettings(settings);
        m_Connection->SetProxySettings(proxy);
        m_Connection->SetRejectPause(0.01);
        EXPECT_EQ(0, m_Connection->Connect());
        return m_Connection;
    }

};

TEST_F(SslConnectionTest, PinnedCertificateCarriesFramesBothWays) {
    // The matching digest stands second, so acceptance needs a search of the list and not just a
    // look at its first entry.
    auto c = Open(s_Emulator->ports[0], Pinned({std::string(64, '0'), s_Emulator->fingerprint}));
    ASSERT_TRUE(m_Client.WaitFor(CRecordingClient::kEstablish)) << ::testing::PrintToString(m_Log.Lines());
    EXPECT_EQ(CSslConnection::kConnected, c->State());
    // With its header the frame is 100014 bytes, about three times kBioPairSize, so it cannot
    // cross the pair in one piece in either direction.
    std::string frame = Frame(250, 7, std::string(100000, 'x'));
    m_Client.Send(frame);
    c->WakeUp();
    ASSERT_TRUE(m_Client.WaitReceived(frame.size()));
    EXPECT_EQ(frame, m_Client.Received());
    uint32_t address = 0;
    EXPECT_EQ(0, c->GetLocalAddress(address));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
    // A second Connect on a live attempt is refused.
    EXPECT_EQ(-1, c->Connect());
    EXPECT_EQ(EISCONN, c->Error());

    c->Close();
    // Once no attempt thread is left the event list can no longer grow, which makes the comparison
    // below final.
    EXPECT_TRUE(NoConnectionThreads());
    // Close forgets the client: nothing follows the establishment.
    EXPECT_EQ(std::vector<CRecordingClient::EEvent>{CRecordingClient::kEstablish}, m_Client.Events());
    // After Close the state is no longer connected, so both calls return -1; the 0 they give while
    // connecting would mean "try again later".
    char buffer[8];
    EXPECT_EQ(-1, c->Read(buffer, sizeof buffer));
    EXPECT_EQ(-1, c->Write("x", 1));
}

// Writers on several threads, each Write waking the connection thread while it may still be busy
// with the last one: a wake-up lost between two polls would leave bytes in the session until the
// five-minute poll time-out, and the wait below would fail.
TEST_F(SslConnectionTest, FramesWrittenFromSeveralThreadsAllArriveWhileTheThreadIsBusy) {
    auto c = Open(s_Emulator->ports[0], Pinned({s_Emulator->fingerprint}));
    ASSERT_TRUE(m_Client.WaitFor(CRecordingClient::kEstablish)) << ::testing::PrintToString(m_Log.Lines());
    struct SCase {
        int threads;
        int frames;
        size_t payload;
    };
    // From many tiny frames to few large ones. With the 14-byte header the cases add 7200, 13500,
    // 428400 and 1601120 bytes; the last has frames of 20014 bytes, so two of them already exceed
    // the 32768-byte pair.
    const SCase cases[] = {{1, 300, 10}, {3, 300, 1}, {4, 150, 700}, {2, 40, 20000}};
    size_t expected = 0;
    std::string sent;
    std::mutex writeMutex;  // one frame at a time, in pieces when the session takes part of it
    for (const SCase& k : cases) {
        std::vector<std::thread> writers;
        for (int t = 0; t < k.threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < k.frames; ++i) {
                    // The id tells thread and frame apart within a case: thread 2, frame 5 gives
                    // 200005. The fill letter shifts with both numbers, here (5 + 2) % 26 = 7, an
                    // 'h', so swapped or mixed frames show in the final comparison.
                    const std::string frame =
                        Frame(250, uint32_t(t * 100000 + i), std::string(k.payload, char('a' + (i + t) % 26)));
                    // Held for the whole frame and for the append to sent. Without it, pieces of
                    // two frames could interleave when Write takes only part of one, or sent could
                    // record another order than the one written.
                    std::lock_guard<std::mutex> lock(writeMutex);
                    size_t done = 0;
                    while (done < frame.size()) {
                        int n = c->Write(frame.data() + done, int(frame.size() - done));
                        // A failed ASSERT returns from this lambda only: this writer stops, while
                        // the test still joins the others and goes on to the wait.
                        ASSERT_GE(n, 0) << c->Error();
                        done += size_t(n);
                        if (n == 0) std::this_thread::yield();  // the session's buffer is full
                    }
                    sent += frame;
                }
            });
        }
        for (auto& w : writers) w.join();
        // Both sent and the client's record run on through the cases, so the target is a running
        // total: 7200 after the first case, 20700 after the second. Reading sent without the mutex
        // is fine here because the writers have been joined.
        expected = sent.size();
        ASSERT_TRUE(m_Client.WaitReceived(expected, 60.0))
            << k.threads << " threads x " << k.frames << ": " << m_Client.Received().size() << " of " << expected;
    }
    EXPECT_EQ(sent, m_Client.Received());
}

// One way to be refused: pin is the settings' pin flag, otherDigest puts a digest in the list that
// is not the server's, and logged is the text the log must then contain.
struct SRejectCase {
    const char* name;
    bool pin;
    bool otherDigest;
    const char* logged;
};
// CTest shows the parameter beside the test's name: the case's name, not its bytes.
void PrintTo(const SRejectCase& c, std::ostream* out) { *out << c.name; }

class SslRejectTest : public SslConnectionTest, public ::testing::WithParamInterface<SRejectCase> {};

TEST_P(SslRejectTest, CertificateIsRefused) {
    const SRejectCase& param = GetParam();
    // Without otherDigest the list starts out empty, which is the EmptyList case as it stands.
    SSslSettings settings = param.otherDigest ? Pinned({std::string(64, 'a')}) : SSslSettings();
    settings.pinCertificates = param.pin;
    // With the flag off, the server's own digest is put in the list. The refusal then shows that
    // digests supplied without the flag do not count, and that switching pinning off does not mean
    // accepting everything.
    if (!param.pin) settings.trustedFingerprints = Pinned({s_Emulator->fingerprint}).trustedFingerprints;
    Open(s_Emulator->ports[1], settings);
    EXPECT_EQ(CRecordingClient::kClosed, m_Client.WaitEnd());
    // A wait of 0 only looks at what is already recorded: the attempt has ended by now, so an
    // establishment would be in the list.
    EXPECT_FALSE(m_Client.WaitFor(CRecordingClient::kEstablish, 0));
    EXPECT_TRUE(m_Log.Contains(param.logged)) << ::testing::PrintToString(m_Log.Lines());
    EXPECT_TRUE(m_Log.Contains("Cannot establish SSL connection to 127.0.0.1"));
}

// The last argument names each instance after its case, as in
// Pins/SslRejectTest.CertificateIsRefused/EmptyList. Such names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Pins, SslRejectTest,
    ::testing::Values(SRejectCase{"Unpinned", true, true, "ValidateFingerprint: signature not trusted"},
                      SRejectCase{"EmptyList", true, false, "ValidateFingerprint: no trusted fingerprint"},
                      SRejectCase{"PinningOff", false, false, "ValidateFingerprint: no trusted fingerprint"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each leaf is pinned by its own digest, so the fingerprint check alone would let it in. The
// logged texts show which earlier check has to stop it: OpenSSL's verification result, or the test
// for a self-signed certificate.
TEST_F(SslConnectionTest, CaSignedCertificateIsRefusedEvenWhenItsDigestIsPinned) {
    // A CA of another name, and one whose name equals the leaf's (the leaf then looks self-issued).
    const std::pair<const char*, const char*> cases[] = {
        {"/CN=Test CA", "ValidateCertificate: verification result 20"},
        {"/CN=127.0.0.1", "ValidateCertificate: certificate is not self-signed"},
    };
    for (const auto& [caSubject, logged] : cases) {
        SCOPED_TRACE(caSubject);
        CTempDir dir;
        ASSERT_TRUE(MakeCertificate(dir.File("ca"), {}, caSubject));
        ASSERT_TRUE(MakeCertificate(dir.File("leaf"), dir.File("ca")));
        COpenSslServer server;
        ASSERT_TRUE(server.Start(dir.File("leaf"), {}, dir.File("server.log")));
        // A new client for each round keeps the events of the two cases apart. It is declared
        // before the connection, so on leaving the scope the connection's reference is dropped
        // first.
        CRecordingClient client;
        CSmartPtr<CSslConnection*> c = new CSslConnection;
        c->Initialize("127.0.0.1", uint32_t(server.port), &client);
        c->SetSslSettings(Pinned({CertificateSha256(dir.File("leaf") + ".crt")}));
        c->SetRejectPause(0.01);
        ASSERT_EQ(0, c->Connect());
        EXPECT_EQ(CRecordingClient::kClosed, client.WaitEnd());
        EXPECT_TRUE(m_Log.Contains(logged)) << ::testing::PrintToString(m_Log.Lines());
        c->Close();
        EXPECT_TRUE(NoConnectionThreads());
    }
}

TEST_F(SslConnectionTest, ServerLimitedToTls11IsRefused) {
    CTempDir dir;
    ASSERT_TRUE(MakeCertificate(dir.File("self")));
    COpenSslServer server;
    // Current OpenSSL does not offer TLS 1.1 at its default security level. Level 0 lets the
    // server speak it, so that the refusal comes from the client's side and not from a server
    // unable to start the handshake.
    ASSERT_TRUE(server.Start(dir.File("self"), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, dir.File("server.log")));
    Open(server.port, Pinned({CertificateSha256(dir.File("self") + ".crt")}));
    EXPECT_EQ(CRecordingClient::kClosed, m_Client.WaitEnd());
    EXPECT_FALSE(m_Client.WaitFor(CRecordingClient::kEstablish, 0));
    EXPECT_TRUE(m_Log.Contains("Cannot establish SSL connection to 127.0.0.1"));
    // The same certificate over TLS 1.2 from the same tool is accepted: the refusal was the
    // protocol version.
    COpenSslServer modern;
    ASSERT_TRUE(modern.Start(dir.File("self"), {"-tls1_2"}, dir.File("modern.log")));
    CRecordingClient second;
    CSmartPtr<CSslConnection*> c = new CSslConnection;
    c->Initialize("127.0.0.1", uint32_t(modern.port), &second);
    c->SetSslSettings(Pinned({CertificateSha256(dir.File("self") + ".crt")}));
    ASSERT_EQ(0, c->Connect());
    EXPECT_TRUE(second.WaitFor(CRecordingClient::kEstablish));
    c->Close();
    // A call to `second` may still be under way on the attempt's thread: it must end before
    // `second` goes with this scope.
    EXPECT_TRUE(NoConnectionThreads());
}

// Sends 72 KiB once the TLS session is up and, once the client's kernel holds them all, ends the
// connection: on port 0 with a reset, on port 1 with an end of stream.
const char* kEndingService = R"(
import json, os, signal, socket, struct, sys, threading
from zmremu import Emulator, Plan
from zmremu.certs import atomic_write
d = sys.argv[1]
emu = Emulator(ports=[0, 0], state_dir=d, echo=False)
data = bytes(i % 251 for i in range(72 * 1024))
emu.set_port_plan(0, Plan(on_connect=(data,)))
emu.set_port_plan(1, Plan(on_connect=(data,)))
emu.start()
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
atomic_write(os.path.join(d, "state.json"), json.dumps(
    {"ports": emu.ports, "fingerprint": emu.certificate.fingerprint}).encode())
ended = set()
while not stop.wait(0.01):
    for c in list(emu.connections):
        if c.number in ended or c.state != "open" or c.bytes_sent < len(data) or c.unacknowledged():
            continue
        ended.add(c.number)
        if c.port_index == 0:
            (c._tls or c._raw).setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        while c.state != "closed":
            stop.wait(0.01)
        atomic_write(os.path.join(d, "ended"), str(len(ended)).encode())
emu.stop()
)";

// The client takes nothing until the service has gone: 32 KiB wait in the TLS session's buffer,
// the rest in the kernel. All of it is read first, then the end is reported; a client that does
// not read has until the write time-out (virtual clock), then the end is reported all the same.
TEST_F(SslConnectionTest, BytesThatCameBeforeThePeerWentAreReadFirst) {
    CEmulator service;
    ASSERT_TRUE(service.Start({}, kEndingService)) << service.Log();
    // The same bytes as the service sends, 73728 of them. The period 251 does not divide the
    // buffer sizes: 4096 bytes further on the pattern has moved by 80, so a lost or repeated block
    // cannot go unnoticed.
    std::string expected;
    for (int i = 0; i < 72 * 1024; ++i) expected.push_back(char(i % 251));
    platform::CVirtualClock clock;
    // Installed before any connection is made, so the write time-out runs on this clock and cannot
    // expire by itself while the test waits for the service.
    platform::SetClock(&clock);
    struct SCase {
        const char* name;
        int port;
        bool reads;
    };
    // The case that never reads has to stay last. The log is shared by the rounds, and once its
    // "last bytes" message is there, the check that a reading case did not cause it would fail.
    const SCase cases[] = {{"reset", 0, true}, {"end of stream", 1, true}, {"reset, never read", 0, false}};
    int ended = 0;
    for (const SCase& k : cases) {
        SCOPED_TRACE(k.name);
        CRecordingClient client;
        client.readInEvents = false;
        CSmartPtr<CSslConnection*> c = new CSslConnection;
        c->Initialize("127.0.0.1", uint32_t(service.ports[size_t(k.port)]), &client);
        c->SetSslSettings(Pinned({service.fingerprint}));
        ASSERT_EQ(0, c->Connect());
        ASSERT_TRUE(client.WaitFor(CRecordingClient::kEstablish)) << ::testing::PrintToString(m_Log.Lines());
        // The service writes how many connections it has ended so far. Counting along makes the
        // second round wait for "2" and not be satisfied by the "1" left from the first.
        ++ended;
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(service.Dir() + "/ended") == std::to_string(ended); }));
        // Gone, and nothing reported while its bytes wait.
        EXPECT_EQ(-1, client.WaitEnd(0.3));
        if (k.reads) {
            std::string got;
            char buffer[4096];
            ASSERT_TRUE(WaitUntil([&] {
                int n;
                while ((n = c->Read(buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
                // Read gives 0 when nothing is there just now, and WaitUntil then tries again. A
                // negative result means no longer connected; it ends the wait too, and the size
                // check below shows what is missing.
                return n < 0 || got.size() >= expected.size();
            }));
            EXPECT_EQ(expected.size(), got.size());
            EXPECT_TRUE(got == expected);
        } else {
            // Moves the virtual time to 16 s past the start of the wait, beyond the 15 s limit.
            // WakeUp is needed because the thread sleeps in its poll and would not look at its
            // deadlines by itself.
            clock.Advance(CSslConnection::kWriteTimeout + 1);
            c->WakeUp();
        }
        // Both endings are expected as an error with ECONNRESET, the orderly end of stream as well
        // as the reset, and not as kClosed.
        EXPECT_EQ(CRecordingClient::kError, client.WaitEnd());
        EXPECT_EQ(ECONNRESET, client.Error().code);
        EXPECT_EQ(!k.reads, m_Log.Contains("did not take its last bytes"));
        c->Close();
        EXPECT_TRUE(NoConnectionThreads());
    }
    // The clock is a local of this test, so the pointer to it must be taken back before the scope
    // ends.
    platform::SetClock(nullptr);
}

// Nothing listens on the port, so the attempt ends before TLS begins: that is kFailed, while
// kError is for trouble such as a time-out. The errno value stays readable on the connection after
// the event.
TEST_F(SslConnectionTest, RefusedPortFailsTheAttempt) {
    int refused = FreePort();
    Open(refused, Pinned({s_Emulator->fingerprint}));
    EXPECT_EQ(CRecordingClient::kFailed, m_Client.WaitEnd());
    EXPECT_EQ(ECONNREFUSED, m_Connection->Error());
    EXPECT_TRUE(m_Log.Contains("Cannot connect to 127.0.0.1:" + std::to_string(refused)));
}

// A peer that accepts the TCP connection and never answers the handshake.
TEST_F(SslConnectionTest, SilentPeerTimesOutOnTheInjectedClock) {
    platform::CVirtualClock clock;
    platform::SetClock(&clock);
    CListener silent;
    m_Connection = new CSslConnection;
    m_Connection->Initialize("127.0.0.1", uint32_t(silent.Port()), &m_Client);
    m_Connection->SetSslSettings(Pinned({s_Emulator->fingerprint}));
    m_Connection->SetHandshakeTimeout(20);
    ASSERT_EQ(0, m_Connection->Connect());
    // The clock may move only once TCP is connected; the attempt is then known to be waiting in
    // the handshake, the phase this test is about.
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Contains("Connected to 127.0.0.1"); }));
    char buffer[4];
    EXPECT_EQ(0, m_Connection->Read(buffer, 4));
    EXPECT_EQ(0, m_Connection->Write("x", 1));
    // 19 s is still inside the limit of 20, so nothing may be reported (WaitEnd gives -1). The 2 s
    // added below make 21 and end the attempt with ETIMEDOUT.
    clock.Advance(19);
    m_Connection->WakeUp();
    EXPECT_EQ(-1, m_Client.WaitEnd(0.2));
    clock.Advance(2);
    m_Connection->WakeUp();
    EXPECT_EQ(CRecordingClient::kError, m_Client.WaitEnd());
    EXPECT_EQ(ETIMEDOUT, m_Client.Error().code);
    EXPECT_TRUE(NoConnectionThreads());
    platform::SetClock(nullptr);
}

// The peer never answers, so only Close can end the attempt this early: the default handshake
// limit is 30 s, the wait here 2 s. The client hears nothing at all, not even kClosed.
TEST_F(SslConnectionTest, CloseDuringTheHandshakeEndsQuietly) {
    CListener silent;
    Open(silent.Port(), Pinned({s_Emulator->fingerprint}));
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Contains("Connected to 127.0.0.1"); }));
    m_Connection->Close();
    EXPECT_TRUE(NoConnectionThreads(2.0));
    EXPECT_TRUE(m_Client.Events().empty());
}

// A loopback IPv6 listener that accepts nothing: the attempt connects and waits in its handshake.
class CIpv6Listener {
public:
    // Binds to port 0, so the system picks a free one and getsockname reads it back. If any step
    // fails the port stays 0, which the test takes as "no IPv6 here" and skips.
    CIpv6Listener() {
        m_Fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof a;
        if (m_Fd >= 0 && bind(m_Fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(m_Fd, 4) == 0 &&
            getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            m_Port = ntohs(a.sin6_port);
        }
    }
    ~CIpv6Listener() {
        if (m_Fd >= 0) close(m_Fd);
    }
    int Port() const { return m_Port; }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

// The listeners never answer the handshake, so this also shows that the local address can be asked
// for as soon as TCP is connected. The text form serves both families; the numeric one refuses
// IPv6 with EAFNOSUPPORT.
TEST_F(SslConnectionTest, LocalAddressAsTextOverIpv4AndIpv6) {
    CIpv6Listener listener6;
    if (listener6.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    CListener listener4;
    struct SCase {
        const char* host;
        int port;
        const char* local;
        int ipv4Result;
    };
    for (const SCase& c : {SCase{"127.0.0.1", listener4.Port(), "127.0.0.1", 0},
                           SCase{"::1", listener6.Port(), "::1", EAFNOSUPPORT}}) {
        SCOPED_TRACE(c.host);
        CRecordingClient client;
        CSmartPtr<CSslConnection*> connection = new CSslConnection;
        connection->Initialize(c.host, uint32_t(c.port), &client);
        connection->SetSslSettings(Pinned({s_Emulator->fingerprint}));
        ASSERT_EQ(0, connection->Connect());
        const std::string connected = std::string("Connected to ") + c.host + ":" + std::to_string(c.port);
        ASSERT_TRUE(WaitUntil([&] { return m_Log.Contains(connected); })) << ::testing::PrintToString(m_Log.Lines());
        std::string text;
        EXPECT_EQ(0, connection->GetLocalAddressText(text));
        EXPECT_EQ(c.local, text);
        uint32_t address = 1;
        EXPECT_EQ(c.ipv4Result, connection->GetLocalAddress(address));
        connection->Close();
        EXPECT_TRUE(NoConnectionThreads(2.0));
    }
}

// Fills in only the family and the link, and leaves the rest zero. As each node points to its
// successor, a list is built from its tail.
addrinfo Node(int family, addrinfo* next) {
    addrinfo node{};
    node.ai_family = family;
    node.ai_next = next;
    return node;
}

// The list reads v6a, first4, v6b, last. The IPv4 nodes move to the front and both groups keep
// their inner order. The result points into the caller's list, so the list must outlive it.
TEST(SslConnectOrder, Ipv4AddressesComeFirstOtherwiseTheResolversOrder) {
    addrinfo last = Node(AF_INET, nullptr);
    addrinfo v6b = Node(AF_INET6, &last);
    addrinfo first4 = Node(AF_INET, &v6b);
    addrinfo v6a = Node(AF_INET6, &first4);
    EXPECT_EQ(ConnectOrder(&v6a), (std::vector<const addrinfo*>{&first4, &last, &v6a, &v6b}));
    addrinfo only6b = Node(AF_INET6, nullptr);
    addrinfo only6a = Node(AF_INET6, &only6b);
    EXPECT_EQ(ConnectOrder(&only6a), (std::vector<const addrinfo*>{&only6a, &only6b}));
    EXPECT_TRUE(ConnectOrder(nullptr).empty());
}

// One host is a literal address and one a name, so the guard has to stop both forms. A refusal
// reaches the client as an ordinary failed connect.
TEST_F(SslConnectionTest, TestBuildsNeverLeaveLoopback) {
    if (!loopback_guard::Active()) GTEST_SKIP() << "built without VELKO_TEST_HOOKS";
    for (const char* host : {"192.0.2.1", "client.brimo.com"}) {
        SCOPED_TRACE(host);
        CRecordingClient client;
        CSmartPtr<CSslConnection*> connection = new CSslConnection;
        connection->Initialize(host, 443, &client);
        connection->SetSslSettings(Pinned({s_Emulator->fingerprint}));
        ASSERT_EQ(0, connection->Connect());
        EXPECT_EQ(CRecordingClient::kFailed, client.WaitEnd());
        EXPECT_TRUE(m_Log.Contains(std::string("Loopback guard (test build): refused service connection to ") + host));
        EXPECT_FALSE(m_Log.Contains(std::string("Connected to ") + host));
        connection->Close();
        // The client on this stack must outlive a delivery still under way.
        EXPECT_TRUE(NoConnectionThreads());
    }
    // Exactly one refusal for each of the two hosts. The counter outlives the connections, so it
    // is set back for whatever runs next in the process.
    EXPECT_EQ(loopback_guard::Refusals(), 2u);
    loopback_guard::ResetRefusals();
}

TEST(SslCertificateInfo, Sha1AndUtcExpiry) {
    CTempDir dir;
    ASSERT_TRUE(RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", dir.File("k.pem"), "-out", dir.File("c.pem"), "-subj", "/CN=x",
                            "-days", "1"},
                           "", "") == 0);
    // Owns the certificate read below and frees it at the end of the test, also when a check
    // fails; the key stays null.
    STlsCertificate holder;
    FILE* f = fopen(dir.File("c.pem").c_str(), "r");
    holder.certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    SCertificateInfo info = CSslConnection::GetCertificateInfo(holder);
    EXPECT_EQ(40u, info.fingerprint.size());
    std::string out;
    RunProgram({"openssl", "x509", "-in", dir.File("c.pem"), "-noout", "-fingerprint", "-sha1"}, "", dir.File("fp"));
    std::string expected = ReadFile(dir.File("fp"));
    std::string hex;
    // The tool prints a label, '=', then upper-case pairs with colons. Only the hexadecimal digits
    // after the '=' are kept, in lower case: "AB:0C" becomes "ab0c".
    for (char ch : expected.substr(expected.find('=') + 1))
        if (isxdigit(static_cast<unsigned char>(ch))) hex.push_back(char(tolower(ch)));
    EXPECT_EQ(hex, info.fingerprint);
    // Not-after as seconds since the epoch, whatever the local time zone.
    const ASN1_TIME* notAfter = X509_get0_notAfter(holder.certificate);
    int days = 0, seconds = 0;
    // A null start time means now, and the distance comes back split into whole days and remaining
    // seconds. Adding both to the current time gives the expiry; 5 s of tolerance cover the time
    // between the separate clock readings.
    ASN1_TIME_diff(&days, &seconds, nullptr, notAfter);
    EXPECT_NEAR(double(time(nullptr) + days * 86400LL + seconds), double(info.expiry), 5.0);
    // A null pointer picks the X509* overload and yields an empty fingerprint, so callers can tell
    // a missing certificate by that.
    EXPECT_TRUE(CSslConnection::GetCertificateInfo(nullptr).fingerprint.empty());
}

}  // namespace
}  // namespace velko
