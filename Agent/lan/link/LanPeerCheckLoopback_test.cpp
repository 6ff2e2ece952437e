// Peer checks through the real session: two connection handlers on loopback ask the service
// emulator (over a logged-in session and the LAN service link) whether each other's certificate
// was registered by an agent of the account, and the emulator answers, late or never as scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Agent/lan/link/SessionLanLink.h"
#include "Agent/lan/net/ConnectionHandler.h"
#include "Agent/lan/net/HandlerTestSupport.h"
#include "Agent/lan/net/LanTestSupport.h"
#include "Agent/lan/net/TlsListener.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "tests/support/Tls.h"

namespace velko::fsa {
namespace {

using lan_test::CRecorder;
using lan_test::SReceived;

// Holds both ends of one TLS connection in a single process, each with its own task context,
// certificate and recorder. The ends share one engine runtime and one signature manager, whose
// questions go through the registry and the link to the session and on to the emulator. The
// fixture is also the listener's client, so an incoming connection arrives here and is handed to
// the server side.
class LanPeerCheckLoopbackTest : public session_test::CLoggedInSessionTest, public CTlsListenerClient {
protected:
    // The registry is attached to the link before the login, and the check after it expects the
    // login to have reached the registry. The listener comes last because a connection needs
    // everything before it.
    void SetUp() override {
        ASSERT_TRUE(velko::testing::MakeCertificate(m_Files.File("a"), {}, "/CN=zmr-lan-1"));
        ASSERT_TRUE(velko::testing::MakeCertificate(m_Files.File("b"), {}, "/CN=zmr-lan-2"));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Files.File("a"), m_CertA));
        ASSERT_TRUE(lan_test::LoadCertificate(m_Files.File("b"), m_CertB));
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);  // the settings set their own level
        m_Link = std::make_unique<CSessionLanLink>(*m_Session);
        m_Link->Attach();
        m_Registry.RegisterClient(&m_Signatures);
        m_Link->AddRegistry(m_Registry);
        ASSERT_NO_FATAL_FAILURE(LogIn());
        ASSERT_TRUE(m_Registry.IsConnected());
        m_Engine = {&m_Runtime.queue, &m_Runtime.io, &m_Runtime.timers, &m_Signatures};
        m_Context = CTlsContext::Create(m_CertB);
        ASSERT_TRUE(m_Context);
        // Port 0 lets the system pick a free port, which ConnectPair then asks the listener for,
        // so parallel test runs do not collide.
        ASSERT_TRUE(m_Listener->Start("127.0.0.1", 0, &m_Runtime.queue, &m_Runtime.io, m_Context, this));
    }

    // Goes from the outside in: first no new connections, then the handlers, then the signature
    // manager, and the runtime once nothing needs its threads. The link and the registry are
    // parted after that, and the session the link refers to ends last.
    void TearDown() override {
        m_Listener->Shutdown();
        for (auto* side : {&m_Client, &m_Server}) {
            m_Runtime.Run(side->context.Get(), [side] { side->handler.Halt(); });
        }
        m_Signatures.Halt();
        m_Runtime.Stop();
        // Null when SetUp gave up before creating it; GoogleTest runs TearDown even after a fatal
        // failure in SetUp.
        if (m_Link) {
            m_Link->RemoveRegistry(m_Registry);
            m_Link.reset();
        }
        m_Registry.UnregisterClient(&m_Signatures);
        StopSession();
    }

    // Moves the new socket over to the server side's own task context instead of working on the
    // handler here. The task carries its own copy of keep, because it may run after this callback
    // has returned. There is one server side, so a test can make one connection.
    void OnListenerConnectionRequest(int fd, const std::string&, uint16_t, CTlsContext* context) override {
        CSmartPtr<CTlsContext*> keep(context);
        SSide* side = &m_Server;
        m_Runtime.queue.Submit([this, side, fd, keep] {
            side->handler.Initialize(&m_Engine, 0, side->context.Get(), &m_CertB, &side->recorder);
            side->handler.StartAccept(fd, keep.Get());
        }, side->context.Get());
    }
    void OnListenerDisconnected() override {}
    void OnListenerError(os::EStatusCode) override {}

    // Registers the certificate's signature with the service as an agent's engine does (232).
    void Register(const STlsCertificate& certificate) {
        rapidjson::Document body(rapidjson::kObjectType);
        json::Add(body, "certSig", lan_test::Signature(certificate));
        int answer = -1;
        // The reply handler writes to a local variable, so the function waits below until the
        // value is no longer -1, the mark for no reply yet.
        ASSERT_NE(m_Link->SendFsaRequest(kMsgSetCertSignature, json::ToString(body),
                                         [&](const CMessageWrapper& reply) { answer = reply.type; }),
                  0u);
        ASSERT_TRUE(Pump([&] { return answer != -1; })) << m_Emulator.Log();
        EXPECT_EQ(answer, kMsgServerOk);
    }

    // Returns nothing because the fatal assertions require a void function; the answer goes out
    // through the pointer. On failure it is left untouched, so callers must check for that or wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    void Control(const std::string& request, rapidjson::Document* answer = nullptr) {
        rapidjson::Document doc;
        const std::string text = m_Emulator.Control(request);
        ASSERT_TRUE(json::ParseObject(doc, text)) << request << " -> " << text;
        ASSERT_TRUE(doc.HasMember("ok") && doc["ok"].IsBool() && doc["ok"].GetBool()) << request << " -> " << text;
        if (answer) answer->Swap(doc);
    }

    // The verdicts of the service's peer checks so far, waiting for `count` of them.
    std::vector<std::string> Verdicts(size_t count) {
        rapidjson::Document answer;
        Control(R"({"op": "lan_verifications", "count": )" + std::to_string(count) + R"(, "timeout": 20})", &answer);
        std::vector<std::string> verdicts;
        // A failed Control leaves the document at its initial null, which is not an object. The
        // empty list then fails the caller's comparison instead of crashing here.
        if (!answer.IsObject() || !answer.HasMember("verifications")) return verdicts;
        for (const auto& v : answer["verifications"].GetArray()) verdicts.push_back(v["verdict"].GetString());
        return verdicts;
    }

    // Our client handler (certificate A) connects to our listener (certificate B).
    void ConnectPair() {
        // Starts the attempt and does not wait for its outcome; tests wait for what the recorders
        // note.
        ASSERT_TRUE(m_Runtime.Run(m_Client.context.Get(), [this] {
            m_Client.handler.Initialize(&m_Engine, 2, m_Client.context.Get(), &m_CertA, &m_Client.recorder);
            m_Client.handler.StartConnect("127.0.0.1", m_Listener->Port(), 2.0);
        }));
    }

    // The handler is given pointers to the context and the recorder, so it is declared last and
    // destroyed first.
    struct SSide {
        CSmartPtr<CTaskContext*> context{new CTaskContext};
        CRecorder recorder;
        CConnectionHandler handler;
    };

    CConnectionHandler::EStatus StatusOf(SSide& side) {
        // Stays the result if the task does not get to run.
        CConnectionHandler::EStatus status = CConnectionHandler::kHalted;
        m_Runtime.Run(side.context.Get(), [&] { status = side.handler.Status(); });
        return status;
    }

    // Returns what the handler's Send returned. Zero has two readings: a message sent with id 0
    // yields 0 although it arrives, and so does one refused on a denied connection.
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

    CMemoryLogger m_Log{4};
    lan_test::CRuntime m_Runtime;
    STlsCertificate m_CertA;
    STlsCertificate m_CertB;
    std::unique_ptr<CSessionLanLink> m_Link;
    CServerConnection m_Registry;
    // Built on the registry, so it must be declared after it to be destroyed before it.
    CSignatureManager m_Signatures{m_Registry};
    SEngineRuntime m_Engine;
    CSmartPtr<CTlsContext*> m_Context;
    CSmartPtr<CTlsListener*> m_Listener{new CTlsListener};
    SSide m_Client;
    SSide m_Server;
};

TEST_F(LanPeerCheckLoopbackTest, PairRegisteredWithTheServiceIsApprovedAndExchangesNumberedMessages) {
    ASSERT_NO_FATAL_FAILURE(Register(m_CertA));
    ASSERT_NO_FATAL_FAILURE(Register(m_CertB));
    ConnectPair();
    ASSERT_TRUE(Pump([&] { return m_Client.recorder.Has("connected") && m_Server.recorder.Has("connected"); }))
        << m_Emulator.Log();
    // Two verdicts for one connection, as each end asks about the certificate of the other.
    EXPECT_EQ(Verdicts(2), (std::vector<std::string>{"srv_ok", "srv_ok"}));
    EXPECT_EQ(m_Link->OpenRequests(), 0u);

    // Numbering starts at 1 for each connection. The ping sent with id 0 keeps that id and uses up
    // no number, so the next ping gets 2, not 3.
    EXPECT_EQ(SendOn(m_Client, fsa_connection_approved, R"({"name":"a","rcid":2})"), 1u);
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "2", 0), 0u);
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "2"), 2u);
    const std::vector<SReceived> expected = {
        {fsa_connection_approved, 1, R"({"name":"a","rcid":2})"}, {fsa_ping, 0, "2"}, {fsa_ping, 2, "2"}};
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return m_Server.recorder.Received().size() == 3; }));
    EXPECT_EQ(m_Server.recorder.Received(), expected);
    // Remembered: a second connection is approved without asking again.
    EXPECT_TRUE(m_Signatures.FindSignature(lan_test::Signature(m_CertB)));
}

// The ends disagree here: the server asks about A, which is registered, and counts as connected,
// while the client asks about B and denies.
TEST_F(LanPeerCheckLoopbackTest, CertificateNoAgentRegisteredIsDeniedAndNothingIsDispatched) {
    ASSERT_NO_FATAL_FAILURE(Register(m_CertA));
    ConnectPair();
    ASSERT_TRUE(Pump([&] { return m_Client.recorder.Has("invalid") && m_Server.recorder.Has("connected"); }))
        << m_Emulator.Log();
    std::vector<std::string> verdicts = Verdicts(2);
    // The two checks run side by side and may reach the service in either order, so the verdicts
    // are sorted before comparing.
    std::sort(verdicts.begin(), verdicts.end());
    EXPECT_EQ(verdicts, (std::vector<std::string>{"srv_error", "srv_ok"}));
    EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kDenied);
    EXPECT_TRUE(m_Log.Contains("sr: SIGNATURE_INVALID"));
    EXPECT_EQ(SendOn(m_Server, fsa_pong, "1"), 1u);
    EXPECT_EQ(SendOn(m_Client, fsa_ping, "1"), 0u);
    // Triggers the read by hand, so the check does not depend on whether the socket has already
    // reported the pong. The server's Send succeeded, so an empty recorder means the client passed
    // nothing on.
    m_Runtime.Run(m_Client.context.Get(), [&] { m_Client.handler.OnConnectionCanRead(&m_Client.handler.Tls()); });
    EXPECT_TRUE(m_Client.recorder.Received().empty());
}

TEST_F(LanPeerCheckLoopbackTest, ServiceConnectionLostDuringTheCheckDeniesBothSides) {
    ASSERT_NO_FATAL_FAILURE(Register(m_CertA));
    ASSERT_NO_FATAL_FAILURE(Register(m_CertB));
    ASSERT_NO_FATAL_FAILURE(Control(R"({"op": "lan_signatures", "answer": false})"));
    ConnectPair();
    // Waiting for both questions to be held makes sure that the drop hits open checks and not a
    // connection still in its handshake.
    EXPECT_EQ(Verdicts(2), (std::vector<std::string>{"held", "held"}));
    ASSERT_TRUE(Pump([&] { return m_Link->OpenRequests() == 2; }));
    ASSERT_NO_FATAL_FAILURE(Control(R"({"op": "drop"})"));
    ASSERT_TRUE(Pump([&] { return m_Client.recorder.Has("invalid") && m_Server.recorder.Has("invalid"); }))
        << m_Emulator.Log();
    EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kDenied);
    EXPECT_EQ(StatusOf(m_Server), CConnectionHandler::kDenied);
    EXPECT_TRUE(m_Log.Contains("sr: SIGNATURE_SERVER_DISCONNECTED"));
    // Link and signature manager keep separate lists of open questions, and both must be empty, or
    // an entry would outlive the connection it belonged to.
    EXPECT_EQ(m_Link->OpenRequests(), 0u);
    EXPECT_EQ(m_Signatures.OpenRequests(), 0u);
}

// The connecting side's bound is the one under test: the accepting side waits longer here (both
// bounds falling due at one instant, whichever ran first would close the other's connection).
TEST_F(LanPeerCheckLoopbackTest, StalledAnswerEndsTheAttemptAfterFifteenSeconds) {
    ASSERT_NO_FATAL_FAILURE(Register(m_CertA));
    ASSERT_NO_FATAL_FAILURE(Register(m_CertB));
    ASSERT_NO_FATAL_FAILURE(Control(R"({"op": "lan_signatures", "answer": false})"));
    // Set before the connection exists, so the limit has to survive the handler's Initialize,
    // which runs when the listener reports the socket.
    m_Server.handler.SetVerifyLimit(60.0);
    ConnectPair();
    EXPECT_EQ(Verdicts(2), (std::vector<std::string>{"held", "held"}));
    ASSERT_TRUE(Pump([&] { return m_Link->OpenRequests() == 2; }));
    // Stops half a second short of the limit to show that the check is still open; the next step
    // of 0.5 brings the total to exactly 15 seconds. The time comes from the runtime's timers, so
    // the test does not wait that long.
    ASSERT_TRUE(m_Runtime.AdvanceAndSettle(14.5, {m_Client.context.Get(), m_Server.context.Get()}));
    EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kVerifying);
    EXPECT_EQ(m_Link->OpenRequests(), 2u);
    ASSERT_TRUE(m_Runtime.AdvanceAndSettle(0.5, {m_Client.context.Get(), m_Server.context.Get()}));
    EXPECT_TRUE(m_Client.recorder.Has("error:FAILURE"));
    EXPECT_EQ(StatusOf(m_Client), CConnectionHandler::kClosed);
    // Its question was withdrawn at the session: a late answer would find no handler.
    EXPECT_EQ(m_Link->OpenRequests(), 1u);
    // Giving up on one question must not cost the session its login.
    EXPECT_TRUE(m_Link->LoggedIn());
    // The client's closing may reach the server as an orderly end or as an error, depending on how
    // far the connection had got, so either is accepted.
    ASSERT_TRUE(velko::testing::WaitUntil(
        [&] { return m_Server.recorder.Has("disconnected") || m_Server.recorder.Has("error:FAILURE"); }));
}

}  // namespace
}  // namespace velko::fsa
