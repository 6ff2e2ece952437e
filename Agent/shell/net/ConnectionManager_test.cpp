#include "Agent/shell/net/ConnectionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "Agent/shell/net/NetTestSupport.h"
#include "Agent/shell/net/Proxies.h"
#include "common/base/Error.h"
#include "common/text/testing/AllocatedBytes.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "platform/secrets/SecretStore.h"

namespace velko {
namespace {

using namespace net_testing;
using velko::testing::Pump;

class CTestConfiguration : public IConnectionConfiguration {
public:
    std::string ServerName() const override { return "127.0.0.1"; }
    std::vector<SConnectionSettings> ConnectionPorts() const override { return ports; }
    SSslSettings SslSettings() const override { return ssl; }
    TProxySettings ProxySettings() const override { return proxy; }
    std::vector<SConnectionSettings> ports;
    SSslSettings ssl;
    TProxySettings proxy;
};

class CTestClient : public CConnectionManagerClient {
public:
    void MessageReceived() override { ++received; }
    void ConnectionEstablished() override { ++established; }
    void ConnectionFailed() override { ++failed; }
    void ConnectionError(const TError& e) override {
        lastError = int(e.code);
        ++errors;
    }
    void ConnectionClosed() override { ++closed; }
    std::atomic<int> received{0}, established{0}, failed{0}, errors{0}, closed{0}, lastError{0};
};

class CTestNotifier : public IConnectionManagerNotifier {
public:
    void NotifyAgentEvent(const std::string& name, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(name);
    }
    void NotifyAgentEventCoalesce(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& values) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(name);
        lastValues = values;
    }
    void NotifyConnectionError(const std::string& key, const std::string& text, const TError& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        errorKeys.push_back(key + "|" + text + "|" + std::to_string(e.code));
    }
    std::mutex mutex;
    std::vector<std::string> events, errorKeys;
    std::vector<std::pair<std::string, std::string>> lastValues;
};

class ConnectionManagerTest : public CEmulatorSuite {
protected:
    void SetUp() override {
        CEmulatorSuite::SetUp();
        if (HasFatalFailure()) return;
        platform::SetClock(&m_Clock);
        m_Config.ssl.trustedFingerprints.push_back(HexDecode(s_Emulator->fingerprint));
    }
    void TearDown() override {
        m_Manager.reset();
        EXPECT_TRUE(NoConnectionThreads());
        platform::SetClock(nullptr);
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        platform::CEventLoop::Current()->ClockChanged();
        if (m_Manager) m_Manager->ClockChanged();
    }
    void StartManager() {
        m_Manager = std::make_unique<CConnectionManager>();
        m_Manager->Initialize(&m_Config, &m_Client, &m_Notifier);
        m_Manager->SetRejectPause(0.01);
        ASSERT_TRUE(m_Manager->Start());
    }

    platform::CVirtualClock m_Clock;
    CMemoryLogger m_Log{4};
    CTestConfiguration m_Config;
    CTestClient m_Client;
    CTestNotifier m_Notifier;
    std::unique_ptr<CConnectionManager> m_Manager;
};

TEST_F(ConnectionManagerTest, SecondPortWinsTheRaceAndCarriesCompressedFrames) {
    int refused = FreePort();
    int port = s_Emulator->ports[1];
    m_Config.ports = {{uint32_t(refused), true}, {uint32_t(port), true}, {uint32_t(refused), true}};
    StartManager();
    EXPECT_FALSE(m_Manager->Send(CMessage(250, 1, 0, "too early")));
    ASSERT_TRUE(Pump([&] { return m_Log.Contains(": connection failed"); }));
    EXPECT_FALSE(m_Log.Contains("Starting connection (1)"));
    EXPECT_EQ(0u, m_Manager->ActivePort());
    EXPECT_EQ(CConnectionManager::kConnecting, m_Manager->State());

    Advance(5);
    ASSERT_TRUE(Pump([&] { return m_Client.established == 1; })) << [&] { std::string t; for (auto& l : m_Log.Lines()) if (l.find("SSL ") == std::string::npos) t += l + "\n"; return t; }();
    EXPECT_TRUE(m_Log.Contains("Making connection (1) current [port " + std::to_string(port) + ", SSL]"));
    Advance(10);
    Pump([] { return false; }, 0.05);
    EXPECT_FALSE(m_Log.Contains("Starting connection (2)"));
    EXPECT_EQ(0, m_Client.failed);
    EXPECT_EQ(CConnectionManager::kConnected, m_Manager->State());
    EXPECT_EQ(uint32_t(port), m_Manager->ActivePort());
    uint32_t address = 0;
    EXPECT_EQ(0, m_Manager->GetLocalAddress(address));
    EXPECT_EQ("127.0.0.1", m_Manager->ServerName());

    // A large compressible payload goes out compressed and comes back compressed.
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i % 50) + "\n";
    ASSERT_TRUE(m_Manager->Send(CMessage(250, 77, kMessageCompressed | 2, payload)));
    ASSERT_TRUE(m_Manager->Send(CMessage(250, 78, 0, "plain")));
    std::vector<CSmartPtr<CMessage*>> got;
    ASSERT_TRUE(Pump([&] {
        while (auto m = m_Manager->NextMessage()) got.push_back(m);
        return got.size() == 2;
    })) << [&] { std::string t; for (auto& l : m_Log.Lines()) if (l.find("SSL ") == std::string::npos) t += l + "\n"; return t; }();
    EXPECT_EQ(78u, got[0]->Id());  // priority 0 before priority 2
    EXPECT_EQ(77u, got[1]->Id());
    EXPECT_EQ(kMessageCompressed | 2, got[1]->Flags());
    EXPECT_EQ(payload, got[1]->PayloadString());
    // The emulator saw it compressed on the wire.
    std::string events = s_Emulator->Events();
    size_t at = events.find("\"id\": 77");
    ASSERT_NE(std::string::npos, at);
    std::string line = events.substr(events.rfind('\n', at) + 1, events.find('\n', at) - events.rfind('\n', at));
    EXPECT_NE(std::string::npos, line.find("\"flags\": 10"));
    // The connection's thread tells the client after it has listed what it read: a message can
    // be taken off the list just before that notice.
    EXPECT_TRUE(Pump([&] { return m_Client.received > 0; }));

    m_Manager->Stop();
    EXPECT_EQ(CConnectionManager::kStopped, m_Manager->State());
    EXPECT_FALSE(m_Manager->Send(CMessage(250, 2, 0, "after stop")));
}

TEST_F(ConnectionManagerTest, NothingReachableFailsOnceAfterTheLastPort) {
    int refused = FreePort();
    m_Config.ports = {{uint32_t(refused), true}, {uint32_t(refused), true}, {uint32_t(refused), true}};
    StartManager();
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(Pump([&] { return m_Manager->AttemptCount() == 0; }));
        EXPECT_EQ(0, m_Client.failed);
        Advance(5);
        ASSERT_TRUE(Pump([&] { return m_Log.Contains("Starting connection (" + std::to_string(i) + ")"); }));
    }
    ASSERT_TRUE(Pump([&] { return m_Client.failed == 1; }));
    Advance(20);
    Pump([] { return false; }, 0.05);
    EXPECT_EQ(1, m_Client.failed);
    EXPECT_EQ(CConnectionManager::kStopped, m_Manager->State());
    std::lock_guard<std::mutex> lock(m_Notifier.mutex);
    ASSERT_EQ(1u, m_Notifier.errorKeys.size());
    EXPECT_EQ("Connection.ConnectionFailed|Cannot establish connection|" + std::to_string(ECONNREFUSED),
              m_Notifier.errorKeys[0]);
}

TEST_F(ConnectionManagerTest, RefusedCertificateOnEveryPortEndsWithoutAConnection) {
    m_Config.ssl.trustedFingerprints = {std::string(32, 'x')};
    m_Config.ports = {{uint32_t(s_Emulator->ports[0]), true}};
    StartManager();
    // The pause after a refused certificate runs on the virtual clock too.
    ASSERT_TRUE(Pump([&] {
        m_Clock.Advance(0.05);
        return m_Log.Contains(": connection read closed");
    }));
    EXPECT_TRUE(m_Log.Contains("ValidateFingerprint: signature not trusted"));
    EXPECT_EQ(0, m_Client.established);
    EXPECT_EQ(0u, m_Manager->AttemptCount());
}

// The configuration names a SOCKS proxy without a user; the manager completes the credentials
// from the secret store item of the proxy host for every attempt.
TEST_F(ConnectionManagerTest, SocksCredentialsFromTheSecretStore) {
    CTempDir dir;
    setenv("XDG_DATA_HOME", dir.Path().c_str(), 1);
    platform::CSecretStore store(platform::CSecretStore::kFilesOnly);
    ASSERT_TRUE(store.Store(kSocksSecretService, "127.0.0.1", "alice:s3cret"));
    int port = FreePort();
    CProcess proxy;
    ASSERT_TRUE(proxy.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
                            dir.File("socks.log")));
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }));
    m_Config.proxy = {{"socks_enabled", "true"}, {"socks_server", "127.0.0.1"}, {"socks_port", std::to_string(port)}};
    m_Config.ports = {{uint32_t(s_Emulator->ports[0]), true}};
    m_Manager = std::make_unique<CConnectionManager>();
    m_Manager->Initialize(&m_Config, &m_Client, &m_Notifier);
    m_Manager->SetSecretStore(&store);
    ASSERT_TRUE(m_Manager->Start());
    ASSERT_TRUE(Pump([&] { return m_Client.established == 1; })) << ::testing::PrintToString(m_Log.Lines());
    EXPECT_TRUE(m_Log.Contains("Starting SOCKS v5 to 127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(m_Log.Contains("s3cret"));
    m_Manager->Stop();
    unsetenv("XDG_DATA_HOME");
}

// The manager joins the notification manager's clients for its whole life, so that a status
// request from the programs reports the speeds at once.
class CClientListManager : public INotificationManager {
public:
    void AddClient(CNotificationClient* client) override { clients.push_back(client); }
    void RemoveClient(CNotificationClient* client) override { std::erase(clients, client); }
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
    std::vector<CNotificationClient*> clients;
};

TEST_F(ConnectionManagerTest, StatusRequestReportsTheSpeeds) {
    CClientListManager list;
    SetNotificationManager(&list);
    StartManager();
    ASSERT_EQ(1u, list.clients.size());
    m_Manager->Stop();
    {
        std::lock_guard<std::mutex> lock(m_Notifier.mutex);
        m_Notifier.events.clear();
    }
    list.clients[0]->OnReportStatus();
    {
        std::lock_guard<std::mutex> lock(m_Notifier.mutex);
        EXPECT_EQ(std::vector<std::string>{"speed_status"}, m_Notifier.events);
    }
    m_Manager.reset();
    EXPECT_TRUE(list.clients.empty());
    SetNotificationManager(nullptr);
}

TEST_F(ConnectionManagerTest, OutputLimitHoldsTrafficUntilVirtualTimePasses) {
    m_Config.ports = {{uint32_t(s_Emulator->ports[0]), true}};
    StartManager();
    ASSERT_TRUE(Pump([&] { return m_Client.established == 1; }));
    m_Manager->SetOutputLimit(100000);
    EXPECT_EQ(50000u, m_Manager->OutputChunkSize());
    std::string payload(300000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 2654435761u) >> 13);
    ASSERT_TRUE(m_Manager->Send(CMessage(250, 5, 0, payload)));
    CSmartPtr<CMessage*> echo;
    // Three seconds' worth of bytes cannot leave while the clock stands still.
    EXPECT_FALSE(Pump([&] { return bool(echo = m_Manager->NextMessage()); }, 0.3));
    for (int i = 0; i < 40 && !echo; ++i) {
        Advance(0.25);
        Pump([&] { return bool(echo = m_Manager->NextMessage()); }, 0.05);
    }
    ASSERT_TRUE(Pump([&] { return echo || bool(echo = m_Manager->NextMessage()); }, 2.0))
        << [&] { std::string t; for (auto& l : m_Log.Lines()) if (l.find("SSL ") == std::string::npos) t += l + "\n"; return t; }();
    EXPECT_EQ(payload, echo->PayloadString());
    m_Manager->OnReportStatus();
    std::lock_guard<std::mutex> lock(m_Notifier.mutex);
    ASSERT_EQ(4u, m_Notifier.lastValues.size());
    EXPECT_EQ("outputmax", m_Notifier.lastValues[3].first);
    EXPECT_GE(std::stoul(m_Notifier.lastValues[3].second), 100000u);
}

TEST(ConnectionManagerChunks, LimitsHalveTheChunkSize) {
    CConnectionManager manager;
    manager.SetInputLimit(40000);
    EXPECT_EQ(20000u, manager.InputChunkSize());
    manager.SetInputLimit(200000);
    EXPECT_EQ(65536u, manager.InputChunkSize());
    manager.SetBaseChunkSize(16384);
    manager.SetOutputLimit(20000);
    EXPECT_EQ(16384u, manager.InputChunkSize());
    EXPECT_EQ(10000u, manager.OutputChunkSize());
}

TEST(ConnectionManagerSpeed, StatusRequestReportsZeroWithoutAConnection) {
    CConnectionManager manager;
    CTestNotifier notifier;
    CTestConfiguration config;
    manager.Initialize(&config, nullptr, &notifier);
    manager.OnReportStatus();
    ASSERT_EQ(1u, notifier.events.size());
    EXPECT_EQ("speed_status", notifier.events[0]);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"input", "0"}, {"inputmax", "0"}, {"output", "0"}, {"outputmax", "0"}};
    EXPECT_EQ(expected, notifier.lastValues);
}

// A service that sends broken frames: the connection is dropped, the agent carries on.
const char* kFaultyService = R"(
import json, os, signal, sys, threading
from zmremu import Emulator, Plan, frames as fr
from zmremu.certs import atomic_write
d = sys.argv[1]
emu = Emulator(ports=[0, 0, 0, 0, 0, 0], state_dir=d)
cut = fr.truncated_frame()
# Five frames of a few KB that inflate to 10 MiB each, then silence.
inflating = b"".join(fr.encode_frame(250, i, bytes(10 << 20), fr.FLAG_COMPRESSED) for i in range(1, 6))
whole = b"".join(fr.encode_frame(250, i, b"chunk %d" % i) for i in range(1, 41))
emu.set_port_plan(0, Plan(on_connect=(fr.encode_frame(250, 9, b"before"), fr.bad_magic_frame())))
emu.set_port_plan(1, Plan(on_connect=(fr.oversized_frame(),)))
emu.set_port_plan(2, Plan(on_connect=(fr.huge_uncompressed_frame(),)))
emu.set_port_plan(3, Plan(on_connect=(cut,), close_after_sent=len(cut)))
emu.set_port_plan(4, Plan(on_connect=(whole,), close_after_sent=len(whole)))
emu.set_port_plan(5, Plan(on_connect=(inflating,)))
emu.start()
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
atomic_write(os.path.join(d, "state.json"), json.dumps(
    {"ports": emu.ports, "fingerprint": emu.certificate.fingerprint}).encode())
while not stop.wait(0.2):
    pass
emu.stop()
)";

TEST_F(ConnectionManagerTest, BrokenFramesCloseTheConnection) {
    CEmulator faulty;
    ASSERT_TRUE(faulty.Start({}, kFaultyService)) << faulty.Log();
    m_Config.ssl.trustedFingerprints = {HexDecode(faulty.fingerprint)};
    const std::pair<int, int> cases[] = {{0, EPROTO}, {1, EMSGSIZE}, {2, EMSGSIZE}, {3, ECONNRESET}};
    for (const auto& [index, error] : cases) {
        SCOPED_TRACE(index);
        m_Client.errors = 0;
        m_Config.ports = {{uint32_t(faulty.ports[size_t(index)]), true}};
        StartManager();
        ASSERT_TRUE(Pump([&] { return m_Client.errors == 1; })) << [&] { std::string t; for (auto& l : m_Log.Lines()) if (l.find("SSL ") == std::string::npos) t += l + "\n"; return t; }();
        EXPECT_EQ(error, m_Client.lastError);
        EXPECT_EQ(CConnectionManager::kStopped, m_Manager->State());
        // The frame that came whole before the broken one is still taken.
        CSmartPtr<CMessage*> before = m_Manager->NextMessage();
        EXPECT_EQ(index == 0 ? 9u : 0u, before ? before->Id() : 0u);
        EXPECT_FALSE(m_Manager->NextMessage());
        m_Manager.reset();
        EXPECT_TRUE(NoConnectionThreads());
    }
}

// The service sends forty messages and ends the connection before the client took any: those it
// read before the end are taken after the error is reported, in order (at least the first
// read's, which are more than the count that pauses reading), and a new connection starts with
// none of them.
TEST_F(ConnectionManagerTest, MessagesThatCameWholeBeforeTheEndAreTakenAfterIt) {
    CEmulator service;
    ASSERT_TRUE(service.Start({}, kFaultyService)) << service.Log();
    m_Config.ssl.trustedFingerprints = {HexDecode(service.fingerprint)};
    m_Config.ports = {{uint32_t(service.ports[4]), true}};
    StartManager();
    ASSERT_TRUE(Pump([&] { return m_Client.errors == 1; }));
    EXPECT_EQ(ECONNRESET, m_Client.lastError);
    std::vector<uint32_t> ids;
    while (CSmartPtr<CMessage*> m = m_Manager->NextMessage()) {
        EXPECT_EQ("chunk " + std::to_string(m->Id()), m->PayloadString());
        ids.push_back(m->Id());
    }
    ASSERT_GE(ids.size(), size_t(kInputPauseThreshold));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(i + 1, ids[i]);

    // Again, and the manager is started anew before they are taken: they belonged to the
    // connection that ended. (Nothing listens where it goes now: no new message can come.)
    m_Client.errors = 0;
    ASSERT_TRUE(m_Manager->Start());
    ASSERT_TRUE(Pump([&] { return m_Client.errors == 1; }));
    m_Config.ports = {{uint32_t(FreePort()), true}};
    ASSERT_TRUE(m_Manager->Start());
    EXPECT_FALSE(m_Manager->NextMessage());
}

// Compressed frames that each inflate to more than half the input's byte threshold, arriving in
// one read: they are inflated and listed a few at a time, not all at once, and those left in the
// read buffer are cut once the client took the others, though the service sends nothing more.
TEST_F(ConnectionManagerTest, CompressedFramesAreInflatedAFewAtATimeAndNoneIsLeftBehind) {
    CEmulator service;
    ASSERT_TRUE(service.Start({}, kFaultyService)) << service.Log();
    m_Config.ssl.trustedFingerprints = {HexDecode(service.fingerprint)};
    m_Config.ports = {{uint32_t(service.ports[5]), true}};
    testing::CAllocationWatch watch;
    StartManager();
    std::vector<uint32_t> ids;
    ASSERT_TRUE(Pump([&] {
        while (CSmartPtr<CMessage*> m = m_Manager->NextMessage()) {
            EXPECT_EQ(m->Payload().Size(), 10u << 20);
            ids.push_back(m->Id());
        }
        return ids.size() == 5;
    })) << ids.size();
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(0, m_Client.errors);
    if (testing::CAllocationWatch::Available()) {
        // Two listed at a time and a block of a third one's size at most (all five: 50 MiB).
        EXPECT_LT(watch.Peak(), 36u << 20);
    }
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// A service that floods requests and does not read the answers until the file "read" appears in
// its state folder.
const char* kNonReadingService = R"(
import json, os, signal, sys, threading
from zmremu import Emulator, Plan, frames as fr
from zmremu.certs import atomic_write
d = sys.argv[1]
emu = Emulator(ports=[0, 0], state_dir=d, echo=False)
flood = b"".join(fr.encode_frame(250, i, b"") for i in range(1, 20001))
emu.set_port_plan(0, Plan(read=False, on_connect=(flood,)))
emu.start()
# A small receive window, inherited by the accepted connection: the kernel must not absorb the
# answers the service does not read.
import socket
for listener in list(emu._listeners.values()):
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
atomic_write(os.path.join(d, "state.json"), json.dumps(
    {"ports": emu.ports, "fingerprint": emu.certificate.fingerprint}).encode())
reading = False
while not stop.wait(0.02):
    if not reading and os.path.exists(os.path.join(d, "read")):
        reading = True
        for c in list(emu.connections):
            c.plan.read = True
            c._wake()
emu.stop()
)";

// Every request is answered with 1 KiB; the service reads none of the answers. Reading stops once
// they pile up (past what the kernel buffers), and goes on when they drain. (That a small answer
// is held in little memory is the output queue's own test.)
TEST_F(ConnectionManagerTest, PeerThatDoesNotReadPausesReadingUntilItDrains) {
    CEmulator service;
    ASSERT_TRUE(service.Start({}, kNonReadingService)) << service.Log();
    m_Config.ssl.trustedFingerprints = {HexDecode(service.fingerprint)};
    m_Config.ports = {{uint32_t(service.ports[0]), true}};
    m_Log.SetTraceLevel(3);  // 20,000 messages: no trace lines
    StartManager();
    size_t answered = 0, mostHeld = 0;
    auto answer = [&] {
        while (CSmartPtr<CMessage*> m = m_Manager->NextMessage()) {
            m_Manager->Send(CMessage(4, m->Id(), 0, std::string(1024, 'a')));
            ++answered;
        }
        mostHeld = std::max(mostHeld, m_Manager->OutputQueuedBytes());
    };
    ASSERT_TRUE(Pump([&] {
        answer();
        return m_Manager->ReadingPausedForOutput() && m_Manager->InputWaitingCount() == 0;
    }, 60.0)) << answered;
    const size_t atPause = answered;
    // Paused: nothing more arrives however often the loop runs, and the answers stay bounded.
    for (int i = 0; i < 50; ++i) {
        Pump([&] { answer(); return false; }, 0.01);
    }
    EXPECT_EQ(atPause, answered);
    EXPECT_LT(answered, 20000u);
    // The answers to the requests of the last read (one TLS record of 14-byte requests) may come
    // on top.
    EXPECT_LE(mostHeld, kOutputPauseThreshold + (16384 / 14 + kInputPauseThreshold) * (1024 + 200));

    // The service reads again: the answers drain, reading resumes and every request is answered.
    WriteFile(service.Dir() + "/read", "");
    ASSERT_TRUE(Pump([&] {
        answer();
        return answered == 20000 && m_Manager->OutputQueuedBytes() == 0;
    }, 60.0)) << answered;
    EXPECT_FALSE(m_Manager->ReadingPausedForOutput());
    EXPECT_EQ(0, m_Client.errors.load());
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// File content whose first read blocks until the test lets it go (at most a second), as a slow
// or network disk does; then it delivers its bytes.
class CSlowDiskContent : public CContentProvider {
public:
    explicit CSlowDiskContent(std::string bytes) : m_Bytes(std::move(bytes)) {}
    uint64_t Size() const override { return m_Bytes.size() - m_Offset; }
    bool IsWritten() const override { return m_Offset == m_Bytes.size(); }
    int Write(CBuffer& output, uint32_t maximum) override {
        if (!readEnded) {
            reading = true;
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Released.wait_for(lock, std::chrono::seconds(1), [&] { return m_Go; });
            readEnded = true;
        }
        const size_t n = std::min<size_t>(maximum, m_Bytes.size() - m_Offset);
        output.Put(m_Bytes.data() + m_Offset, n);
        m_Offset += n;
        return 0;
    }
    // (Not Release: that name belongs to the reference count.)
    void LetGo() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Go = true;
        m_Released.notify_all();
    }
    std::atomic<bool> reading{false}, readEnded{false};

private:
    std::string m_Bytes;
    size_t m_Offset = 0;
    std::mutex m_Mutex;
    std::condition_variable m_Released;
    bool m_Go = false;
};

// While the connection's thread reads a file message's content from a slow disk, the main loop
// still sends: its pings are queued at once, not after the read, and everything arrives whole.
TEST_F(ConnectionManagerTest, SlowFileReadDoesNotHoldUpSendsOfTheMainLoop) {
    m_Config.ports = {{uint32_t(s_Emulator->ports[1]), true}};
    StartManager();
    ASSERT_TRUE(Pump([&] { return m_Client.established == 1; }));
    std::string content;
    for (int i = 0; content.size() < 200000; ++i) content += "block " + std::to_string(i) + "\n";
    CSmartPtr<CSlowDiskContent*> disk(new CSlowDiskContent(content));
    CSmartPtr<CMessageProvider*> file(new CMessageProvider(250, 90, 1));
    file->AddProvider(CSmartPtr<CContentProvider*>(disk.Get()));
    ASSERT_TRUE(m_Manager->Send(CSmartPtr<CPayloadProvider*>(file.Get())));
    ASSERT_TRUE(WaitUntil([&] { return disk->reading.load(); }));
    for (unsigned id = 100; id < 105; ++id) ASSERT_TRUE(m_Manager->Send(CMessage(250, id, 0, "ping")));
    EXPECT_FALSE(disk->readEnded) << "a send waited for the file read";
    disk->LetGo();

    std::map<unsigned, std::string> got;
    ASSERT_TRUE(Pump([&] {
        while (auto m = m_Manager->NextMessage()) got[m->Id()] = m->PayloadString();
        return got.size() == 6;
    }));
    EXPECT_EQ(content, got[90]);
    for (unsigned id = 100; id < 105; ++id) EXPECT_EQ("ping", got[id]) << id;
    EXPECT_EQ(0, m_Client.errors.load());
}

}  // namespace
}  // namespace velko
