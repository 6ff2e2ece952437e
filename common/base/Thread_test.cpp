#include "common/base/Thread.h"

#include <gtest/gtest.h>

#include "tests/support/Waits.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/clock/Clock.h"

namespace velko {
namespace {

using namespace std::chrono_literals;

// Installs a virtual clock for the test's lifetime.
class VirtualClockTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClock(&m_Clock); }
    void TearDown() override { platform::SetClock(nullptr); }

    // Advances virtual time in small steps until `done` becomes true (bounded by real time).
    void AdvanceUntil(const std::atomic<bool>& done, double step = 0.25) {
        velko::testing::AdvanceUntil(m_Clock, [&] { return done.load(); }, step);
    }

    platform::CVirtualClock m_Clock;
};

using velko::testing::WaitUntil;

struct SBlocker {
    std::atomic<bool> started{false};
    std::atomic<int> runs{0};
    CSyncEvent release;
    static void Fn(void* p) {
        auto* self = static_cast<SBlocker*>(p);
        self->started = true;
        self->runs++;
        self->release.Wait();
    }
};

TEST(Thread, RunReturnsOnlyAfterTheThreadRuns) {
    // Run returns once the new thread is in its starter, just before the function's first
    // line: the thread already counts as running, so an immediate Join waits for it.
    SBlocker b;
    CThread t(&SBlocker::Fn, &b);
    ASSERT_EQ(t.Run(), 0);
    EXPECT_TRUE(t.IsRunning());
    EXPECT_TRUE(WaitUntil([&] { return b.started.load(); }));
    b.release.Set();
    EXPECT_EQ(t.Join(-1), 0);
    EXPECT_FALSE(t.IsRunning());
}

TEST(Thread, JoinOnNotRunAndFinishedThreadReturnsAtOnce) {
    SBlocker b;
    b.release.Set();
    CThread t(&SBlocker::Fn, &b);
    EXPECT_EQ(t.Join(5), 0);  // never run
    ASSERT_EQ(t.Run(), 0);
    EXPECT_EQ(t.Join(-1), 0);
    EXPECT_EQ(t.Join(5), 0);  // finished
    // A finished thread can run again.
    ASSERT_EQ(t.Run(), 0);
    EXPECT_EQ(t.Join(-1), 0);
    EXPECT_EQ(b.runs, 2);
}

TEST(Thread, ThrowingFunctionEndsTheThreadNormally) {
    struct S {
        static void Throw(void*) { throw std::runtime_error("boom"); }
        static void ThrowInt(void*) { throw 42; }
    };
    for (auto fn : {&S::Throw, &S::ThrowInt}) {
        CThread t(fn, nullptr);
        ASSERT_EQ(t.Run(), 0);
        EXPECT_EQ(t.Join(-1), 0);
        EXPECT_FALSE(t.IsRunning());
    }
}

TEST(Thread, JoinFromTheThreadItselfDoesNotHang) {
    struct S {
        CThread* thread = nullptr;
        std::atomic<int> result{-1};
        CSyncEvent go;
        static void Fn(void* p) {
            auto* s = static_cast<S*>(p);
            s->go.Wait();
            s->result = s->thread->Join(-1);
        }
    } s;
    CThread t(&S::Fn, &s);
    s.thread = &t;
    ASSERT_EQ(t.Run(), 0);
    s.go.Set();
    EXPECT_EQ(t.Join(-1), 0);
    EXPECT_EQ(s.result, EDEADLK);
}

TEST(Thread, DestroyedByItsOwnFunction) {
    struct S {
        CThread* thread = nullptr;
        CSyncEvent go;
        CSyncEvent done;
        static void Fn(void* p) {
            auto* s = static_cast<S*>(p);
            s->go.Wait();
            delete s->thread;
            s->done.Set();
        }
    } s;
    s.thread = new CThread(&S::Fn, &s);
    ASSERT_EQ(s.thread->Run(), 0);
    s.go.Set();
    EXPECT_EQ(s.done.Wait(), 0);
}

TEST_F(VirtualClockTest, JoinWithLimitTimesOutOnTheProcessClock) {
    SBlocker b;
    CThread t(&SBlocker::Fn, &b);
    ASSERT_EQ(t.Run(), 0);
    double start = m_Clock.Now();
    std::atomic<bool> returned{false};
    int rc = -1;
    std::thread joiner([&] {
        rc = t.Join(2);
        returned = true;
    });
    // Once the join waits (its deadline taken from the unmoved clock), short of the limit it
    // keeps waiting however long real time takes; just past it, it gives up. Two fixed steps
    // keep the check free of the machine's load.
    ASSERT_TRUE(WaitUntil([&] { return m_Clock.WaiterCount() > 0; }));
    m_Clock.Advance(1.9);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned);
    m_Clock.Advance(0.2);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    if (!returned) m_Clock.Advance(100);  // never leave the joiner behind
    joiner.join();
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_NEAR(m_Clock.Now() - start, 2.1, 1e-9);
    EXPECT_TRUE(t.IsRunning());
    b.release.Set();
    EXPECT_EQ(t.Join(-1), 0);
}

TEST(SyncEvent, SetReleasesEveryWaiterUntilReset) {
    CSyncEvent initiallySet(true);
    EXPECT_EQ(initiallySet.Wait(), 0);
    EXPECT_EQ(initiallySet.Wait(), 0);  // Wait does not clear it

    CSyncEvent ev(true);
    ev.Reset();
    EXPECT_FALSE(ev.IsSet());
    std::atomic<int> released{0};
    std::thread w1([&] { ev.Wait(); released++; });
    std::thread w2([&] { ev.Wait(); released++; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(ev.Set(), 0);
    w1.join();
    w2.join();
    EXPECT_EQ(released, 2);
    EXPECT_EQ(ev.Wait(), 0);  // later waiters pass too
}

TEST_F(VirtualClockTest, SyncEventWaitForTimesOutInVirtualTime) {
    CSyncEvent ev;
    std::atomic<bool> returned{false};
    int rc = -1;
    std::thread w([&] {
        rc = ev.WaitFor(1.0);
        returned = true;
    });
    AdvanceUntil(returned, 0.5);
    w.join();
    EXPECT_EQ(rc, ETIMEDOUT);
    ev.Set();
    EXPECT_EQ(ev.WaitFor(1.0), 0);
}

TEST_F(VirtualClockTest, WallClockJumpDoesNotMoveRelativeWaits) {
    // Each kind of relative wait: a condition wait, an event wait and a join with a limit.
    SBlocker b;
    CThread t(&SBlocker::Fn, &b);
    ASSERT_EQ(t.Run(), 0);
    CSyncEvent ev;
    CMutex mutex;
    CCondition cond;
    std::atomic<int> returned{0};
    int rcCond = -1, rcEvent = -1, rcJoin = -1;
    std::thread w1([&] {
        CMutexLock g(mutex);
        double deadline = platform::Clock().Now() + 2.0;
        do rcCond = cond.WaitUntilMonotonic(mutex, deadline);
        while (rcCond == 0);
        returned++;
    });
    std::thread w2([&] { rcEvent = ev.WaitFor(2.0); returned++; });
    std::thread w3([&] { rcJoin = t.Join(2); returned++; });
    std::this_thread::sleep_for(20ms);
    m_Clock.JumpWallClock(3600);  // forward: must not cut the waits short
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(returned, 0);
    m_Clock.JumpWallClock(-7200);  // backward: must not stretch them
    m_Clock.Advance(1.9);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(returned, 0);
    m_Clock.Advance(0.2);
    EXPECT_TRUE(WaitUntil([&] { return returned == 3; }));
    w1.join();
    w2.join();
    w3.join();
    EXPECT_EQ(rcCond, ETIMEDOUT);
    EXPECT_EQ(rcEvent, ETIMEDOUT);
    EXPECT_EQ(rcJoin, ETIMEDOUT);
    b.release.Set();
    EXPECT_EQ(t.Join(-1), 0);
}

TEST_F(VirtualClockTest, PassedAbsoluteDeadlineTimesOutAtOnce) {
    CMutex mutex;
    CCondition cond;
    CMutexLock g(mutex);
    double deadline = m_Clock.AbsoluteNow() + 2.0;
    m_Clock.Advance(2.5);
    EXPECT_EQ(cond.WaitAbsoluteTimeInterval(mutex, deadline), ETIMEDOUT);
    deadline = m_Clock.AbsoluteNow() + 2.0;
    m_Clock.JumpWallClock(5.0);  // the wall clock passed the deadline before the wait began
    EXPECT_EQ(cond.WaitAbsoluteTimeInterval(mutex, deadline), ETIMEDOUT);
}

// What `ps -L` shows for each kind of thread: the given name, cut to the kernel's 15 bytes, or
// the creator's name when none is given.
TEST(ThreadName, EachThreadKindReportsTheNameItWasGiven) {
    struct SCase {
        std::string given;
        std::string shown;
    };
    const SCase cases[] = {
        {"zmr-shareinfo", "zmr-shareinfo"},
        {"zmr-a-name-past-the-limit", "zmr-a-name-past"},
        {"", "zmr-test-maker"},  // inherited from the thread that made it
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.given);
        struct SSeen {
            std::string name;
            CSyncEvent done;
            static void Fn(void* p) {
                auto* s = static_cast<SSeen*>(p);
                s->name = CurrentThreadName();
                s->done.Set();
            }
        };
        SSeen joined, detached;
        // Made from a thread of a known name, so that an unnamed one shows what it inherits.
        std::thread maker([&] {
            SetCurrentThreadName("zmr-test-maker");
            CThread thread(&SSeen::Fn, &joined, c.given);
            ASSERT_EQ(thread.Run(), 0);
            ASSERT_EQ(thread.Join(-1), 0);
            CDetachedThread other(&SSeen::Fn, &detached, c.given);
            ASSERT_EQ(other.Run(), 0);
            ASSERT_EQ(detached.done.WaitFor(10), 0);
        });
        maker.join();
        EXPECT_EQ(joined.name, c.shown);
        EXPECT_EQ(detached.name, c.shown);
    }
}

TEST(DetachedThread, ObjectMayGoAwayRightAfterRun) {
    struct S {
        CSyncEvent go;
        CSyncEvent done;
        static void Fn(void* p) {
            auto* s = static_cast<S*>(p);
            s->go.Wait();
            s->done.Set();
        }
    } s;
    auto* t = new CDetachedThread(&S::Fn, &s);
    ASSERT_EQ(t->Run(), 0);
    delete t;  // the thread no longer needs the object
    s.go.Set();
    EXPECT_EQ(s.done.Wait(), 0);
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
    CMutex m;
    m.Lock();
    EXPECT_TRUE(m.TryLock());  // same thread again
    bool other = true;
    std::thread([&] { other = m.TryLock(); }).join();
    EXPECT_FALSE(other);
    m.Unlock();
    m.Unlock();
    std::thread([&] {
        other = m.TryLock();
        if (other) m.Unlock();
    }).join();
    EXPECT_TRUE(other);
}

TEST(AtomicFlag, SetAndClear) {
    CAtomicFlag f;
    EXPECT_FALSE(f);
    f = true;
    EXPECT_TRUE(f);
    f = true;
    EXPECT_TRUE(f);
    f = false;
    EXPECT_FALSE(f);
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// A commit that pauses for readers lets go of every level it holds and retakes as many; the
// count must stay true across nesting, other threads and condition waits (which release the
// mutex underneath).
TEST(Mutex, HeldLevelsCountsOnlyTheCallersOwnHolds) {
    CMutex mutex;
    EXPECT_EQ(0, mutex.HeldLevels());
    mutex.Lock();
    mutex.Lock();
    EXPECT_EQ(2, mutex.HeldLevels());
    int seenElsewhere = -1;
    std::thread([&] { seenElsewhere = mutex.HeldLevels(); }).join();
    EXPECT_EQ(0, seenElsewhere);
    mutex.Unlock();
    EXPECT_EQ(1, mutex.HeldLevels());
    EXPECT_TRUE(mutex.TryLock());
    EXPECT_EQ(2, mutex.HeldLevels());
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_EQ(0, mutex.HeldLevels());
}

TEST(Mutex, HeldLevelsStayTrueAcrossAConditionWait) {
    CMutex mutex;
    CCondition cond;
    std::atomic<int> otherLevels{-1};
    bool signalled = false;  // guarded by mutex
    mutex.Lock();
    std::thread other([&] {
        CMutexLock lock(mutex);  // only possible while the waiter is inside its wait
        otherLevels = mutex.HeldLevels();
        signalled = true;
        cond.Signal();
    });
    while (!signalled) cond.Wait(mutex);
    EXPECT_EQ(1, mutex.HeldLevels());
    mutex.Unlock();
    other.join();
    EXPECT_EQ(1, otherLevels.load());
    EXPECT_EQ(0, mutex.HeldLevels());
}

}  // namespace
}  // namespace velko
