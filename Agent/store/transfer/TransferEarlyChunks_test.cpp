// Chunks that arrive before their transfer is registered: the service sends a download request
// and its chunks at once, and the thread that registers the transfer (the sync engine's) gets
// the request later. The module against a session over a fake transport, on the virtual clock;
// the registering caller runs on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/store/transfer/TransferModule.h"

namespace velko {
namespace {

using session_test::SessionFixture;
using velko::testing::ReadFile;

std::string Chunk(uint32_t fileId, uint32_t chunkId, const std::string& data) {
    std::string b;
    for (uint32_t v : {fileId, chunkId, uint32_t(data.size())})
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
    return b + data;
}

struct SOutcome {
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
    std::mutex lock;
    std::string error;  // guarded by lock
};

class TransferEarlyChunksTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        m_Module.SetEventSink([](const std::string&, const auto&) {});
        ASSERT_TRUE(m_Module.Initialize(m_Config.get(), m_Session.get()));
        LogIn();
    }
    void TearDown() override {
        m_Module.Halt();
        SessionFixture::TearDown();
    }
    void SendChunk(uint32_t fileId, uint32_t chunkId, const std::string& data) {
        Deliver(msgtype::srv_post_file_chunk, m_NextId++, Chunk(fileId, chunkId, data));
    }
    // A two-way sync download: no message of its own, the outcome through the finished function.
    CTransferRequest SyncRequest(uint32_t fileId, const std::string& path, int64_t size, SOutcome& outcome) {
        CTransferRequest r;
        r.fileId = fileId;
        r.path = path;
        r.fileSize = size;
        r.finished = [&outcome](uint32_t, CTransferService::EResult result, const std::string& error,
                                const std::string&) {
            {
                std::lock_guard<std::mutex> g(outcome.lock);
                outcome.error = error;
            }
            outcome.result = int(result);
            ++outcome.calls;
        };
        return r;
    }

    size_t LogCount(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : m_Log.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    CTransferModule m_Module;
    unsigned m_NextId = 0x20000;
};

// Written where the chunks arrive or on the writer thread (two-way sync's way).
TEST_F(TransferEarlyChunksTest, ADownloadWhoseChunksCameFirstSucceedsHundredTimesWhateverTheRegistrationOrder) {
    const std::string content = std::string(70000, 'a') + std::string(70000, 'b') + "tail";
    const std::vector<std::string> chunks = {content.substr(0, 65536), content.substr(65536, 65536),
                                             content.substr(131072), ""};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const uint32_t fileId = 1000 + uint32_t(round);
        const std::string path = m_Home + "/download-" + std::to_string(round);
        SOutcome outcome;
        CTransferRequest request = SyncRequest(fileId, path, int64_t(content.size()), outcome);
        request.writeAside = round % 2 == 1;
        // The registering thread starts after this many chunks were handed in (all of them in
        // the last case), and then races the rest.
        const size_t before = size_t(round / 2 % (chunks.size() + 1));
        std::mutex lock;
        std::condition_variable cv;
        bool go = false;
        std::atomic<bool> registered{false};
        std::thread engine([&] {
            std::unique_lock<std::mutex> g(lock);
            cv.wait(g, [&] { return go; });
            g.unlock();
            registered = m_Module.InitTransfer(request);
        });
        auto release = [&] {
            std::lock_guard<std::mutex> g(lock);
            go = true;
            cv.notify_one();
        };
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (i == before) release();
            SendChunk(fileId, uint32_t(i), chunks[i]);
        }
        if (before == chunks.size()) release();
        engine.join();
        ASSERT_TRUE(registered);
        velko::testing::Pump(*m_Loop, [&] { return outcome.calls.load() > 0; });
        EXPECT_EQ(outcome.calls.load(), 1);
        EXPECT_EQ(outcome.result.load(), int(CTransferService::TRANSFER_OK));
        EXPECT_EQ(ReadFile(path), content);
        EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
        EXPECT_EQ(m_Module.HeldChunkBytes(), 0u);
        EXPECT_EQ(m_Module.TransferCount(), 0u);
    }
}

TEST_F(TransferEarlyChunksTest, ACallerOnTheMainLoopHearsOfTheEndOnlyAfterItsRegistrationReturned) {
    const std::string path = m_Home + "/print-like";
    SendChunk(5, 0, "whole");
    SendChunk(5, 1, "");
    SOutcome outcome;
    ASSERT_TRUE(m_Module.InitTransfer(SyncRequest(5, path, 5, outcome)));
    EXPECT_EQ(outcome.calls.load(), 0);
    Run();
    EXPECT_EQ(outcome.calls.load(), 1);
    EXPECT_EQ(ReadFile(path), "whole");
}

TEST_F(TransferEarlyChunksTest, ChunksOfAnIdNeverRequestedAreDroppedAtTheBoundAndItsTransferIsToldToTryLater) {
    const std::string mib(1024 * 1024, 'x');
    for (uint32_t i = 0; i < 4; ++i) SendChunk(7, i, mib);
    EXPECT_EQ(m_Module.HeldChunkBytes(), CTransferModule::kMaxHeldBytes);
    SendChunk(7, 4, mib);  // one byte over would do
    EXPECT_EQ(m_Module.HeldChunkBytes(), 0u);
    EXPECT_EQ(LogCount("early chunks of file ID 7 dropped (over the bound"), 1u);
    SendChunk(7, 5, mib);  // a refused run takes nothing more
    EXPECT_EQ(m_Module.HeldChunkBytes(), 0u);
    // Another id still has room.
    SendChunk(8, 0, "room");
    EXPECT_EQ(m_Module.HeldChunkBytes(), 4u);

    SOutcome outcome;
    ASSERT_TRUE(m_Module.InitTransfer(SyncRequest(7, m_Home + "/refused", 6 * mib.size(), outcome)));
    Run();
    EXPECT_EQ(outcome.calls.load(), 1);
    EXPECT_EQ(outcome.result.load(), int(CTransferService::TRANSFER_FAILED));
    {
        std::lock_guard<std::mutex> g(outcome.lock);
        EXPECT_EQ(outcome.error, "TRY_LATER");
    }
    EXPECT_EQ(m_Module.TransferCount(), 0u);
}

TEST_F(TransferEarlyChunksTest, HeldChunksAreBoundedInTimeAndNumberAndOnlyARunFromChunkZeroIsHeld) {
    SendChunk(20, 3, "the rest of a transfer that ended");
    EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
    SendChunk(21, 0, "a");
    Advance(CTransferModule::kHeldChunkLifetime + 1);
    SendChunk(22, 0, "b");  // any arrival sweeps what waited too long
    EXPECT_EQ(m_Module.HeldChunkRuns(), 1u);
    EXPECT_EQ(m_Module.HeldChunkBytes(), 1u);
    EXPECT_EQ(LogCount("early chunks of file ID 21 dropped after"), 1u);
    // The transfer's own abort, or the connection's end, lets go of the rest.
    SendChunk(22, 0xFFFFFFFF, "");
    EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
    for (uint32_t id = 100; id < 100 + CTransferModule::kMaxHeldTransfers + 5; ++id) SendChunk(id, 0, "c");
    EXPECT_EQ(m_Module.HeldChunkRuns(), CTransferModule::kMaxHeldTransfers);
    m_Module.OnDisconnected();
    EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
    EXPECT_EQ(m_Module.HeldChunkBytes(), 0u);
}

// Chunks written aside: the end comes from the writer's thread, and a chunk that was still
// waiting for the writer when its transfer was aborted and its id registered again never reaches
// the new transfer (the abort follows the chunk at once, so the writer has mostly not begun it).
TEST_F(TransferEarlyChunksTest, ChunksWrittenAsideEndOnTheWriterAndNeverReachALaterTransferOfTheirId) {
    const std::thread::id main = std::this_thread::get_id();
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const uint32_t fileId = 3000 + uint32_t(round);
        const std::string path = m_Home + "/again-" + std::to_string(round);
        SOutcome first, second;
        std::atomic<bool> endedOnMain{true};
        CTransferRequest old = SyncRequest(fileId, path + ".old", 5, first);
        old.writeAside = true;
        ASSERT_TRUE(m_Module.InitTransfer(old));
        SendChunk(fileId, 0, "old!!");
        m_Module.AbortTransfer(fileId, true);
        CTransferRequest again = SyncRequest(fileId, path, 5, second);
        again.writeAside = true;
        auto finished = again.finished;
        again.finished = [&, finished](uint32_t id, CTransferService::EResult result, const std::string& error,
                                       const std::string& entropy) {
            endedOnMain = std::this_thread::get_id() == main;
            finished(id, result, error, entropy);
        };
        ASSERT_TRUE(m_Module.InitTransfer(again));
        SendChunk(fileId, 0, "new!!");
        SendChunk(fileId, 1, "");
        velko::testing::Pump(*m_Loop, [&] { return second.calls.load() > 0; });
        EXPECT_EQ(first.calls.load(), 1);
        EXPECT_EQ(first.result.load(), int(CTransferService::TRANSFER_CANCELLED));
        EXPECT_EQ(second.calls.load(), 1);
        EXPECT_EQ(second.result.load(), int(CTransferService::TRANSFER_OK));
        EXPECT_FALSE(endedOnMain.load());
        EXPECT_EQ(ReadFile(path), "new!!");
        EXPECT_EQ(m_Module.TransferCount(), 0u);
    }
}

// The connection's end comes after the chunks that came before it: a file whose last chunk came
// is complete, whether or not the writer had got to it.
TEST_F(TransferEarlyChunksTest, ADisconnectWritesAsideChunksThatCameBeforeIt) {
    const std::string content(100000, 'z');
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const uint32_t fileId = 500 + uint32_t(round);
        const std::string path = m_Home + "/before-disconnect-" + std::to_string(round);
        SOutcome outcome, cut;
        CTransferRequest request = SyncRequest(fileId, path, int64_t(content.size()), outcome);
        request.writeAside = true;
        ASSERT_TRUE(m_Module.InitTransfer(request));
        // One more, still short of its end: the disconnect aborts it.
        CTransferRequest partial = SyncRequest(fileId + 100, path + ".partial", 10, cut);
        partial.writeAside = true;
        ASSERT_TRUE(m_Module.InitTransfer(partial));
        SendChunk(fileId, 0, content.substr(0, 65536));
        SendChunk(fileId + 100, 0, "12345");
        SendChunk(fileId, 1, content.substr(65536));
        SendChunk(fileId, 2, "");
        m_Module.OnDisconnected();
        EXPECT_EQ(outcome.calls.load(), 1);
        EXPECT_EQ(outcome.result.load(), int(CTransferService::TRANSFER_OK));
        EXPECT_EQ(ReadFile(path), content);
        EXPECT_EQ(cut.calls.load(), 1);
        EXPECT_EQ(cut.result.load(), int(CTransferService::TRANSFER_ABORTED));
        EXPECT_EQ(m_Module.TransferCount(), 0u);
        m_Module.OnAuthenticated();
    }
}

}  // namespace
}  // namespace velko
