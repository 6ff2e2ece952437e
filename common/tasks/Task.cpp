/*
 * Moves tasks between a pending, a postponed and a running list under one mutex, with m_List
 * telling where a task is. Submit appends to pending and a worker takes the front; a task whose
 * context is busy is postponed, and the end of the context's use puts the first such task back at
 * the front. ExecuteTask runs with the mutex free, RequestCancelTask and ReleaseTask with it held.
 * A submission takes one context reference that ReleaseTask drops, and a busy context carries
 * another. Stop clears m_IsRunning, cancels what is listed and then joins the workers.
 */
#include "common/tasks/Task.h"

#include <exception>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {

namespace {

// Context references the queue drops while it holds its mutex are kept one step longer, by a
// reference of their own that goes once the mutex is free (declared before the lock, so it is
// destroyed after it): the last reference deletes the context, and a context's destructor may
// call into the queue, or wait for a thread that does (a connection joining its socket thread).
class CContextHolds : private CNoncopyable {
public:
    CContextHolds() = default;
    ~CContextHolds() {
        for (CTaskContext* context : m_Held) context->Release();
    }
    // Null is ignored, so callers can pass a task's context unchecked. The same context may be
    // held several times; each entry has its own reference.
    void Hold(CTaskContext* context) {
        if (!context) return;
        context->AddRef();
        m_Held.push_back(context);
    }

private:
    std::vector<CTaskContext*> m_Held;
};

}  // namespace

void CTask::ReleaseTask() {
    if (m_Context) m_Context->Release();
}

// The base call comes first because it still needs m_Context. Handing the object to the pool comes
// last: the pool may delete it, or give it to another Submit at once.
void CTaskPoolTask::ReleaseTask() {
    CTask::ReleaseTask();
    m_Context = nullptr;
    m_Function = nullptr;
    m_Pool->Release(this);
}

CTaskQueue::CTaskQueue(std::string name, int workers, size_t poolMax)
    : m_Name(std::move(name)), m_Pool(poolMax) {
    AddWorkers(workers);
}

CTaskQueue::~CTaskQueue() {
    Stop();
    // Tasks left in the lists now (re-submitted during the stop) are deleted with the lists.
}

// The mutex is held throughout, so a new thread waits at the top of WorkerLoop until this returns.
// If a thread fails to start, the ones started before it stay in service. After a stop nothing is
// started and the result is still 0.
int CTaskQueue::AddWorkers(int count) {
    CMutexLock g(m_Mutex);
    if (!m_IsRunning) return 0;
    for (int i = 0; i < count; ++i) {
        auto w = std::make_unique<SWorker>();
        w->name = m_Name + " worker " + std::to_string(m_Workers.size() + 1);
        // The queue's name is its threads' name too ("zmr-lan-1"), cut to what the kernel keeps.
        w->thread = std::make_unique<CThread>(&CTaskQueue::WorkerProc, this,
                                              m_Name + "-" + std::to_string(m_Workers.size() + 1));
        int rc = w->thread->Run();
        if (rc != 0) {
            VLOG(1, m_Name << ": cannot start a worker thread: " << rc);
            return rc;
        }
        m_Workers.push_back(std::move(w));
    }
    return 0;
}

// Keeps an exception from ending the worker thread or leaving a list half processed. The count is
// kept under the queue's name and the calling line, and CountSwallowedException decides whether
// this occurrence is logged.
template <class Fn>
void CTaskQueue::Guarded(Fn&& fn, int line) {
    try {
        fn();
    } catch (const std::exception& e) {
        uint64_t n = 0;
        if (CountSwallowedException(m_Name + ":" + std::to_string(line), &n))
            VLOG(1, m_Name << " exception: " << e.what() << " line: " << line << SwallowedRepeats(n));
    } catch (...) {
        uint64_t n = 0;
        if (CountSwallowedException(m_Name + ":" + std::to_string(line), &n))
            VLOG(1, m_Name << " exception: unknown, line: " << line << SwallowedRepeats(n));
    }
}

// Needs the mutex held. AcquireContext waits on the same condition as WaitForTask, hence the
// broadcast; both check their own state again on waking.
void CTaskQueue::Detach(CTask* task) {
    CLinkedList<CTask>::Unlink(task);
    task->m_List = CTask::kNoList;
    m_ContextCond.Broadcast();  // WaitForTask
}

int CTaskQueue::Submit(CTask* task) {
    CMutexLock g(m_Mutex);
    if (task->m_List != CTask::kNoList) {
        // The re-run takes no further context reference, since the submission already listed keeps
        // its own until ReleaseTask. Several calls before the re-run starts still give one extra
        // run.
        task->m_Rerun = true;
        return 0;
    }
    task->m_List = CTask::kPending;
    m_Pending.PushBack(task);
    if (task->m_Context) task->m_Context->AddRef();
    m_WorkCond.Signal();
    return 0;
}

int CTaskQueue::Submit(std::function<void()> fn, CTaskContext* context) {
    CTaskPoolTask* task = m_Pool.Get();
    task->m_Function = std::move(fn);
    // The context must be set before the task is submitted, because that is where its reference is
    // taken.
    task->SetContext(context);
    return Submit(task);
}

void CTaskQueue::Cancel(CTask* task) {
    CContextHolds holds;
    CMutexLock g(m_Mutex);
    if (task->m_List == CTask::kNoList) return;
    Guarded([&] { task->RequestCancelTask(); }, __LINE__);
    // RequestCancelTask may itself have cancelled the task (a service cancelling its own task).
    if (task->m_List == CTask::kPending || task->m_List == CTask::kPostponed) {
        Detach(task);
        task->m_Rerun = false;
        holds.Hold(task->m_Context);
        Guarded([&] { task->ReleaseTask(); }, __LINE__);
    }
}

// Running tasks are only asked to finish, while waiting ones are removed and released. A null
// context selects the tasks that have none.
void CTaskQueue::CancelContext(CTaskContext* context) {
    CContextHolds holds;
    holds.Hold(context);
    CMutexLock g(m_Mutex);
    // Tasks are collected before any is called, because RequestCancelTask may change the list
    // being walked.
    std::vector<CTask*> running;
    m_RunningTasks.ForEach([&](CTask* t) {
        if (t->m_Context == context) running.push_back(t);
    });
    for (CTask* t : running) {
        t->m_Rerun = false;
        Guarded([&] { t->RequestCancelTask(); }, __LINE__);
    }
    for (auto* list : {&m_Pending, &m_Postponed}) {
        std::vector<CTask*> matching;
        list->ForEach([&](CTask* t) {
            if (t->m_Context == context) matching.push_back(t);
        });
        for (CTask* t : matching) {
            // Cancelling an earlier match may already have taken this one out of its list.
            if (t->m_List != CTask::kPending && t->m_List != CTask::kPostponed) continue;
            Detach(t);
            t->m_Rerun = false;
            Guarded([&] { t->RequestCancelTask(); }, __LINE__);
            Guarded([&] { t->ReleaseTask(); }, __LINE__);
        }
    }
}

void CTaskQueue::CancelAll() {
    CContextHolds holds;
    CMutexLock g(m_Mutex);
    for (auto* list : {&m_Pending, &m_Postponed}) {
        // Takes the front afresh each time, so changes that the task calls make to the list do no
        // harm.
        while (CTask* t = list->Front()) {
            Detach(t);
            t->m_Rerun = false;
            // Tasks here can belong to different contexts, so a hold is taken for each one.
            holds.Hold(t->m_Context);
            Guarded([&] { t->RequestCancelTask(); }, __LINE__);
            Guarded([&] { t->ReleaseTask(); }, __LINE__);
        }
    }
    std::vector<CTask*> running;
    m_RunningTasks.ForEach([&](CTask* t) { running.push_back(t); });
    for (CTask* t : running) {
        Guarded([&] { t->RequestCancelTask(); }, __LINE__);
        t->m_Rerun = false;
    }
}

void CTaskQueue::AcquireContext(CTaskContext* context) {
    CMutexLock g(m_Mutex);
    while (context->m_Busy) {
        // Set again on each pass, because SchedulePostponedTask clears the flag when it finds no
        // postponed task.
        context->m_Waiting = true;
        m_ContextCond.Wait(m_Mutex);
    }
    context->AddRef();
    context->m_Busy = true;
}

void CTaskQueue::ReleaseContext(CTaskContext* context) {
    {
        CMutexLock g(m_Mutex);
        EndContextUse(context);
    }
    // Outside the mutex: this may be the last reference.
    context->Release();
}

void CTaskQueue::EndContextUse(CTaskContext* context) {
    // Cleared before anything is woken, or the postponed task and the acquirers would find the
    // context still busy.
    context->m_Busy = false;
    SchedulePostponedTask(context);
    m_ContextCond.Broadcast();
}

void CTaskQueue::SchedulePostponedTask(CTaskContext* context) {
    // EndContextUse arrives here with the mutex already held, so CMutex has to allow locking again
    // by the same thread.
    CMutexLock g(m_Mutex);
    if (!context->m_Waiting) return;
    CTask* found = nullptr;
    for (CTask* t = m_Postponed.Front(); t; t = m_Postponed.Next(t)) {
        if (t->m_Context == context) {
            found = t;
            break;
        }
    }
    if (!found) {
        context->m_Waiting = false;
        return;
    }
    // Detach is not used because the task stays queued. Going to the front keeps the order: if 1
    // runs while 2 and 3 are postponed, 2 goes ahead of a pending 4, and m_Waiting stays set for
    // 3.
    CLinkedList<CTask>::Unlink(found);
    found->m_List = CTask::kPending;
    m_Pending.PushFront(found);
    m_WorkCond.Signal();
}

void CTaskQueue::WorkerProc(void* p) { static_cast<CTaskQueue*>(p)->WorkerLoop(); }

void CTaskQueue::WorkerLoop() {
    CMutexLock g(m_Mutex);
    while (m_IsRunning) {
        CTask* task = m_Pending.PopFront();
        if (!task) {
            m_WorkCond.Wait(m_Mutex);
            continue;
        }
        // Kept in a local because a pooled task forgets its context in ReleaseTask and may be
        // reused or deleted there.
        CTaskContext* context = task->m_Context;
        if (context && context->m_Busy) {
            task->m_List = CTask::kPostponed;
            m_Postponed.PushBack(task);
            context->m_Waiting = true;
            continue;
        }
        if (context) {
            context->AddRef();
            context->m_Busy = true;
        }
        task->m_List = CTask::kRunning;
        m_RunningTasks.PushBack(task);
        // While the mutex is free the task is in the running list, so a Submit of it sets m_Rerun
        // instead of linking it twice.
        m_Mutex.Unlock();
        Guarded([&] { task->ExecuteTask(); }, __LINE__);
        m_Mutex.Lock();
        Detach(task);
        // The submission's context reference passes on to the re-run, so ReleaseTask is called
        // once, after the last run. Detach and this push share one hold of the mutex, so
        // WaitForTask cannot slip through between runs.
        if (task->m_Rerun) {
            task->m_Rerun = false;
            task->m_List = CTask::kPending;
            m_Pending.PushBack(task);
            m_WorkCond.Signal();
        } else {
            // Cannot drop the last reference: the busy one below is still held.
            Guarded([&] { task->ReleaseTask(); }, __LINE__);
        }
        m_ContextCond.Broadcast();
        if (context) {
            EndContextUse(context);
            // The busy reference may be the context's last: it goes with the mutex free.
            m_Mutex.Unlock();
            context->Release();
            m_Mutex.Lock();
        }
    }
}

void CTaskQueue::Stop() {
    {
        CMutexLock g(m_Mutex);
        if (m_IsRunning) {
            m_IsRunning = false;
            VLOG(3, m_Name << ": stopping queue");
            std::vector<CTask*> running;
            m_RunningTasks.ForEach([&](CTask* t) { running.push_back(t); });
            for (CTask* t : running) Guarded([&] { t->RequestCancelTask(); }, __LINE__);
        }
        // Wakes idle workers so that they see m_IsRunning cleared and leave their loop.
        m_WorkCond.Broadcast();
    }
    CancelAll();
    CleanupWorkerThreads();
}

void CTaskQueue::CleanupWorkerThreads() {
    // The workers are moved out and joined with the mutex free, because each needs it to leave
    // WorkerLoop.
    std::vector<std::unique_ptr<SWorker>> workers;
    {
        CMutexLock g(m_Mutex);
        if (m_IsRunning) return;
        workers.swap(m_Workers);
        // A worker cannot join itself (Stop called from a task): it stays for the destructor.
        for (auto& w : workers) {
            if (w && w->thread->IsCurrent()) m_Workers.push_back(std::move(w));
        }
    }
    for (auto& w : workers) {
        if (w) w->thread->Join(-1);
    }
}

// Must not be called by the task on itself: it stays in the running list until its ExecuteTask
// returns, so the wait would never end.
void CTaskQueue::WaitForTask(CTask* task) {
    CMutexLock g(m_Mutex);
    while (task->m_List != CTask::kNoList) m_ContextCond.Wait(m_Mutex);
}

bool CTaskQueue::IsRunning() {
    CMutexLock g(m_Mutex);
    return m_IsRunning;
}

size_t CTaskQueue::PendingCount() {
    CMutexLock g(m_Mutex);
    return m_Pending.Size();
}

size_t CTaskQueue::PostponedCount() {
    CMutexLock g(m_Mutex);
    return m_Postponed.Size();
}

size_t CTaskQueue::RunningCount() {
    CMutexLock g(m_Mutex);
    return m_RunningTasks.Size();
}

size_t CTaskQueue::WorkerCount() {
    CMutexLock g(m_Mutex);
    return m_Workers.size();
}

bool CTaskQueue::IsQueued(CTask* task) {
    CMutexLock g(m_Mutex);
    return task->m_List != CTask::kNoList;
}

bool CTaskQueue::IsRerunRequested(CTask* task) {
    CMutexLock g(m_Mutex);
    return task->m_Rerun;
}

}  // namespace velko
