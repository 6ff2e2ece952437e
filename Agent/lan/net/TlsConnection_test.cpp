/*
 * Runs real TLS connections over loopback sockets, against each other, the openssl tool or silent
 * peers, and checks what each end reported to its client. An end bundles a task context, a
 * recorder and a connection. The test thread starts, uses and closes connections through tasks on
 * the end's own context and reads the outcome from the recorder under its mutex. Incoming
 * connections travel from the listener's callback into a shared list, from which a test picks them
 * up once their handshake has begun. Time-outs are tested by moving a virtual clock and then
 * waiting until the timers due have run, so limits of seconds cost no real waiting. Tear-down
 * depends on order: listener, connections, services, queue, and then the connection objects.
 */
#include "Agent/lan/net/TlsConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/net/TlsListener.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using testing::CChildProcess;
using testing::WaitUntil;

// What a connection told its client, in order; received plaintext is read as it comes.
class CRecorder : public CTlsConnectionClient {
public:
    void OnConnectionEstablished(CTlsConnection* c) override {
        {
            // The inner block ends the lock before Add takes the same mutex; std::mutex is not
            // recursive, so holding it across Add would deadlock.
            std::lock_guard lock(m_Mutex);
            m_PeerSignature = c->PeerCertInfo().fingerprint;
        }
        Add("established");  // after the signature: a test that saw this reads it
    }
    // Reads until Receive gives 0. The socket's events are edge-triggered, so stopping after one
    // buffer could leave plaintext behind with no further call to fetch it. Receive runs outside
    // the lock because a socket error met while reading may be reported back into this recorder,
    // and Add needs the mutex.
    void OnConnectionCanRead(CTlsConnection* c) override {
        char buffer[16384];
        while (size_t n = c->Receive(buffer, sizeof buffer)) {
            std::lock_guard lock(m_Mutex);
            m_Received.append(buffer, n);
        }
    }
    void OnConnectionCanWrite(CTlsConnection*) override {}
    void OnConnectionDisconnected(CTlsConnection*) override { Add("disconnected"); }
    // Tests match the whole string, for instance "error:FAILURE", so the prefix and the enum's
    // text are both part of what they check.
    void OnConnectionError(CTlsConnection*, os::EStatusCode code) override { Add(std::string("error:") + os::EnumString(code)); }
    void OnConnectionDataReceived(CTlsConnection*, const void*, size_t) override { Add("data"); }

    bool Has(const std::string& event) {
        std::lock_guard lock(m_Mutex);
        for (const auto& e : m_Events) {
            if (e == event) return true;
        }
        return false;
    }
    // Gives an empty string while nothing was recorded, since front() on an empty vector is
    // undefined. Comparing First with an event also proves that nothing was reported before it,
    // which Has cannot show.
    std::string First() {
        std::lock_guard lock(m_Mutex);
        return m_Events.empty() ? "" : m_Events.front();
    }
    size_t Count() {
        std::lock_guard lock(m_Mutex);
        return m_Events.size();
    }
    std::string Received() {
        std::lock_guard lock(m_Mutex);
        return m_Received;
    }
    // Needed when one recorder serves several cases in a row: without it First would still return
    // the earlier case's event.
    void Clear() {
        std::lock_guard lock(m_Mutex);
        m_Events.clear();
        m_Received.clear();
        m_PeerSignature.clear();
    }
    std::string PeerSignature() {
        std::lock_guard lock(m_Mutex);
        return m_PeerSignature;
    }

private:
    void Add(const std::string& event) {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
    }
    // Guards the three fields below: callbacks write them on the queue's threads while the test
    // thread polls. The getters therefore return copies, not references.
    std::mutex m_Mutex;
    std::vector<std::string> m_Events;
    std::string m_Received;
    std::string m_PeerSignature;
};

// One side of a connection with what it needs to run. Members are destroyed in reverse order, so
// the connection goes before the recorder and context it points to, as CTlsConnection requires.
struct SEnd {
    CSmartPtr<CTaskContext*> context{new CTaskContext};
    CRecorder recorder;
    std::unique_ptr<CTlsConnection> connection = std::make_unique<CTlsConnection>();
    std::atomic<bool> started{false};  // StartAccept has run
};

// Owns the clock, queue and services shared by all ends of a test, and is itself the listener's
// client. Certificate A belongs to the connecting side and B to the accepting side, so each end's
// recorded signature tells whose certificate it saw.
class TlsConnectionTest : public ::testing::Test, public CTlsListenerClient {
protected:
    void SetUp() override {
        // Set before the timer service starts, so the service does not begin on another clock.
        platform::SetClock(&m_Clock);
        ASSERT_TRUE(m_Io.Start());
        ASSERT_TRUE(m_Timers.Start());
        ASSERT_TRUE(testing::MakeCertificate(m_Dir / "a", {}, "/CN=zmr-lan-a"));
        ASSERT_TRUE(testing::MakeCertificate(m_Dir / "b", {}, "/CN=zmr-lan-b"));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "a", m_CertA));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "b", m_CertB));
        m_Context = CTlsContext::Create(m_CertB);
        ASSERT_TRUE(m_Context);
    }

    void TearDown() override {
        // Comes first so that no new end joins the list while the existing ones are being closed.
        m_Listener->Shutdown();
        std::vector<SEnd*> ends;
        {
            // The lock covers just the copying of the pointers. Run below blocks until the queue
            // has done its work, and a listener callback may be waiting for this mutex.
            std::lock_guard lock(m_Mutex);
            ends = AllEnds();
        }
        // Close must run on each connection's context and needs the queue alive, so it comes
        // before the services and the queue are stopped. It makes no callback, so the recorders
        // stay as they were.
        for (SEnd* end : ends) Run(end->context.Get(), [end] { end->connection->Close(); });
        m_Io.Stop();
        m_Timers.Stop();
        m_Queue.Stop();
        // A connection may be destroyed from outside its context once the queue has stopped;
        // before that, an event task could still be using it.
        m_Client.connection.reset();
        m_Accepted.clear();
        platform::SetClock(nullptr);
    }

    // The caller holds m_Mutex. Locking it here as well would deadlock, because TearDown calls
    // this with the lock taken.
    std::vector<SEnd*> AllEnds() {
        std::vector<SEnd*> ends{&m_Client};
        for (auto& e : m_Accepted) ends.push_back(e.get());
        return ends;
    }

    // Runs fn as a task of the context and waits for it.
    void Run(CTaskContext* context, std::function<void()> fn) {
        // The promise is shared with the task, so it still exists if the task finishes after the
        // wait below has given up. Do not call Run from a task of the same context: it would wait
        // for a task that cannot start until the caller returns.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        m_Queue.Submit([fn, done] {
            fn();
            done->set_value();
        }, context);
        // The 20 seconds are real time, independent of the virtual clock. A failure here leaves
        // Run alone; the calling test carries on with the failure recorded.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }

    void Connect(const std::string& host, uint16_t port, double timeout, const STlsCertificate* certificate = nullptr) {
        SEnd* end = &m_Client;
        end->connection->Initialize(end->context.Get(), &m_Queue, &m_Io, &m_Timers, &end->recorder);
        // Certificate and connect share one task, so the certificate is in place before the
        // handshake can begin. If it is refused, the assertion leaves the lambda and no connect is
        // started. Capturing the arguments by reference works because Run waits for the task.
        Run(end->context.Get(), [&, end] {
            if (certificate) {
                ASSERT_TRUE(end->connection->SetCertificate(*certificate));
            }
            end->connection->StartConnect(host, port, timeout);
        });
    }

    // Port 0 lets the system choose a free port, which tests then read from m_Listener->Port().
    // The address is IPv4 only, which the test with several addresses relies on.
    void Listen() { ASSERT_TRUE(m_Listener->Start("127.0.0.1", 0, &m_Queue, &m_Io, m_Context, this)); }

    // Accepted connections get their own context and recorder, as the server engine's records do.
    void OnListenerConnectionRequest(int fd, const std::string& address, uint16_t port, CTlsContext* context) override {
        auto end = std::make_unique<SEnd>();
        // The raw pointer stays valid after the move into m_Accepted: growing the vector moves the
        // unique_ptr, not the SEnd it points to.
        SEnd* raw = end.get();
        raw->connection->Initialize(raw->context.Get(), &m_Queue, &m_Io, &m_Timers, &raw->recorder);
        // Has to precede the StartAccept task, which begins the handshake the limit applies to. 0
        // leaves the connection's own default, kHandshakeLimit.
        if (m_HandshakeLimit > 0) raw->connection->SetHandshakeLimit(m_HandshakeLimit);
        // Captured by the task below, so the context is still held when StartAccept runs, after
        // this callback has returned.
        CSmartPtr<CTlsContext*> keep(context);
        m_Queue.Submit([raw, fd, keep] {
            raw->connection->StartAccept(fd, keep.Get());
            raw->started = true;
        }, raw->context.Get());
        // The task is already queued when the end is listed, so either may happen first; Accepted
        // therefore checks both the list and the started flag.
        std::lock_guard lock(m_Mutex);
        m_PeerAddress = address;
        m_PeerPort = port;
        m_Accepted.push_back(std::move(end));
    }
    void OnListenerDisconnected() override {}
    void OnListenerError(os::EStatusCode) override {}

    // Waits for the connection with index i, counted from 0 in the order of acceptance, and gives
    // nullptr when it does not come in time. Requiring started means that a test which moves the
    // clock next does so with the handshake already under way.
    SEnd* Accepted(size_t i = 0) {
        SEnd* end = nullptr;
        WaitUntil([&] {
            std::lock_guard lock(m_Mutex);
            if (m_Accepted.size() > i && m_Accepted[i]->started) end = m_Accepted[i].get();
            return end != nullptr;
        });
        return end;
    }

    // Moves the virtual clock by `seconds` and returns once every timer due by then has run on
    // the given contexts: a probe timer due right after them is seen to fire, then a task of
    // each context (which runs after any of its timers submitted before it).
    void AdvanceAndSettle(double seconds, const std::vector<SEnd*>& ends) {
        std::atomic<bool> fired{false};
        CTimerTask probe([&](CTimerTask*) { fired = true; });
        // The probe falls due just after everything due by `seconds`, so the timer service
        // hands those to the queue before it.
        m_Clock.Advance(seconds + 1e-6);
        // Scheduled with no delay after the clock has moved, so it is due at the new time. The
        // extra microsecond adds up over calls: steps of 14.5 and 0.5 from 1000.0 lead to
        // 1014.500001 and then 1015.000002, just past a limit due at 1015.0.
        m_Timers.Schedule(probe, 0, 0);
        const bool ok = WaitUntil([&] { return fired.load(); });
        // The probe and the flag it sets live on this stack frame, so the queue has to let go of
        // the probe before the function returns. The assertion comes after this step, because a
        // failing one returns at once.
        m_Timers.Cancel(probe);
        m_Queue.WaitForTask(&probe);
        ASSERT_TRUE(ok);
        for (SEnd* end : ends) Run(end->context.Get(), [] {});
    }

    // Computes the expected value from the local certificate, to compare with what the other end
    // read from the TLS session.
    std::string Signature(const STlsCertificate& c) { return CSslConnection::GetCertificateInfo(c).fingerprint; }

    platform::CVirtualClock m_Clock{1000.0};
    // Declared before the two services, which take its address; members are destroyed in reverse,
    // so the queue outlasts them.
    CTaskQueue m_Queue{"zmr-lantest", 3};
    CIoEventService m_Io{&m_Queue};
    CTimerService m_Timers{&m_Queue};
    testing::CTempFolder m_Dir;
    STlsCertificate m_CertA;
    STlsCertificate m_CertB;
    CSmartPtr<CTlsContext*> m_Context;
    CSmartPtr<CTlsListener*> m_Listener{new CTlsListener};
    SEnd m_Client;
    std::mutex m_Mutex;
    // Held by pointer because tasks and connections keep addresses into each SEnd, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<SEnd>> m_Accepted;  // guarded by m_Mutex
    std::string m_PeerAddress;                      // guarded by m_Mutex
    uint16_t m_PeerPort = 0;                        // guarded by m_Mutex
    double m_HandshakeLimit = 0;
};

TEST_F(TlsConnectionTest, OurClientAndListenerExchangeAndKnowEachOthersCertificate) {
    Listen();
    const uint16_t port = m_Listener->Port();
    ASSERT_NE(port, 0);
    Connect("127.0.0.1", port, 2.0, &m_CertA);
    SEnd* server = Accepted();
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("established") && server->recorder.Has("established"); }));
    EXPECT_EQ(m_Client.recorder.PeerSignature(), Signature(m_CertB));
    EXPECT_EQ(server->recorder.PeerSignature(), Signature(m_CertA));
    {
        std::lock_guard lock(m_Mutex);
        EXPECT_EQ(m_PeerAddress, "127.0.0.1");
        EXPECT_NE(m_PeerPort, 0);
    }

    // More than the BIO pair holds, both ways, taken in as many pieces as TLS accepts.
    std::string big(300000, '\0');
    // Byte i is the letter 'a' + i % 26: 0 gives 'a', 25 gives 'z', 26 'a' again. Unlike a uniform
    // filling, this lets the comparison notice bytes that arrive in the wrong order. At 300,000
    // bytes the text fills the 64,000-byte pair more than four times.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    // Send may take part of the data or nothing, so offset remembers how far it got. Each attempt
    // is a task of its own: between attempts the connection's event tasks get their turn on the
    // same context and move bytes to the socket. A loop inside one task would keep them out.
    auto sendAll = [&](SEnd* end, const std::string& data) {
        size_t offset = 0;
        ASSERT_TRUE(WaitUntil([&] {
            Run(end->context.Get(), [&] { offset += end->connection->Send(data.data() + offset, data.size() - offset); });
            return offset == data.size();
        }));
    };
    sendAll(&m_Client, big);
    ASSERT_TRUE(WaitUntil([&] { return server->recorder.Received().size() == big.size(); }));
    EXPECT_EQ(server->recorder.Received(), big);
    sendAll(server, "reply");
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Received() == "reply"; }));

    // The client's connect time-out has no effect once the handshake is done.
    AdvanceAndSettle(5.0, {&m_Client, server});
    // Five seconds is well past the 2.0 given to Connect, and timers due by then have already run,
    // so a connect timer left armed would show here.
    EXPECT_FALSE(m_Client.recorder.Has("error:FAILURE"));

    // An orderly close: the server sees the close, the client's shutdown ends when answered
    // (or when the peer's end of file is seen first; its owner then closes it).
    Run(m_Client.context.Get(), [&] { m_Client.connection->Shutdown(); });
    // The server's own Shutdown must wait for this. Only when the client's close has arrived can
    // it finish within the call and leave the descriptor at -1; otherwise it would still be
    // waiting for an answer.
    ASSERT_TRUE(WaitUntil([&] { return server->recorder.Has("disconnected"); }));
    Run(server->context.Get(), [&] {
        server->connection->Shutdown();
        EXPECT_EQ(server->connection->Descriptor(), -1);  // the client's close was there already
    });
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("disconnected"); }));
    EXPECT_FALSE(m_Client.recorder.Has("error:FAILURE"));

    // A shut listener accepts nothing more.
    m_Listener->Shutdown();
    EXPECT_FALSE(testing::PortAccepts(port));
}

TEST_F(TlsConnectionTest, ClientAgainstOpensslServerPresentsItsCertificate) {
    // -Verify 1: the tool requires our certificate; -rev answers each line reversed.
    testing::COpenSslServer server;
    ASSERT_TRUE(server.Start(m_Dir / "b", {"-Verify", "1", "-rev"}, m_Dir / "s_server.log"));
    Connect("127.0.0.1", uint16_t(server.port), 2.0, &m_CertA);
    // Waits for whatever event comes first, so that a failure ends the wait at once and the next
    // line shows what was reported instead.
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("established") || m_Client.recorder.Count() > 0; }));
    ASSERT_EQ(m_Client.recorder.First(), "established");
    EXPECT_EQ(m_Client.recorder.PeerSignature(), Signature(m_CertB));
    const std::string line = "hello lan\n";
    size_t sent = 0;
    ASSERT_TRUE(WaitUntil([&] {
        Run(m_Client.context.Get(), [&] { sent += m_Client.connection->Send(line.data() + sent, line.size() - sent); });
        return sent == line.size();
    }));
    // "hello lan" reversed is "nal olleh". Searching for it, not comparing the whole text, leaves
    // room for line ends and for other output of the tool.
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Received().find("nal olleh") != std::string::npos; }))
        << m_Client.recorder.Received();
}

TEST_F(TlsConnectionTest, ListenerAgainstOpensslClientWithItsCertificate) {
    Listen();
    const std::string input = m_Dir.Write("in.txt", "ping from s_client\n");
    CChildProcess client;
    CChildProcess::SOptions options;
    options.in = {-1, input, false};
    options.captureOutput = true;
    options.errToOut = true;
    // With -quiet the tool stays connected after the end of its input file. Otherwise it would
    // close once the ping was sent, and the answer further down could not reach it.
    ASSERT_TRUE(client.Start({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(m_Listener->Port()),
                              "-cert", m_Dir / "a.crt", "-key", m_Dir / "a.key"},
                             options));
    SEnd* server = Accepted();
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitUntil([&] { return server->recorder.Received() == "ping from s_client\n"; }))
        << server->recorder.Received();
    EXPECT_EQ(server->recorder.PeerSignature(), Signature(m_CertA));
    size_t sent = 0;
    const std::string answer = "pong from agent\n";
    ASSERT_TRUE(WaitUntil([&] {
        Run(server->context.Get(), [&] { sent += server->connection->Send(answer.data() + sent, answer.size() - sent); });
        return sent == answer.size();
    }));
    EXPECT_TRUE(client.ReadUntilContains("pong from agent", 20.0)) << client.Output();
}

TEST_F(TlsConnectionTest, PeerOfferingOnlyTls11IsRefusedOnBothSides) {
    // SECLEVEL 0 lets the tool speak TLS 1.1 at all; our side must still refuse it.
    const std::vector<std::string> tls11 = {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"};
    {
        // The block ends this server before the second half, where the roles change and our
        // listener faces the tool as client.
        testing::COpenSslServer server;
        std::vector<std::string> options = tls11;
        ASSERT_TRUE(server.Start(m_Dir / "b", options, m_Dir / "s_server11.log"));
        Connect("127.0.0.1", uint16_t(server.port), 2.0, &m_CertA);
        ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Count() > 0; }));
        EXPECT_EQ(m_Client.recorder.First(), "error:FAILURE");
        EXPECT_FALSE(m_Client.recorder.Has("established"));
    }
    Listen();
    CChildProcess client;
    std::vector<std::string> argv = {"openssl", "s_client", "-quiet", "-connect",
                                     "127.0.0.1:" + std::to_string(m_Listener->Port()), "-cert", m_Dir / "a.crt", "-key",
                                     m_Dir / "a.key"};
    argv.insert(argv.end(), tls11.begin(), tls11.end());
    ASSERT_TRUE(client.Start(argv, m_Dir / "s_client11.log"));
    SEnd* server = Accepted();
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitUntil([&] { return server->recorder.Count() > 0; }));
    EXPECT_EQ(server->recorder.First(), "error:FAILURE");
    EXPECT_FALSE(server->recorder.Has("established"));
    // The tool did offer TLS 1.1 and was told the version is refused.
    EXPECT_NE(client.WaitExit(20.0), -1);
    std::string log;
    // If the file cannot be opened, log stays empty and the search below fails, so a missing log
    // does not pass unnoticed.
    if (FILE* f = fopen((m_Dir / "s_client11.log").c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, f)) log.append(buffer, n);
        fclose(f);
    }
    // OpenSSL prints these words for the alert about an unsupported version. They separate a
    // refusal by our side from a tool that failed for some other reason, which the server's
    // FAILURE alone would not.
    EXPECT_NE(log.find("protocol version"), std::string::npos) << log;
}

TEST_F(TlsConnectionTest, AcceptedPeerThatNeverSpeaksIsClosedAtTheHandshakeLimit) {
    Listen();
    // A plain TCP socket: the connection is accepted, but no TLS byte ever follows, so the
    // handshake limit is what ends it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_Listener->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval limit{20, 0};  // the recv below must not hang a failing test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SEnd* server = Accepted();
    ASSERT_TRUE(server);
    Run(server->context.Get(), [&] { EXPECT_EQ(server->connection->Status(), CTlsConnection::status_accepting); });

    AdvanceAndSettle(14.5, {server});
    // At 14.5 of the 15 seconds nothing may have been reported yet; the next half second reaches
    // the limit. Together the two checks pin the limit from both sides.
    EXPECT_EQ(server->recorder.Count(), 0u);
    AdvanceAndSettle(0.5, {server});
    EXPECT_EQ(server->recorder.First(), "error:FAILURE");
    Run(server->context.Get(), [&] { EXPECT_EQ(server->connection->Descriptor(), -1); });
    // The peer sees the close.
    char byte;
    // 0 means the peer closed the connection. The receive time-out set above would give -1 and a
    // stray byte would give 1, so both fail the check.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
}

TEST_F(TlsConnectionTest, StalledHandshakeEndsAtTheConnectTimeout) {
    struct SCase {
        double timeout;    // given to StartConnect
        double quietUpTo;  // nothing happens up to here
        double endsAt;     // FAILURE reported here
    };
    // 0 leaves the handshake bound; a longer time-out is cut to it.
    const SCase cases[] = {{2.0, 1.9, 2.0}, {0.0, 14.9, 15.0}, {60.0, 14.9, 15.0}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.timeout);
        testing::CListener silent;  // accepts the TCP connection in its backlog, never speaks TLS
        m_Client.connection = std::make_unique<CTlsConnection>();
        // The connection is new for each case but the recorder is the same, and an earlier FAILURE
        // would satisfy the check below.
        m_Client.recorder.Clear();
        Connect("127.0.0.1", uint16_t(silent.Port()), c.timeout, &m_CertA);
        AdvanceAndSettle(c.quietUpTo, {&m_Client});
        EXPECT_EQ(m_Client.recorder.Count(), 0u);
        // For the first case this is 2.0 - 1.9, about 0.1, which brings the total to 2.0; for the
        // other two it is 15.0 - 14.9. The microsecond added by each AdvanceAndSettle outweighs
        // the rounding of the subtraction.
        AdvanceAndSettle(c.endsAt - c.quietUpTo, {&m_Client});
        EXPECT_EQ(m_Client.recorder.First(), "error:FAILURE");
        Run(m_Client.context.Get(), [&] { EXPECT_EQ(m_Client.connection->Descriptor(), -1); });
    }
}

TEST_F(TlsConnectionTest, ClosedPortIsReportedAsFailure) {
    const int port = testing::FreePort();
    Connect("127.0.0.1", uint16_t(port), 2.0, &m_CertA);
    // The virtual clock stands still here, so the 2.0 time-out cannot expire: the error has to
    // come from the refused connect itself.
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Count() > 0; }));
    EXPECT_EQ(m_Client.recorder.First(), "error:FAILURE");
}

TEST_F(TlsConnectionTest, UnansweredShutdownEndsAfterTwoSeconds) {
    Listen();
    Connect("127.0.0.1", m_Listener->Port(), 2.0, &m_CertA);
    SEnd* server = Accepted();
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("established") && server->recorder.Has("established"); }));
    // The server reads the close notification but never answers it (nor closes).
    Run(m_Client.context.Get(), [&] { m_Client.connection->Shutdown(); });
    // Shows that the close notification has left the client and arrived, before the clock moves
    // towards the shutdown limit.
    ASSERT_TRUE(WaitUntil([&] { return server->recorder.Has("disconnected"); }));
    AdvanceAndSettle(1.9, {&m_Client});
    EXPECT_FALSE(m_Client.recorder.Has("disconnected"));
    AdvanceAndSettle(0.1, {&m_Client});
    // 1.9 and 0.1 make up kShutdownTimeout. An unanswered shutdown ends as a disconnect, the same
    // event as an answered one, and not as an error.
    EXPECT_TRUE(m_Client.recorder.Has("disconnected"));
    Run(m_Client.context.Get(), [&] { EXPECT_EQ(m_Client.connection->Descriptor(), -1); });
}

// A TLS listener of the test on ::1 only (ours listen on IPv4): accepted sockets go to the test.
class CIpv6Listener {
public:
    CIpv6Listener() {
        m_Fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_Fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        // The port in address is still 0, so bind picks a free one and getsockname reads it back.
        // m_Port is set only when all three calls succeed; 0 tells the test that there is no
        // usable IPv6 loopback.
        if (bind(m_Fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(m_Fd, 4) == 0 &&
            getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_Port = ntohs(address.sin6_port);
        }
    }
    ~CIpv6Listener() { Close(); }
    // Setting the descriptor to -1 makes a second call harmless, such as the destructor's after an
    // explicit Close.
    void Close() {
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
    }
    uint16_t Port() const { return m_Port; }
    // The next connection, or -1 when none came within the time.
    int Accept(int milliseconds) {
        // poll returns 0 on time-out and -1 on error, and both become -1 here. The caller owns the
        // descriptor it receives; the test hands it to StartAccept, which takes it over.
        pollfd p{m_Fd, POLLIN, 0};
        if (poll(&p, 1, milliseconds) != 1) return -1;
        return accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

// A port bound on one loopback address and never listened on: connects to it are refused, and no
// other test running at the same time can listen there meanwhile. 0 takes any free port.
class CRefusingPort {
public:
    // Binding without listening makes the system refuse connects to the port while keeping it
    // occupied. When the port is already taken, bind fails and Port() stays 0.
    CRefusingPort(int family, uint16_t port) {
        m_Fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            const int one = 1;
            setsockopt(m_Fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto* in = reinterpret_cast<sockaddr_in6*>(&address);
            in->sin6_family = AF_INET6;
            in->sin6_port = htons(port);
            in->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        if (bind(m_Fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_Port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        }
    }
    ~CRefusingPort() {
        if (m_Fd >= 0) close(m_Fd);
    }
    // A copy would hold the same descriptor, and the two destructors would close it twice.
    CRefusingPort(const CRefusingPort&) = delete;
    CRefusingPort& operator=(const CRefusingPort&) = delete;
    uint16_t Port() const { return m_Port; }  // 0 when the port could not be held

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

SPeerAddress V4(uint16_t port) {
    SPeerAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The length is that of the family's own structure, not of the larger sockaddr_storage around
    // it. The port is given in host order and stored in network order.
    a.length = sizeof(sockaddr_in);
    return a;
}

SPeerAddress V6(uint16_t port) {
    SPeerAddress a;
    auto* in = reinterpret_cast<sockaddr_in6*>(&a.address);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    in->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
    return a;
}

// "localhost" standing for 127.0.0.1 and ::1, one of which refuses: the connection ends up with
// the address that answers, whichever comes first; when both refuse, FAILURE is reported.
TEST_F(TlsConnectionTest, HostWithSeveralAddressesConnectsToTheOneThatAnswers) {
    Listen();
    const uint16_t v4 = m_Listener->Port();
    CIpv6Listener six;
    ASSERT_NE(six.Port(), 0) << "no IPv6 loopback";
    const uint16_t v6 = six.Port();
    // The same port on the other family refuses, held so for the whole test.
    CRefusingPort v4OnSix(AF_INET6, v4), v6OnFour(AF_INET, v6), closed6(AF_INET6, 0), closed4(AF_INET, 0);
    // A port that could not be held might be answered by some other process, and a case that
    // counts on a refusal would then prove nothing.
    for (const CRefusingPort* held : {&v4OnSix, &v6OnFour, &closed6, &closed4}) ASSERT_NE(held->Port(), 0);
    struct SCase {
        const char* name;
        std::vector<SPeerAddress> addresses;
        const char* answers;  // "v4", "v6" or nothing
    };
    const SCase cases[] = {
        {"::1 refuses, 127.0.0.1 answers", {V6(v4), V4(v4)}, "v4"},
        {"127.0.0.1 refuses, ::1 answers", {V4(v6), V6(v6)}, "v6"},
        {"the first answers", {V4(v4), V6(v4)}, "v4"},
        {"both refuse", {V6(closed6.Port()), V4(closed4.Port())}, ""},
    };
    // Index into m_Accepted, raised only by the cases that our IPv4 listener answers: the first
    // case takes 0 and the third takes 1, since the second goes to the IPv6 listener.
    size_t acceptedByOurs = 0;
    std::vector<std::unique_ptr<SEnd>> sixEnds;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's connection before the recorder is cleared. Close makes no
        // callback and Run waits for it, so nothing from the old connection lands in the new
        // case's record.
        Run(m_Client.context.Get(), [&] { m_Client.connection->Close(); });
        m_Client.recorder.Clear();
        // Replaced in each round; c refers to an element of cases, which outlasts the loop. The
        // port argument is ignored because each address carries its own, which is why Connect
        // below can pass 0.
        m_Client.connection->SetResolver([&c](const std::string& host, uint16_t, std::vector<SPeerAddress>& out, std::string&) {
            EXPECT_EQ(host, "localhost");
            out = c.addresses;
            return true;
        });
        Connect("localhost", 0, 2.0, &m_CertA);
        const std::string answers = c.answers;
        if (answers == "v6") {
            // Nothing else serves this listener, so the test accepts the connection and starts the
            // server side itself; without that the client's handshake would wait for an answer
            // that never comes.
            const int fd = six.Accept(20000);
            ASSERT_GE(fd, 0);
            sixEnds.push_back(std::make_unique<SEnd>());
            SEnd* end = sixEnds.back().get();
            end->connection->Initialize(end->context.Get(), &m_Queue, &m_Io, &m_Timers, &end->recorder);
            CSmartPtr<CTlsContext*> keep = m_Context;
            Run(end->context.Get(), [end, fd, keep] { end->connection->StartAccept(fd, keep.Get()); });
        } else if (answers == "v4") {
            ASSERT_TRUE(Accepted(acceptedByOurs++));
        }
        ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Count() > 0; }));
        if (answers.empty()) {
            // Reported once the last address has refused (by each of its events, as any socket
            // error is; the owner acts on the first).
            EXPECT_EQ(m_Client.recorder.First(), "error:FAILURE");
            EXPECT_FALSE(m_Client.recorder.Has("established"));
        } else {
            // Nothing was reported for the address that refused.
            EXPECT_EQ(m_Client.recorder.First(), "established");
            EXPECT_EQ(m_Client.recorder.PeerSignature(), Signature(m_CertB));
        }
    }
    // These ends are not in m_Accepted, so TearDown does not reach them; they are closed here,
    // while the queue still runs.
    for (auto& end : sixEnds) Run(end->context.Get(), [&] { end->connection->Close(); });
}

TEST(PeerResolver, LocalhostGivesIpv4AddressesFirst) {
    std::vector<SPeerAddress> addresses;
    std::string error;
    ASSERT_TRUE(ResolvePeer("localhost", 7000, addresses, error)) << error;
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.front().address.ss_family, AF_INET);
    // Once an IPv6 address was seen, a later IPv4 one fails the check. The loop also holds on a
    // machine where localhost has IPv4 addresses only.
    bool sawIpv6 = false;
    for (const SPeerAddress& a : addresses) {
        if (a.address.ss_family == AF_INET6) sawIpv6 = true;
        EXPECT_FALSE(sawIpv6 && a.address.ss_family == AF_INET) << "an IPv4 address after an IPv6 one";
    }
    // Emptied so that the count below covers this call alone. A literal address has to give
    // exactly one entry, as a repeated one would make the connection try the same address twice.
    addresses.clear();
    ASSERT_TRUE(ResolvePeer("::1", 7000, addresses, error)) << error;
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].address.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&addresses[0].address)->sin6_port), 7000);
}

}  // namespace
}  // namespace velko
