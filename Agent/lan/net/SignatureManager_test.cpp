/*
 * Runs a CSignatureManager, wired to a real CServerConnection, against a fake service link, so
 * that questions, answers and withdrawals can be counted one by one. Verify leaves a request in
 * the link; a test then answers it by hand, takes the login away or cancels, and compares what the
 * client was told. Time is a plain argument, so the refusal window and the certificate dates are
 * tested to the second without waiting.
 */
#include "Agent/lan/net/SignatureManager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "common/data/Json.h"

namespace velko::fsa {
namespace {

// The `now` most checks are measured from. Being fixed, it keeps expected results independent of
// the day the tests run.
constexpr long kSignatureNow = 1800000000;

// Stands in for the service connection. A request stays in `handlers` until the test calls Answer,
// so the state between question and answer can be looked at; `sent` and `resets` keep the order in
// which things happened.
class CFakeSignatureLink : public CLanSyncAPI {
public:
    bool SendFsaMessage(uint16_t, uint32_t, const std::string&) override { return loggedIn; }
    uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) override {
        // Logged out, the handler is not kept and 0 comes back, as CLanSyncAPI promises for a
        // request that was not sent.
        if (!loggedIn) return 0;
        const uint32_t id = m_Next++;
        handlers[id] = std::move(handler);
        sent.push_back({type, id, body});
        return id;
    }
    void ResetFsaResponseHandler(uint32_t id) override {
        // The id is noted even when no handler was left for it, so a question withdrawn twice
        // would show as two entries in `resets`.
        handlers.erase(id);
        resets.push_back(id);
    }
    // The service answers request `id` (a handler that was reset gets nothing).
    void Answer(uint32_t id, uint16_t type) {
        auto it = handlers.find(id);
        if (it == handlers.end()) return;
        // The handler is moved out and its entry erased before the call: it runs the manager's
        // code, which may come back to this link and change the map.
        TResponseHandler handler = std::move(it->second);
        handlers.erase(it);
        // The body is the same for every type, so when the results differ between two answers it
        // was the type that decided.
        handler({type, id, R"({"result":"x","key":"secret"})"});
    }
    // 0 when nothing was sent yet; Answer(0) then finds no handler, as ids start at 100.
    uint32_t LastId() const { return sent.empty() ? 0 : sent.back().id; }

    bool loggedIn = true;
    std::map<uint32_t, TResponseHandler> handlers;
    std::vector<CMessageWrapper> sent;
    std::vector<uint32_t> resets;

private:
    // Starts above 0 because an id of 0 means that nothing was sent.
    uint32_t m_Next = 100;
};

// Keeps each result rather than the last one, so comparing with a one-element vector also proves
// that the client was told exactly once.
class CSignatureResults final : public CSignatureManagerClient {
public:
    void OnSignatureVerificationFinished(ESignatureVerificationResult result) override { results.push_back(result); }
    std::vector<ESignatureVerificationResult> results;
};

class CCountingClient : public CServerConnectionClient {
public:
    void OnServerConnected() override { ++connected; }
    void OnServerDisconnected() override { ++disconnected; }
    int connected = 0;
    int disconnected = 0;
};

// Certificates with the same n share a signature whatever their expiry: Cert(1, a) and Cert(1, b)
// are both "sig1". The start date is not given and keeps its default.
SCertificateInfo Cert(int n, long expiry = kSignatureNow + 1000) { return {"sig" + std::to_string(n), expiry}; }

// What the TLS layer reads from a self-signed certificate valid from `from` until `until`.
SCertificateInfo MadeCertificate(long from, long until) {
    // A fresh key for each call gives each certificate a signature of its own, even when two have
    // the same dates.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_NAME* subject = X509_get_subject_name(x);
    const auto* name = reinterpret_cast<const unsigned char*>("zmr-lan-test");
    // The steps stop at the first that fails. Signing comes last because the signature covers the
    // fields set before it; issuer equals subject, which makes the certificate self-signed.
    const bool made = key && x && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
                      ASN1_TIME_set(X509_getm_notBefore(x), time_t(from)) &&
                      ASN1_TIME_set(X509_getm_notAfter(x), time_t(until)) && X509_set_pubkey(x, key) == 1 &&
                      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, name, -1, -1, 0) == 1 &&
                      X509_set_issuer_name(x, subject) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    EXPECT_TRUE(made);
    // When a step failed the test is already marked as failed; null is passed on instead of a
    // half-made certificate, and both objects are still freed below.
    SCertificateInfo info = CSslConnection::GetCertificateInfo(made ? x : nullptr);
    X509_free(x);
    EVP_PKEY_free(key);
    return info;
}

// Wires link, registry and manager together for each test. Halt in TearDown tells the clients of
// requests still open, and by then the locals of the test body are gone: a test that passes its
// own client to Verify must see that request answered, cancelled or ended before it returns. Only
// m_Client may be left waiting.
class SignatureManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The link is in place and the manager registered before the login is announced, so the
        // manager is told of it like any other client.
        m_Registry.SetLink(&m_Link);
        m_Registry.RegisterClient(&m_Manager);
        m_Registry.SetConnected(true);
    }
    // The manager ends its open requests (telling their clients) before the clients go.
    void TearDown() override {
        m_Manager.Halt();
        m_Registry.UnregisterClient(&m_Manager);
    }

    // Declaration order matters: members are destroyed from the last to the first, so the manager
    // goes before the registry it points to, and the registry before the link.
    CFakeSignatureLink m_Link;
    CServerConnection m_Registry;
    CSignatureManager m_Manager{m_Registry};
    CSignatureResults m_Client;
};

TEST_F(SignatureManagerTest, AsksTheServiceOnceAndRemembersTheAnswer) {
    struct SCase {
        const char* name;
        uint16_t answer;
        ESignatureVerificationResult result;
    };
    const SCase cases[] = {
        {"srv_ok", 5, SIGNATURE_VALID},
        {"srv_error", 7, SIGNATURE_INVALID},
        {"any other type", 4, SIGNATURE_INVALID},
    };
    int n = 0;
    // Each round takes a new signature (sig1, sig2, sig3), so no round is answered from what an
    // earlier one left in memory.
    for (const SCase& c : cases) {
        CSignatureResults client;
        const SCertificateInfo cert = Cert(++n);
        const size_t before = m_Link.sent.size();
        m_Manager.Verify(cert, &client, kSignatureNow);
        ASSERT_EQ(m_Link.sent.size(), before + 1) << c.name;
        // A copy, since a further request may move the vector's elements.
        const CMessageWrapper request = m_Link.sent.back();
        EXPECT_EQ(request.type, 241) << c.name;
        EXPECT_EQ(request.body, R"({"certSig":")" + cert.fingerprint + R"("})") << c.name;
        EXPECT_TRUE(client.results.empty()) << c.name;
        m_Link.Answer(request.id, c.answer);
        ASSERT_EQ(client.results, std::vector<ESignatureVerificationResult>{c.result}) << c.name;

        // The next connection with that certificate is answered from memory.
        CSignatureResults again;
        // Same second as the first check, so a refusal is still within its 60 seconds and is
        // repeated without a question, just as an approval is.
        m_Manager.Verify(cert, &again, kSignatureNow);
        EXPECT_EQ(m_Link.sent.size(), before + 1) << c.name;
        EXPECT_EQ(again.results, std::vector<ESignatureVerificationResult>{c.result}) << c.name;
    }
}

// A peer that keeps connecting with a certificate the service does not vouch for: one question
// while the refusal is remembered, then one more; a vouched certificate stays remembered as before.
TEST_F(SignatureManagerTest, ARefusedCertificateIsAskedAboutOnceAMinuteHoweverOftenItConnects) {
    // A day of validity outlasts the latest time used here (720 seconds on), so no result below
    // comes from the expiry date.
    const SCertificateInfo cert = Cert(1, kSignatureNow + 86400);
    m_Manager.Verify(cert, &m_Client, kSignatureNow);
    m_Link.Answer(m_Link.LastId(), 7);
    struct SCase {
        long at;
        bool asked;
    };
    // The window is open at its end: 0, 30 and 59 seconds after the refusal are answered from
    // memory, 60 seconds after it the service is asked again.
    const SCase cases[] = {{kSignatureNow, false}, {kSignatureNow + 30, false}, {kSignatureNow + CSignatureManager::kRefusedFor - 1, false},
                           {kSignatureNow + CSignatureManager::kRefusedFor, true}};
    for (const SCase& c : cases) {
        const size_t before = m_Link.sent.size();
        for (int i = 0; i < 100; ++i) {
            CSignatureResults client;
            m_Manager.Verify(cert, &client, c.at);
            // Only the first of the 100 connections at second 60 asks. Its refusal is answered at
            // once and serves the other 99.
            if (c.asked && i == 0) {
                ASSERT_EQ(m_Link.sent.size(), before + 1) << c.at - kSignatureNow;
                m_Link.Answer(m_Link.LastId(), 7);
            }
            ASSERT_EQ(client.results, std::vector<ESignatureVerificationResult>{SIGNATURE_INVALID}) << c.at - kSignatureNow;
        }
        EXPECT_EQ(m_Link.sent.size(), before + (c.asked ? 1 : 0)) << c.at - kSignatureNow;
    }
    // The new refusal counts from the new question; a later approval replaces it for good.
    const long later = kSignatureNow + 2 * CSignatureManager::kRefusedFor;
    // The second question was asked at second 60, so its refusal holds until 120: second 119 is
    // still refused from memory (two questions so far), second 120 brings the third.
    m_Manager.Verify(cert, &m_Client, later - 1);
    EXPECT_EQ(m_Link.sent.size(), 2u);
    m_Manager.Verify(cert, &m_Client, later);
    ASSERT_EQ(m_Link.sent.size(), 3u);
    m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    CSignatureResults vouched;
    // 720 seconds after the start, 600 after the approval: an approval has no 60-second limit and
    // is still taken from memory.
    m_Manager.Verify(cert, &vouched, later + 10 * CSignatureManager::kRefusedFor);
    EXPECT_EQ(vouched.results, std::vector<ESignatureVerificationResult>{SIGNATURE_VALID});
    EXPECT_EQ(m_Link.sent.size(), 3u);
}

// Connections that arrive while their certificate is being asked about wait for that answer.
TEST_F(SignatureManagerTest, ConnectionsWithTheCertificateBeingAskedAboutShareTheQuestion) {
    struct SCase {
        const char* name;
        uint16_t answer;
        ESignatureVerificationResult result;
    };
    const SCase cases[] = {{"refused", 7, SIGNATURE_INVALID}, {"vouched", kMsgServerOk, SIGNATURE_VALID}};
    int n = 0;
    for (const SCase& c : cases) {
        const SCertificateInfo cert = Cert(++n);
        const size_t before = m_Link.sent.size();
        // Built at full size before the first Verify, because the manager keeps pointers to the
        // elements and a growing vector would move them.
        std::vector<CSignatureResults> clients(10);
        for (CSignatureResults& client : clients) m_Manager.Verify(cert, &client, kSignatureNow);
        ASSERT_EQ(m_Link.sent.size(), before + 1) << c.name;
        const uint32_t id = m_Link.LastId();
        // One connection gives up: the question stays for the others.
        m_Manager.Cancel(&clients[0]);
        EXPECT_TRUE(m_Link.resets.empty()) << c.name;
        EXPECT_EQ(m_Manager.OpenRequests(), 9u) << c.name;
        m_Link.Answer(id, c.answer);
        EXPECT_TRUE(clients[0].results.empty()) << c.name;
        // Starts at 1: the client that gave up was checked above to have heard nothing.
        for (size_t i = 1; i < clients.size(); ++i)
            EXPECT_EQ(clients[i].results, std::vector<ESignatureVerificationResult>{c.result}) << c.name << " " << i;
        EXPECT_EQ(m_Manager.OpenRequests(), 0u) << c.name;
    }
    // When the last one waiting gives up the question is withdrawn, once.
    CSignatureResults a, b;
    m_Manager.Verify(Cert(9), &a, kSignatureNow);
    m_Manager.Verify(Cert(9), &b, kSignatureNow);
    const uint32_t id = m_Link.LastId();
    m_Manager.Cancel(&a);
    m_Manager.Cancel(&b);
    // Two clients, one question: cancelling a leaves b waiting and resets nothing, cancelling b
    // resets the id once.
    EXPECT_EQ(m_Link.resets, std::vector<uint32_t>{id});
    CSignatureResults c, d;
    m_Manager.Verify(Cert(10), &c, kSignatureNow);
    m_Manager.Verify(Cert(10), &d, kSignatureNow);
    m_Manager.CancelRequests(SIGNATURE_SERVER_DISCONNECTED);
    // Ending the requests from the manager's side also withdraws a shared id once, although both
    // clients are told.
    EXPECT_EQ(m_Link.resets, (std::vector<uint32_t>{id, m_Link.LastId()}));
    EXPECT_EQ(c.results, std::vector<ESignatureVerificationResult>{SIGNATURE_SERVER_DISCONNECTED});
    EXPECT_EQ(d.results, std::vector<ESignatureVerificationResult>{SIGNATURE_SERVER_DISCONNECTED});
}

TEST_F(SignatureManagerTest, DeniedWithoutAskingWhenExpiredOrAbsentOrLoggedOut) {
    // Remember one certificate as valid first: an expired one is denied even then.
    m_Manager.Verify(Cert(1, kSignatureNow + 5), &m_Client, kSignatureNow);
    m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    const size_t asked = m_Link.sent.size();
    struct SCase {
        const char* name;
        SCertificateInfo cert;
        bool loggedIn;
        ESignatureVerificationResult result;
    };
    // The first case carries the signature remembered as valid above, with an expiry one second
    // past, which shows that the dates are looked at even for a remembered approval.
    const SCase cases[] = {
        {"expired a second ago, remembered valid", Cert(1, kSignatureNow - 1), true, SIGNATURE_CERT_EXPIRED},
        {"no certificate at all", {"", 0}, true, SIGNATURE_CERT_EXPIRED},
        {"not logged in", Cert(2), false, SIGNATURE_SERVER_DISCONNECTED},
    };
    for (const SCase& c : cases) {
        // Only the link's answer changes; the registry still counts as connected. The result
        // therefore follows from the request not being sent.
        m_Link.loggedIn = c.loggedIn;
        CSignatureResults client;
        m_Manager.Verify(c.cert, &client, kSignatureNow);
        EXPECT_EQ(client.results, std::vector<ESignatureVerificationResult>{c.result}) << c.name;
        EXPECT_EQ(m_Link.sent.size(), asked) << c.name;
    }
}

// Even a certificate the service vouched for, while its dates held, is refused outside them.
TEST_F(SignatureManagerTest, ACertificateNotYetValidIsRefusedLikeAnExpiredOne) {
    struct SCase {
        const char* name;
        long from, until;
        ESignatureVerificationResult result;
    };
    // Pins both ends of the validity. The start may lie up to 300 seconds ahead: 60 passes, 301
    // does not. The end has no allowance but is inclusive: an expiry equal to `now` passes, one
    // second earlier does not.
    const SCase cases[] = {
        {"valid from a second past the clock skew allowed", kSignatureNow + CSignatureManager::kClockSkewAllowed + 1,
         kSignatureNow + 86400, SIGNATURE_CERT_EXPIRED},
        {"valid from a minute from now, a peer's clock ahead of ours", kSignatureNow + 60, kSignatureNow + 86400, SIGNATURE_VALID},
        {"valid from next year", kSignatureNow + 365 * 86400L, kSignatureNow + 400 * 86400L, SIGNATURE_CERT_EXPIRED},
        {"expired a second ago", kSignatureNow - 86400, kSignatureNow - 1, SIGNATURE_CERT_EXPIRED},
        {"valid from now", kSignatureNow, kSignatureNow + 86400, SIGNATURE_VALID},
        {"valid until now", kSignatureNow - 86400, kSignatureNow, SIGNATURE_VALID},
    };
    for (const SCase& c : cases) {
        const SCertificateInfo cert = MadeCertificate(c.from, c.until);
        // A SHA-1 digest has 20 bytes, written here as 40 hex digits.
        ASSERT_EQ(cert.fingerprint.size(), 40u) << c.name;
        EXPECT_EQ(long(cert.notBefore), c.from) << c.name;
        EXPECT_EQ(long(cert.expiry), c.until) << c.name;
        CSignatureResults vouched;
        // Asked at the certificate's own first second, where its dates hold, so the approval is in
        // memory before the check at kSignatureNow. That second check can then differ only because
        // of the dates.
        m_Manager.Verify(cert, &vouched, c.from);
        m_Link.Answer(m_Link.LastId(), kMsgServerOk);
        ASSERT_EQ(vouched.results, std::vector<ESignatureVerificationResult>{SIGNATURE_VALID}) << c.name;
        const size_t asked = m_Link.sent.size();
        CSignatureResults client;
        m_Manager.Verify(cert, &client, kSignatureNow);
        EXPECT_EQ(client.results, std::vector<ESignatureVerificationResult>{c.result}) << c.name;
        // Neither outcome may cost a question: an approval comes from memory, a refusal from the
        // dates.
        EXPECT_EQ(m_Link.sent.size(), asked) << c.name;
    }
}

TEST_F(SignatureManagerTest, RemembersTheFiftyMostRecentlyUsed) {
    // Fills the memory exactly to its limit, with sig1 as the least recently used.
    for (int i = 1; i <= 50; ++i) {
        m_Manager.Verify(Cert(i), &m_Client, kSignatureNow);
        m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    }
    // Using the oldest makes it the newest: the second oldest goes when a 51st arrives.
    m_Manager.Verify(Cert(1), &m_Client, kSignatureNow);
    // Answered from memory. The order is now sig2 to sig50, then sig1, so sig51 pushes out sig2
    // and not sig1.
    EXPECT_EQ(m_Link.sent.size(), 50u);
    m_Manager.Verify(Cert(51), &m_Client, kSignatureNow);
    m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    EXPECT_TRUE(m_Manager.FindSignature("sig1"));
    EXPECT_FALSE(m_Manager.FindSignature("sig2"));
    m_Manager.Verify(Cert(2), &m_Client, kSignatureNow);
    // 50 first questions, one for sig51 and one more for the dropped sig2.
    EXPECT_EQ(m_Link.sent.size(), 52u);  // asked again
    EXPECT_FALSE(m_Manager.FindSignature("SIG1"));  // exact, case-sensitive
}

TEST_F(SignatureManagerTest, LoginLostDuringTheCheckDeniesAndDropsTheReplyHandlers) {
    CCountingClient counting;
    m_Registry.RegisterClient(&counting);
    m_Registry.SetConnected(true);  // no change: nobody is told
    EXPECT_EQ(counting.connected, 0);

    CSignatureResults a, b;
    m_Manager.Verify(Cert(1), &a, kSignatureNow);
    const uint32_t first = m_Link.LastId();
    m_Manager.Verify(Cert(2), &b, kSignatureNow);
    const uint32_t second = m_Link.LastId();
    // Reaches the manager through the registry: SetConnected calls OnServerDisconnected, which
    // ends the open requests with SIGNATURE_SERVER_DISCONNECTED.
    m_Registry.SetConnected(false);
    EXPECT_EQ(counting.disconnected, 1);
    EXPECT_EQ(a.results, std::vector<ESignatureVerificationResult>{SIGNATURE_SERVER_DISCONNECTED});
    EXPECT_EQ(b.results, std::vector<ESignatureVerificationResult>{SIGNATURE_SERVER_DISCONNECTED});
    // Withdrawn in the order they were asked, oldest first.
    EXPECT_EQ(m_Link.resets, (std::vector<uint32_t>{first, second}));
    // A late reply finds nothing open.
    m_Manager.HandleRespSignature({kMsgServerOk, first, "{}"});
    // The reply was handed straight to the manager, because the link has dropped the handler and
    // Answer would do nothing. The client is not told twice, and the approval is not remembered
    // either.
    EXPECT_EQ(a.results.size(), 1u);
    EXPECT_FALSE(m_Manager.FindSignature("sig1"));
    // The registry holds a plain pointer and lives longer than this local.
    m_Registry.UnregisterClient(&counting);
}

TEST_F(SignatureManagerTest, CancelForgetsOneClientsRequestsSilently) {
    CSignatureResults a, b;
    m_Manager.Verify(Cert(1), &a, kSignatureNow);
    const uint32_t first = m_Link.LastId();
    m_Manager.Verify(Cert(2), &b, kSignatureNow);
    m_Manager.Cancel(&m_Client);  // has nothing open: nothing changes
    EXPECT_EQ(m_Manager.OpenRequests(), 2u);
    m_Manager.Cancel(&a);
    EXPECT_EQ(m_Manager.OpenRequests(), 1u);
    EXPECT_EQ(m_Link.resets, std::vector<uint32_t>{first});
    m_Manager.HandleRespSignature({kMsgServerOk, first, "{}"});
    // Cancel stays silent both when it is called and when the answer arrives afterwards.
    EXPECT_TRUE(a.results.empty());

    // Unlike Cancel, Halt tells the client that is still waiting. TearDown calls it a second time,
    // so it has to bear being repeated.
    m_Manager.Halt();
    EXPECT_EQ(b.results, std::vector<ESignatureVerificationResult>{SIGNATURE_REQ_CANCELLED});
    CSignatureResults late;
    m_Manager.Verify(Cert(3), &late, kSignatureNow);
    // A halted manager still answers through the client, so a connection that comes late is denied
    // and not left waiting.
    EXPECT_EQ(late.results, std::vector<ESignatureVerificationResult>{SIGNATURE_SERVER_DISCONNECTED});
}

TEST(SignatureResultTest, Names) {
    EXPECT_STREQ(EnumString(SIGNATURE_INVALID), "SIGNATURE_INVALID");
    EXPECT_STREQ(EnumString(SIGNATURE_VALID), "SIGNATURE_VALID");
    // 5 is the first value past SIGNATURE_VALID; the enum has int as its fixed type, so the cast
    // is well defined.
    EXPECT_STREQ(EnumString(ESignatureVerificationResult(5)), "<UNKNOWN>");
}

}  // namespace
}  // namespace velko::fsa
