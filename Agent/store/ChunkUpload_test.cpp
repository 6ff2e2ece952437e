// The chunk module over a real session and connection manager, uploading to the service emulator
// on loopback; a small caller stands where the store engine will: it starts uploads, takes the
// service's replies to their requests, and passes a srv_continue or srv_error on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/store/ChunkModule.h"
#include "Agent/store/ChunkTestSupport.h"
#include "common/data/Json.h"

namespace velko {
namespace {

using namespace chunk_test;

constexpr uint16_t kStoreType = 61;

// One upload as the service recorded it, filled by ServiceUploads from the emulator's JSON. It is
// the other end's view, so the tests compare it with what the module reported through the finished
// callback.
struct SServiceUpload {
    unsigned requestId = 0, requestFlags = 0, fileId = 0;
    uint64_t size = 0;
    size_t chunks = 0, compressedChunks = 0;
    std::vector<uint32_t> chunkLengths;
    std::string md5, problem, endMd5, endError, answer;
    bool ended = false, done = false;
};

// Ties the two ids of an upload together: the service's messages bear the request id, while the
// module is addressed by the file id that StartRequest returned. The srv_continue handler is
// registered for the caller's whole life, so the session must outlive the caller.
class CTestCaller : public CTarget {
public:
    explicit CTestCaller(CBasicProtocol* session, CChunkModule* module) : m_Session(session), m_Module(module) {
        m_Session->Dispatcher().RegisterHandler(msgtype::srv_continue, this, &CTestCaller::HandleContinue);
    }
    ~CTestCaller() { m_Session->Dispatcher().UnregisterHandler(msgtype::srv_continue); }

    unsigned Start(CChunkRequest& request) {
        const unsigned requestId = request.message->Id();
        // Registered before the request starts, so that a quick reply finds its handler.
        m_Session->Dispatcher().RegisterResponseHandler(requestId, this, &CTestCaller::HandleReply);
        request.finished = m_Finished.Function();
        const unsigned fileId = m_Module->StartRequest(0, request);
        // The file id is known only once StartRequest returns. HandleReply and HandleContinue must
        // therefore not run inside that call: the map would give them file id 0. A start that
        // fails stores and returns 0.
        m_FileIds[requestId] = fileId;
        return fileId;
    }
    // Keeps the last reply for each request id as type and payload; a later one with the same id
    // replaces it.
    void HandleReply(CMessage& reply) {
        m_Replies[reply.Id()] = {reply.Type(), reply.PayloadString()};
        // As the engine does: a store the service refuses ends at once.
        if (reply.Type() == msgtype::srv_error) m_Module->AbortRequest(m_FileIds[reply.Id()], "FILE_CHANGED");
    }
    void HandleContinue(CMessage& message) {
        ++m_Continues;
        // An id that was not started here reaches the module as file id 0, because operator[] adds
        // a zero entry.
        m_Module->RequestContinue(m_FileIds[message.Id()]);
    }

    CBasicProtocol* m_Session;
    CChunkModule* m_Module;
    CFinishRecorder m_Finished;
    std::map<unsigned, unsigned> m_FileIds;
    std::map<unsigned, std::pair<unsigned, std::string>> m_Replies;
    int m_Continues = 0;
};

class ChunkUploadTest : public session_test::CLoggedInSessionTest {
protected:
    void BeforeInitialize() override {
        // The settings' default speed limit (1000 KiB/s, until the service sends its own) is off.
        m_Config->max_allowed_upload_speed = m_Config->max_allowed_download_speed = 0;
    }
    // The order matters: the module needs the started session, the caller registers its handler
    // with that session, and the login comes last, so both are in place before the service can
    // send anything to a logged-in session. The ASSERT_NO_FATAL_FAILURE wrappers are needed
    // because a fatal failure inside a helper returns from the helper alone.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Module.SetEventSink(&m_Events);
        ASSERT_TRUE(m_Module.Initialize(m_Config.get(), m_Session.get()));
        m_Caller = std::make_unique<CTestCaller>(m_Session.get(), &m_Module);
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    // Undoes SetUp backwards: the caller's destructor still uses the session's dispatcher, and the
    // module is halted while its session exists.
    void TearDown() override {
        m_Caller.reset();
        m_Module.Halt();
        StopSession();
    }

    std::string ControlAnswer(const std::string& request) { return m_Emulator.Control(request); }
    bool ControlOk(const std::string& request) {
        // A plain text match, so it depends on the emulator writing exactly one space after the
        // colon.
        return ControlAnswer(request).find("\"ok\": true") != std::string::npos;
    }
    // The service's record of the uploads, once `ended` of them are complete.
    std::vector<SServiceUpload> ServiceUploads(int ended = 0, std::vector<unsigned>* order = nullptr) {
        // Asks again until the emulator answers ok, each time with a short timeout of 0.05 so that
        // a single question does not hold up Pump, whose own limit is 60. With ended at 0 no
        // upload has to be complete, and the list may be empty or show uploads still under way.
        // After a failure the result is empty, and a test's at(0) then throws instead of reading
        // past the end.
        std::string answer;
        EXPECT_TRUE(Pump(
            [&] {
                answer = ControlAnswer("{\"op\": \"uploads\", \"ended\": " + std::to_string(ended) +
                                       ", \"timeout\": 0.05}");
                return answer.find("\"ok\": true") != std::string::npos;
            },
            60))
            << answer;
        std::vector<SServiceUpload> out;
        rapidjson::Document doc;
        if (!json::ParseObject(doc, answer) || !doc.HasMember("uploads")) return out;
        for (const auto& u : doc["uploads"].GetArray()) {
            SServiceUpload s;
            s.requestId = u["request_id"].GetUint();
            s.requestFlags = u["request_flags"].GetUint();
            s.fileId = u["file_id"].GetUint();
            s.size = u["size"].GetUint64();
            s.chunks = u["chunks"].GetUint();
            s.compressedChunks = u["compressed_chunks"].GetUint();
            for (const auto& l : u["chunk_lengths"].GetArray()) s.chunkLengths.push_back(l.GetUint());
            s.md5 = u["md5"].GetString();
            s.problem = u["problem"].GetString();
            s.endMd5 = u["end_md5"].GetString();
            s.endError = u["end_error"].GetString();
            s.answer = u["answer"].GetString();
            s.ended = u["ended"].GetBool();
            s.done = u["done"].GetBool();
            out.push_back(s);
        }
        // The file id of each chunk in the order the service lists them, appended to whatever the
        // vector already holds.
        if (order)
            for (const auto& id : doc["chunk_order"].GetArray()) order->push_back(id.GetUint());
        return out;
    }
    std::string WriteContent(const std::string& name, const std::string& bytes) {
        const std::string path = m_Files.File(name);
        velko::testing::WriteFile(path, bytes);
        return path;
    }
    // Builds a store request whose message carries a small fixed payload and whose content is the
    // file. The priority and the extra flags share one 16-bit field, so the priority must stay
    // clear of the flag bits. The id is taken from the session here, which lets a test read it
    // from the message before starting.
    CChunkRequest FileRequest(const std::string& path, unsigned priority = 0, uint16_t extraFlags = 0) {
        CChunkRequest r;
        r.filename = path;
        r.type = "backup";
        r.message = new CMessageProvider(kStoreType, m_Session->NextMessageId(), uint16_t(priority | extraFlags));
        r.message->AddProvider(MemoryContent("<store/>"));
        CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_EQ(0, file->Initialize(path, false));
        r.content = CSmartPtr<CContentProvider*>(file.Get());
        return r;
    }
    // True once the finished callback has been recorded for the file. The service's reply to the
    // request is a separate event, which a test has to wait for on its own.
    bool WaitFinished(unsigned fileId) {
        return Pump([&] { return !m_Caller->m_Finished.For(fileId).empty(); }, 60);
    }

    CMemoryLogger m_Log{4};
    // Declared before the module, which holds a pointer to it, and so destroyed after it.
    CRecordingSink m_Events;
    CChunkModule m_Module;
    std::unique_ptr<CTestCaller> m_Caller;
};

// The sizes sit around the default chunk length of 65506 bytes: that many bytes make one chunk and
// one more byte makes two. 10 MiB is 10485760 bytes, which is 160 full chunks (10480960) and a
// last one of 4800, so 161. An empty file sends no chunk and must still be ended and answered with
// srv_ok.
TEST_F(ChunkUploadTest, FilesOfEverySizeArriveWholeWithTheirChunksCompressionAndMd5) {
    struct SCase {
        const char* name;
        std::string content;
        size_t chunks;
        bool compressed;
    } cases[] = {
        {"empty", "", 0, false},
        {"one byte", "x", 1, false},
        {"one full chunk", RandomBytes(65506, 21), 1, false},
        {"one byte over", RandomBytes(65507, 22), 2, false},
        {"10 MiB random", RandomBytes(10 << 20, 23), 161, false},
        {"10 MiB text", TextBytes(10 << 20), 161, true},
    };
    // The emulator keeps the earlier uploads, so each pass waits for one more than the last and
    // finds its own at the back of the list.
    int ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CChunkRequest request = FileRequest(WriteContent(c.name, c.content), 2);
        const unsigned requestId = request.message->Id();
        const unsigned fileId = m_Caller->Start(request);
        ASSERT_NE(0u, fileId);
        ASSERT_TRUE(WaitFinished(fileId));
        EXPECT_EQ(CChunkService::SUCCEEDED, m_Caller->m_Finished.For(fileId).at(0).result);
        auto uploads = ServiceUploads(++ended);
        ASSERT_EQ(size_t(ended), uploads.size());
        const SServiceUpload& u = uploads.back();
        EXPECT_EQ(requestId, u.requestId);
        EXPECT_EQ(fileId, u.fileId);
        // The priority 2 given to FileRequest shows in the low bits; the 0x30 beside it is not set
        // by this test.
        EXPECT_EQ(0x32u, u.requestFlags);
        EXPECT_EQ(c.content.size(), u.size);
        EXPECT_EQ(c.chunks, u.chunks);
        // Compression is all or nothing here: each chunk of the text is compressed, the short last
        // one included, and none of the random data is.
        EXPECT_EQ(c.compressed ? c.chunks : 0u, u.compressedChunks);
        EXPECT_EQ("", u.problem);
        EXPECT_EQ(Md5Hex(c.content), u.md5);
        // Two digests are checked: the one recorded for the content, and the one recorded with the
        // upload's end.
        EXPECT_EQ(u.md5, u.endMd5);
        EXPECT_EQ("srv_ok", u.answer);
        // The upload may be reported finished before the reply has been handled, hence a second
        // wait.
        ASSERT_TRUE(Pump([&] { return m_Caller->m_Replies.count(requestId) > 0; }));
        EXPECT_EQ(unsigned(msgtype::srv_ok), m_Caller->m_Replies[requestId].first);
    }
}

// Three files of four chunks each, a and b with priority 2 and c with 1. Though started last, c
// sends all its chunks before the other two go on; then b, started after a, leads the alternation.
TEST_F(ChunkUploadTest, LowerPriorityValueFinishesFirstThenEqualOnesAlternateNewestFirst) {
    const std::string content = RandomBytes(65506 * 4, 24);
    CChunkRequest ra = FileRequest(WriteContent("a", content), 2);
    CChunkRequest rb = FileRequest(WriteContent("b", content), 2);
    CChunkRequest rc = FileRequest(WriteContent("c", content), 1);
    // The declarators are evaluated from left to right, so the uploads start in the order a, b, c,
    // on which the expected sequence depends.
    const unsigned a = m_Caller->Start(ra), b = m_Caller->Start(rb), c = m_Caller->Start(rc);
    for (unsigned id : {a, b, c}) ASSERT_TRUE(WaitFinished(id));
    std::vector<unsigned> order;
    auto uploads = ServiceUploads(3, &order);
    for (const auto& u : uploads) EXPECT_EQ("", u.problem);
    // The first chunks of a and b went out when each was started, at the head of the list.
    for (unsigned first : {a, b}) order.erase(std::find(order.begin(), order.end(), first));
    // Ten of the twelve chunks remain: all four of c, and three each of a and b after their first
    // ones were taken out.
    const std::vector<unsigned> expected = {c, c, c, c, b, a, b, a, b, a};
    EXPECT_EQ(expected, order);
}

TEST_F(ChunkUploadTest, ConfiguredChunkSizeOf16KiB) {
    // Set after SetUp has already passed the configuration to the module, so the test also needs
    // the size to be read no earlier than the start of an upload.
    m_Config->file_chunk_size = 16 * 1024;
    const std::string content = RandomBytes(100000, 25);
    CChunkRequest request = FileRequest(WriteContent("f", content));
    const unsigned id = m_Caller->Start(request);
    ASSERT_TRUE(WaitFinished(id));
    auto u = ServiceUploads(1).at(0);
    // Six full chunks make 98304 bytes, which leaves 1696 of the 100000.
    EXPECT_EQ((std::vector<uint32_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}), u.chunkLengths);
    EXPECT_EQ("srv_ok", u.answer);
}

TEST_F(ChunkUploadTest, HeldUploadWaitsForTheServicesContinue) {
    ASSERT_TRUE(ControlOk("{\"op\": \"upload_plan\"}"));
    const std::string content = RandomBytes(300000, 26);
    CChunkRequest request = FileRequest(WriteContent("held", content), 0, kMessageHeld);
    const unsigned requestId = request.message->Id();
    const unsigned id = m_Caller->Start(request);
    ASSERT_TRUE(Pump([&] { return !ServiceUploads().empty(); }));
    // The condition is never true, so this runs for the full 0.3 and gives a chunk sent too early
    // the time to show up in the record.
    Pump([] { return false; }, 0.3);
    auto before = ServiceUploads().at(0);
    EXPECT_EQ(0u, before.chunks);
    EXPECT_EQ(0xB0u, before.requestFlags);
    EXPECT_TRUE(m_Caller->m_Finished.For(id).empty());
    // The frame bears the request id, which HandleContinue turns into the file id before it
    // releases the upload.
    ASSERT_TRUE(ControlOk("{\"op\": \"push_frame\", \"type\": 216, \"id\": " + std::to_string(requestId) + "}"));
    ASSERT_TRUE(WaitFinished(id));
    EXPECT_EQ(1, m_Caller->m_Continues);
    EXPECT_EQ(CChunkService::SUCCEEDED, m_Caller->m_Finished.For(id).at(0).result);
    auto after = ServiceUploads(1).at(0);
    // 300000 bytes are four chunks of 65506 and one of 37976.
    EXPECT_EQ(5u, after.chunks);
    EXPECT_EQ("srv_ok", after.answer);
}

// The refusal travels through the caller: the service's srv_error reaches HandleReply, which
// aborts the upload in the module, and the module then sends the end. FILE_CHANGED is thus the
// text HandleReply passes; the file itself did not change.
TEST_F(ChunkUploadTest, RefusedStoreEndsWithAnErrorEndAndAborted) {
    ASSERT_TRUE(ControlOk("{\"op\": \"upload_plan\", \"error\": \"QUOTA_EXCEEDED\"}"));
    // Held, so that no chunk races the refusal: the content never starts.
    CChunkRequest request = FileRequest(WriteContent("refused", RandomBytes(200000, 27)), 0, kMessageHeld);
    const unsigned id = m_Caller->Start(request);
    ASSERT_TRUE(WaitFinished(id));
    EXPECT_EQ(CChunkService::ABORTED, m_Caller->m_Finished.For(id).at(0).result);
    auto u = ServiceUploads(1).at(0);
    EXPECT_EQ("FILE_CHANGED", u.endError);
    EXPECT_EQ("srv_error QUOTA_EXCEEDED", u.answer);
    // A refused upload must not leave its content provider behind in the module.
    EXPECT_EQ(0u, m_Module.ProviderCount());
}

TEST_F(ChunkUploadTest, FileChangedDuringTheUploadEndsItWithFileChanged) {
    const std::string path = WriteContent("changing", RandomBytes(10 << 20, 28));
    CChunkRequest request = FileRequest(path);
    bool changed = false;
    // Appends once, at the first progress report, when the upload is under way. The stream is
    // closed as the lambda returns, so the new size is on disk before the module goes on. The
    // captured locals must live until the upload has finished.
    request.progress = [&](unsigned, unsigned long long, unsigned long long) {
        if (changed) return;
        changed = true;
        std::ofstream out(path, std::ios::app);
        out << "appended";
    };
    const unsigned id = m_Caller->Start(request);
    ASSERT_TRUE(WaitFinished(id));
    EXPECT_EQ(CChunkService::ABORTED, m_Caller->m_Finished.For(id).at(0).result);
    auto u = ServiceUploads(1).at(0);
    EXPECT_EQ("FILE_CHANGED", u.endError);
    // Fewer than the 161 chunks of the whole file: the change was noticed on the way and not after
    // the last chunk.
    EXPECT_LT(u.chunks, 161u);
}

TEST_F(ChunkUploadTest, DisconnectionMidUploadSendsNoEndAndLaterStartsFail) {
    ASSERT_TRUE(ControlOk("{\"op\": \"upload_plan\", \"drop_after_chunks\": 3}"));
    // Larger than what the socket buffers on both sides of loopback can hold, so the drop is seen
    // before the last chunk has left.
    CChunkRequest request = FileRequest(WriteContent("dropped", RandomBytes(64 << 20, 29)));
    const unsigned id = m_Caller->Start(request);
    ASSERT_TRUE(WaitFinished(id));
    auto done = m_Caller->m_Finished.For(id);
    // Exactly one finished call, even though the connection broke in the middle of the upload.
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(CChunkService::ABORTED, done[0].result);
    EXPECT_EQ(0u, m_Module.ProviderCount());
    // Asks for no completed upload, because this one never gets its end; waiting for one would run
    // into the time limit.
    auto u = ServiceUploads().at(0);
    EXPECT_FALSE(u.ended);
    EXPECT_EQ(3u, u.chunks);
    // Not connected: the next upload cannot start, and says so once.
    m_Session->Disconnect();
    Pump([&] { return m_Connections->State() != CConnectionManager::kConnected; });
    CChunkRequest next = FileRequest(WriteContent("next", "abc"));
    EXPECT_EQ(0u, m_Caller->Start(next));
    // A failed start has no file id to look up, so the calls are counted: one belongs to the
    // dropped upload, and the one beyond it must be this failure. FAILED marks an upload that did
    // not start, ABORTED one that was cut off.
    ASSERT_EQ(1u, m_Caller->m_Finished.Count() - 1);
    EXPECT_EQ(CChunkService::FAILED, m_Caller->m_Finished.calls.back().result);
}

}  // namespace
}  // namespace velko
