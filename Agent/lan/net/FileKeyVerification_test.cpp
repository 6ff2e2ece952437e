/*
 * Drives the key verification manager against a fake service link that stores requests until the
 * test answers them by id. Everything runs on the test's thread, so a verdict has reached its
 * client by the time Answer returns and no waiting is needed. The cases follow a question from its
 * body through merging, remembering and eviction to cancelling, a new login and Halt, and check
 * what was sent as well as what the clients heard.
 */
#include "Agent/lan/net/FileKeyVerification.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/data/Json.h"
#include "common/base/Logger.h"

namespace velko::fsa {
namespace {

// Stands in for the service: a request is recorded in sent and its handler kept until Answer or a
// reset removes it. While loggedIn is false it returns 0, which the manager stores as "not sent".
class CFakeKeyLink : public CLanSyncAPI {
public:
    bool SendFsaMessage(uint16_t, uint32_t, const std::string&) override { return loggedIn; }
    uint32_t SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) override {
        if (!loggedIn) return 0;
        const uint32_t id = m_Next++;
        handlers[id] = std::move(handler);
        sent.push_back({type, id, body});
        return id;
    }
    void ResetFsaResponseHandler(uint32_t id) override {
        handlers.erase(id);
        resets.push_back(id);
    }
    void Answer(uint32_t id, uint16_t type) {
        auto it = handlers.find(id);
        if (it == handlers.end()) return;
        // The handler is taken out of the map before it runs, so a request is answered at most
        // once and the handler may send or reset requests itself. An id that was reset finds no
        // handler and the call does nothing.
        TResponseHandler handler = std::move(it->second);
        handlers.erase(it);
        handler({type, id, "{}"});
    }
    uint32_t LastId() const { return sent.empty() ? 0 : sent.back().id; }

    bool loggedIn = true;
    std::map<uint32_t, TResponseHandler> handlers;
    std::vector<CMessageWrapper> sent;
    std::vector<uint32_t> resets;

private:
    // Starts above 0 because 0 means that nothing was sent.
    uint32_t m_Next = 100;
};

// Keeps every verdict in order rather than the last one, so a client told twice fails the
// comparison with a one-element list.
class CKeyResults : public CFileKeyVerificationManagerClient {
public:
    void OnFileKeyVerificationFinished(bool valid) override { results.push_back(valid); }
    std::vector<bool> results;
};

const std::string kMd5 = "0123456789abcdef0123456789abcdef";

class FileKeyVerificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Registry.SetLink(&m_Link);
        m_Registry.SetConnected(true);
    }

    CFakeKeyLink m_Link;
    CServerConnection m_Registry;
    // Declared after the link and the registry and so destroyed before them: the manager's
    // destructor calls Halt, which still uses both.
    CFileKeyVerificationManager m_Manager{m_Registry};
};

TEST(FileKeyVerificationBody, CarriesTheFileIdAsANumber) {
    struct Case {
        std::string fileId;
        // 9223372036854775807 is the largest signed 64-bit value and must pass unchanged; the
        // twenty nines overflow and become 0, like text that is no number or has a tail.
        long long expected;
    } cases[] = {{"42", 42}, {"-7", -7}, {"9223372036854775807", 9223372036854775807LL}, {"abc", 0},
                 {"12x", 0}, {"", 0}, {"99999999999999999999", 0}};
    for (const Case& c : cases) {
        rapidjson::Document body;
        ASSERT_TRUE(json::ParseObject(body, CFileKeyVerificationManager::RequestBody(c.fileId, kMd5, "key")));
        ASSERT_TRUE(body["fileid"].IsInt64()) << c.fileId;
        EXPECT_EQ(body["fileid"].GetInt64(), c.expected) << c.fileId;
        EXPECT_EQ(std::string(body["md5"].GetString()), kMd5);
        EXPECT_EQ(std::string(body["filekey"].GetString()), "key");
    }
}

TEST_F(FileKeyVerificationTest, ConfirmedKeyIsRememberedAndAnotherKeyIsNot) {
    CKeyResults first, second;
    m_Manager.Verify("7", kMd5, "good", &first);
    ASSERT_EQ(m_Link.sent.size(), 1u);
    EXPECT_EQ(m_Link.sent[0].type, kMsgSyncVerifyFileKey);
    m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    EXPECT_EQ(first.results, std::vector<bool>{true});
    EXPECT_TRUE(m_Manager.IsValidFileKey("7", kMd5, "good"));
    EXPECT_FALSE(m_Manager.IsValidFileKey("7", kMd5, "other"));
    EXPECT_FALSE(m_Manager.IsValidFileKey("8", kMd5, "good"));

    m_Manager.Verify("7", kMd5, "good", &second);  // answered from memory
    EXPECT_EQ(second.results, std::vector<bool>{true});
    // Still one request, so the second client was answered from the remembered keys inside Verify.
    EXPECT_EQ(m_Link.sent.size(), 1u);
}

TEST_F(FileKeyVerificationTest, RejectedKeyAnswersFalseAndIsNotRemembered) {
    CKeyResults client;
    m_Manager.Verify("7", kMd5, "wrong", &client);
    // A reply type other than kMsgServerOk counts as a rejection, and the question is closed all
    // the same.
    m_Link.Answer(m_Link.LastId(), 6);
    EXPECT_EQ(client.results, std::vector<bool>{false});
    EXPECT_FALSE(m_Manager.IsValidFileKey("7", kMd5, "wrong"));
    EXPECT_EQ(m_Manager.PendingCount(), 0u);
}

// A peer with a made-up key asking while another peer's valid key is being checked must not be
// let in on that verdict.
TEST_F(FileKeyVerificationTest, TwoKeysForOneFileAreTwoQuestionsWithTheirOwnVerdicts) {
    CKeyResults honest, impostor, honestToo;
    m_Manager.Verify("7", kMd5, "issued", &honest);
    m_Manager.Verify("7", kMd5, "made-up", &impostor);
    m_Manager.Verify("7", kMd5, "issued", &honestToo);  // same key: merged
    ASSERT_EQ(m_Link.sent.size(), 2u);
    EXPECT_EQ(m_Manager.PendingCount(), 2u);
    // The first request carries "issued" and serves both clients that asked with it; the second
    // carries "made-up". Answering them one by one with opposite verdicts shows any mix-up between
    // the two.
    m_Link.Answer(m_Link.sent[0].id, kMsgServerOk);
    m_Link.Answer(m_Link.sent[1].id, 6);
    EXPECT_EQ(honest.results, std::vector<bool>{true});
    EXPECT_EQ(honestToo.results, std::vector<bool>{true});
    EXPECT_EQ(impostor.results, std::vector<bool>{false});
}

TEST_F(FileKeyVerificationTest, FiftyFirstKeyPushesOutTheOldest) {
    CKeyResults client;
    // Runs 51 times, from 0 to 50, and confirms each key before the next is asked. When "k50"
    // arrives the list already holds 50 entries, so "k0" is dropped and "k1" becomes the oldest.
    for (int i = 0; i <= 50; ++i) {
        m_Manager.Verify(std::to_string(i), kMd5, "k" + std::to_string(i), &client);
        m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    }
    EXPECT_EQ(m_Manager.KnownCount(), 50u);
    EXPECT_FALSE(m_Manager.IsValidFileKey("0", kMd5, "k0"));
    EXPECT_TRUE(m_Manager.IsValidFileKey("1", kMd5, "k1"));
    EXPECT_TRUE(m_Manager.IsValidFileKey("50", kMd5, "k50"));
}

TEST_F(FileKeyVerificationTest, CancelledClientHearsNothingOthersDo) {
    CKeyResults gone, stays;
    m_Manager.Verify("7", kMd5, "key", &gone);
    m_Manager.Verify("7", kMd5, "key", &stays);
    // Only the one client leaves; the merged question stays open, and its single reply still
    // reaches the other.
    m_Manager.Cancel(&gone);
    m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    EXPECT_TRUE(gone.results.empty());
    EXPECT_EQ(stays.results, std::vector<bool>{true});
}

TEST_F(FileKeyVerificationTest, QuestionsAskedOfflineGoOutAtLoginOnlyWithClients) {
    m_Registry.SetConnected(false);
    m_Link.loggedIn = false;
    CKeyResults waiting, cancelled;
    m_Manager.Verify("1", kMd5, "a", &waiting);
    m_Manager.Verify("2", kMd5, "b", &cancelled);
    m_Manager.Cancel(&cancelled);
    EXPECT_TRUE(m_Link.sent.empty());
    // The link must accept requests before SetConnected(true), because the manager sends its open
    // questions again from within that call.
    m_Link.loggedIn = true;
    m_Registry.SetConnected(true);
    ASSERT_EQ(m_Link.sent.size(), 1u);
    EXPECT_NE(m_Link.sent[0].body.find("\"fileid\":1"), std::string::npos);
    // The question about file 2 lost its only client through Cancel, so the login dropped it
    // instead of sending it, and the one about file 1 remains.
    EXPECT_EQ(m_Manager.PendingCount(), 1u);
    m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    EXPECT_EQ(waiting.results, std::vector<bool>{true});
}

TEST_F(FileKeyVerificationTest, UnknownReplyIsIgnoredAndHaltWithdrawsWithoutTelling) {
    CKeyResults client;
    m_Manager.Verify("7", kMd5, "key", &client);
    // The fake hands out ids from 100 upwards and has given out one, so 9999 matches no open
    // question.
    m_Manager.HandleResponse({kMsgServerOk, 9999, "{}"});
    EXPECT_TRUE(client.results.empty());
    // The id is noted before Halt so that the test can check that this very request was reset, and
    // then try to answer it.
    const uint32_t id = m_Link.LastId();
    m_Manager.Halt();
    EXPECT_EQ(m_Link.resets, std::vector<uint32_t>{id});
    m_Link.Answer(id, kMsgServerOk);
    EXPECT_TRUE(client.results.empty());
    m_Registry.SetConnected(false);
    m_Registry.SetConnected(true);  // no longer registered: nothing is asked again
    EXPECT_EQ(m_Link.sent.size(), 1u);
}

TEST_F(FileKeyVerificationTest, KeysAreNeverLogged) {
    CMemoryLogger log(4);
    CKeyResults client;
    m_Manager.Verify("7", kMd5, "secret-key-text", &client);
    m_Link.Answer(m_Link.LastId(), kMsgServerOk);
    // The second Verify takes the path through the remembered keys, so its log line is covered
    // along with those for sending, the verdict and the update.
    m_Manager.Verify("7", kMd5, "secret-key-text", &client);
    // Shows that level 4 lines were really captured; without it the check for the missing key
    // would also pass on an empty log.
    EXPECT_TRUE(log.Contains("FSA filekey verification result [7," + kMd5 + "] OK"));
    EXPECT_FALSE(log.Contains("secret-key-text"));
}

}  // namespace
}  // namespace velko::fsa
