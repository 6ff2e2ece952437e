#include "Agent/store/transfer/ChunkWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/Waits.h"

namespace velko {
namespace {

using velko::testing::WaitUntil;

// A gate a job waits at until the test opens it.
struct SGate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> reached{false};
    void Pass() {
        reached = true;
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [this] { return open; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
};

// Two posting threads: each one's jobs run in its own order, one at a time, never on a poster,
// and Drain returns only after all of them; jobs of every size, past the bound and of 0 bytes.
TEST(ChunkWriterTest, JobsRunOneAtATimeInEachPostersOrderOffThePostingThreads) {
    CChunkWriter writer;
    ASSERT_EQ(writer.Start(), 0);
    const size_t sizes[] = {0, 1, 65536, CChunkWriter::kMaxQueuedBytes, CChunkWriter::kMaxQueuedBytes + 1, 4096};
    std::mutex lock;
    std::vector<int> ran[2];  // guarded by lock
    std::atomic<int> running{0}, overlaps{0};
    std::atomic<bool> onPoster{false};
    std::thread::id posters[2];
    auto post = [&](int who) {
        posters[who] = std::this_thread::get_id();
        for (int i = 0; i < 2000; ++i) {
            writer.Post(
                [&, who, i] {
                    if (running.fetch_add(1) != 0) ++overlaps;
                    if (std::this_thread::get_id() == posters[0] || std::this_thread::get_id() == posters[1])
                        onPoster = true;
                    {
                        std::lock_guard<std::mutex> g(lock);
                        ran[who].push_back(i);
                    }
                    running.fetch_sub(1);
                },
                sizes[i % std::size(sizes)]);
        }
    };
    std::thread a(post, 0), b(post, 1);
    a.join();
    b.join();
    writer.Drain();
    std::lock_guard<std::mutex> g(lock);
    for (const auto& order : ran) {
        ASSERT_EQ(order.size(), 2000u);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[size_t(i)], i);
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(onPoster.load());
}

// A poster waits while the bound's worth of bytes waits, and goes on as soon as the writer has
// caught up; jobs of 0 bytes (what a poster holding the writer's locks may post) never wait.
TEST(ChunkWriterTest, APosterWaitsOnlyWhileTheBoundIsReached) {
    CChunkWriter writer;
    ASSERT_EQ(writer.Start(), 0);
    SGate gate;
    writer.Post([&] { gate.Pass(); }, CChunkWriter::kMaxQueuedBytes - 10);
    ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
    std::atomic<int> ran{0};
    writer.Post([&] { ++ran; }, 10);  // just fits
    writer.Post([&] { ++ran; }, 0);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        writer.Post([&] { ++ran; }, 1);
        posted = true;
    });
    // Nothing the writer does can let the poster on before the gate opens; a short look is
    // enough to catch a bound that is not kept, and a kept one is proved by the wait below.
    EXPECT_FALSE(WaitUntil([&] { return posted.load(); }, 0.2));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return posted.load(); }));
    poster.join();
    writer.Drain();
    EXPECT_EQ(ran.load(), 3);
}

// Ended with jobs waiting: the running one finishes, the others never run and what they hold
// is let go; a writer never started ends too.
TEST(ChunkWriterTest, EndedWithJobsWaitingOrNeverStarted) {
    auto held = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    SGate gate;
    std::thread opener;
    {
        CChunkWriter writer;
        ASSERT_EQ(writer.Start(), 0);
        writer.Post(
            [&] {
                gate.Pass();
                ++ran;
            },
            1);
        ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
        for (int i = 0; i < 10; ++i) writer.Post([&ran, held] { ++ran; }, 1);
        EXPECT_EQ(held.use_count(), 11);
        // Opens once the ending writer has let go of the waiting jobs, while it waits for the
        // running one.
        opener = std::thread([&] {
            WaitUntil([&] { return held.use_count() == 1; });
            gate.Open();
        });
    }
    opener.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(held.use_count(), 1);
    CChunkWriter idle;
}

}  // namespace
}  // namespace velko
