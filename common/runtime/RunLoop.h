#pragma once
// Run loops, loop timers, call queues and threads that own a loop: how every module schedules
// periodic work and how threads hand work to each other's loops.
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "platform/runloop/EventLoop.h"

namespace velko {

// A handle of one thread's event loop. It never owns the loop, which lives as long as its
// thread (or its owner, for a loop built with an explicit clock in tests).
class CRunLoop {
public:
    using ERunResult = platform::CEventLoop::ERunResult;

    CRunLoop() = default;
    explicit CRunLoop(platform::CEventLoop* loop) : m_Loop(loop) {}
    CRunLoop(const CRunLoop&) = default;
    CRunLoop& operator=(const CRunLoop&) = default;

    // The calling thread's loop.
    static CRunLoop Current() { return CRunLoop(platform::CEventLoop::Current()); }
    // Points the global Loop at the calling thread's loop and makes it the process' main loop;
    // from then on every loop's throwing handlers are logged (LogLoopExceptions).
    static void InitializeMain();
    // Sends the reports of every loop's throwing timer, source and descriptor handlers to the
    // log, each cause once (common/base/SwallowedException.h). Any thread, idempotent.
    static void LogLoopExceptions();

    platform::CEventLoop* Get() const { return m_Loop; }
    platform::CEventLoop* operator->() const { return m_Loop; }
    explicit operator bool() const { return m_Loop != nullptr; }
    bool operator==(const CRunLoop& o) const { return m_Loop == o.m_Loop; }

    // Monotonic seconds of the loop's clock (the process clock without a loop).
    double Now() const;
    ERunResult Run() { return m_Loop->Run(); }
    ERunResult RunInMode(double seconds, bool returnAfterSourceHandled) {
        return m_Loop->RunInMode(seconds, returnAfterSourceHandled);
    }
    void Stop() { m_Loop->Stop(); }
    void WakeUp() { m_Loop->WakeUp(); }

private:
    platform::CEventLoop* m_Loop = nullptr;
};

// The agent's main loop, filled by main (CRunLoop::InitializeMain).
extern CRunLoop Loop;

// A loop timer that calls a member function of its owner with the timer that fired. All times
// are seconds on the loop's monotonic clock.
class CTimer : private CNoncopyable {
public:
    using Member = void (CTarget::*)(CTimer*);
    // Parks a timer: it fires only after SetNextFire gives it a finite delay.
    static constexpr double kNever = platform::CEventLoop::kNever;

    CTimer(CTarget* target, Member member) : m_Target(target), m_Member(member) {}
    template <class T, class = std::enable_if_t<std::is_base_of_v<CTarget, T>>>
    CTimer(T* target, void (T::*member)(CTimer*))
        : m_Target(target), m_Member(static_cast<Member>(member)) {}
    // For owners that are not CTargets (and tests): the function gets the timer that fired.
    explicit CTimer(std::function<void(CTimer*)> fn) : m_Function(std::move(fn)) {}
    ~CTimer() { Unregister(); }

    // Arms the timer on the calling thread's loop (first form) or on the given loop; an armed
    // timer is replaced. Interval 0 makes a one-shot timer. Returns whether it was armed.
    bool RegisterAsTimer(double initialDelay, double interval);
    bool RegisterAsTimer(CRunLoop& loop, double initialDelay, double interval);
    // Moves the next firing of an armed timer to now + delay (kNever parks it).
    void SetNextFire(double delay);
    // Moves the next firing to a time on the loop's clock; a time already past fires at the next
    // pass. For a deadline worked out from an earlier reading of the clock: turning it into a
    // delay reads the clock again and pushes the deadline back by whatever passed in between.
    void SetNextFireAt(double fireTime);
    void Unregister();
    // Whether the timer is armed: registered and, for a one-shot, not fired yet.
    bool IsRegistered() const;

    static void TimerHandler(platform::CEventLoop::Id timer, void* info);

private:
    platform::CEventLoop* LiveLoop() const;

    platform::CEventLoop* m_Loop = nullptr;
    std::weak_ptr<void> m_LoopAlive;
    platform::CEventLoop::Id m_Timer = 0;
    double m_Interval = 0;
    CTarget* m_Target = nullptr;
    Member m_Member = nullptr;
    std::function<void(CTimer*)> m_Function;
};

// Hands functions from any thread to one loop's thread.
class CCallQueueForLoop : private CNoncopyable {
public:
    using Function = std::function<void()>;

    CCallQueueForLoop();
    ~CCallQueueForLoop();

    // Attaches the queue to the loop; calls queued before run at the loop's next pass.
    // Returns false when the loop has no room for the trigger source, or the queue was halted.
    bool Initialize(CRunLoop& loop);
    // Queue a call at the tail / at the head. Any thread. `done` is set once the call has run,
    // and also when the call is dropped unrun (halt, destruction), so no waiter is left behind.
    void Call(Function fn, CSyncEvent* done = nullptr);
    void PriorityCall(Function fn, CSyncEvent* done = nullptr);
    // The same, then wait until the call has run. Returns false, without waiting for ever,
    // when the call is dropped by Halt, made after Halt, or made on the loop's own thread
    // (where it could never run while the thread waits).
    bool CallWaitResponse(Function fn);
    bool PriorityCallWaitResponse(Function fn);

    // Calls one pass of the loop runs before it lets due timers and other sources have a turn.
    static constexpr size_t kCallsPerDrain = 256;

    // The loop's trigger: `info` is the queue's anchor.
    static void PerformCall(void* info);
    // Stops accepting work for execution: pending calls are dropped, later ones never run.
    void Halt();
    // Forgets the loop without dropping anything: for a loop that ends without Halt.
    void Detach();
    // Takes a halted queue back for its owner's next loop (a thread of the owner started
    // again): the calls kept unrun since the halt belonged to the run that ended and are
    // dropped, then Initialize may attach it. A queue never halted keeps its calls. False
    // while it is attached to a loop.
    bool Reopen();

    bool IsHalted();
    CRunLoop GetLoop();
    // Calls waiting to run (or, once halted, kept unrun).
    size_t Pending();

    // Runs each call inside `scope` (which must run the call it is given, once), on the loop's
    // thread, before a waiting caller is released: the owner's per-call setting, such as holding
    // back what the call's work would hand to other threads until the call is done. Set it
    // before the loop runs.
    using CallScope = std::function<void(const Function&)>;
    void SetCallScope(CallScope scope) { m_CallScope = std::move(scope); }

private:
    struct SCallInfo : CLink<SCallInfo> {
        Function fn;
        CSyncEvent* done = nullptr;
        bool* ran = nullptr;  // set by the loop thread before `done`; waiting forms only
    };

    void Enqueue(Function fn, CSyncEvent* done, bool* ran, bool priority);
    bool CallAndWait(Function fn, bool priority);
    static void Release(CLinkedList<SCallInfo, CLink<SCallInfo>>& calls);

    CMutex m_Mutex;
    CLinkedList<SCallInfo, CLink<SCallInfo>> m_Calls;
    CallScope m_CallScope;  // set before the loop runs, read on its thread only
    platform::CEventLoop* m_Loop = nullptr;
    std::weak_ptr<void> m_LoopAlive;
    platform::CEventLoop::Id m_Source = 0;
    // A drain in progress on the loop's thread. A queue destroyed on another thread waits for
    // it to end, since the drain touches the queue after releasing a waiter.
    bool m_Performing = false;
    bool m_Closing = false;
    CCondition m_DrainEnded;
    bool m_Halted = false;
    // What the loop's trigger source holds instead of the queue: the loop may already have
    // taken the trigger when the queue is destroyed on another thread, and then finds no queue
    // rather than a freed one.
    struct SAnchor {
        std::mutex lock;
        CCallQueueForLoop* queue = nullptr;  // cleared first thing in the destructor
    };
    std::shared_ptr<SAnchor> m_Anchor;
};

// A thread that runs its own loop and call queue.
class CThreadWithLoop : private CNoncopyable {
public:
    // `name`: the thread's name ("zmr-store"; SetCurrentThreadName), set before its loop runs.
    explicit CThreadWithLoop(std::string name = {});
    // Runs every call queued before, then stops the loop and waits for the thread (unless
    // destroyed on that thread).
    ~CThreadWithLoop();

    // Starts the thread and returns once its loop runs and its queue accepts work. Returns
    // false when the thread could not be created or its queue could not be attached.
    bool Start();
    bool IsRunning();
    CCallQueueForLoop& CallQueue() { return m_Queue; }
    // The thread's loop while it runs (empty otherwise).
    CRunLoop GetLoop() { return m_Queue.GetLoop(); }

    static void ThreadProc(void* arg);

private:
    void SetStarted();
    void DoStop();

    CThread* m_Thread;
    CCallQueueForLoop m_Queue;
    CSyncEvent m_Started;
    bool m_InitFailed = false;
    bool* m_Orphaned = nullptr;  // on the thread's stack while it runs
};

}  // namespace velko
