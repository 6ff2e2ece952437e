#include "Agent/lan/net/ConnectionHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Agent/lan/net/HandlerTestSupport.h"
#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/net/TlsListener.h"
#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"

namespace velko::fsa {
namespace {

using lan_test::CRuntime;
using velko::testing::WaitUntil;

// The service as the signature manager sees it: requests wait until the test answers them,
// "srv_ok" for a registered signature and "srv_error" otherwise.
class CServiceLink : public CLanSyncAPI {
public:
    bool SendFsaMessage(uint16_t, uint32_t, const std::string&) override { return loggedIn; }
    uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) override {
        std::lock_guard lock(m_Mutex);
        if (!loggedIn) return 0;
        const uint32_t id = ++m_Next;
        m_Open[id] = {type, body, std::move(handler)};
        return id;
    }
    void ResetFsaResponseHandler(uint32_t id) override {
        std::lock_guard lock(m_Mutex);
        m_Open.erase(id);
        ++resets;
    }
    size_t Open() {
        std::lock_guard lock(m_Mutex);
        return m_Open.size();
    }
    // Answers the open requests (only those about `only` when it is given), as the service
    // would, on the test's thread.
    void AnswerAll(const std::set<std::string>& registered, const std::string& only = {}) {
        std::vector<std::pair<uint32_t, SOpen>> answering;
        {
            std::lock_guard lock(m_Mutex);
            for (auto it = m_Open.begin(); it != m_Open.end();) {
                if (only.empty() || SignatureOf(it->second.body) == only) {
                    answering.emplace_back(it->first, std::move(it->second));
                    it = m_Open.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [id, request] : answering) {
            request.handler({uint16_t(registered.count(SignatureOf(request.body)) ? 5 : 7), id, "{}"});
        }
    }
    static std::string SignatureOf(const std::string& text) {
        rapidjson::Document body;
        json::ParseObject(body, text);
        return body.HasMember("certSig") && body["certSig"].IsString() ? body["certSig"].GetString() : "";
    }

    bool loggedIn = true;  // set before the requests
    int resets = 0;        // guarded by m_Mutex

private:
    struct SOpen {
        uint16_t type;
        std::string body;
        TResponseHandler handler;
    };
    std::mutex m_Mutex;
    uint32_t m_Next = 0;
    std::map<uint32_t, SOpen> m_Open;
};

using lan_test::CRecorder;
using lan_test::SReceived;

class ConnectionHandlerTest : public ::testing::Test, public CTlsListenerClient {
protected:
    void SetUp() override {
        ASSERT_TRUE(velko::testing::MakeCertificate(m_Dir / "a", {}, "/CN=zmr-lan-1"));
        ASSERT_TRUE(velko::testing::MakeCertificate(m_Dir / "b", {}, "/CN=zmr-lan-2"));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "a", m_CertA));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Dir / "b", m_CertB));
        m_Registry.SetLink(&m_Link);
        m_Registry.RegisterClient(&m_Signatures);
        m_Registry.SetConnected(true);
        m_Engine = {&m_Runtime.queue, &m_Runtime.io, &m_Runtime.timers, &m_Signatures};
        m_Context = CTlsContext::Create(m_CertB);
        ASSERT_TRUE(m_Context);
        ASSERT_TRUE(m_Listener->Start("127.0.0.1", 0, &m_Runtime.queue, &m_Runtime.io, m_Context, this));
    }

    void TearDown() override {
        m_Listener->Shutdown();
        for (auto* side : {&m_Client, &m_Server}) {
            m_Runtime.Run(side->context.Get(), [side] { side->handler.Halt(); });
        }
        m_Signatures.Halt();
        m_Runtime.Stop();
        m_Registry.UnregisterClient(&m_Signatures);
    }

    void OnListenerConnectionRequest(int fd, const std::string&, uint16_t, CTlsContext* context) override {
        CSmartPtr<CTlsContext*> keep(context);
        SSide* side = &m_Server;
        m_Runtime.queue.Submit([this, side, fd, keep] {
            side->handler.Initialize(&m_Engine, 0, side->context.Get(), &m_CertB, &side->recorder);
            side->handler.StartAccept(fd, keep.Get());
            side->started = true;
        }, side->context.Get());
    }
    void OnListenerDisconnected() override {}
    void OnListenerError(os::EStatusCode) override {}

    // Connects our client handler (certificate A) to our listener (certificate B) and waits
    // until both sides have asked the service.
    void ConnectPair() {
        ASSERT_TRUE(m_Runtime.Run(m_Client.context.Get(), [this] {
            m_Client.handler.Initialize(&m_Engine, 2, m_Client.context.Get(), &m_CertA, &m_Client.recorder);
            m_Client.handler.StartConnect("127.0.0.1", m_Listener->Port(), 2.0);
        }));
        ASSERT_TRUE(WaitUntil([&] { return m_Link.Open() == 2; }));
    }

    struct SSide {
        CSmartPtr<CTaskContext*> context{new CTaskContext};
        CRecorder recorder;
        CConnectionHandler handler;
        std::atomic<bool> started{false};
    };

    CConnectionHandler::EStatus StatusOf(SSide& side) {
        CConnectionHandler::EStatus status = CConnectionHandler::kHalted;
        m_Runtime.Run(side.context.Get(), [&] { status = side.handler.Status(); });
        return status;
    }

    uint32_t SendOn(SSide& side, EMessageType type, const std::string& payload, uint32_t id = CMessage::kNewId) {
        uint32_t sent = 0;
        m_Runtime.Run(side.context.Get(), [&] {
            CMessage message(type);
            message.SetId(id);
            message.SetPayload(payload);
            sent = side.handler.Send(message);
        });
        return sent;
    }

    void ExpectCheckBound(SSide& bounded, SSide& patient) {
        patient.handler.SetVerifyLimit(60.0);
        ConnectPair();
        ASSERT_TRUE(WaitUntil([&] { return m_Server.started.load(); }));
        ASSERT_TRUE(m_Runtime.AdvanceAndSettle(14.5, {bounded.context.Get()}));
        EXPECT_EQ(StatusOf(bounded), CConnectionHandler::kVerifying);
        EXPECT_EQ(m_Link.Open(), 2u);
        ASSERT_TRUE(m_Runtime.AdvanceAndSettle(0.5, {bounded.context.Get()}));
        EXPECT_TRUE(bounded.recorder.Has("error:FAILURE"));
        EXPECT_EQ(StatusOf(bounded), CConnectionHandler::kClosed);
        m_Runtime.Run(bounded.context.Get(), [&] { EXPECT_EQ(bounded.handler.Descriptor(), -1); });
        EXPECT_EQ(m_Link.Open(), 1u);  // its request was withdrawn at the service link
        // The peer only sees the close (an end of file, or a reset when bytes were unread).
        ASSERT_TRUE(WaitUntil([&] { return patient.recorder.Has("disconnected") || patient.recorder.Has("error:FAILURE"); }));
    }

    // The peer writes a frame header of an impossible length straight into TLS: the receiving
    // side closes instead of cutting a negative payload or growing towards 2 GiB.
    void ExpectBrokenFrame(const std::string& bytes) {
        ConnectPair();
        m_Link.AnswerAll({lan_test::Signature(m_CertA), lan_test::Signature(m_CertB)});
        ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("connected") && m_Server.recorder.Has("connected"); }));
        size_t sent = 0;
        ASSERT_TRUE(WaitUntil([&] {
            m_Runtime.Run(m_Server.context.Get(),
                          [&] { sent += m_Server.handler.Tls().Send(bytes.data() + sent, bytes.size() - sent); });
            return sent == bytes.size();
        }));
        ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("error:FAILURE"); }));
        EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kClosed);
        EXPECT_TRUE(m_Client.recorder.Received().empty());
        m_Runtime.Run(m_Client.context.Get(), [&] { EXPECT_EQ(m_Client.handler.Descriptor(), -1); });
    }

    CRuntime m_Runtime;
    velko::testing::CTempFolder m_Dir;
    STlsCertificate m_CertA;
    STlsCertificate m_CertB;
    CServiceLink m_Link;
    CServerConnection m_Registry;
    CSignatureManager m_Signatures{m_Registry};
    SEngineRuntime m_Engine;
    CSmartPtr<CTlsContext*> m_Context;
    CSmartPtr<CTlsListener*> m_Listener{new CTlsListener};
    SSide m_Client;
    SSide m_Server;
};

TEST_F(ConnectionHandlerTest, ApprovedPairExchangesNumberedMessages) {
    ConnectPair();
    // Nothing goes out while the peer is being checked.
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "2"), 0u);
    m_Link.AnswerAll({lan_test::Signature(m_CertA), lan_test::Signature(m_CertB)});
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("connected") && m_Server.recorder.Has("connected"); }));

    EXPECT_EQ(SendOn(m_Client, fsa_connection_approved, R"({"name":"a","rcid":2})"), 1u);
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "2", 0), 0u);  // id 0 is kept and does not count
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "2"), 2u);
    const std::vector<SReceived> expected = {
        {fsa_connection_approved, 1, R"({"name":"a","rcid":2})"}, {fsa_ping, 0, "2"}, {fsa_ping, 2, "2"}};
    ASSERT_TRUE(WaitUntil([&] { return m_Server.recorder.Received().size() == 3; }));
    EXPECT_EQ(m_Server.recorder.Received(), expected);
    EXPECT_TRUE(m_Client.recorder.Has("empty"));  // the output drained
    EXPECT_EQ(SendOn(m_Server, fsa_pong, "2"), 1u);  // each side counts its own
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Received().size() == 1; }));
}

TEST_F(ConnectionHandlerTest, DataSentDuringTheCheckArrivesAfterApproval) {
    ConnectPair();
    const std::set<std::string> registered = {lan_test::Signature(m_CertA), lan_test::Signature(m_CertB)};
    // Only the server's check (about the client's certificate A) is answered: it may send while
    // the client still checks the server and holds the bytes back.
    m_Link.AnswerAll(registered, lan_test::Signature(m_CertA));
    ASSERT_TRUE(WaitUntil([&] { return m_Server.recorder.Has("connected"); }));
    EXPECT_EQ(SendOn(m_Server, fsa_connection_approved, "CacheOn"), 1u);
    EXPECT_EQ(SendOn(m_Server, fsa_pong, "2"), 2u);
    ASSERT_TRUE(WaitUntil([&] { return m_Server.recorder.Has("empty"); }));
    EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kVerifying);
    EXPECT_TRUE(m_Client.recorder.Received().empty());

    m_Link.AnswerAll(registered);
    const std::vector<SReceived> expected = {{fsa_connection_approved, 1, "CacheOn"}, {fsa_pong, 2, "2"}};
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Received().size() == 2; }));
    EXPECT_EQ(m_Client.recorder.Received(), expected);
}

TEST_F(ConnectionHandlerTest, UnregisteredCertificateIsDeniedAndNothingIsDispatched) {
    ConnectPair();
    // The server's certificate B was never registered; the client's A was.
    m_Link.AnswerAll({lan_test::Signature(m_CertA)});
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("invalid") && m_Server.recorder.Has("connected"); }));
    EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kDenied);
    EXPECT_EQ(SendOn(m_Server, fsa_pong, "1"), 1u);
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "1"), 0u);
    // What the approved side sent stays undelivered on the denied side.
    m_Runtime.Run(m_Client.context.Get(), [&] { m_Client.handler.OnConnectionCanRead(&m_Client.handler.Tls()); });
    EXPECT_TRUE(m_Client.recorder.Received().empty());
}

TEST_F(ConnectionHandlerTest, LoginLostDuringTheCheckDenies) {
    ConnectPair();
    m_Registry.SetConnected(false);
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("invalid") && m_Server.recorder.Has("invalid"); }));
    EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kDenied);
    EXPECT_EQ(StatusOf(m_Server), CConnectionHandler::kDenied);
}

// Each side gives the service 15 s; the other side waits longer here, so that the side under
// test is the one whose bound ends the attempt (its peer then only sees the close).
TEST_F(ConnectionHandlerTest, CheckNeverAnsweredEndsTheConnectingSideAfterFifteenSeconds) {
    ExpectCheckBound(m_Client, m_Server);
}

TEST_F(ConnectionHandlerTest, CheckNeverAnsweredEndsTheAcceptingSideAfterFifteenSeconds) {
    ExpectCheckBound(m_Server, m_Client);
}

TEST_F(ConnectionHandlerTest, FrameShorterThanItsHeaderClosesTheConnection) {
    ExpectBrokenFrame(std::string("\x00\x00\x00\x0B\x00\x00\x00\x04\x00\x00\x00\x01", 12));
}

TEST_F(ConnectionHandlerTest, FrameAboveFourMebibytesClosesTheConnection) {
    ExpectBrokenFrame(std::string("\x00\x40\x00\x01\x00\x00\x00\x0C\x00\x00\x00\x01", 12));
}


// At trace level 4 the transport logs every message it sends, by type, id and size: the requests
// that carry a file key (a download, a cache upload, a key update) leave no key in the log.
TEST_F(ConnectionHandlerTest, RequestsCarryingAFileKeyLeaveNoKeyInTheLogAtTraceLevelFour) {
    CMemoryLogger log(4);
    ConnectPair();
    m_Link.AnswerAll({lan_test::Signature(m_CertA), lan_test::Signature(m_CertB)});
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("connected") && m_Server.recorder.Has("connected"); }));
    const std::string key = "FK-7f3a9c-secret";
    const std::vector<std::pair<EMessageType, std::string>> requests = {
        {fsa_req_receive_file, R"({"transferid":1,"projectid":"p","serverid":"s","md5":"m","key":")" + key +
                                   R"(","timestamp":1,"size":3,"chunkOffset":-1,"range":-1,"offset":0})"},
        {fsa_req_send_file, R"({"transferid":2,"projectid":"p","parentid":"q","serverid":"s","md5":"m","size":3,)"
                            R"("timestamp":1,"projectpath":"a/b","changedby":"u","changedbyid":4,"key":")" + key + R"("})"},
        {EMessageType(13), R"({"projectid":"p","serverid":"s","md5":"m","key":")" + key + R"(","size":3,"projectpath":"a"})"},
    };
    for (const auto& [type, payload] : requests) EXPECT_NE(SendOn(m_Client, type, payload), 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_Server.recorder.Received().size() == requests.size(); }));
    for (auto* side : {&m_Client, &m_Server}) m_Runtime.Run(side->context.Get(), [side] { side->handler.Halt(); });
    EXPECT_TRUE(log.Contains("FSA send message conn="));  // the level was on
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// The peer written from the protocol's description (tests/emulator/zmremu/lanpeer.py), as the
// server: our client handler connects with its certificate, both approve, ping and pong.
TEST_F(ConnectionHandlerTest, ClientHandlerWithTheIndependentPeer) {
    const char* source = getenv("VELKO_SOURCE_DIR");
    ASSERT_TRUE(source) << "VELKO_SOURCE_DIR names the source tree";
    velko::testing::CChildProcess peer;
    velko::testing::CChildProcess::SOptions options;
    options.captureOutput = true;
    options.err = {-1, m_Dir / "lanpeer.log", false};
    options.env = {std::string("PYTHONPATH=") + source + "/tests/emulator"};
    ASSERT_TRUE(peer.Start({"python3", "-m", "zmremu.lanpeer", "--cert", m_Dir / "b.crt", "--key", m_Dir / "b.key",
                            "--peer-cert", m_Dir / "a.crt", "--cache-on"},
                           options));
    ASSERT_TRUE(peer.ReadUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 30.0));
    const int port = atoi(peer.Output().c_str() + 5);
    ASSERT_GT(port, 0) << peer.Output();

    ASSERT_TRUE(m_Runtime.Run(m_Client.context.Get(), [&] {
        m_Client.handler.Initialize(&m_Engine, 2, m_Client.context.Get(), &m_CertA, &m_Client.recorder);
        m_Client.handler.StartConnect("127.0.0.1", uint16_t(port), 2.0);
    }));
    ASSERT_TRUE(WaitUntil([&] { return m_Link.Open() == 1; }));
    m_Link.AnswerAll({lan_test::Signature(m_CertB)});
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Has("connected"); }));
    EXPECT_TRUE(peer.ReadUntilContains("peer " + lan_test::Signature(m_CertA), 20.0)) << peer.Output();

    EXPECT_EQ(SendOn(m_Client, fsa_connection_approved, R"({"name":"a","rcid":2})"), 1u);
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "2"), 2u);
    const std::vector<SReceived> expected = {{fsa_connection_approved, 1, "CacheOn"}, {fsa_pong, 2, "2"}};
    ASSERT_TRUE(WaitUntil([&] { return m_Client.recorder.Received().size() == 2; }));
    EXPECT_EQ(m_Client.recorder.Received(), expected);
    EXPECT_TRUE(peer.ReadUntilContains(R"(approved 1 {"name":"a","rcid":2})", 20.0)) << peer.Output();

    m_Runtime.Run(m_Client.context.Get(), [&] { m_Client.handler.Halt(); });
    EXPECT_TRUE(peer.ReadUntilContains("closed", 20.0)) << peer.Output();
    EXPECT_EQ(peer.WaitExit(20.0), 0);
}

// The same independent peer as the CLIENT of our listener: it sends its approval at once, which
// our side holds back until the service has vouched for the peer's certificate, then answers it
// as the server engine does and turns the peer's pings into pongs.
TEST_F(ConnectionHandlerTest, ListenerHandlerWithTheIndependentPeerAsClient) {
    const char* source = getenv("VELKO_SOURCE_DIR");
    ASSERT_TRUE(source) << "VELKO_SOURCE_DIR names the source tree";
    m_Server.recorder.onMessage = [](CConnectionHandler* handler, const SReceived& received) {
        CMessage answer(received.type == fsa_connection_approved ? fsa_connection_approved : fsa_pong);
        answer.SetPayload(received.type == fsa_connection_approved ? "CacheOn" : received.payload);
        if (received.type == fsa_connection_approved || received.type == fsa_ping) handler->Send(answer);
    };
    velko::testing::CChildProcess peer;
    velko::testing::CChildProcess::SOptions options;
    options.captureOutput = true;
    options.err = {-1, m_Dir / "lanpeer.log", false};
    options.env = {std::string("PYTHONPATH=") + source + "/tests/emulator"};
    ASSERT_TRUE(peer.Start({"python3", "-m", "zmremu.lanpeer", "client", "--port", std::to_string(m_Listener->Port()),
                            "--cert", m_Dir / "a.crt", "--key", m_Dir / "a.key", "--peer-cert", m_Dir / "b.crt",
                            "--name", "a", "--rcid", "2", "--pings", "2"},
                           options));
    ASSERT_TRUE(peer.ReadUntilContains("peer " + lan_test::Signature(m_CertB), 30.0)) << peer.Output();
    ASSERT_TRUE(WaitUntil([&] { return m_Link.Open() == 1; }));
    EXPECT_EQ(StatusOf(m_Server), CConnectionHandler::kVerifying);
    EXPECT_TRUE(m_Server.recorder.Received().empty());
    m_Link.AnswerAll({lan_test::Signature(m_CertA)});

    EXPECT_TRUE(peer.ReadUntilContains("closed", 30.0)) << peer.Output();
    EXPECT_EQ(peer.WaitExit(20.0), 0) << peer.Output();
    EXPECT_NE(peer.Output().find("approved 1 CacheOn\npong 2 2\npong 3 2\nclosed"), std::string::npos)
        << peer.Output();
    const std::vector<SReceived> expected = {
        {fsa_connection_approved, 1, R"({"name":"a","rcid":2})"}, {fsa_ping, 2, "2"}, {fsa_ping, 3, "2"}};
    EXPECT_EQ(m_Server.recorder.Received(), expected);
    EXPECT_TRUE(m_Server.recorder.Has("connected"));
    ASSERT_TRUE(WaitUntil([&] { return m_Server.recorder.Has("disconnected") || m_Server.recorder.Has("error:FAILURE"); }));
}

}  // namespace
}  // namespace velko::fsa
