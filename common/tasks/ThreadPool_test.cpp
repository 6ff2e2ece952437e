/*
 * Checks the pool's growth, worker naming, idle shrinking, halting and exception handling.
 * Requests are held at a gate so that a known number of workers is busy at once, and a virtual
 * clock moves the idle timeouts without real waiting. Worker progress is awaited by polling, while
 * a short real sleep is used where nothing is expected to change. A test that blocks requests must
 * open the gate before its pool is destroyed, or Halt would wait for ever.
 */
#include "common/tasks/ThreadPool.h"

#include <gtest/gtest.h>

#include "tests/support/Waits.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "platform/clock/Clock.h"

namespace velko {
namespace {

using namespace std::chrono_literals;

using velko::testing::WaitUntil;

// Outlives each test's pool, which is local to the test body, so requests can go on using the
// counters and the gate until Halt returns.
class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClock(&m_Clock); }
    void TearDown() override {
        m_Gate.Set();
        platform::SetClock(nullptr);
    }
    // A request that blocks until the gate opens.
    CThreadPool::Request Blocking() {
        return [this] {
            m_Started++;
            m_Gate.Wait();
            m_Finished++;
        };
    }

    // Declared after a pool, opens the gate before the pool's Halt waits for its workers.
    struct SOpenGate {
        CSyncEvent& gate;
        ~SOpenGate() { gate.Set(); }
    };

    platform::CVirtualClock m_Clock;
    CSyncEvent m_Gate;
    std::atomic<int> m_Started{0};
    std::atomic<int> m_Finished{0};
};

TEST_F(ThreadPoolTest, WorkersGrowToTheMaximumThenRequestsWait) {
    CThreadPool pool(1, 5, 60);
    SOpenGate open{m_Gate};
    EXPECT_EQ(pool.ThreadCount(), 0);
    ASSERT_TRUE(pool.AddRequest(Blocking()));
    EXPECT_EQ(pool.ThreadCount(), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_Started == 1; }));
    ASSERT_TRUE(pool.AddRequest(Blocking()));
    EXPECT_EQ(pool.ThreadCount(), 2);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.AddRequest(Blocking()));
    // Exact without waiting, because AddRequest counts the thread itself. Of six requests, five
    // start a thread and the sixth finds the maximum reached.
    EXPECT_EQ(pool.ThreadCount(), 5);
    ASSERT_TRUE(WaitUntil([&] { return m_Started == 5; }));
    EXPECT_EQ(pool.RequestCount(), 1);  // only the queued sixth, not the five running
    m_Gate.Set();
    ASSERT_TRUE(WaitUntil([&] { return m_Finished == 6; }));
    EXPECT_EQ(pool.RequestCount(), 0);
    EXPECT_EQ(pool.ThreadCount(), 5);
}

// Workers are told apart in `ps -L` by a slot: distinct among live workers, and the slot of an
// ended worker is taken again rather than the numbers growing with every idle timeout.
TEST_F(ThreadPoolTest, WorkersAreNamedByTheLowestFreeSlot) {
    CThreadPool pool(0, 3, 60, "zmr-pool");
    SOpenGate open{m_Gate};
    std::mutex lock;
    // A multiset, so that two workers sharing a name would show as a duplicate.
    std::multiset<std::string> names;
    auto naming = [&] {
        return [&, this] {
            {
                std::lock_guard<std::mutex> g(lock);
                names.insert(CurrentThreadName());
            }
            m_Started++;
            m_Gate.Wait();
            m_Finished++;
        };
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.AddRequest(naming()));
    ASSERT_TRUE(WaitUntil([&] { return m_Started == 3; }));
    EXPECT_EQ(names, (std::multiset<std::string>{"zmr-pool-0", "zmr-pool-1", "zmr-pool-2"}));
    m_Gate.Set();
    // A worker fixes its deadline before it counts as idle, so with three idle workers every
    // deadline is 60 seconds from the present clock and the advance reaches them all.
    ASSERT_TRUE(WaitUntil([&] { return pool.IdleCount() == 3; }));
    m_Clock.Advance(60);
    ASSERT_TRUE(WaitUntil([&] { return pool.ThreadCount() == 0; }));
    // Closed again so that both new workers are alive together; otherwise one could serve both
    // requests under slot 0.
    m_Gate.Reset();
    names.clear();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.AddRequest(naming()));
    ASSERT_TRUE(WaitUntil([&] { return m_Started == 5; }));
    EXPECT_EQ(names, (std::multiset<std::string>{"zmr-pool-0", "zmr-pool-1"}));
    m_Gate.Set();
}

TEST_F(ThreadPoolTest, IdleWorkersShrinkToTheMinimumAfterTheTimeout) {
    CThreadPool pool(1, 5, 60);
    SOpenGate open{m_Gate};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.AddRequest(Blocking()));
    ASSERT_TRUE(WaitUntil([&] { return m_Started == 5; }));
    m_Gate.Set();
    ASSERT_TRUE(WaitUntil([&] { return pool.IdleCount() == 5; }));
    m_Clock.Advance(59);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.ThreadCount(), 5);  // not yet
    m_Clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return pool.ThreadCount() == 1; }));
    // The survivor stays through further idle periods and still serves requests.
    m_Clock.Advance(120);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.ThreadCount(), 1);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.AddRequest([&] { ran = true; }));
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    EXPECT_EQ(pool.ThreadCount(), 1);
}

TEST_F(ThreadPoolTest, HaltDropsQueuedRequestsAndWaitsForRunningOnes) {
    CThreadPool pool(1, 1, 60);
    SOpenGate open{m_Gate};
    std::atomic<int> queuedRan{0};
    ASSERT_TRUE(pool.AddRequest(Blocking()));
    ASSERT_TRUE(WaitUntil([&] { return m_Started == 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.AddRequest([&] { queuedRan++; }));
    EXPECT_EQ(pool.RequestCount(), 3);
    std::atomic<bool> halted{false};
    // Halt blocks until the running request ends, so it needs a thread of its own while the test
    // keeps the gate closed.
    std::thread halter([&] {
        pool.Halt();
        halted = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return !pool.IsRunning(); }));
    // Halt sets the flag and empties the queue under one lock, so a pool seen as not running has
    // no queued requests.
    EXPECT_EQ(pool.RequestCount(), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(halted);  // the running request is not interrupted
    m_Gate.Set();
    halter.join();
    EXPECT_EQ(m_Finished, 1);
    EXPECT_EQ(queuedRan, 0);
    EXPECT_EQ(pool.ThreadCount(), 0);

    EXPECT_FALSE(pool.AddRequest([&] { queuedRan++; }));
    pool.Initialize();
    ASSERT_TRUE(pool.AddRequest([&] { queuedRan++; }));
    // The count is 1 rather than 4: the three dropped requests did not come back with Initialize.
    ASSERT_TRUE(WaitUntil([&] { return queuedRan == 1; }));
}

TEST_F(ThreadPoolTest, ThrowingRequestsAreLoggedOncePerCauseAndTheWorkerGoesOn) {
    ForgetSwallowedExceptions();
    CMemoryLogger log;
    CThreadPool pool(1, 1, 0);
    std::atomic<bool> after{false};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.AddRequest([] { throw std::runtime_error("disk gone"); }));
    ASSERT_TRUE(pool.AddRequest([] { throw 7; }));
    // One worker takes requests in order, so once this one has run the four throwing ones are done
    // with, logging included.
    ASSERT_TRUE(pool.AddRequest([&] { after = true; }));
    ASSERT_TRUE(WaitUntil([&] { return after.load(); }));
    EXPECT_EQ(pool.ThreadCount(), 1);
    EXPECT_TRUE(log.Contains("Exception in ProcessRequest: disk gone"));
    EXPECT_TRUE(log.Contains("Unknown exception in ProcessRequest"));
    size_t logged = 0;
    for (const auto& line : log.Lines()) logged += line.find("ProcessRequest") != std::string::npos;
    // Three equal runtime errors give one line and the thrown int another: 2 lines from four
    // exceptions.
    EXPECT_EQ(2u, logged);
    pool.Halt();
}

}  // namespace
}  // namespace velko
