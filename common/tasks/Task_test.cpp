/*
 * Checks the task queue's scheduling, cancellation, logging and reference counts, then the order
 * of the priority queue. Queue states are made repeatable in two ways: a queue built with no
 * workers leaves tasks where Submit put them, and a gate holds a worker inside ExecuteTask until
 * the test opens it. Probe tasks and contexts count the calls they receive, and WaitUntil covers
 * the steps that a worker does in its own time. Tests with tasks on the stack stop the queue
 * before those tasks go.
 */
#include "common/tasks/Task.h"

#include <gtest/gtest.h>

#include "tests/support/Waits.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/tasks/PriorityQueue.h"

namespace velko {
namespace {

using namespace std::chrono_literals;

using velko::testing::WaitUntil;

// A context that reports its deletion.
struct CCountedContext : CTaskContext {
    explicit CCountedContext(std::atomic<int>* deleted) : m_Deleted(deleted) {}
    ~CCountedContext() override { ++*m_Deleted; }
    std::atomic<int>* m_Deleted;
};

// Counts the calls the queue makes. With a gate set, ExecuteTask blocks until the test opens it,
// which keeps the task in the running list. The counters are atomic because workers and the test
// thread both use them.
struct CProbeTask : CTask {
    using CTask::CTask;
    void ExecuteTask() override {
        executed++;
        if (gate) gate->Wait();
    }
    void RequestCancelTask() override { cancelRequests++; }
    void ReleaseTask() override {
        releases++;
        CTask::ReleaseTask();
    }
    std::atomic<int> executed{0};
    std::atomic<int> cancelRequests{0};
    std::atomic<int> releases{0};
    CSyncEvent* gate = nullptr;
};

TEST(TaskQueue, ResubmittingAQueuedTaskOnlySetsItsRerunFlag) {
    CTaskQueue queue("test", 0);  // no workers yet: the lists can be inspected
    CProbeTask task;
    queue.Submit(&task);
    queue.Submit(&task);
    EXPECT_EQ(queue.PendingCount(), 1u);
    EXPECT_TRUE(queue.IsRerunRequested(&task));
    queue.AddWorkers(1);
    // The task stays queued between its two runs, so leaving the lists means both are over.
    ASSERT_TRUE(WaitUntil([&] { return !queue.IsQueued(&task); }));
    EXPECT_EQ(task.executed, 2);  // once more for the re-run request
    EXPECT_EQ(task.releases, 1);
    // The task is destroyed before the queue, which is declared first, so the worker has to be
    // joined here.
    queue.Stop();
}

TEST(TaskQueue, CancelReleasesPendingTasksAndOnlyAsksRunningOnes) {
    std::atomic<int> deleted{0};
    CSmartPtr<CTaskContext*> context(new CCountedContext(&deleted));
    CTaskQueue queue("test", 1);
    CSyncEvent gate;
    CProbeTask running(context.Get());
    running.gate = &gate;
    queue.Submit(&running);
    // From here the only worker is stuck at the gate, so whatever is submitted next stays waiting.
    ASSERT_TRUE(WaitUntil([&] { return running.executed == 1; }));

    // A pooled task of the same context waits (postponed or pending) and returns to the pool.
    std::atomic<bool> pooledRan{false};
    queue.Submit([&] { pooledRan = true; }, context.Get());
    CProbeTask pending;
    queue.Submit(&pending);
    ASSERT_TRUE(WaitUntil([&] { return queue.PendingCount() + queue.PostponedCount() == 2; }));
    EXPECT_EQ(context->RefCount(), 1 + 2 + 1);  // owner, two submissions, busy

    size_t freeBefore = queue.Pool().FreeCount();
    queue.CancelContext(context.Get());
    EXPECT_EQ(running.cancelRequests, 1);  // asked, not released
    EXPECT_EQ(running.releases, 0);
    // The pool started empty, so the cancelled task was newly allocated and is now the first idle
    // one: 0 becomes 1.
    EXPECT_EQ(queue.Pool().FreeCount(), freeBefore + 1);
    // Owner, the running task's submission and the busy reference remain; the pooled task's
    // submission reference is gone, so 4 became 3.
    EXPECT_EQ(context->RefCount(), 1 + 1 + 1);
    EXPECT_EQ(queue.PendingCount(), 1u);  // the other context's task stays

    queue.Cancel(&pending);
    EXPECT_EQ(pending.cancelRequests, 1);
    EXPECT_EQ(pending.releases, 1);
    EXPECT_FALSE(queue.IsQueued(&pending));
    // A second request reaches the running task, but the probe only counts it, so the task stays
    // listed until the gate opens.
    queue.Cancel(&running);
    EXPECT_EQ(running.cancelRequests, 2);
    EXPECT_TRUE(queue.IsQueued(&running));

    gate.Set();
    ASSERT_TRUE(WaitUntil([&] { return !queue.IsQueued(&running); }));
    EXPECT_EQ(running.releases, 1);
    EXPECT_FALSE(pooledRan);
    EXPECT_EQ(context->RefCount(), 1);
    context.Reset();
    EXPECT_EQ(deleted, 1);
    queue.Stop();
}

// Four workers compete for twenty tasks of one context, mixed with twenty of another that may run
// in between. The highest number of tasks seen active at once shows any overlap.
TEST(TaskQueue, TasksOfOneContextNeverOverlap) {
    CTaskQueue queue("test", 4);
    CSmartPtr<CTaskContext*> a(new CTaskContext), b(new CTaskContext);
    std::atomic<int> activeA{0}, maxA{0}, doneA{0}, doneB{0};
    std::string orderA;
    CMutex orderLock;
    for (int i = 0; i < 20; ++i) {
        queue.Submit([&, i] {
            int now = ++activeA;
            int seen = maxA;
            // Raises maxA to now unless another thread has stored a higher value; a failed
            // exchange reloads seen and the comparison is made again.
            while (now > seen && !maxA.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(200us);
            {
                // Keeps the string intact even if the tasks do overlap, so that the test fails on
                // its expectations and not on a data race.
                CMutexLock g(orderLock);
                orderA += char('a' + i);
            }
            --activeA;
            ++doneA;
        }, a.Get());
        queue.Submit([&] { ++doneB; }, b.Get());
    }
    // Each counter is raised as the task's last step, so orderA is complete once doneA reaches 20.
    ASSERT_TRUE(WaitUntil([&] { return doneA == 20 && doneB == 20; }));
    EXPECT_EQ(maxA, 1);
    EXPECT_EQ(orderA, "abcdefghijklmnopqrst");  // postponed tasks keep their order
    queue.Stop();
}

TEST(TaskQueue, AcquireContextExcludesItsTasks) {
    CTaskQueue queue("test", 2);
    CSmartPtr<CTaskContext*> context(new CTaskContext);
    std::atomic<bool> ran{false};
    {
        // This thread now counts as the context's running task, so a worker that takes the next
        // submission has to postpone it.
        CTaskContextAcquire hold(queue, context.Get());
        queue.Submit([&] { ran = true; }, context.Get());
        // Gives the workers time to reach the task; without the pause the check could pass just
        // because none had looked yet.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(ran);  // postponed while the context is held
    }
    // The end of the scope released the context, which put the postponed task back into the
    // pending list.
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    // An acquirer waits for a running task of the context.
    CSyncEvent gate;
    std::atomic<bool> acquired{false};
    queue.Submit([&] { gate.Wait(); }, context.Get());
    ASSERT_TRUE(WaitUntil([&] { return queue.RunningCount() == 1; }));
    std::thread acquirer([&] {
        CTaskContextAcquire hold(queue, context.Get());
        acquired = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired);
    // Ending the task clears the busy mark and wakes the acquirer, so the join can finish.
    gate.Set();
    acquirer.join();
    EXPECT_TRUE(acquired);
    // Joining the workers first makes the count below exact, as a worker drops its busy reference
    // before it leaves its loop.
    queue.Stop();
    EXPECT_EQ(context->RefCount(), 1);
}

TEST(TaskQueue, ExceptionsAreLoggedWithTheQueueNameOncePerCause) {
    ForgetSwallowedExceptions();
    CMemoryLogger log;
    CTaskQueue queue("lanq", 1);
    std::atomic<bool> after{false};
    for (int i = 0; i < 10; ++i) queue.Submit([] { throw std::runtime_error("bad frame"); });
    queue.Submit([] { throw 5; });
    // With one worker and no contexts, tasks run in submission order. This one running means that
    // all eleven exceptions were handled and that the worker survived them.
    queue.Submit([&] { after = true; });
    ASSERT_TRUE(WaitUntil([&] { return after.load(); }));
    size_t first = 0, tenth = 0;
    // Ten equal exceptions should give two lines: the first without a count and the tenth with
    // "(10 times)".
    for (const auto& line : log.Lines()) {
        first += line.find("lanq exception: bad frame line: ") != std::string::npos &&
                 line.find("times") == std::string::npos;
        tenth += line.find("lanq exception: bad frame line: ") != std::string::npos &&
                 line.find("(10 times)") != std::string::npos;
    }
    EXPECT_EQ(1u, first);
    EXPECT_EQ(1u, tenth);
    EXPECT_TRUE(log.Contains("lanq exception: unknown, line: "));
    queue.Stop();
    EXPECT_TRUE(log.Contains("lanq: stopping queue"));
}

TEST(TaskQueue, StopCancelsQueuedTasksAndJoinsWorkers) {
    CTaskQueue queue("test", 1);
    CSyncEvent gate;
    CProbeTask running, queued;
    running.gate = &gate;
    queue.Submit(&running);
    ASSERT_TRUE(WaitUntil([&] { return running.executed == 1; }));
    queue.Submit(&queued);
    // Stop joins the worker, which is held at the gate, so it needs a thread of its own while the
    // test opens the gate.
    std::thread stopper([&] { queue.Stop(); });
    // The request is made in the same hold of the mutex that clears m_IsRunning, so once it is
    // seen the worker cannot go on to the queued task. CancelAll may ask a second time, hence "at
    // least".
    ASSERT_TRUE(WaitUntil([&] { return running.cancelRequests >= 1; }));
    gate.Set();
    stopper.join();
    EXPECT_FALSE(queue.IsRunning());
    EXPECT_EQ(queue.WorkerCount(), 0u);
    EXPECT_EQ(queued.executed, 0);
    EXPECT_EQ(queued.releases, 1);
    EXPECT_EQ(running.releases, 1);
}

// A context whose destructor asks the queue something from another thread, as a connection's
// does when it joins its socket thread: held up for good when the destructor runs under the
// queue's mutex. The probe threads are joined by the test, after the queue is free again.
struct CReenteringContext : CTaskContext {
    CReenteringContext(CTaskQueue& queue, std::vector<std::thread>& probes, std::atomic<int>& through,
                       std::atomic<int>& deleted)
        : m_Queue(queue), m_Probes(probes), m_Through(through), m_Deleted(deleted) {}
    ~CReenteringContext() override {
        // The probe may outlast this object if the wait runs out, so it captures the queue itself
        // and a shared flag instead of members. It needs its own thread because the queue's mutex
        // lets its holder lock it again.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        CTaskQueue& queue = m_Queue;
        m_Probes.emplace_back([&queue, answered] {
            queue.PendingCount();
            *answered = true;
        });
        if (WaitUntil([&] { return answered->load(); }, 5)) ++m_Through;
        // Counted last, so a test that sees the deletion can also rely on m_Through.
        ++m_Deleted;
    }
    CTaskQueue& m_Queue;
    std::vector<std::thread>& m_Probes;
    std::atomic<int>& m_Through;
    std::atomic<int>& m_Deleted;
};

TEST(TaskQueue, AContextsLastReferenceGoesOutsideTheQueuesMutex) {
    enum EWay { kTaskRan, kAcquireEnded, kPendingTaskCancelled, kContextCancelled, kQueueStopped };
    struct SCase {
        const char* name;
        EWay way;
    } cases[] = {
        {"its last task ran on a worker", kTaskRan},
        {"its acquirer let go", kAcquireEnded},
        {"its pending task was cancelled", kPendingTaskCancelled},
        {"its tasks were cancelled together", kContextCancelled},
        {"the queue stopped with its task queued", kQueueStopped},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the queue's scope because the context's destructor still adds to them
        // while the queue is being used.
        std::vector<std::thread> probes;
        std::atomic<int> through{0}, deleted{0};
        {
            CTaskQueue queue("test", 0);  // workers only where the case runs a task
            CSmartPtr<CTaskContext*> context(new CReenteringContext(queue, probes, through, deleted));
            CProbeTask task(context.Get());
            switch (c.way) {
                case kTaskRan:
                    queue.Submit(&task);
                    // Leaves the submission's reference as the only one. The worker is added
                    // afterwards so that the test's reference cannot be the last to go.
                    context.Reset();
                    queue.AddWorkers(1);
                    break;
                case kAcquireEnded: {
                    CTaskContextAcquire hold(queue, context.Get());
                    // The acquirer's reference is now the last, and leaving this block drops it
                    // through ReleaseContext.
                    context.Reset();
                    break;
                }
                case kPendingTaskCancelled:
                    queue.Submit(&task);
                    context.Reset();
                    queue.Cancel(&task);
                    break;
                case kContextCancelled: {
                    queue.Submit(&task);
                    // The smart pointer is empty after Reset, but the queued submission keeps the
                    // object alive for this raw pointer.
                    CTaskContext* raw = context.Get();
                    context.Reset();
                    queue.CancelContext(raw);
                    break;
                }
                case kQueueStopped:
                    queue.Submit(&task);
                    context.Reset();
                    queue.Stop();
                    break;
            }
            // Only the case with a worker needs the wait; in the others this thread has already
            // run the destructor.
            EXPECT_TRUE(WaitUntil([&] { return deleted == 1; }));
            queue.WaitForTask(&task);
            queue.Stop();
            // The probes call into the queue, so they are joined before it is destroyed.
            for (std::thread& probe : probes) probe.join();
        }
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(through, 1);
    }
}

struct SHeapItem {
    double key;
    int id;
    size_t m_HeapIndex = 0;
};
// Smaller keys come first. Equal keys compare false both ways, which leaves their order to the
// heap.
struct SHeapLess {
    bool operator()(const SHeapItem* a, const SHeapItem* b) const { return a->key < b->key; }
};
using CTestHeap = CPriorityQueue<SHeapItem*, std::vector<SHeapItem*>, SHeapLess>;

// Empties the heap and writes the ids in pop order, one digit each, so ids have to stay between 0
// and 9.
std::string Drain(CTestHeap& heap) {
    std::string out;
    while (!heap.Empty()) out += char('0' + heap.Pop()->id);
    return out;
}

TEST(PriorityQueue, OrdersKeepsEqualKeysInInsertionOrderAndRemovesInPlace) {
    SHeapItem items[] = {{5, 0}, {3, 1}, {3, 2}, {9, 3}, {1, 4}, {4, 5}, {7, 6}};
    CTestHeap heap;
    for (auto& i : items) heap.Push(&i);
    EXPECT_EQ(heap.Top()->id, 4);
    heap.Remove(&items[1]);  // a middle element
    EXPECT_EQ(items[1].m_HeapIndex, 0u);
    heap.Remove(&items[1]);  // not in the heap: no effect
    // Positions count from 1, which leaves index 0 free to mean that an item is not in the heap.
    for (size_t i = 1; i <= heap.Size(); ++i) EXPECT_EQ(heap.At(i)->m_HeapIndex, i);
    // The key is changed first and Adjust called straight after, one item at a time: 9 to 0 moves
    // an item up, 1 to 8 moves one down.
    items[3].key = 0;  // re-position after a key change
    heap.Adjust(&items[3]);
    items[4].key = 8;
    heap.Adjust(&items[4]);
    // The keys left are 0, 3, 4, 5, 7 and 8, belonging to ids 3, 2, 5, 0, 6 and 4.
    EXPECT_EQ(Drain(heap), "325064");
    for (auto& i : items) EXPECT_EQ(i.m_HeapIndex, 0u);

    SHeapItem first{2, 1}, second{2, 2};
    heap.Push(&first);
    heap.Push(&second);
    EXPECT_EQ(heap.Top(), &first);  // the one inserted first stays on top
}

}  // namespace
}  // namespace velko
