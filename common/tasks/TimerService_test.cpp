#include "common/tasks/TimerService.h"

#include <gtest/gtest.h>

#include "tests/support/Waits.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/clock/Clock.h"

namespace velko {
namespace {

using namespace std::chrono_literals;

using velko::testing::WaitUntil;

class TimerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetClock(&m_Clock);
        ASSERT_TRUE(m_Service.Start());
        ASSERT_TRUE(WaitUntil([&] { return m_Queue.RunningCount() == 1; }));
    }
    void TearDown() override {
        m_Service.Stop();
        m_Queue.Stop();
        platform::SetClock(nullptr);
    }
    // Lets the service see the clock: it may be between its check and its sleep.
    void Settle() { std::this_thread::sleep_for(15ms); }

    platform::CVirtualClock m_Clock{1000.0};
    CTaskQueue m_Queue{"timers", 2};  // one worker for the service, one for the tasks
    CTimerService m_Service{&m_Queue};
};

TEST_F(TimerServiceTest, OneShotFiresOnceWhenDue) {
    std::atomic<int> fired{0};
    CTimerTask task([&](CTimerTask* self) {
        EXPECT_FALSE(self->IsScheduled());
        fired++;
    });
    m_Service.Schedule(task, 5, 0);
    EXPECT_TRUE(task.IsScheduled());
    Settle();
    m_Clock.Advance(4.9);
    Settle();
    EXPECT_EQ(fired, 0);
    m_Clock.Advance(0.2);
    ASSERT_TRUE(WaitUntil([&] { return fired == 1; }));
    m_Clock.Advance(100);
    Settle();
    EXPECT_EQ(fired, 1);
    m_Queue.WaitForTask(&task);
}

// A delay worked out from one reading of the clock, scheduled after the clock moved on: at the
// fire time, the task falls due when that reading says, not a step later.
TEST_F(TimerServiceTest, ScheduledAtAFireTimeItFallsDueThenHoweverFarTheClockMovedSince) {
    std::atomic<int> fired{0};
    CTimerTask task([&](CTimerTask*) { fired++; });
    const double now = m_Clock.Now();
    m_Clock.Advance(1.5);
    m_Service.ScheduleAt(task, now + 1, 0);
    EXPECT_DOUBLE_EQ(task.FireTime(), 1001.0);
    ASSERT_TRUE(WaitUntil([&] { return fired == 1; }));  // already past: at once
    m_Queue.WaitForTask(&task);

    m_Service.ScheduleAt(task, m_Clock.Now() + 2, 0);  // 1003.5
    Settle();
    m_Clock.Advance(1.9);
    Settle();
    EXPECT_EQ(fired, 1);
    m_Clock.Advance(0.2);
    ASSERT_TRUE(WaitUntil([&] { return fired == 2; }));
    m_Queue.WaitForTask(&task);
}

TEST_F(TimerServiceTest, LateRepeatingTimerCatchesUpInIntervalSteps) {
    std::atomic<int> fired{0};
    CTimerTask task([&](CTimerTask*) { fired++; });
    m_Service.Schedule(task, 2, 2);  // due 1002, 1004, 1006...
    Settle();
    m_Clock.Advance(5);  // the service could not run for 5 s
    ASSERT_TRUE(WaitUntil([&] { return fired == 2; }));  // 1002 and 1004, at once
    EXPECT_DOUBLE_EQ(task.FireTime(), 1006.0);             // not 1005 + 2
    m_Clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return fired == 3; }));
    EXPECT_DOUBLE_EQ(task.FireTime(), 1008.0);
    m_Service.Cancel(task);
    EXPECT_FALSE(task.IsScheduled());
    EXPECT_TRUE(task.IsCancelled());
    m_Clock.Advance(10);
    Settle();
    EXPECT_EQ(fired, 3);
    m_Queue.WaitForTask(&task);
}

TEST_F(TimerServiceTest, DueTasksRunInDueOrderEqualTimesInScheduleOrder) {
    std::string order;
    CMutex lock;
    auto record = [&](char c) {
        return [&, c](CTimerTask*) {
            CMutexLock g(lock);
            order += c;
        };
    };
    CTimerTask a(record('a')), b(record('b')), c(record('c')), d(record('d'));
    m_Service.Schedule(a, 3, 0);
    m_Service.Schedule(b, 3, 0);
    m_Service.Schedule(c, 1, 0);
    m_Service.Schedule(d, 9, 0);
    m_Service.Schedule(d, 2, 0);  // rescheduling moves it
    Settle();
    m_Clock.Advance(3);
    ASSERT_TRUE(WaitUntil([&] {
        CMutexLock g(lock);
        return order.size() == 4;
    }));
    EXPECT_EQ(order.substr(0, 2), "cd");
    EXPECT_TRUE(order.substr(2) == "ab" || order.substr(2) == "ba");
    for (CTimerTask* t : {&a, &b, &c, &d}) m_Queue.WaitForTask(t);

    // Alone, of two equal due times the one scheduled first is on top and fires first.
    order.clear();
    m_Service.Schedule(b, 4, 0);
    m_Service.Schedule(a, 4, 0);
    Settle();
    m_Clock.Advance(4);
    ASSERT_TRUE(WaitUntil([&] {
        CMutexLock g(lock);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, "ba");
    for (CTimerTask* t : {&a, &b}) m_Queue.WaitForTask(t);
}

TEST_F(TimerServiceTest, CancelAndCancelAll) {
    std::atomic<int> fired{0};
    CTimerTask never([&](CTimerTask*) { fired++; });
    m_Service.Cancel(never);  // never scheduled: only marked
    EXPECT_TRUE(never.IsCancelled());
    EXPECT_FALSE(m_Queue.IsQueued(&never));

    CTimerTask x([&](CTimerTask*) { fired++; }), y([&](CTimerTask*) { fired++; });
    m_Service.Schedule(x, 1, 1);
    m_Service.Schedule(y, 2, 0);
    m_Service.CancelAll();
    EXPECT_FALSE(x.IsScheduled());
    EXPECT_TRUE(x.IsCancelled() && y.IsCancelled());
    m_Clock.Advance(10);
    Settle();
    EXPECT_EQ(fired, 0);
}

TEST_F(TimerServiceTest, StopEndsTheLoopAndFreesTheWorker) {
    m_Service.Stop();
    ASSERT_TRUE(WaitUntil([&] { return m_Service.State() == CTimerService::kStopped; }));
    m_Queue.WaitForTask(&m_Service);
    EXPECT_EQ(m_Queue.RunningCount(), 0u);
    // It can run again.
    ASSERT_TRUE(m_Service.Start());
    std::atomic<int> fired{0};
    CTimerTask t([&](CTimerTask*) { fired++; });
    m_Service.Schedule(t, 1, 0);
    Settle();
    m_Clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return fired == 1; }));
    m_Queue.WaitForTask(&t);
}

TEST(TimerService, StoppingTheQueueStopsTheService) {
    CTaskQueue queue("timers", 1);
    CTimerService service(&queue);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(WaitUntil([&] { return queue.RunningCount() == 1; }));
    queue.Stop();  // asks the running service to cancel, then joins its worker
    EXPECT_EQ(service.State(), CTimerService::kStopped);
}

}  // namespace
}  // namespace velko
