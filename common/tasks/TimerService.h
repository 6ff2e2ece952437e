#pragma once
// Submits timer tasks to a task queue when they fall due. Runs as a long task on one worker
// of that queue. Due times are monotonic seconds of the process clock (platform::Clock()).
#include <vector>

#include "common/tasks/PriorityQueue.h"
#include "common/tasks/Task.h"

namespace velko {

class CTimerService : public CTask {
public:
    enum EState { kStopped = 0, kRunning = 1, kStopping = 2 };

    struct TimerFiretimeCmp {
        bool operator()(const CTimerTask* a, const CTimerTask* b) const { return a->m_FireTime < b->m_FireTime; }
    };

    explicit CTimerService(CTaskQueue* queue);
    // Stops the service and waits until its loop has left the queue.
    ~CTimerService() override;

    // Enters the running state and submits the service's loop to its queue. False when the
    // service is not stopped.
    bool Start();
    // Due in `delay` seconds; repeats every `interval` seconds when interval > 0.
    void Schedule(CTimerTask& task, double delay, double interval);
    // Due at `fireTime` on the process clock. A caller that worked out the delay from a reading
    // of the clock schedules from that same reading: the clock may have moved on since (a test's
    // virtual clock by whole seconds), and the task would fall due that much later.
    void ScheduleAt(CTimerTask& task, double fireTime, double interval);
    // Takes the task out of the schedule and drops a queued, not yet running, execution.
    void Cancel(CTimerTask& task);
    void CancelAll();
    void Stop();
    EState State();

    void ExecuteTask() override;
    void RequestCancelTask() override { Stop(); }

private:
    void WakeLocked();

    CTaskQueue* m_Queue;
    CMutex m_Mutex;  // the schedule
    CPriorityQueue<CTimerTask*, std::vector<CTimerTask*>, TimerFiretimeCmp> m_Heap;
    // The state and the loop's sleep have a lock of their own, taken last: Stop is called by
    // the queue with the queue's lock held, while the loop holds m_Mutex when it submits.
    CMutex m_WaitMutex;
    CCondition m_Cond;
    EState m_State = kStopped;
    bool m_Kick = false;
};

}  // namespace velko
