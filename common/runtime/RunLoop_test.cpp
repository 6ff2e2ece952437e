#include "common/runtime/RunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {
namespace {

using platform::CEventLoop;
using platform::CVirtualClock;

constexpr double kHang = 20.0;  // real seconds; reached only when the code is broken

// A loop on a virtual clock, driven by the test thread.
struct LoopFixture : ::testing::Test {
    CVirtualClock clock;
    CEventLoop eventLoop{&clock};
    CRunLoop loop{&eventLoop};
    void Pass() { loop.RunInMode(0, false); }
};

using CallQueue = LoopFixture;

TEST_F(CallQueue, PriorityCallsRunFirstNewestFirstThenCallsInOrder) {
    CCallQueueForLoop queue;
    std::string order;
    queue.PriorityCall([&] { order += "A"; });
    queue.PriorityCall([&] { order += "B"; });
    queue.Call([&] { order += "C"; });
    queue.Call([&] { order += "D"; });
    Pass();
    EXPECT_EQ(order, "");  // not attached yet: calls accumulate
    ASSERT_TRUE(queue.Initialize(loop));
    Pass();
    EXPECT_EQ(order, "BACD");
}

// The owner's scope wraps each call by itself (not the drain), a call that throws leaves its
// scope as an exception does, and a call that destroys its queue still ends inside the scope it
// began in.
TEST_F(CallQueue, EachCallRunsInsideTheOwnersScope) {
    auto queue = std::make_unique<CCallQueueForLoop>();
    std::string order;
    // The scope reads its captures after the call: with the queue gone by then, a scope run
    // from the queue's own member would read freed memory.
    queue->SetCallScope([&order](const CCallQueueForLoop::Function& call) {
        order += "(";
        try {
            call();
        } catch (...) {
            order += "!)";
            throw;
        }
        order += ")";
    });
    ASSERT_TRUE(queue->Initialize(loop));
    queue->Call([&] { order += "a"; });
    queue->Call([&] { throw std::runtime_error("a failing call"); });
    queue->Call([&] {
        order += "b";
        queue.reset();
        order += "c";
    });
    queue->Call([&] { order += "never"; });
    Pass();
    EXPECT_EQ(order, "(a)(!)(bc)");
}

// A waiting caller is released only once the call's scope has ended: whatever the scope holds
// back until then is out before the caller goes on.
TEST(CallQueueScope, AWaitingCallerIsReleasedAfterTheScopeEnds) {
    std::atomic<bool> inScope{false};
    std::atomic<int> calls{0};
    CThreadWithLoop host;  // after what its scope touches: its own last calls run in the scope too
    host.CallQueue().SetCallScope([&](const CCallQueueForLoop::Function& call) {
        inScope = true;
        call();
        inScope = false;
    });
    ASSERT_TRUE(host.Start());
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(host.CallQueue().CallWaitResponse([&] {
            EXPECT_TRUE(inScope.load());
            ++calls;
        }));
        EXPECT_FALSE(inScope.load());
    }
    EXPECT_EQ(calls.load(), 50);
}

TEST_F(CallQueue, PriorityCallDuringADrainRunsRightAfterTheRunningCall) {
    CCallQueueForLoop queue;
    ASSERT_TRUE(queue.Initialize(loop));
    std::string order;
    queue.Call([&] {
        order += "1";
        queue.PriorityCall([&] { order += "P"; });
    });
    queue.Call([&] { order += "2"; });
    Pass();
    EXPECT_EQ(order, "1P2");
}

TEST_F(CallQueue, NestedRunInsideACallDoesNotStartASecondDrain) {
    CCallQueueForLoop queue;
    ASSERT_TRUE(queue.Initialize(loop));
    std::string order;
    queue.Call([&] {
        order += "[";
        queue.Call([&] { order += "x"; });
        loop.RunInMode(0, false);  // nested pass of the same loop
        order += "]";
    });
    queue.Call([&] { order += "y"; });
    Pass();
    EXPECT_EQ(order, "[]yx");
}

TEST_F(CallQueue, ThrowingOrEmptyCallDoesNotStopTheDrainAndReleasesItsWaiter) {
    CCallQueueForLoop queue;
    ASSERT_TRUE(queue.Initialize(loop));
    std::atomic<bool> ran{false};
    std::atomic<int> results{0};
    CSyncEvent thrown, empty;
    queue.Call([] { throw std::runtime_error("call failed"); }, &thrown);
    queue.Call(CCallQueueForLoop::Function(), &empty);
    std::atomic<int> executed{0};
    std::thread waiter([&] {
        if (queue.CallWaitResponse([&] {
                executed++;
                throw 42;
            }))
            results++;
        if (queue.PriorityCallWaitResponse([&] {
                executed++;
                ran = true;
            }))
            results++;
    });
    while (executed < 2) loop.RunInMode(kHang, true);
    waiter.join();
    EXPECT_EQ(results, 2);
    EXPECT_TRUE(thrown.IsSet());
    EXPECT_TRUE(empty.IsSet());
    EXPECT_TRUE(ran);
}

TEST_F(CallQueue, SwallowedExceptionsAreLoggedOncePerCause) {
    ForgetSwallowedExceptions();
    CMemoryLogger log(1);
    CRunLoop::LogLoopExceptions();
    CCallQueueForLoop queue;
    ASSERT_TRUE(queue.Initialize(loop));
    for (int i = 0; i < 3; ++i) queue.Call([] { throw std::runtime_error("call failed"); });
    queue.Call(CCallQueueForLoop::Function());
    // A handler of the loop itself: a timer.
    CEventLoop::Id timer = eventLoop.AddTimer(eventLoop.Now(), 0, [] { throw std::length_error("timer failed"); });
    Pass();
    Pass();
    EXPECT_FALSE(eventLoop.HasTimer(timer));
    std::vector<std::string> lines = log.Lines();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(1u, count("Call queue call: exception std::runtime_error: call failed"));
    EXPECT_EQ(1u, count("Call queue call: exception std::bad_function_call"));
    EXPECT_EQ(1u, count("Event loop timer handler: exception std::length_error: timer failed"));
    EXPECT_EQ(3u, lines.size());
    platform::SetLoopExceptionReporter(nullptr);
}

TEST_F(CallQueue, HaltDropsPendingCallsAndReleasesTheirWaiters) {
    CCallQueueForLoop queue;
    ASSERT_TRUE(queue.Initialize(loop));
    bool dropped = false;
    CSyncEvent droppedEvent;
    queue.Call([&] {
        // A waiter on another thread queues its call while this one runs; the halt drops it.
        std::thread waiter([&] {
            bool result = queue.CallWaitResponse([&] { dropped = true; });
            EXPECT_FALSE(result);
        });
        while (queue.Pending() < 2) std::this_thread::yield();  // its call and the one below
        queue.Halt();
        waiter.join();
    });
    queue.Call([&] { dropped = true; }, &droppedEvent);
    Pass();
    EXPECT_FALSE(dropped);
    EXPECT_TRUE(droppedEvent.IsSet());  // released although its call never ran
    EXPECT_TRUE(queue.IsHalted());

    // After Halt: calls are kept unrun, waiters are released at once.
    int late = 0;
    CSyncEvent lateEvent;
    queue.Call([&] { late++; }, &lateEvent);
    EXPECT_TRUE(lateEvent.IsSet());
    EXPECT_FALSE(queue.CallWaitResponse([&] { late++; }));
    EXPECT_FALSE(queue.PriorityCallWaitResponse([&] { late++; }));
    Pass();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(queue.Pending(), 3u);  // freed unrun by the destructor (the leak checker agrees)
    EXPECT_FALSE(queue.Initialize(loop));  // no way back from halted
}

TEST_F(CallQueue, ReopenedAfterHaltItAttachesAgainAndDropsWhatWasKept) {
    CCallQueueForLoop queue;
    int early = 0;
    queue.Call([&] { early++; });
    EXPECT_TRUE(queue.Reopen());  // never halted: what was queued before the start stays
    ASSERT_TRUE(queue.Initialize(loop));
    Pass();
    EXPECT_EQ(early, 1);
    EXPECT_FALSE(queue.Reopen());  // attached: nothing to take back
    queue.Halt();
    int kept = 0, fresh = 0;
    queue.Call([&] { kept++; });
    ASSERT_TRUE(queue.Reopen());
    EXPECT_FALSE(queue.IsHalted());
    EXPECT_EQ(queue.Pending(), 0u);
    ASSERT_TRUE(queue.Initialize(loop));
    CSyncEvent ran;
    queue.Call([&] { fresh++; }, &ran);
    Pass();
    EXPECT_TRUE(ran.IsSet());
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(fresh, 1);
    queue.Halt();
}

TEST_F(CallQueue, WaitingCallOnTheLoopsOwnThreadIsRefused) {
    CCallQueueForLoop queue;
    CRunLoop mine = CRunLoop::Current();
    ASSERT_TRUE(queue.Initialize(mine));
    int ran = 0;
    EXPECT_FALSE(queue.CallWaitResponse([&] { ran++; }));
    mine.RunInMode(0, false);
    EXPECT_EQ(ran, 0);
    queue.Halt();
}

TEST_F(CallQueue, CallsFromManyThreadsAllRunInPerThreadOrder) {
    CCallQueueForLoop queue;
    ASSERT_TRUE(queue.Initialize(loop));
    constexpr int kThreads = 4, kCalls = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) queue.Call([&, t, i] { seen[t].push_back(i); total++; });
        });
    }
    while (total < kThreads * kCalls) loop.RunInMode(kHang, true);
    for (auto& th : threads) th.join();
    for (auto& s : seen) {
        ASSERT_EQ(s.size(), size_t(kCalls));
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(s[i], i);
    }
}

// ---------------------------------------------------------------------------------------------

struct Owner : CTarget {
    std::vector<double> fired;
    CRunLoop* loop = nullptr;
    double start = 0;
    void OnTimer(CTimer*) { fired.push_back(loop->Now() - start); }
};

struct Timer : LoopFixture {
    Owner owner;
    CTimer timer{&owner, &Owner::OnTimer};
    void SetUp() override {
        owner.loop = &loop;
        owner.start = loop.Now();
    }
    void AdvanceAndPass(double seconds) {
        clock.Advance(seconds);
        Pass();
    }
};

TEST_F(Timer, RepeatsFromTheFirstFireAtTheInterval) {
    ASSERT_TRUE(timer.RegisterAsTimer(loop, 5, 10));
    Pass();
    AdvanceAndPass(5);
    AdvanceAndPass(9);
    AdvanceAndPass(1);
    EXPECT_EQ(owner.fired, (std::vector<double>{5, 15}));
    EXPECT_TRUE(timer.IsRegistered());
}

TEST_F(Timer, RegisteringAnArmedTimerReplacesIt) {
    ASSERT_TRUE(timer.RegisterAsTimer(loop, 1, 0));
    ASSERT_TRUE(timer.RegisterAsTimer(loop, 3, 0));
    AdvanceAndPass(1);
    AdvanceAndPass(2);
    AdvanceAndPass(10);
    EXPECT_EQ(owner.fired, (std::vector<double>{3}));
    // A one-shot is gone once fired: SetNextFire does nothing until it is registered again.
    EXPECT_FALSE(timer.IsRegistered());
    timer.SetNextFire(0);
    Pass();
    EXPECT_EQ(owner.fired.size(), 1u);
}

TEST_F(Timer, ParkedUntilSetNextFireThenContinuesAtTheInterval) {
    ASSERT_TRUE(timer.RegisterAsTimer(loop, CTimer::kNever, 10));
    AdvanceAndPass(1e6);
    EXPECT_TRUE(owner.fired.empty());
    timer.SetNextFire(0);  // fires at the next pass
    Pass();
    AdvanceAndPass(10);
    timer.SetNextFire(CTimer::kNever);  // parked again
    AdvanceAndPass(100);
    EXPECT_EQ(owner.fired, (std::vector<double>{1e6, 1e6 + 10}));
}

// A deadline worked out before the clock moved on keeps its time: one already past fires at the
// next pass, one ahead fires when it falls due, not a delay later than asked.
TEST_F(Timer, SetNextFireAtKeepsTheDeadlineItIsGiven) {
    ASSERT_TRUE(timer.RegisterAsTimer(loop, CTimer::kNever, 100));
    const double base = loop.Now();
    AdvanceAndPass(3);
    timer.SetNextFireAt(base + 1);  // already past
    Pass();
    timer.SetNextFireAt(base + 5);
    AdvanceAndPass(1);
    AdvanceAndPass(1);
    EXPECT_EQ(owner.fired, (std::vector<double>{3, 5}));
}

TEST_F(Timer, UnregisteredWhilePendingCallsNothing) {
    CTimer other([&](CTimer*) { timer.Unregister(); });
    ASSERT_TRUE(other.RegisterAsTimer(loop, 1, 0));
    ASSERT_TRUE(timer.RegisterAsTimer(loop, 1, 0));  // due in the same pass, after `other`
    AdvanceAndPass(1);
    EXPECT_TRUE(owner.fired.empty());
}

TEST_F(Timer, WallClockJumpDoesNotMoveTimers) {
    ASSERT_TRUE(timer.RegisterAsTimer(loop, 60, 0));
    clock.JumpWallClock(3600);
    Pass();
    clock.JumpWallClock(-7200);
    AdvanceAndPass(60);
    EXPECT_EQ(owner.fired, (std::vector<double>{60}));
}

TEST_F(Timer, OutlivingItsLoopIsHarmless) {
    auto shortLived = std::make_unique<CEventLoop>(&clock);
    CRunLoop handle(shortLived.get());
    ASSERT_TRUE(timer.RegisterAsTimer(handle, 1, 1));
    shortLived.reset();
    EXPECT_FALSE(timer.IsRegistered());
    timer.SetNextFire(0);
    timer.Unregister();
}

// A drain used to run until the queue was empty: calls that kept arriving held due timers back.
TEST_F(Timer, ASteadyStreamOfCallsLetsADueTimerFire) {
    CCallQueueForLoop queue;
    ASSERT_TRUE(queue.Initialize(loop));
    ASSERT_TRUE(timer.RegisterAsTimer(loop, 1, 0));
    constexpr int kLimit = 100000;
    int calls = 0;
    std::function<void()> next = [&] {
        // The timer falls due in the middle of the stream.
        if (++calls == 10) clock.Advance(1);
        if (owner.fired.empty() && calls < kLimit) queue.Call(next);
    };
    queue.Call(next);
    for (int pass = 0; pass < 4 && owner.fired.empty(); ++pass) Pass();
    EXPECT_EQ(owner.fired.size(), 1u);
    EXPECT_LE(calls, int(4 * CCallQueueForLoop::kCallsPerDrain));
    queue.Halt();
}

TEST(TimerOnCurrentLoop, FirstFormArmsOnTheCallingThreadsLoop) {
    std::atomic<bool> fired{false};
    std::thread([&] {
        CTimer t([&](CTimer*) { fired = true; });
        ASSERT_TRUE(t.RegisterAsTimer(0, 0));
        EXPECT_EQ(CEventLoop::Current()->RunInMode(kHang, true), CEventLoop::kRunHandledSource);
    }).join();
    EXPECT_TRUE(fired);
}

// ---------------------------------------------------------------------------------------------

TEST(ThreadWithLoop, RunsCallsOnItsThreadAndDrainsThemBeforeStopping) {
    std::vector<int> order;
    std::thread::id loopThread;
    {
        CThreadWithLoop thread;
        ASSERT_TRUE(thread.Start());
        EXPECT_TRUE(thread.IsRunning());
        EXPECT_TRUE(thread.CallQueue().CallWaitResponse([&] { loopThread = std::this_thread::get_id(); }));
        EXPECT_NE(loopThread, std::this_thread::get_id());
        for (int i = 0; i < 50; ++i) thread.CallQueue().Call([&, i] { order.push_back(i); });
    }  // the destructor runs the 50 calls first, then stops and joins
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadWithLoop, ItsThreadCarriesTheGivenName) {
    CThreadWithLoop thread("zmr-store");
    ASSERT_TRUE(thread.Start());
    std::string name;
    ASSERT_TRUE(thread.CallQueue().CallWaitResponse([&] { name = CurrentThreadName(); }));
    EXPECT_EQ(name, "zmr-store");
}

TEST(ThreadWithLoop, TimersOfItsLoopFireOnItsThread) {
    CThreadWithLoop thread;
    ASSERT_TRUE(thread.Start());
    CSyncEvent fired;
    std::unique_ptr<CTimer> timer;
    ASSERT_TRUE(thread.CallQueue().CallWaitResponse([&] {
        timer = std::make_unique<CTimer>([&](CTimer*) { fired.Set(); });
        timer->RegisterAsTimer(0.001, 0);
    }));
    EXPECT_EQ(fired.WaitFor(kHang), 0);
    thread.CallQueue().CallWaitResponse([&] { timer.reset(); });
}

// The engine's halt waits for its thread to end, then its members unregister their timers of
// that thread's loop from the halting thread: the loop has to be gone by then, not destroyed in
// the thread's exit at the same moment.
TEST(ThreadWithLoop, ItsLoopIsGoneOnceTheThreadIsSeenEnded) {
    for (int round = 0; round < 20; ++round) {
        CThreadWithLoop thread;
        ASSERT_TRUE(thread.Start());
        CTimer timer([](CTimer*) {});
        ASSERT_TRUE(thread.CallQueue().CallWaitResponse([&] { ASSERT_TRUE(timer.RegisterAsTimer(kHang, 0)); }));
        thread.CallQueue().Call([&thread] {
            thread.CallQueue().Halt();
            CRunLoop::Current().Stop();
        });
        while (thread.IsRunning()) std::this_thread::yield();
        EXPECT_FALSE(timer.IsRegistered()) << "round " << round;
        timer.Unregister();
    }
}

TEST(ThreadWithLoop, DestroyedByOneOfItsOwnCalls) {
    auto* thread = new CThreadWithLoop;
    ASSERT_TRUE(thread->Start());
    CSyncEvent destroyed;
    thread->CallQueue().Call([&] {
        delete thread;
        destroyed.Set();
    });
    EXPECT_EQ(destroyed.WaitFor(kHang), 0);
    // The thread ends by itself; its record is reclaimed by a later thread object.
    CThreadWithLoop later;
    ASSERT_TRUE(later.Start());
}

TEST(ThreadWithLoop, StartReportsAQueueThatCannotBeAttached) {
    // A queue that was halted can never be attached again: the new thread's Initialize fails,
    // and Start must learn it rather than wait for a start that never comes.
    CVirtualClock clock;
    CEventLoop other(&clock);
    CRunLoop otherLoop(&other);
    CThreadWithLoop thread;
    ASSERT_TRUE(thread.CallQueue().Initialize(otherLoop));
    thread.CallQueue().Halt();
    EXPECT_FALSE(thread.Start());
    EXPECT_FALSE(thread.IsRunning());
}

TEST(CallQueueInitialize, WithoutALoopLogsAndFails) {
    CMemoryLogger logger(1);
    CCallQueueForLoop queue;
    CRunLoop none;
    EXPECT_FALSE(queue.Initialize(none));
    EXPECT_TRUE(logger.Contains("Cannot create trigger source for loop"));
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// A queue destroyed by the thread whose waiting call just returned: the loop's drain may still
// be on its way back into the queue, and must be let finish before the queue goes.
TEST(CallQueueLifetime, DestroyedRightAfterAWaitingCallReturns) {
    CThreadWithLoop host;
    ASSERT_TRUE(host.Start());
    for (int i = 0; i < 300; ++i) {
        auto queue = std::make_unique<CCallQueueForLoop>();
        CRunLoop loop;
        ASSERT_TRUE(host.CallQueue().CallWaitResponse([&] { loop = CRunLoop(platform::CEventLoop::Current()); }));
        CSyncEvent attached;
        host.CallQueue().Call([&] {
            queue->Initialize(loop);
            attached.Set();
        });
        attached.Wait();
        int ran = 0;
        // Two calls, so the drain goes back to the queue after releasing the first waiter.
        queue->Call([&] { ++ran; });
        ASSERT_TRUE(queue->CallWaitResponse([&] { ++ran; }));
        queue.reset();
        EXPECT_EQ(ran, 2);
    }
}

}  // namespace
}  // namespace velko
