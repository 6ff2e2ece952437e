// The store engine with its real chunk module over a real session and connection manager,
// uploading to the service emulator on loopback; the test request kind drives it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/store/ChunkTestSupport.h"
#include "Agent/store/StoreEngine.h"
#include "Agent/store/StoreTestSupport.h"
#include "common/data/Json.h"

namespace velko::store_test {
namespace {

// One upload as the service emulator reports it, filled by ServiceUploads from the JSON answer.
// The md5 and endMd5 fields are kept apart so that a test can compare the two, and ended stays
// false until the report says otherwise.
struct SEngineUpload {
    unsigned requestId = 0, requestFlags = 0, chunks = 0;
    std::string md5, endMd5, endError, answer;
    bool ended = false;
};

class EngineUploadTest : public session_test::CLoggedInSessionTest {
protected:
    // The event sink has to be given before Initialize. SetConnected goes through Post because the
    // flag belongs to the worker, and since posted calls run in order, a request started by a test
    // finds the engine already connected.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Engine = std::make_unique<CStoreEngine>();
        m_Engine->ChunkModule().SetEventSink(&m_Events);
        m_Engine->Initialize(m_Config.get(), m_Session.get());
        ASSERT_NO_FATAL_FAILURE(LogIn());
        // What the store module does at login.
        m_Engine->Post([this] { m_Engine->SetConnected(true); });
    }
    // The engine is halted first because it was given raw pointers to the session and
    // configuration and may use them until its worker has stopped. The null check covers a SetUp
    // that ended in StartSession, before the engine was made.
    void TearDown() override {
        if (m_Engine) m_Engine->Halt();
        StopSession();
    }

    // This is a plain text match, so it depends on the exact spacing of the emulator's answer.
    bool ControlOk(const std::string& request) {
        return m_Emulator.Control(request).find("\"ok\": true") != std::string::npos;
    }
    // Asks again with a short timeout until the emulator answers ok, so that the main loop runs
    // between the questions and the session can go on working. An answer that does not parse or
    // has no uploads gives an empty list, which makes the callers' at(0) throw.
    std::vector<SEngineUpload> ServiceUploads(int ended = 0) {
        std::string answer;
        EXPECT_TRUE(Pump(
            [&] {
                answer = m_Emulator.Control("{\"op\": \"uploads\", \"ended\": " + std::to_string(ended) +
                                                        ", \"timeout\": 0.05}");
                return answer.find("\"ok\": true") != std::string::npos;
            },
            60))
            << answer;
        std::vector<SEngineUpload> out;
        rapidjson::Document doc;
        if (!json::ParseObject(doc, answer) || !doc.HasMember("uploads")) return out;
        for (const auto& u : doc["uploads"].GetArray()) {
            SEngineUpload s;
            s.requestId = u["request_id"].GetUint();
            s.requestFlags = u["request_flags"].GetUint();
            s.chunks = u["chunks"].GetUint();
            s.md5 = u["md5"].GetString();
            s.endMd5 = u["end_md5"].GetString();
            s.endError = u["end_error"].GetString();
            s.answer = u["answer"].GetString();
            s.ended = u["ended"].GetBool();
            out.push_back(s);
        }
        return out;
    }
    // Flags, content file and path are all set before the post, as the worker may run the request
    // at once. The lambda holds its own reference, and the call returns without waiting for the
    // start.
    TestRequestPtr Start(const std::string& name, bool push, const std::string& content, uint16_t flags = 0) {
        TestRequestPtr r(new CTestRequest(m_Engine.get(), m_Files.File(name), m_Session->NextMessageId(), push));
        r->messageFlags = flags;
        velko::testing::WriteFile(r->m_Filename, content);
        r->contentPath = r->m_Filename;
        m_Engine->Post([r] { r->Start(); });
        return r;
    }
    // Capturing by reference is sound only because PostAndWait blocks until fn has run; for the
    // same reason this must not be called on the worker. If the call is dropped, the expectation
    // fails and the caller gets a value-initialised T.
    template <class T>
    T Read(const std::function<T()>& fn) {
        T value{};
        EXPECT_TRUE(m_Engine->PostAndWait([&] { value = fn(); }));
        return value;
    }
    bool Live(const TestRequestPtr& r) {
        return Read<bool>([this, r] { return m_Engine->Requests().Contains(r.Get()); });
    }
    // Pumps the main loop (replies, chunks) until the request has left the engine.
    bool WaitGone(const TestRequestPtr& r, double seconds = 60) {
        return Pump([&] { return !Live(r); }, seconds);
    }
    std::vector<CChunkService::EResult> Results(const TestRequestPtr& r) {
        return Read<std::vector<CChunkService::EResult>>([r] { return r->results; });
    }

    CMemoryLogger m_Log{4};
    // Declared before the engine, so it is destroyed after it: the engine's chunk module keeps a
    // pointer to this sink.
    chunk_test::CRecordingSink m_Events;
    std::unique_ptr<CStoreEngine> m_Engine;
};

TEST_F(EngineUploadTest, StoresAndPushesArriveWholeAndEndTheirRequests) {
    const std::string content = chunk_test::RandomBytes(300000, 41);
    auto store = Start("store", false, content);
    auto push = Start("push", true, content);
    ASSERT_TRUE(WaitGone(store)) << m_Log.Lines().size();
    ASSERT_TRUE(WaitGone(push));
    // Comparing the whole list also proves that the end came exactly once. A push is checked by
    // its commits instead.
    EXPECT_EQ(Results(store), std::vector<CChunkService::EResult>{CChunkService::SUCCEEDED});
    EXPECT_EQ(Read<size_t>([push] { return push->commits.size(); }), 1u);
    auto uploads = ServiceUploads(2);
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& u : uploads) {
        EXPECT_EQ(u.md5, chunk_test::Md5Hex(content));
        EXPECT_EQ(u.endMd5, u.md5);
        // 300000 bytes make five chunks with any fixed chunk size from 60000 to 74999 bytes.
        EXPECT_EQ(u.chunks, 5u);
        EXPECT_EQ(u.answer, "srv_ok");
    }
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_ActiveTransfers; }), 0);
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_PendingAcks; }), 0);
}

TEST_F(EngineUploadTest, EarlyCommitDropsTheUploadAndTheNextPushesWaitForTheService) {
    ASSERT_TRUE(ControlOk("{\"op\": \"upload_plan\", \"commit_after_chunks\": 2, \"stall_after_chunks\": 2}"));
    // 2 << 20 is 2097152 bytes, far more than the two chunks after which the plan commits and
    // stalls, so the commit arrives while content is still unsent.
    auto first = Start("early", true, chunk_test::RandomBytes(2 << 20, 42));
    ASSERT_TRUE(WaitGone(first));
    EXPECT_EQ(Read<size_t>([first] { return first->commits.size(); }), 1u);
    EXPECT_TRUE(Results(first).empty());  // the REMOVED end reaches no request
    // The hold count is how many coming pushes are to start held; each one takes one off, as the
    // next test shows by going from 1 to 0.
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_HoldCount; }), 3);
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_ActiveTransfers; }), 0);
}

TEST_F(EngineUploadTest, HeldPushIsReleasedByTheServicesContinue) {
    ASSERT_TRUE(ControlOk("{\"op\": \"upload_plan\", \"continue_after\": 0.2}"));
    // Set on the worker and waited for, so the count is in place before the push below is posted.
    Read<int>([this] { return m_Engine->TransferQueue().m_HoldCount = 1; });
    auto held = Start("held", true, chunk_test::RandomBytes(200000, 43));
    ASSERT_TRUE(WaitGone(held));
    EXPECT_EQ(Read<size_t>([held] { return held->commits.size(); }), 1u);
    auto u = ServiceUploads(1).at(0);
    EXPECT_EQ(u.requestFlags & kMessageHeld, kMessageHeld);
    EXPECT_EQ(u.answer, "srv_ok");
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_HoldCount; }), 0);
}

TEST_F(EngineUploadTest, AStoreTheServiceRefusesEndsWithAnErrorEndAndAborted) {
    ASSERT_TRUE(ControlOk("{\"op\": \"upload_plan\", \"error\": \"QUOTA_EXCEEDED\"}"));
    // Held, so that no chunk races the refusal: the content never starts.
    auto store = Start("refused", false, chunk_test::RandomBytes(2 << 20, 44), kMessageHeld);
    ASSERT_TRUE(WaitGone(store));
    // The request sees ABORTED, while the service is told of the end through the error checked
    // below.
    EXPECT_EQ(Results(store), std::vector<CChunkService::EResult>{CChunkService::ABORTED});
    auto u = ServiceUploads(1).at(0);
    EXPECT_EQ(u.endError, "FILE_CHANGED");
}

TEST_F(EngineUploadTest, AnUploadThatCannotStartFailsItsRequest) {
    m_Session->Disconnect();
    // Waits for the connection to be really down, otherwise the upload could still start.
    Pump([&] { return m_Connections->State() != CConnectionManager::kConnected; });
    // The engine still counts itself connected: the start itself is refused.
    auto store = Start("unsent", false, "abc");
    ASSERT_TRUE(WaitGone(store));
    EXPECT_EQ(Results(store), std::vector<CChunkService::EResult>{CChunkService::FAILED});
    // A start that fails must give its transfer place back, or later requests would find fewer
    // places.
    EXPECT_EQ(Read<int>([this] { return m_Engine->TransferQueue().m_ActiveTransfers; }), 0);
}

}  // namespace
}  // namespace velko::store_test
