/*
 * Exercises the link against a fake session that records sends and a real dispatcher that the
 * tests feed with replies by hand. Logins and disconnects are played by calling the observer the
 * link registered with the session. The tests check both halves of a request's bookkeeping, the
 * dispatcher's entry and the link's open count, after a reply, a failed send, a withdrawal, a
 * disconnect and the link's destruction. Everything runs on the test's own thread, so a reply or
 * notice has taken full effect when the call returns.
 */
#include "Agent/lan/link/SessionLanLink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"

namespace velko::fsa {
namespace {

// The session's message, not the LAN protocol's fsa::CMessage.
using velko::CMessage;

// Also used for received replies, where handlerInPlace stays false. The defaulted comparison lets
// a test check a whole sequence, order included, in one expectation.
struct SSent {
    unsigned type = 0, id = 0;
    std::string body;
    bool handlerInPlace = false;  // a reply handler was registered when the message left
    bool operator==(const SSent&) const = default;
};

// A session without a connection: it records what is sent and whether the dispatcher already
// held a reply handler for the message's id at that moment.
class CFakeSession : public ISession {
public:
    void AddClient(CBasicProtocolClient* client) override { clients.push_back(client); }
    void RemoveClient(CBasicProtocolClient* client) override { std::erase(clients, client); }
    CMessageDispatcher& Dispatcher() override { return dispatcher; }
    // Counts up from 1, so the first request on a fresh session has id 1 and 0 stays free as the
    // link's failure value.
    unsigned NextMessageId() override { return ++m_Id; }
    unsigned NextUploadId() override { return 1; }
    bool SendMessage(const CMessage& message) override {
        // A refused message is not recorded, so sent holds just what would have left.
        if (!accepting) return false;
        // The handler check is made here, during the send, because afterwards it could not show
        // whether the registration came before the message or after it.
        sent.push_back({message.Type(), message.Id(), message.PayloadString(), dispatcher.HasResponseHandler(message.Id())});
        return true;
    }
    bool SendMessage(unsigned short, unsigned, CSmartPtr<CContentProvider*>, unsigned) override { return false; }
    bool SendCompressedMessage(unsigned, unsigned short, unsigned, CSmartPtr<CContentProvider*>, unsigned long long) override {
        return false;
    }
    bool SendErrorReply(unsigned, const std::string&, unsigned) override { return false; }
    bool SendPayload(const CSmartPtr<CPayloadProvider*>&) override { return false; }
    void SetPingAttribute(const std::string&, const std::string&, bool) override {}
    void DelayedRequestSendClientConfiguration(double) override {}
    void Reconnect() override {}
    void Disconnect() override {}
    void Pause(bool) override {}
    int SessionStatus() const override { return 4; }
    void FireNotification(const char*, const void*, const void*) override {}
    int GetLocalAddress(uint32_t&) override { return ENOTCONN; }
    void Post(std::function<void()>) override {}

    // The service answers message `id`.
    void Reply(unsigned id, unsigned short type, const std::string& body = "") {
        // Goes straight to the dispatcher, as a reply read from a connection would. Whether it
        // reaches the link depends on the registration the link made for this id.
        CMessage reply(type, id, 0, body);
        dispatcher.HandleResponse(reply);
    }

    CMessageDispatcher dispatcher;
    std::vector<CBasicProtocolClient*> clients;
    std::vector<SSent> sent;
    bool accepting = true;

private:
    unsigned m_Id = 0;
};

class SessionLanLinkTest : public ::testing::Test {
protected:
    // Attaching again does nothing, so this can be called on a link already attached. An ASSERT
    // that fails here leaves only this helper, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void LogIn() {
        m_Link.Attach();
        ASSERT_EQ(m_Session.clients.size(), 1u);
        m_Session.clients[0]->OnAuthenticated();
    }
    uint32_t Request(const std::string& body) {
        return m_Link.SendFsaRequest(kMsgVerifyCertSignature, body, [this](const CMessageWrapper& reply) {
            m_Replies.push_back({reply.type, reply.id, reply.body, false});
        });
    }

    // Declared before the link and so destroyed after it: the link's destructor still calls the
    // session and its dispatcher.
    CFakeSession m_Session;
    CSessionLanLink m_Link{m_Session};
    std::vector<SSent> m_Replies;
};

TEST_F(SessionLanLinkTest, ReplyReachesItsHandlerOnceAndTheHandlerWasInPlaceBeforeTheSend) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    const uint32_t first = Request(R"({"certSig":"aa"})");
    const uint32_t second = Request(R"({"certSig":"bb"})");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, first);
    const std::vector<SSent> sent = {{kMsgVerifyCertSignature, first, R"({"certSig":"aa"})", true},
                                     {kMsgVerifyCertSignature, second, R"({"certSig":"bb"})", true}};
    EXPECT_EQ(m_Session.sent, sent);

    // Answered in reverse order, so a link that matched replies by arrival instead of by id would
    // swap the two handlers' results.
    m_Session.Reply(second, msgtype::srv_error, "INVALID_SIGNATURE");
    m_Session.Reply(first, msgtype::srv_ok);
    m_Session.Reply(first, msgtype::srv_ok);  // a second answer goes nowhere
    const std::vector<SSent> replies = {{msgtype::srv_error, second, "INVALID_SIGNATURE", false},
                                        {msgtype::srv_ok, first, "", false}};
    EXPECT_EQ(m_Replies, replies);
    EXPECT_EQ(m_Link.OpenRequests(), 0u);
}

// The two cases fail at different points. Without a login the link returns before it takes an id;
// with a refusing connection it has already stored the handler under id 1 and must undo that.
TEST_F(SessionLanLinkTest, RequestThatIsNotSentLeavesNoRegistration) {
    struct SCase {
        const char* name;
        bool loggedIn;
        bool accepting;
        size_t reachesSession;
    };
    const SCase cases[] = {
        {"not logged in", false, true, 0},
        {"connection refuses the message", true, false, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeSession session;
        CSessionLanLink link(session);
        link.Attach();
        if (c.loggedIn) session.clients[0]->OnAuthenticated();
        // Set after the login, so that in the second case the refusal comes from the send itself
        // and not from the login check.
        session.accepting = c.accepting;
        bool called = false;
        EXPECT_EQ(link.SendFsaRequest(kMsgSetCertSignature, "{}", [&](const CMessageWrapper&) { called = true; }), 0u);
        EXPECT_FALSE(link.SendFsaMessage(237, 9, "{}"));
        EXPECT_EQ(session.sent.size(), c.reachesSession);
        EXPECT_EQ(session.dispatcher.ResponseHandlerCount(), 0u);
        EXPECT_EQ(link.OpenRequests(), 0u);
        // Id 1 is the one the refused request had taken. Had either registration survived, this
        // reply could reach the handler and set called.
        session.Reply(1, msgtype::srv_ok);
        EXPECT_FALSE(called);
    }
}

TEST_F(SessionLanLinkTest, PlainMessageKeepsTheCallersIdAndWaitsForNoReply) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_TRUE(m_Link.SendFsaMessage(237, 0x51, R"({"total":10,"completed":4})"));
    // The id arrives as given, 0x51, not as one from NextMessageId. The false at the end shows
    // that no reply handler was registered for it.
    const std::vector<SSent> sent = {{237, 0x51, R"({"total":10,"completed":4})", false}};
    EXPECT_EQ(m_Session.sent, sent);
    EXPECT_EQ(m_Session.dispatcher.ResponseHandlerCount(), 0u);
}

// A file-key check goes out through the link with the key in its body, and its answer comes back
// with it: at trace level 4 the link logs neither body.
TEST_F(SessionLanLinkTest, BodiesAreNotLoggedAtTraceLevelFour) {
    CMemoryLogger log(4);
    ASSERT_NO_FATAL_FAILURE(LogIn());
    const std::string key = "FK-0b1c-secret";
    // The key travels in all three directions the link handles: in a request, in its reply and in
    // a plain message.
    const uint32_t id = m_Link.SendFsaRequest(236, R"({"serverid":"s","key":")" + key + R"("})",
                                              [](const CMessageWrapper&) {});
    ASSERT_NE(id, 0u);
    m_Session.Reply(id, msgtype::srv_ok, R"({"key":")" + key + R"("})");
    EXPECT_TRUE(m_Link.SendFsaMessage(237, 5, R"({"key":")" + key + R"("})"));
    // Proves that the link's lines are captured at this level; without it the search below would
    // also pass on an empty log.
    EXPECT_TRUE(log.Contains("FSA service request sent: type=236"));
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(SessionLanLinkTest, WithdrawnRequestGetsNoReply) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    const uint32_t id = Request("{}");
    // Removes the dispatcher's entry as well as the link's own, so the reply below already stops
    // at the dispatcher.
    m_Link.ResetFsaResponseHandler(id);
    EXPECT_FALSE(m_Session.dispatcher.HasResponseHandler(id));
    m_Session.Reply(id, msgtype::srv_ok);
    EXPECT_TRUE(m_Replies.empty());
}

// A registry client that registers something with the service as soon as the login is known,
// as the engines register their certificate: it sends from inside the registry's notice.
class CRegisteringClient : public CServerConnectionClient {
public:
    explicit CRegisteringClient(CServerConnection& registry) : m_Registry(registry) {}
    // Runs inside SetConnected(true). It gets an id only if the link is set and m_LoggedIn is
    // already true, and it would block if the link held its lock while telling the registries.
    void OnServerConnected() override {
        sentId = m_Registry.Link()->SendFsaRequest(kMsgSetCertSignature, R"({"certSig":"cc"})",
                                                   [this](const CMessageWrapper& r) { answer = r.type; });
    }
    uint32_t sentId = 0;
    // Stands for no answer yet; the reply's type replaces it.
    int answer = -1;

private:
    CServerConnection& m_Registry;
};

class CCheckClient : public CSignatureManagerClient {
public:
    void OnSignatureVerificationFinished(ESignatureVerificationResult result) override { results.push_back(result); }
    std::vector<ESignatureVerificationResult> results;
};

TEST_F(SessionLanLinkTest, RegistriesFollowTheLoginAndOpenChecksEndWhenItIsLost) {
    CServerConnection registry;
    CRegisteringClient registering(registry);
    CSignatureManager signatures(registry);
    registry.RegisterClient(&registering);
    registry.RegisterClient(&signatures);
    // Adding the registry before the login passes on the state false, so the registering client
    // has sent nothing yet.
    m_Link.AddRegistry(registry);
    EXPECT_EQ(registry.Link(), &m_Link);
    EXPECT_FALSE(registry.IsConnected());
    EXPECT_EQ(registering.sentId, 0u);

    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_TRUE(registry.IsConnected());
    ASSERT_NE(registering.sentId, 0u);
    // Answering the registration empties the open list, so the count of 1 expected below belongs
    // to the peer check alone.
    m_Session.Reply(registering.sentId, msgtype::srv_ok);
    EXPECT_EQ(registering.answer, msgtype::srv_ok);

    CCheckClient check;
    SCertificateInfo peer;
    peer.fingerprint = "dd";
    // Later than the 1800000000 passed to Verify as the current time, so the certificate has not
    // expired and the check goes out to the service.
    peer.expiry = 2000000000;
    signatures.Verify(peer, &check, 1800000000);
    ASSERT_EQ(m_Link.OpenRequests(), 1u);
    const uint32_t checkId = m_Session.sent.back().id;

    m_Session.clients[0]->OnDisconnected();
    EXPECT_FALSE(registry.IsConnected());
    EXPECT_EQ(check.results, std::vector<ESignatureVerificationResult>{SIGNATURE_SERVER_DISCONNECTED});
    // The fake session drops no registrations on a disconnect, and the link clears only m_Open
    // there. The entry is gone only if the ending check withdrew its id through
    // ResetFsaResponseHandler.
    EXPECT_FALSE(m_Session.dispatcher.HasResponseHandler(checkId));
    EXPECT_EQ(m_Link.OpenRequests(), 0u);
    // Asked while logged out: refused at once, nothing leaves.
    const size_t sentBefore = m_Session.sent.size();
    signatures.Verify(peer, &check, 1800000000);
    EXPECT_EQ(check.results.back(), SIGNATURE_SERVER_DISCONNECTED);
    EXPECT_EQ(m_Session.sent.size(), sentBefore);

    signatures.Halt();
    // The fixture's link outlives this local registry, so it must forget the registry here; its
    // destructor would otherwise call Link() on a destroyed object. The clients are unregistered
    // below for the same reason, as they are destroyed before the registry.
    m_Link.RemoveRegistry(registry);
    EXPECT_EQ(registry.Link(), nullptr);
    registry.UnregisterClient(&signatures);
    registry.UnregisterClient(&registering);
}

TEST_F(SessionLanLinkTest, LinkThatGoesWithdrawsItsRepliesAndLeavesTheRegistries) {
    CFakeSession session;
    CServerConnection registry;
    // Held by pointer so that the link can be destroyed while the session and the registry live on
    // to be examined.
    auto link = std::make_unique<CSessionLanLink>(session);
    link->Attach();
    link->AddRegistry(registry);
    session.clients[0]->OnAuthenticated();
    const uint32_t id = link->SendFsaRequest(kMsgSetCertSignature, "{}", [](const CMessageWrapper&) { FAIL(); });
    ASSERT_NE(id, 0u);
    link.reset();
    EXPECT_TRUE(session.clients.empty());
    EXPECT_EQ(session.dispatcher.ResponseHandlerCount(), 0u);
    EXPECT_EQ(registry.Link(), nullptr);
    // A late answer to a request whose link is gone must end in the dispatcher; reaching the
    // handler would fail the test.
    session.Reply(id, msgtype::srv_ok);
}

}  // namespace
}  // namespace velko::fsa
