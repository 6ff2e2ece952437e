#pragma once
// The thread-based task runtime: tasks submitted to a CTaskQueue run on its worker threads;
// tasks of one CTaskContext (one connection) never run at the same time. Timer and I/O
// services (TimerService.h, IoEventService.h) are long-running tasks of the same queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"

namespace velko {

class CTaskQueue;

// A group of tasks that must not run concurrently. Deleted when its last reference goes;
// the queue holds one per queued task and one while the context is busy.
class CTaskContext : public CReferenceCounted {
public:
    CTaskContext() = default;

private:
    friend class CTaskQueue;
    bool m_Busy = false;     // guarded by the queue's mutex
    bool m_Waiting = false;  // postponed tasks or acquirers may be waiting
};

class CTask : public CLink<CTask>, private CNoncopyable {
public:
    explicit CTask(CTaskContext* context = nullptr) : m_Context(context) {}
    virtual ~CTask() = default;

    virtual void ExecuteTask() {}
    // Asks a running task to finish early. Called with the queue's mutex held.
    virtual void RequestCancelTask() {}
    // The queue is done with one submission: drops the submission's context reference.
    // Called with the queue's mutex held.
    virtual void ReleaseTask();

    CTaskContext* Context() const { return m_Context; }
    void SetContext(CTaskContext* context) { m_Context = context; }

protected:
    CTaskContext* m_Context;

private:
    friend class CTaskQueue;
    enum EList : uint8_t { kNoList, kPending, kPostponed, kRunning };
    bool m_Rerun = false;
    EList m_List = kNoList;
};

class CSimpleTask : public CTask {
public:
    explicit CSimpleTask(std::function<void()> fn = nullptr, CTaskContext* context = nullptr)
        : CTask(context), m_Function(std::move(fn)) {}
    void ExecuteTask() override {
        if (m_Function) m_Function();
    }
    std::function<void()> m_Function;
};

// The filters an I/O event can wait for.
enum EIoEventType { kIoEventRead = -1, kIoEventWrite = -2 };

// A task bound to a descriptor, submitted by the I/O event service when it becomes ready.
class CIoEvent : public CSimpleTask {
public:
    enum EStatus { kStatusEof = 1, kStatusError = 2 };
    CIoEvent(int fd, std::function<void()> fn, CTaskContext* context = nullptr)
        : CSimpleTask(std::move(fn), context), m_Fd(fd) {}
    int Fd() const { return m_Fd; }
    // Of the latest readiness: which filter fired, bytes readable (0 when unknown) and status bits.
    EIoEventType Filter() const { return EIoEventType(m_Filter.load()); }
    long Data() const { return m_Data.load(); }
    int Status() const { return m_Status.load(); }

private:
    friend class CIoEventService;
    int m_Fd;
    std::atomic<int> m_Filter{0};
    std::atomic<long> m_Data{0};
    std::atomic<int> m_Status{0};
};

// A task the timer service submits when it falls due; called with itself.
class CTimerTask : public CTask {
public:
    explicit CTimerTask(std::function<void(CTimerTask*)> fn = nullptr, CTaskContext* context = nullptr)
        : CTask(context), m_Function(std::move(fn)) {}
    void ExecuteTask() override {
        if (m_Function) m_Function(this);
    }
    bool IsScheduled() const { return m_HeapIndex != 0; }
    bool IsCancelled() const { return m_Interval == kCancelled; }
    double FireTime() const { return m_FireTime; }

    static constexpr double kCancelled = -1.0;
    std::function<void(CTimerTask*)> m_Function;
    // Owned by the timer service, under its mutex.
    double m_FireTime = 0;   // monotonic seconds of the process clock
    double m_Interval = 0;   // <= 0 one-shot, kCancelled after Cancel
    size_t m_HeapIndex = 0;  // 0: not scheduled
};

// Recycles task objects so that frequent submissions do not allocate.
template <class T>
class CTaskPool : private CNoncopyable {
public:
    explicit CTaskPool(size_t maxIdle = 32) : m_MaxIdle(maxIdle) {}
    ~CTaskPool() {
        for (T* t : m_Free) delete t;
    }
    T* Get() {
        {
            CMutexLock g(m_Mutex);
            if (!m_Free.empty()) {
                T* t = m_Free.back();
                m_Free.pop_back();
                --m_FreeCount;
                return t;
            }
        }
        return new T(this);
    }
    void Release(T* t) {
        {
            CMutexLock g(m_Mutex);
            if (m_FreeCount < m_MaxIdle) {
                m_Free.push_back(t);
                ++m_FreeCount;
                return;
            }
        }
        delete t;
    }
    size_t FreeCount() {
        CMutexLock g(m_Mutex);
        return m_FreeCount;
    }

private:
    size_t m_MaxIdle;
    CMutex m_Mutex;
    std::vector<T*> m_Free;
    size_t m_FreeCount = 0;
};

class CTaskPoolTask : public CTask {
public:
    explicit CTaskPoolTask(CTaskPool<CTaskPoolTask>* pool) : m_Pool(pool) {}
    void ExecuteTask() override {
        if (m_Function) m_Function();
    }
    // Drops the context reference, forgets the context and the function, and goes back to the pool.
    void ReleaseTask() override;
    std::function<void()> m_Function;

private:
    CTaskPool<CTaskPoolTask>* m_Pool;
};

class CTaskQueue : private CNoncopyable {
public:
    // Starts `workers` worker threads (more can be added with AddWorkers), named "<name>-<n>"
    // (SetCurrentThreadName; "zmr-…" for the agent's queues).
    explicit CTaskQueue(std::string name, int workers = 2, size_t poolMax = 32);
    // Stops the queue and deletes every task still in its lists.
    ~CTaskQueue();

    // Returns 0 or the first thread-creation error.
    int AddWorkers(int count);

    // A task already in one of the queue's lists only gets its re-run flag.
    int Submit(CTask* task);
    // Runs fn as a pooled task of the context.
    int Submit(std::function<void()> fn, CTaskContext* context = nullptr);
    void Cancel(CTask* task);
    void CancelContext(CTaskContext* context);
    void CancelAll();

    // Waits until no task of the context runs, then marks it busy: the caller works as if it
    // were one of its tasks until ReleaseContext.
    void AcquireContext(CTaskContext* context);
    // Drops the acquirer's reference outside the queue's mutex, so the context's destructor may
    // call into the queue. Call it without the mutex held (never from a task's ReleaseTask or
    // RequestCancelTask) for that to hold.
    void ReleaseContext(CTaskContext* context);
    // With the mutex held: lets the first postponed task of the context run next.
    void SchedulePostponedTask(CTaskContext* context);

    // Cancels everything and joins the workers. Running tasks are asked to cancel.
    void Stop();
    void CleanupWorkerThreads();
    // Waits until the task is in none of the queue's lists (neither queued nor running).
    void WaitForTask(CTask* task);

    const std::string& Name() const { return m_Name; }
    bool IsRunning();
    size_t PendingCount();
    size_t PostponedCount();
    size_t RunningCount();
    size_t WorkerCount();
    bool IsQueued(CTask* task);
    bool IsRerunRequested(CTask* task);
    CTaskPool<CTaskPoolTask>& Pool() { return m_Pool; }

private:
    struct SWorker {
        std::string name;
        std::unique_ptr<CThread> thread;
    };
    static void WorkerProc(void* queue);
    void WorkerLoop();
    void Detach(CTask* task);
    // With the mutex held: the context is no longer busy; a postponed task of it may run.
    void EndContextUse(CTaskContext* context);
    // Calls into a task; exceptions are logged with the queue's name and the caller's line.
    template <class Fn>
    void Guarded(Fn&& fn, int line);

    std::string m_Name;
    CMutex m_Mutex;
    CCondition m_WorkCond;
    CCondition m_ContextCond;
    bool m_IsRunning = true;
    CLinkedList<CTask> m_Pending;
    CLinkedList<CTask> m_Postponed;
    CLinkedList<CTask> m_RunningTasks;
    std::vector<std::unique_ptr<SWorker>> m_Workers;
    CTaskPool<CTaskPoolTask> m_Pool;
};

// Holds a context acquired for the scope.
class CTaskContextAcquire : private CNoncopyable {
public:
    CTaskContextAcquire(CTaskQueue& queue, CTaskContext* context) : m_Queue(queue), m_Context(context) {
        m_Queue.AcquireContext(m_Context);
    }
    ~CTaskContextAcquire() { m_Queue.ReleaseContext(m_Context); }

private:
    CTaskQueue& m_Queue;
    CTaskContext* m_Context;
};

}  // namespace velko
