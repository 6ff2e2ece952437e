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

std::string EarlyChunk(uint32_t fileId, uint32_t chunkId, const std::string& data) {
    std::string b;
    for (uint32_t v : {fileId, chunkId, uint32_t(data.size())})
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
    return b + data;
}

struct SEarlyOutcome {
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
        Deliver(msgtype::srv_post_file_chunk, m_NextId++, EarlyChunk(fileId, chunkId, data));
    }
    // A two-way sync download: no message of its own, the outcome through the finished function.
    CTransferRequest SyncRequest(uint32_t fileId, const std::string& path, int64_t size, SEarlyOutcome& outcome) {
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
        SEarlyOutcome outcome;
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
    SEarlyOutcome outcome;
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

    SEarlyOutcome outcome;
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

// A service that keeps sending files nobody asked for (a sync engine that refuses every download
// while its database cannot open): the chunks are dropped as before, but the log says so in a
// few lines, however many come.
TEST_F(TransferEarlyChunksTest, AFloodOfChunksForIdsNobodyTakesWritesAFewLines) {
    const std::string chunk(1000, 'f');
    m_Log.Clear();
    for (uint32_t id = 1000; id < 3000; ++id)
        for (uint32_t c = 0; c < 3; ++c) SendChunk(id, c, c == 2 ? "" : chunk);
    EXPECT_EQ(m_Module.HeldChunkRuns(), CTransferModule::kMaxHeldTransfers);
    EXPECT_LE(m_Log.Lines().size(), 5u);
    EXPECT_EQ(LogCount("Transfer: early chunk of file ID 1064 dropped"), 1u);
    // Past the window the burst is summed up, and the next line is written again.
    Advance(CTransferModule::kHeldChunkLifetime + 1);
    SendChunk(5000, 1, chunk);
    EXPECT_EQ(LogCount("Transfer: early chunk of file ID 1064 dropped: 64 file IDs wait for their transfers ... "
                       "repeated 1935 times"),
              1u);
    EXPECT_EQ(LogCount("Transfer: file ID 5000 not found"), 1u);
}

// What a caller refused: its chunks are neither held nor written about, from the moment of the
// refusal to the end of that sending; a registration of the id takes its chunks again.
TEST_F(TransferEarlyChunksTest, ChunksOfARefusedTransferAreDroppedQuietlyUntilItsSendingEnds) {
    struct SCase {
        const char* name;
        bool chunkBefore;    // chunk 0 came before the refusal (it is held then)
        const char* after;   // what follows the refusal: "end", "abort", "quiet", "taken", "disconnect"
    } cases[] = {
        {"the sending ends with its empty chunk", false, "end"},
        {"what was held before the refusal goes with it", true, "end"},
        {"the service's abort ends the sending", false, "abort"},
        {"a sending that stops is forgotten after the lifetime", false, "quiet"},
        {"the caller takes the id after all", false, "taken"},
        {"the connection's end forgets it", false, "disconnect"},
    };
    uint32_t fileId = 40;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++fileId;
        const uint64_t dropped = m_Module.RefusedChunksDropped();
        if (c.chunkBefore) SendChunk(fileId, 0, "held");
        m_Log.Clear();
        m_Module.RefuseTransfer(fileId);
        EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
        for (uint32_t i = c.chunkBefore ? 1 : 0; i < 200; ++i) SendChunk(fileId, i, "chunk");
        EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
        EXPECT_EQ(m_Module.RefusedChunksDropped() - dropped, c.chunkBefore ? 199u : 200u);
        EXPECT_LE(LogCount("file ID " + std::to_string(fileId)), 1u) << "the refusal's own line at most";
        EXPECT_EQ(m_Module.RefusedTransfers(), 1u);
        const std::string after = c.after;
        SEarlyOutcome outcome;
        if (after == "end") {
            SendChunk(fileId, 200, "");
        } else if (after == "abort") {
            SendChunk(fileId, 0xFFFFFFFF, "");
        } else if (after == "quiet") {
            Advance(CTransferModule::kHeldChunkLifetime + 1);
        } else if (after == "taken") {
            ASSERT_TRUE(m_Module.InitTransfer(SyncRequest(fileId, m_Home + "/taken", 6, outcome)));
        } else {
            m_Module.OnDisconnected();
            m_Module.OnAuthenticated();
        }
        EXPECT_EQ(m_Module.RefusedTransfers(), 0u);
        // A new sending under the id is held (or fed) again.
        SendChunk(fileId, 0, "again!");
        SendChunk(fileId, 1, "");
        if (after == "taken") {
            Run();
            EXPECT_EQ(outcome.calls.load(), 1);
            EXPECT_EQ(ReadFile(m_Home + "/taken"), "again!");
        } else {
            EXPECT_EQ(m_Module.HeldChunkRuns(), 1u);
            m_Module.AbortTransfer(fileId, true);
        }
        EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
    }
}

TEST_F(TransferEarlyChunksTest, RefusalsAreBoundedAndTheOldestGoesFirst) {
    for (uint32_t id = 1; id <= CTransferModule::kMaxRefusedTransfers + 1; ++id) {
        m_Module.RefuseTransfer(id);
        Advance(0.01);
    }
    EXPECT_EQ(m_Module.RefusedTransfers(), CTransferModule::kMaxRefusedTransfers);
    const uint64_t dropped = m_Module.RefusedChunksDropped();
    SendChunk(1, 0, "the oldest refusal went");
    SendChunk(2, 0, "this one stays refused");
    EXPECT_EQ(m_Module.HeldChunkRuns(), 1u);
    EXPECT_EQ(m_Module.RefusedChunksDropped() - dropped, 1u);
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
        SEarlyOutcome first, second;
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
        SEarlyOutcome outcome, cut;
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
