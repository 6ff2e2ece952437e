/*
 * Builds mutexes, condition waits, a settable event and two kinds of thread on POSIX threads.
 * CThread keeps its state flags under m_Mutex and announces changes through m_Cond: Run creates
 * the thread and waits for the starter's signal, the starter calls the function and then clears
 * m_Running, and Join waits for that. The pthread_join itself comes later, in the next Run or in
 * the destructor, so Join may be repeated. CDetachedThread uses a CSyncEvent for its handover and
 * keeps no tie to its thread afterwards.
 */
#include "common/base/Thread.h"

#include <cerrno>
#include <exception>

#include "common/base/SwallowedException.h"
#include "platform/clock/Clock.h"

namespace velko {

using platform::Clock;

CMutex::CMutex(EMutexType type) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, int(type));
    pthread_mutex_init(&m_Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CMutex::~CMutex() { pthread_mutex_destroy(&m_Mutex); }

CCondition::CCondition() { platform::InitMonotonicCondition(&m_Cond); }
CCondition::~CCondition() { pthread_cond_destroy(&m_Cond); }

int CCondition::WaitFor(CMutex& mutex, double seconds) {
    CMutex::CWaitScope scope(mutex);
    return Clock().TimedWait(&m_Cond, mutex.Native(), Clock().Now() + seconds);
}

int CCondition::WaitUntilMonotonic(CMutex& mutex, double deadline) {
    CMutex::CWaitScope scope(mutex);
    return Clock().TimedWait(&m_Cond, mutex.Native(), deadline);
}

int CCondition::WaitAbsoluteTimeInterval(CMutex& mutex, double deadline) {
    platform::IClock& c = Clock();
    // Converts the wall-clock deadline into a distance from now: deadline 100 at wall time 97.5
    // leaves 2.5, so at monotonic time 10 the wait ends at 12.5. A passed deadline gives a
    // negative distance and times out.
    double remaining = deadline - c.AbsoluteNow();
    CMutex::CWaitScope scope(mutex);
    return c.TimedWait(&m_Cond, mutex.Native(), c.Now() + remaining);
}

CSyncEvent::CSyncEvent(bool initial) : m_State(initial ? 1 : 0) {}

int CSyncEvent::Set() {
    m_Mutex.Lock();
    m_State = 1;
    m_Cond.Broadcast();
    m_Mutex.Unlock();
    return 0;
}

void CSyncEvent::Reset() {
    CMutexLock g(m_Mutex);
    m_State = 0;
}

int CSyncEvent::Wait() {
    CMutexLock g(m_Mutex);
    while (!m_State) {
        int rc = m_Cond.Wait(m_Mutex);
        if (rc != 0) return rc;
    }
    return 0;
}

int CSyncEvent::WaitFor(double seconds) {
    CMutexLock g(m_Mutex);
    // Fixed once before the loop, so a wakeup without the event set does not restart the full
    // time.
    double deadline = Clock().Now() + seconds;
    while (!m_State) {
        if (m_Cond.WaitUntilMonotonic(m_Mutex, deadline) == ETIMEDOUT && !m_State) return ETIMEDOUT;
    }
    return 0;
}

bool CSyncEvent::IsSet() {
    CMutexLock g(m_Mutex);
    return m_State != 0;
}

void SetCurrentThreadName(const std::string& name) {
    // The kernel refuses (ERANGE) rather than cuts a name of 16 bytes or more.
    std::string kept = name.substr(0, 15);
    pthread_setname_np(pthread_self(), kept.c_str());
}

std::string CurrentThreadName() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return {};
    return name;
}

CThread::CThread(ThreadFunction fn, void* arg, std::string name)
    : m_Function(fn), m_Argument(arg), m_Name(std::move(name)) {}

namespace {
// Set by a CThread destroyed on its own thread: the starter must not touch it afterwards.
thread_local const void* t_DestroyedOnOwnThread = nullptr;
}  // namespace

CThread::~CThread() {
    if (IsCurrent()) {
        // Destroyed by its own function: nobody is left to join it.
        t_DestroyedOnOwnThread = this;
        pthread_detach(m_Handle);
        return;
    }
    // Join waits just for m_Running to fall. The pthread_join below then waits for the thread
    // itself to end, so the starter is done with the members before they are destroyed.
    Join(-1);
    CMutexLock g(m_Mutex);
    if (m_Joinable) {
        pthread_join(m_Handle, nullptr);
        m_Joinable = false;
    }
}

int CThread::Run() {
    CMutexLock g(m_Mutex);
    if (m_Joinable) {
        // A previous run has ended (or is ending): reclaim its thread before starting anew.
        while (m_Running) m_Cond.Wait(m_Mutex);
        pthread_join(m_Handle, nullptr);
        m_Joinable = false;
    }
    m_Handle = pthread_t{};
    // Run waits on m_Started, not m_Running, because a short function may return and clear
    // m_Running before Run wakes up.
    m_Started = false;
    // m_Mutex is held across the creation, so the starter blocks at its own lock until Run waits
    // below. By then m_Handle and m_Joinable are written, and IsCurrent and Join can rely on the
    // handle.
    int rc = pthread_create(&m_Handle, nullptr, &CThread::ThreadStarter, this);
    if (rc != 0) return rc;
    m_Joinable = true;
    while (!m_Started) {
        if (m_Cond.Wait(m_Mutex) != 0) break;
    }
    return 0;
}

void* CThread::ThreadStarter(void* p) {
    auto* self = static_cast<CThread*>(p);
    if (!self->m_Name.empty()) SetCurrentThreadName(self->m_Name);
    {
        CMutexLock g(self->m_Mutex);
        self->m_Started = true;
        self->m_Running = true;
        self->m_Cond.Broadcast();
    }
    try {
        self->m_Function(self->m_Argument);
    } catch (...) {
        LogSwallowedException("Thread function");
    }
    // Compares the pointer without following it, since the function may have deleted the object.
    if (t_DestroyedOnOwnThread == self) return nullptr;
    CMutexLock g(self->m_Mutex);
    self->m_Running = false;
    self->m_Cond.Broadcast();
    return nullptr;
}

int CThread::Join(long seconds) {
    CMutexLock g(m_Mutex);
    if (!m_Running) return 0;
    // Waiting for oneself would never end.
    if (pthread_equal(m_Handle, pthread_self())) return EDEADLK;
    if (seconds == -1) {
        while (m_Running) {
            int rc = m_Cond.Wait(m_Mutex);
            if (rc != 0) return rc;
        }
        return 0;
    }
    double deadline = Clock().Now() + double(seconds);
    while (m_Running) {
        if (m_Cond.WaitUntilMonotonic(m_Mutex, deadline) == ETIMEDOUT && m_Running) return ETIMEDOUT;
    }
    return 0;
}

bool CThread::IsRunning() {
    CMutexLock g(m_Mutex);
    return m_Running;
}

bool CThread::IsCurrent() {
    CMutexLock g(m_Mutex);
    return m_Running && pthread_equal(m_Handle, pthread_self());
}

int CDetachedThread::Run() {
    int rc = pthread_create(&m_Handle, nullptr, &CDetachedThread::ThreadStarter, this);
    if (rc != 0) return rc;
    pthread_detach(m_Handle);
    m_Started.Wait();
    return 0;
}

void* CDetachedThread::ThreadStarter(void* p) {
    auto* self = static_cast<CDetachedThread*>(p);
    if (!self->m_Name.empty()) SetCurrentThreadName(self->m_Name);
    // Copied to the stack while Run still waits for m_Started.
    ThreadFunction fn = self->m_Function;
    void* arg = self->m_Argument;
    self->m_Started.Set();  // from here the owner may destroy the object
    try {
        fn(arg);
    } catch (...) {
        LogSwallowedException("Detached thread function");
    }
    return nullptr;
}

}  // namespace velko
