// The sync road while the sync database cannot open for a full disk. The service sends file
// downloads (146) with their content, and sends each one again as soon as it is refused. The
// engine refuses them ("RESOURCE_UNAVAILABLE") but answers only at its start attempts (5 s later
// each time, at most 30 s), and the content of a refused download is dropped as it comes, without
// a line per chunk. Over two virtual minutes each file is sent a handful of times, the log stays
// short and no chunk is held. The engine, the content transfers and the transfer module are the
// agent's own; the session runs over a fake transport on the virtual clock, and the service is
// this test's loop.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/store/transfer/TransferModule.h"
#include "Agent/sync/engine/TwoWaySyncCore.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/host/ContentTransfers.h"

namespace velko::sync {
namespace {

// The error SQLite raises when the disk holding the database is full.
sqlite3x::database_error FullDisk() {
    sqlite3x::sqlite3_connection db;
    db.open(":memory:");
    sqlite3_create_function(
        db.db(), "fail", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
            sqlite3_result_error(ctx, "database or disk is full", -1);
            sqlite3_result_error_code(ctx, SQLITE_FULL);
        },
        nullptr, nullptr);
    try {
        db.executenonquery("select fail()");
    } catch (const sqlite3x::database_error& e) {
        return e;
    }
    return sqlite3x::database_error("not raised");
}

class CNoResults : public IContentTransferResults {
public:
    void OnUploadRequestFinished(int64_t, os::EStatusCode, const StringMap&) override {}
    void OnUploadRequestAborted(int64_t) override {}
    void OnCopyRequestFinished(int64_t, os::EStatusCode, const StringMap&) override {}
    void OnDownloadRequestFinished(int64_t, os::EStatusCode, const std::string&, const std::string&,
                                   const std::string&) override {}
    CEntropyCalculatorInterface* CreateEntropyCalculator(int64_t, const std::string&) override { return nullptr; }
};

// The agent side: downloads go to the content transfers, as the two-way sync module sends them;
// the answers to the service are kept by message id.
class CDownloadsAgent : public testing::CRecordingAgent {
public:
    CContentTransfers* m_Content = nullptr;  // set before the engine starts

    void RequestDownloadFile(const SDownloadRequest& request) override { m_Content->RequestDownloadFile(request); }
    void RefuseDownload(uint32_t transferId) override { m_Content->RefuseDownload(transferId); }
    void SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length, int flags) override {
        testing::CRecordingAgent::SendClientMessage(type, msgId, body, length, flags);
        std::lock_guard<std::mutex> g(m_AnswerLock);
        m_Answers[msgId].push_back(std::to_string(type) + ":" +
                                   std::string(static_cast<const char*>(body ? body : ""), length));
    }
    std::map<uint32_t, std::vector<std::string>> Answers() {
        std::lock_guard<std::mutex> g(m_AnswerLock);
        return m_Answers;
    }

private:
    std::mutex m_AnswerLock;
    std::map<uint32_t, std::vector<std::string>> m_Answers;  // guarded by m_AnswerLock
};

class SyncDiskWaitTest : public session_test::SessionFixture {
protected:
    static constexpr int kFiles = 8;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SessionFixture::SetUp());
        m_Transfer.SetEventSink([](const std::string&, const auto&) {});
        ASSERT_TRUE(m_Transfer.Initialize(m_Config.get(), m_Session.get()));
        ASSERT_NO_FATAL_FAILURE(LogIn());
        m_Content = std::make_unique<CContentTransfers>(&m_Results, nullptr, m_Session.get(), &m_Transfer);
        m_Agent.m_Content = m_Content.get();
        ASSERT_TRUE(m_Core.Initialize(nullptr, &m_Agent, &m_Agent, testing::MakeConfig(m_Folder.Path())));
        m_EngineRuns = true;
        Settle();
        ASSERT_EQ(m_Core.Engine().Status(), CUpdateEngine::ENGINE_STARTED);
        m_Core.SetConnected(true);
        Settle();
    }
    void TearDown() override {
        // The hook outlives the engine: the next test's engine must open.
        if (m_EngineRuns) OnEngine([] { CUpdateEngine::SetOpenHookForTests(nullptr); });
        m_Core.Halt();
        if (m_Content) m_Content->Detach();
        m_Transfer.Halt();
        SessionFixture::TearDown();
    }

    void OnEngine(std::function<void()> fn) {
        if (!m_Core.Engine().CallQueue().CallWaitResponse(std::move(fn))) ADD_FAILURE() << "engine call not run";
    }
    void Settle() {
        for (int i = 0; i < 4; ++i) OnEngine([] {});
    }
    // Moves the virtual clock; the main loop and the engine's loop run what fell due (the
    // engine's timers behind a fence timer of its own).
    void Step(double seconds) {
        m_Clock.Advance(seconds);
        Run();
        OnEngine([] { CRunLoop::Current()->ClockChanged(); });
        Settle();
        platform::CEventLoop* loop = nullptr;
        OnEngine([&] { loop = CRunLoop::Current().Get(); });
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        ASSERT_NE(loop->AddTimer(loop->Now(), 0, [ran] { ran->set_value(); }), 0u);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the engine loop ran no timer";
        Run();
    }
    void SendChunk(uint32_t fileId, uint32_t chunkId, const std::string& data) {
        std::string b;
        for (uint32_t v : {fileId, chunkId, uint32_t(data.size())})
            for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
        Deliver(msgtype::srv_post_file_chunk, m_NextChunkMessage++, b + data);
    }
    size_t LogCount(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : m_Log.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    // The service: every file not waiting for an answer is sent (again), 146 and its content.
    struct SFile {
        uint32_t msgId = 0;
        int sends = 0;
    };
    void SendUnanswered(std::vector<SFile>& files) {
        const auto answers = m_Agent.Answers();
        const std::string content(65536, 'c');
        for (SFile& f : files) {
            if (f.msgId != 0 && !answers.count(f.msgId)) continue;
            f.msgId = m_NextRequest++;
            ++f.sends;
            const uint32_t transfer = m_NextTransfer++;
            m_Core.RequestDownloadFile(f.msgId, {{"projectid", "p1"}, {"parentid", "p1"}, {"filename", "f.bin"},
                                                 {"size", "196608"}, {"transfer_fileid", std::to_string(transfer)}});
            for (uint32_t c = 0; c < 4; ++c) SendChunk(transfer, c, c == 3 ? std::string() : content);
        }
    }

    velko::testing::CTempFolder m_Folder;
    CTransferModule m_Transfer;
    CNoResults m_Results;
    std::unique_ptr<CContentTransfers> m_Content;
    CDownloadsAgent m_Agent;
    CTwoWaySyncCore m_Core;
    bool m_EngineRuns = false;
    uint32_t m_NextChunkMessage = 0x30000;
    uint32_t m_NextRequest = 0x1000;
    uint32_t m_NextTransfer = 0x40000000;
};

TEST_F(SyncDiskWaitTest, AFullDiskTurnsTheServicesRetriesIntoOneSendingPerStartAttemptAndAShortLog) {
    const sqlite3x::database_error full = FullDisk();
    OnEngine([full] { CUpdateEngine::SetOpenHookForTests([full] { throw full; }); });
    OnEngine([this] {
        m_Core.Engine().StopEngine();
        m_Core.Engine().StartEngine();
    });
    ASSERT_NE(m_Core.Engine().Status(), CUpdateEngine::ENGINE_STARTED);
    m_Log.Clear();

    std::vector<SFile> files(kFiles);
    for (double t = 0; t < 120; t += 0.5) {
        SendUnanswered(files);
        ASSERT_NO_FATAL_FAILURE(Step(0.5));
    }
    // Start attempts came 5, 15, 30, 50, 75 and 105 s in: each file was answered at each, and
    // sent again after; answered at once, it would have been sent 240 times.
    for (const SFile& f : files) {
        EXPECT_GE(f.sends, 6);
        EXPECT_LE(f.sends, 8);
    }
    size_t answered = 0;
    for (const auto& [id, texts] : m_Agent.Answers()) {
        EXPECT_EQ(texts, std::vector<std::string>{"4:RESOURCE_UNAVAILABLE"}) << id;
        ++answered;
    }
    int sent = 0;
    for (const SFile& f : files) sent += f.sends;
    EXPECT_EQ(answered, size_t(sent - kFiles)) << "each request answered once, the last ones still waiting";
    // The content of refused downloads went as it came.
    EXPECT_EQ(m_Transfer.HeldChunkRuns(), 0u);
    EXPECT_EQ(m_Transfer.HeldChunkBytes(), 0u);
    EXPECT_EQ(m_Transfer.RefusedChunksDropped(), uint64_t(sent) * 4);
    EXPECT_LE(LogCount("Transfer:"), 6u);
    EXPECT_LE(LogCount("Sync error: RESOURCE_UNAVAILABLE"), 4u);
    EXPECT_LE(m_Log.Lines().size(), 100u);

    // Room again: the next attempt opens the database, and the requests waiting for it are
    // answered at once, to be sent to a started engine.
    OnEngine([] { CUpdateEngine::SetOpenHookForTests(nullptr); });
    for (int i = 0; i < 60 && m_Core.Engine().Status() != CUpdateEngine::ENGINE_STARTED; ++i)
        ASSERT_NO_FATAL_FAILURE(Step(0.5));
    ASSERT_EQ(m_Core.Engine().Status(), CUpdateEngine::ENGINE_STARTED);
    const auto answers = m_Agent.Answers();
    for (const SFile& f : files) EXPECT_EQ(answers.count(f.msgId), 1u);
}

// Refusals held for a connection are never answered on another: the ids were the old one's.
TEST_F(SyncDiskWaitTest, ADisconnectDropsTheRefusalsHeldForTheNextAttempt) {
    const sqlite3x::database_error full = FullDisk();
    OnEngine([full] { CUpdateEngine::SetOpenHookForTests([full] { throw full; }); });
    OnEngine([this] {
        m_Core.Engine().StopEngine();
        m_Core.Engine().StartEngine();
    });
    std::vector<SFile> files(kFiles);
    SendUnanswered(files);
    Settle();
    EXPECT_TRUE(m_Agent.Answers().empty());
    m_Core.SetConnected(false);
    m_Core.SetConnected(true);
    for (int i = 0; i < 80; ++i) ASSERT_NO_FATAL_FAILURE(Step(0.5));
    EXPECT_TRUE(m_Agent.Answers().empty());
    // A request of the new connection is held and answered as before.
    std::vector<SFile> again(kFiles);
    SendUnanswered(again);
    for (int i = 0; i < 80; ++i) ASSERT_NO_FATAL_FAILURE(Step(0.5));
    EXPECT_EQ(m_Agent.Answers().size(), size_t(kFiles));
}

}  // namespace
}  // namespace velko::sync
