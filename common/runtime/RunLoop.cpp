#include "common/runtime/RunLoop.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {

using platform::CEventLoop;

CRunLoop Loop;

void CRunLoop::InitializeMain() {
    LogLoopExceptions();
    Loop = Current();
    CEventLoop::SetMain(Loop.Get());
}

namespace {
void ReportLoopException(const char* site) noexcept {
    try {
        LogSwallowedException(("Event loop " + std::string(site) + " handler").c_str());
    } catch (...) {
        // No memory for the site's name: the report goes without it.
        LogSwallowedException("Event loop handler");
    }
}
}  // namespace

void CRunLoop::LogLoopExceptions() { platform::SetLoopExceptionReporter(&ReportLoopException); }

double CRunLoop::Now() const { return m_Loop ? m_Loop->Now() : platform::Clock().Now(); }

// ---------------------------------------------------------------------------------------------

CEventLoop* CTimer::LiveLoop() const { return m_LoopAlive.expired() ? nullptr : m_Loop; }

bool CTimer::RegisterAsTimer(double initialDelay, double interval) {
    CRunLoop loop = CRunLoop::Current();
    return RegisterAsTimer(loop, initialDelay, interval);
}

bool CTimer::RegisterAsTimer(CRunLoop& loop, double initialDelay, double interval) {
    CEventLoop* l = loop.Get();
    double fire = 0;
    if (l) fire = initialDelay == kNever ? kNever : l->Now() + initialDelay;
    Unregister();
    if (!l) return false;
    m_Interval = interval > 0 ? interval : 0;
    // The loop's callback needs the id it is given only after the timer exists.
    auto id = std::make_shared<CEventLoop::Id>(0);
    *id = l->AddTimer(fire, m_Interval, [this, id] { TimerHandler(*id, this); });
    if (*id == 0) return false;
    m_Loop = l;
    m_LoopAlive = l->LifeToken();
    m_Timer = *id;
    return true;
}

void CTimer::SetNextFire(double delay) {
    if (!m_Timer) return;
    CEventLoop* l = LiveLoop();
    if (!l) return;
    l->SetTimerFireTime(m_Timer, delay == kNever ? kNever : l->Now() + delay);
}

void CTimer::SetNextFireAt(double fireTime) {
    if (!m_Timer) return;
    if (CEventLoop* l = LiveLoop()) l->SetTimerFireTime(m_Timer, fireTime);
}

void CTimer::Unregister() {
    if (m_Timer) {
        if (CEventLoop* l = LiveLoop()) l->RemoveTimer(m_Timer);
    }
    m_Timer = 0;
    m_Loop = nullptr;
    m_LoopAlive.reset();
}

bool CTimer::IsRegistered() const {
    CEventLoop* l = LiveLoop();
    return m_Timer && l && l->HasTimer(m_Timer);
}

void CTimer::TimerHandler(CEventLoop::Id timer, void* info) {
    auto* self = static_cast<CTimer*>(info);
    if (self->m_Timer == 0 || self->m_Timer != timer) return;
    // A one-shot timer is gone from the loop once it fired: only RegisterAsTimer re-arms it.
    if (self->m_Interval == 0) {
        self->m_Timer = 0;
        self->m_Loop = nullptr;
        self->m_LoopAlive.reset();
    }
    // The member may destroy the timer's owner: nothing of self is touched afterwards.
    if (self->m_Target && self->m_Member) {
        (self->m_Target->*(self->m_Member))(self);
    } else if (self->m_Function) {
        std::function<void(CTimer*)> fn = self->m_Function;
        fn(self);
    }
}

// ---------------------------------------------------------------------------------------------

namespace {
// Set by a queue's destructor when it runs inside its own drain (an owner destroyed by one of
// the queue's calls), so the drain stops touching the queue.
thread_local std::vector<std::pair<CCallQueueForLoop*, bool*>> t_Drains;
}  // namespace

CCallQueueForLoop::CCallQueueForLoop() : m_Anchor(std::make_shared<SAnchor>()) { m_Anchor->queue = this; }

CCallQueueForLoop::~CCallQueueForLoop() {
    {
        // No drain starts from now on; one already started is waited for below.
        std::lock_guard<std::mutex> a(m_Anchor->lock);
        m_Anchor->queue = nullptr;
    }
    bool drainingHere = false;
    for (auto& d : t_Drains) {
        if (d.first == this) {
            *d.second = true;
            drainingHere = true;
        }
    }
    if (!drainingHere) {
        // A drain on the loop's thread may still be between releasing a waiter and its next
        // look at the queue: let it finish first.
        CMutexLock g(m_Mutex);
        m_Closing = true;
        while (m_Performing) m_DrainEnded.Wait(m_Mutex);
    }
    Halt();
    CLinkedList<SCallInfo, CLink<SCallInfo>> left;
    {
        CMutexLock g(m_Mutex);
        m_Loop = nullptr;
        m_LoopAlive.reset();
        while (SCallInfo* c = m_Calls.PopFront()) left.PushBack(c);
    }
    Release(left);
}

bool CCallQueueForLoop::Initialize(CRunLoop& loop) {
    CMutexLock g(m_Mutex);
    if (m_Halted) return false;
    CEventLoop* l = loop.Get();
    if (m_Source) {
        if (CEventLoop* old = m_LoopAlive.expired() ? nullptr : m_Loop) old->RemoveSource(m_Source);
        m_Source = 0;
    }
    CEventLoop::Id source = l ? l->AddSource([anchor = m_Anchor] { PerformCall(anchor.get()); }) : 0;
    if (!source) {
        VLOG(1, "Cannot create trigger source for loop" << (l ? "" : ": no loop") << " (thread " << CurrentThreadName() << ")");
        return false;
    }
    m_Loop = l;
    m_LoopAlive = l->LifeToken();
    m_Source = source;
    // Calls queued before run at the loop's next pass.
    l->SignalSource(m_Source);
    return true;
}

void CCallQueueForLoop::Enqueue(Function fn, CSyncEvent* done, bool* ran, bool priority) {
    auto* call = new SCallInfo;
    call->fn = std::move(fn);
    call->done = done;
    call->ran = ran;
    bool releaseNow = false;
    {
        CMutexLock g(m_Mutex);
        if (m_Halted) {
            // Kept (and freed unrun at destruction) as a halted queue does, but its waiter is
            // released now: the call can never run.
            call->done = nullptr;
            call->ran = nullptr;
            releaseNow = done != nullptr;
        }
        if (priority) m_Calls.PushFront(call);
        else m_Calls.PushBack(call);
        // The loop object is not reference counted: it is signalled (an eventfd write) under
        // the mutex, which the loop's thread also holds when it detaches the queue.
        if (m_Source && !m_LoopAlive.expired()) m_Loop->SignalSource(m_Source);
    }
    if (releaseNow) done->Set();
}

void CCallQueueForLoop::Call(Function fn, CSyncEvent* done) { Enqueue(std::move(fn), done, nullptr, false); }

void CCallQueueForLoop::PriorityCall(Function fn, CSyncEvent* done) {
    Enqueue(std::move(fn), done, nullptr, true);
}

bool CCallQueueForLoop::CallAndWait(Function fn, bool priority) {
    {
        CMutexLock g(m_Mutex);
        CEventLoop* l = m_LoopAlive.expired() ? nullptr : m_Loop;
        if (l && l->BelongsToCurrentThread()) {
            VLOG(1, "CCallQueueForLoop: a waiting call on the loop's own thread is refused: " << CurrentThreadName());
            return false;
        }
    }
    CSyncEvent done;
    bool ran = false;
    Enqueue(std::move(fn), &done, &ran, priority);
    done.Wait();
    return ran;
}

bool CCallQueueForLoop::CallWaitResponse(Function fn) { return CallAndWait(std::move(fn), false); }

bool CCallQueueForLoop::PriorityCallWaitResponse(Function fn) { return CallAndWait(std::move(fn), true); }

void CCallQueueForLoop::PerformCall(void* info) {
    auto* anchor = static_cast<SAnchor*>(info);
    CCallQueueForLoop* self = nullptr;
    {
        // The drain is marked while the anchor is held, so a destructor that clears the anchor
        // afterwards sees it and waits.
        std::lock_guard<std::mutex> a(anchor->lock);
        self = anchor->queue;
        if (!self) return;
        // A nested run inside a call must not start a second drain: the outer one picks up
        // everything queued meanwhile.
        CMutexLock g(self->m_Mutex);
        if (self->m_Performing || self->m_Closing) return;
        self->m_Performing = true;
    }
    bool destroyed = false;
    t_Drains.emplace_back(self, &destroyed);
    // A steady stream of calls (each queueing the next, or another thread posting without pause)
    // would keep the loop in this drain while its due timers wait: after a bounded number of
    // calls the drain ends and signals itself again, so the loop runs its timers in between.
    size_t budget = kCallsPerDrain;
    for (;;) {
        SCallInfo* call;
        {
            CMutexLock g(self->m_Mutex);
            if (self->m_Halted || self->m_Closing) break;
            if (budget == 0) {
                if (!self->m_Calls.IsEmpty() && self->m_Source && !self->m_LoopAlive.expired())
                    self->m_Loop->SignalSource(self->m_Source);
                break;
            }
            --budget;
            call = self->m_Calls.PopFront();
        }
        if (!call) break;
        try {
            if (!call->fn) throw std::bad_function_call();
            // A copy: the call may destroy the queue, and with it the queue's own scope.
            const CallScope scope = self->m_CallScope;
            if (scope) scope(call->fn);
            else call->fn();
        } catch (...) {
            LogSwallowedException("Call queue call");
        }
        if (call->ran) *call->ran = true;
        if (call->done) call->done->Set();
        delete call;
        if (destroyed) break;
    }
    for (auto it = t_Drains.begin(); it != t_Drains.end(); ++it) {
        if (it->second == &destroyed) {
            t_Drains.erase(it);
            break;
        }
    }
    if (destroyed) return;
    // The last touch of the queue: a destructor on another thread may free it once this ends.
    CMutexLock g(self->m_Mutex);
    self->m_Performing = false;
    self->m_DrainEnded.Broadcast();
}

void CCallQueueForLoop::Release(CLinkedList<SCallInfo, CLink<SCallInfo>>& calls) {
    // Unrun calls: their waiters are released (told, where they ask, that nothing ran).
    while (SCallInfo* c = calls.PopFront()) {
        if (c->done) c->done->Set();
        delete c;
    }
}

void CCallQueueForLoop::Halt() {
    CLinkedList<SCallInfo, CLink<SCallInfo>> dropped;
    {
        CMutexLock g(m_Mutex);
        if (!m_Source) return;
        while (SCallInfo* c = m_Calls.PopFront()) dropped.PushBack(c);
        if (!m_LoopAlive.expired()) m_Loop->RemoveSource(m_Source);
        m_Source = 0;
        m_Halted = true;
    }
    Release(dropped);
}

void CCallQueueForLoop::Detach() {
    CMutexLock g(m_Mutex);
    if (m_Source && !m_LoopAlive.expired()) m_Loop->RemoveSource(m_Source);
    m_Source = 0;
    m_Loop = nullptr;
    m_LoopAlive.reset();
}

bool CCallQueueForLoop::Reopen() {
    CLinkedList<SCallInfo, CLink<SCallInfo>> dropped;
    {
        CMutexLock g(m_Mutex);
        if (m_Source) return false;
        if (!m_Halted) return true;  // calls queued before a first start still run there
        while (SCallInfo* c = m_Calls.PopFront()) dropped.PushBack(c);
        m_Halted = false;
    }
    Release(dropped);
    return true;
}

bool CCallQueueForLoop::IsHalted() {
    CMutexLock g(m_Mutex);
    return m_Halted;
}

size_t CCallQueueForLoop::Pending() {
    CMutexLock g(m_Mutex);
    return m_Calls.Size();
}

CRunLoop CCallQueueForLoop::GetLoop() {
    CMutexLock g(m_Mutex);
    return CRunLoop(m_LoopAlive.expired() ? nullptr : m_Loop);
}

// ---------------------------------------------------------------------------------------------

namespace {
// Thread records of loops destroyed on their own thread: that thread cannot join itself, so
// the record is reclaimed once the thread has ended.
// Made on first use and never destroyed: no thread's end may meet it torn down at exit.
std::mutex g_OrphansLock;
std::vector<CThread*>& Orphans() {
    static std::vector<CThread*>* orphans = new std::vector<CThread*>;
    return *orphans;
}

void ReapOrphans() {
    std::vector<CThread*> done;
    {
        std::lock_guard<std::mutex> g(g_OrphansLock);
        for (auto it = Orphans().begin(); it != Orphans().end();) {
            if (!(*it)->IsRunning()) {
                done.push_back(*it);
                it = Orphans().erase(it);
            } else {
                ++it;
            }
        }
    }
    for (CThread* t : done) delete t;
}
}  // namespace

CThreadWithLoop::CThreadWithLoop(std::string name)
    : m_Thread(new CThread(&CThreadWithLoop::ThreadProc, this, std::move(name))) {
    ReapOrphans();
}

CThreadWithLoop::~CThreadWithLoop() {
    if (m_Thread->IsRunning()) {
        if (m_Thread->IsCurrent()) {
            // Destroyed by one of its own calls: the loop stops once that call returns, and
            // the thread ends without touching this object again.
            if (m_Orphaned) *m_Orphaned = true;
            DoStop();
            std::lock_guard<std::mutex> g(g_OrphansLock);
            Orphans().push_back(m_Thread);
            m_Thread = nullptr;
        } else {
            // Not a priority call: everything queued before still runs first.
            m_Queue.Call([this] { DoStop(); });
            m_Thread->Join(-1);
        }
    }
    delete m_Thread;
    ReapOrphans();
}

bool CThreadWithLoop::Start() {
    if (m_Thread->IsRunning()) return !m_InitFailed;
    m_InitFailed = false;
    int rc = m_Thread->Run();
    if (rc != 0) {
        VLOG(1, "CThreadWithLoop::Start: failed, errno " << rc << " (" << strerror(rc) << "): " << m_Thread->Name());
        return false;
    }
    m_Started.Wait();
    if (m_InitFailed) {
        VLOG(1, "CThreadWithLoop::Start: the thread's call queue could not be attached: " << m_Thread->Name());
        m_Thread->Join(-1);
        m_Started.Reset();
        return false;
    }
    return true;
}

bool CThreadWithLoop::IsRunning() { return m_Thread && m_Thread->IsRunning(); }

void CThreadWithLoop::ThreadProc(void* arg) {
    auto* self = static_cast<CThreadWithLoop*>(arg);
    VLOG(4, "CThreadWithLoop::ThreadProc");
    CRunLoop loop = CRunLoop::Current();
    if (!self->m_Queue.Initialize(loop)) {
        platform::CEventLoop::EndCurrent();
        self->m_InitFailed = true;
        self->m_Started.Set();
        return;
    }
    bool orphaned = false;
    self->m_Orphaned = &orphaned;
    // The first thing the loop runs: once Start returns, the loop runs and takes work.
    self->m_Queue.PriorityCall([self] { self->SetStarted(); });
    loop.Run();
    if (orphaned) {
        platform::CEventLoop::EndCurrent();
        return;
    }
    self->m_Orphaned = nullptr;
    // A loop stopped without DoStop must not stay referenced once the thread (and with it
    // the loop) is gone.
    self->m_Queue.Detach();
    // Whoever sees the thread ended (IsRunning, Join) may unregister timers of this loop at
    // once: the loop must be gone by then, not destroyed later in the thread's exit.
    platform::CEventLoop::EndCurrent();
    self->m_Started.Reset();
}

void CThreadWithLoop::SetStarted() { m_Started.Set(); }

void CThreadWithLoop::DoStop() {
    CRunLoop loop = m_Queue.GetLoop();
    m_Queue.Halt();
    if (loop) {
        loop.Stop();
        m_Queue.Detach();
    }
}

}  // namespace velko
