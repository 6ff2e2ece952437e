// The service's sync requests and the engine's answers over a real session logged in to the
// service emulator on loopback: the gate while the engine is not started, the acknowledgements
// that go out whatever the state, batch members without a batch, and the one-shot handlers of
// the answers to the engine's own requests.
#include <gtest/gtest.h>

#include <optional>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/testing/SessionBridge.h"
#include "Agent/sync/engine/testing/SyncRequestRouter.h"
#include "common/data/Json.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"

namespace velko::sync {
namespace {

using session_test::CFakeNotifier;
using session_test::CQuietReachability;
using session_test::CSilentManager;

struct SAnswer {
    std::string reply;  // "cl_ok", "cl_error", or "" while there is none
    std::string text;
    bool operator==(const SAnswer& o) const { return reply == o.reply && text == o.text; }
};
std::ostream& operator<<(std::ostream& s, const SAnswer& a) { return s << a.reply << " '" << a.text << "'"; }

const SAnswer kUnavailable{"cl_error", "RESOURCE_UNAVAILABLE"};
const SAnswer kOk{"cl_ok", ""};

class SyncTrafficTest : public session_test::CLoggedInSessionTest {
protected:
    testing::CLevelLogger m_Log{4};

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Bridge.Initialize(m_Session.get(), &m_Core);
        m_Router.Initialize(m_Session.get(), &m_Core);
    }
    void TearDown() override {
        m_Core.Halt();
        m_Router.Halt();
        m_Bridge.Halt();
        StopSession();
    }

    // The control socket's answer, parsed; the main loop keeps running while the emulator waits.
    bool Control(const std::string& request, rapidjson::Document& doc) {
        const std::string answer = m_Emulator.Control(request);
        return json::ParseObject(doc, answer) && doc.HasMember("ok") && doc["ok"].IsTrue();
    }
    // Pushes a sync request (parameters as a JSON object text); its message id.
    uint32_t Send(int type, const std::string& parameters = "{}", const std::string& pinnedId = "null") {
        rapidjson::Document doc;
        const std::string request = "{\"op\": \"sync_request\", \"type\": " + std::to_string(type) +
                                    ", \"parameters\": " + parameters + ", \"id\": " + pinnedId +
                                    ", \"wait\": false}";
        if (!Control(request, doc)) {
            ADD_FAILURE() << "sync_request " << type << " failed";
            return 0;
        }
        return doc["id"].GetUint();
    }
    // Every cl_ok / cl_error the agent sent with the id, once there are `count` of them.
    std::vector<SAnswer> Answers(uint32_t id, size_t count = 1) {
        std::vector<SAnswer> out;
        EXPECT_TRUE(Pump([&] {
            out.clear();
            rapidjson::Document doc;
            if (!Control("{\"op\": \"sync_answer\", \"id\": " + std::to_string(id) + ", \"timeout\": 0}", doc))
                return false;
            for (const auto& a : doc["answers"].GetArray()) out.push_back({a["reply"].GetString(), a["text"].GetString()});
            return out.size() >= count;
        }))
            << "id " << id;
        return out;
    }
    SAnswer Answer(uint32_t id) {
        std::vector<SAnswer> all = Answers(id);
        return all.empty() ? SAnswer{} : all.front();
    }
    void StartWaitingToRetry() {
        const std::string blocked = m_Files.Write("file", "x") + "/config";
        m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(blocked));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_RETRY_PENDING; }));
    }
    void StartEngine() {
        m_Core.Initialize(nullptr, &m_Bridge, &m_Bridge, testing::MakeConfig(m_Files.Path()));
        ASSERT_TRUE(Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }));
    }

    testing::CSessionSyncBridge m_Bridge;
    testing::CSyncRequestRouter m_Router;
    CTwoWaySyncCore m_Core;
};

TEST_F(SyncTrafficTest, WhileTheEngineWaitsToRetryEveryGatedRequestIsRefusedForItsIdAndNoticesAreAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(StartWaitingToRetry());
    LogIn();
    // Every request behind the gate, permission updates included.
    const int gated[] = {146, 147, 148, 149, 150, 151, 153, 154, 155, 156, 168, 187, 188, 190, 192, 209, 211, 229};
    std::vector<std::pair<int, uint32_t>> sent;
    for (int type : gated) sent.emplace_back(type, Send(type, "{\"fileid\": \"7\"}"));
    for (auto [type, id] : sent) EXPECT_EQ(Answers(id), std::vector<SAnswer>{kUnavailable}) << "type " << type;

    // A new project is acknowledged even now.
    EXPECT_EQ(Answer(Send(169)), kOk);

    // Update notices with id 0 are not answered; a single update is, even for id 0. The answers
    // come in order: once the single update's is there, none can follow for the two before it.
    Send(174, "{}", "0");
    Send(175, "{}", "0");
    Send(201, "{}", "0");
    EXPECT_EQ(Answers(0), std::vector<SAnswer>{kOk});
    const uint32_t notice = Send(174);
    const uint32_t complete = Send(175);
    EXPECT_EQ(Answer(notice), kOk);
    EXPECT_EQ(Answer(complete), kOk);
}

TEST_F(SyncTrafficTest, WhenStartedTheRequestClassesAnswerAndABatchMemberWithoutABatchGetsThePlainAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    LogIn();
    // Download requests lacking their parameters, one of them a member of a batch.
    const uint32_t plain = Send(146, "{\"fileid\": \"7\"}");
    const uint32_t batched = Send(146, "{\"fileid\": \"8\", \"fspid\": \"42\"}");
    // A permission update for a folder the engine does not know.
    const uint32_t unknown = Send(209, "{\"folderid\": \"nope\", \"permissions\": \"20\"}");
    // The file list is a command of the scheduler: answered with its document when it runs.
    const uint32_t fileList = Send(190);
    const SAnswer invalid{"cl_error", "INVALID_PARAMETER"};
    EXPECT_EQ(Answer(plain), invalid);
    EXPECT_EQ(Answer(batched), invalid);
    EXPECT_EQ(Answer(unknown), (SAnswer{"cl_error", "FILE_NOT_FOUND"}));
    EXPECT_TRUE(Pump([&] { return m_Bridge.CountCalls("SendChunkedMessageFile(221," + std::to_string(fileList) + ")") == 1; }));
    // The batch road was taken and found no batch: that is logged as a warning.
    EXPECT_EQ(m_Log.Count("Sync batch result without a batch: id=" + std::to_string(batched) + " fspid=42", 2), 1u);
    EXPECT_EQ(m_Log.Count("Sync batch result without a batch", 2), 1u);
}

TEST_F(SyncTrafficTest, AnAnswerReachesItsHandlerOnceAndTheSameIdAgainGoesToTheScheduler) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    LogIn();
    rapidjson::Document doc;
    ASSERT_TRUE(Control("{\"op\": \"sync_script\", \"type\": 176, \"reply\": \"srv_error\", \"text\": "
                        "\"NOT_FOUND;gone\"}",
                        doc));
    struct SHandler {
        std::vector<std::string> bodies;  // engine thread
        bool On(uint16_t type, uint32_t, const std::string& body) {
            bodies.push_back(std::to_string(type) + ":" + body);
            return true;
        }
    } handler;
    uint32_t id = 0;
    CUpdateEngine& engine = m_Core.Engine();
    ASSERT_TRUE(engine.CallQueue().CallWaitResponse([&] {
        const std::string body = GenerateRequestXml("cl_sync_req_updateinfo", {});
        id = m_Bridge.SendRequest(176, body.data(), uint32_t(body.size()), 0);
        engine.RegisterResponseHandler(id, &handler, &SHandler::On);
    }));
    // The error report, the "on" report, the project list request of the connect and ours.
    ASSERT_TRUE(Pump([&] { return m_Bridge.Replies() == 4; }));
    // The session applies the account's trace level to the logger at login.
    m_Log.SetTraceLevel(4);
    m_Log.Clear();
    m_Core.HandleResponseMessage(5, id, "late", 4);
    std::vector<std::string> bodies;
    size_t handlers = 1;
    ASSERT_TRUE(engine.CallQueue().CallWaitResponse([&] {
        bodies = handler.bodies;
        handlers = engine.ResponseHandlerCount();
    }));
    EXPECT_EQ(bodies, std::vector<std::string>{"7:NOT_FOUND;gone"});
    EXPECT_EQ(handlers, 0u);
    // The second answer found no handler: the scheduler looked for a command waiting on that id.
    EXPECT_EQ(m_Log.Count("Update command not found for msg ID " + std::to_string(id), 4), 1u);
}

}  // namespace
}  // namespace velko::sync
