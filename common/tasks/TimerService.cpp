/*
 * Keeps timer tasks in a heap ordered by fire time and hands the due ones to a task queue, from a
 * loop that itself occupies a worker of that queue. Start submits the loop, which alternates
 * between submitting what is due and sleeping until the earliest fire time, a new earliest task or
 * Stop. m_Mutex guards the heap, m_WaitMutex the state and the sleep.
 */
#include "common/tasks/TimerService.h"

#include "platform/clock/Clock.h"

namespace velko {

CTimerService::CTimerService(CTaskQueue* queue) : m_Queue(queue) {}

CTimerService::~CTimerService() {
    Stop();
    m_Queue->Cancel(this);
    m_Queue->WaitForTask(this);
    CMutexLock g(m_Mutex);
    m_Heap.Clear();
}

bool CTimerService::Start() {
    {
        CMutexLock w(m_WaitMutex);
        if (m_State != kStopped) return false;
        m_State = kRunning;
    }
    m_Queue->Submit(this);
    return true;
}

void CTimerService::WakeLocked() {
    // The flag covers a loop that has let go of m_Mutex but does not sleep yet; a signal alone
    // would be lost there.
    CMutexLock w(m_WaitMutex);
    m_Kick = true;
    m_Cond.Signal();
}

void CTimerService::Schedule(CTimerTask& task, double delay, double interval) {
    ScheduleAt(task, platform::Clock().Now() + delay, interval);
}

void CTimerService::ScheduleAt(CTimerTask& task, double fireTime, double interval) {
    CMutexLock g(m_Mutex);
    task.m_FireTime = fireTime;
    task.m_Interval = interval;
    m_Heap.Adjust(&task);
    // A task moved later needs no wake: the loop wakes at the old time, finds nothing due and
    // sleeps again.
    if (m_Heap.Top() == &task) WakeLocked();
}

void CTimerService::Cancel(CTimerTask& task) {
    CMutexLock g(m_Mutex);
    task.m_Interval = CTimerTask::kCancelled;
    m_Heap.Remove(&task);
    m_Queue->Cancel(&task);
}

void CTimerService::CancelAll() {
    CMutexLock g(m_Mutex);
    for (size_t i = 1; i <= m_Heap.Size(); ++i) m_Heap.At(i)->m_Interval = CTimerTask::kCancelled;
    m_Heap.Clear();
}

void CTimerService::Stop() {
    CMutexLock w(m_WaitMutex);
    if (m_State == kRunning) {
        m_State = kStopping;
        m_Cond.Signal();
    }
}

CTimerService::EState CTimerService::State() {
    CMutexLock w(m_WaitMutex);
    return m_State;
}

void CTimerService::ExecuteTask() {
    m_Mutex.Lock();
    for (;;) {
        {
            CMutexLock w(m_WaitMutex);
            if (m_State != kRunning) {
                // Set by the loop on its way out, so until then Start refuses to submit it again.
                m_State = kStopped;
                break;
            }
            m_Kick = false;
        }
        bool haveDeadline = false;
        double deadline = 0;
        if (!m_Heap.Empty()) {
            double now = platform::Clock().Now();
            // With interval 2, due at 1002 and the clock at 1005, the task is submitted for 1002
            // and 1004 and stays in the heap at 1006.
            while (!m_Heap.Empty() && m_Heap.Top()->m_FireTime <= now) {
                CTimerTask* task = m_Heap.Top();
                if (task->m_Interval > 0) {
                    // From the previous due time, so a late service catches up in steps.
                    task->m_FireTime += task->m_Interval;
                    m_Heap.AdjustIndex(1);
                } else {
                    m_Heap.Pop();
                }
                m_Queue->Submit(task);  // a still-queued earlier firing only gets its re-run flag
            }
            if (!m_Heap.Empty()) {
                haveDeadline = true;
                deadline = m_Heap.Top()->m_FireTime;
            }
        }
        m_Mutex.Unlock();
        {
            CMutexLock w(m_WaitMutex);
            if (m_State == kRunning && !m_Kick) {
                if (haveDeadline) m_Cond.WaitUntilMonotonic(m_WaitMutex, deadline);
                else m_Cond.Wait(m_WaitMutex);
            }
        }
        m_Mutex.Lock();
    }
    m_Mutex.Unlock();
}

}  // namespace velko
