#pragma once
// Thin wrappers over POSIX threads. A CMutex is recursive unless made Normal (docs/ARCHITECTURE.md
// says which rely on it); both thread kinds return from Run only after the new thread actually
// runs. Timed waits measure on the monotonic clock.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/base/RefCounted.h"

namespace velko {

// Names the calling thread for `ps -L`, `top -H`, gdb and core dumps. Linux keeps at most 15
// bytes; a longer name is cut there. Each thread calls it once, first thing, with a "zmr-" name
// (docs/ARCHITECTURE.md lists them). A thread never named keeps its creator's name. The main
// thread keeps the program's name: renaming it would rename the process for ps, pgrep and kill.
void SetCurrentThreadName(const std::string& name);
// The calling thread's name as the kernel reports it.
std::string CurrentThreadName();

class CMutex : private CNoncopyable {
public:
    enum EMutexType { Normal = PTHREAD_MUTEX_NORMAL, Recursive = PTHREAD_MUTEX_RECURSIVE };
    explicit CMutex(EMutexType type = Recursive);
    ~CMutex();
    void Lock() {
        pthread_mutex_lock(&m_Mutex);
        Acquired();
    }
    void Unlock() {
        if (--m_Depth == 0) m_Owner.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&m_Mutex);
    }
    bool TryLock() {
        if (pthread_mutex_trylock(&m_Mutex) != 0) return false;
        Acquired();
        return true;
    }
    // How many times the calling thread holds the mutex; 0 when it does not (another thread
    // may). Callers that must let go of every level for a while (a long commit pausing for
    // readers) release and retake exactly this many.
    int HeldLevels() const {
        return m_Owner.load(std::memory_order_relaxed) == pthread_self() ? m_Depth : 0;
    }
    // Only for condition waits, which release and retake the mutex underneath. Any wait on
    // Native() goes through a CWaitScope, so the owner and depth stay true during the wait.
    pthread_mutex_t* Native() { return &m_Mutex; }
    class CWaitScope : private CNoncopyable {
    public:
        explicit CWaitScope(CMutex& mutex) : m_Mutex(mutex), m_Levels(mutex.m_Depth) {
            // A recursive mutex held more than once stays held through a wait.
            if (m_Levels == 1) mutex.Released();
        }
        ~CWaitScope() {
            if (m_Levels == 1) m_Mutex.Acquired();
        }

    private:
        CMutex& m_Mutex;
        int m_Levels;
    };

private:
    // Only the owner writes its own id, so a thread finds its id here exactly while it holds
    // the mutex; the depth is touched only by the owner.
    void Acquired() {
        if (m_Owner.load(std::memory_order_relaxed) == pthread_self()) {
            ++m_Depth;
        } else {
            m_Owner.store(pthread_self(), std::memory_order_relaxed);
            m_Depth = 1;
        }
    }
    void Released() {
        m_Depth = 0;
        m_Owner.store(0, std::memory_order_relaxed);
    }

    pthread_mutex_t m_Mutex;
    std::atomic<pthread_t> m_Owner{0};
    int m_Depth = 0;  // guarded by m_Mutex
};

class CMutexLock : private CNoncopyable {
public:
    explicit CMutexLock(CMutex& m) : m_Mutex(m) { m_Mutex.Lock(); }
    ~CMutexLock() { m_Mutex.Unlock(); }

private:
    CMutex& m_Mutex;
};

class CCondition : private CNoncopyable {
public:
    CCondition();
    ~CCondition();
    int Wait(CMutex& mutex) {
        CMutex::CWaitScope scope(mutex);
        return pthread_cond_wait(&m_Cond, mutex.Native());
    }
    // Waits at most `seconds` (monotonic). Returns 0 or ETIMEDOUT.
    int WaitFor(CMutex& mutex, double seconds);
    // Waits until the monotonic time `deadline` of the process clock. Returns 0 or ETIMEDOUT.
    int WaitUntilMonotonic(CMutex& mutex, double deadline);
    // One timed wait until `deadline`, an absolute time (seconds since 2001). The deadline is
    // turned into a monotonic one at the call, so a later wall-clock jump does not move it.
    int WaitAbsoluteTimeInterval(CMutex& mutex, double deadline);
    void Signal() { pthread_cond_signal(&m_Cond); }
    void Broadcast() { pthread_cond_broadcast(&m_Cond); }

private:
    pthread_cond_t m_Cond;
};

// A settable event: Wait returns while it is set; it stays set until Reset.
class CSyncEvent : private CNoncopyable {
public:
    explicit CSyncEvent(bool initial = false);
    int Set();
    void Reset();
    int Wait();
    // Returns 0 once set, ETIMEDOUT after `seconds`.
    int WaitFor(double seconds);
    bool IsSet();

private:
    int32_t m_State;
    CCondition m_Cond;
    CMutex m_Mutex;
};

class CThread : private CNoncopyable {
public:
    using ThreadFunction = void (*)(void*);
    // `name`: the thread's name (SetCurrentThreadName), set on the new thread before `fn` runs;
    // empty keeps the creator's.
    CThread(ThreadFunction fn, void* arg, std::string name = {});
    ~CThread();
    // Starts the thread; returns once the new thread runs (IsRunning is true). Returns the
    // creation error.
    int Run();
    // Waits for the function to return: -1 without limit, otherwise at most `seconds`.
    // Returns 0, ETIMEDOUT, or EDEADLK when called on the thread itself.
    int Join(long seconds);
    bool IsRunning();
    bool IsCurrent();
    pthread_t Handle() const { return m_Handle; }
    const std::string& Name() const { return m_Name; }

private:
    static void* ThreadStarter(void* self);

    bool m_Running = false;
    bool m_Started = false;
    bool m_Joinable = false;
    CMutex m_Mutex;
    CCondition m_Cond;
    pthread_t m_Handle{};
    ThreadFunction m_Function;
    void* m_Argument;
    std::string m_Name;
};

// A fire-and-forget thread; the object may be destroyed as soon as Run returned.
class CDetachedThread : private CNoncopyable {
public:
    using ThreadFunction = void (*)(void*);
    // `name` as for CThread.
    CDetachedThread(ThreadFunction fn, void* arg, std::string name = {})
        : m_Function(fn), m_Argument(arg), m_Name(std::move(name)) {}
    int Run();

private:
    static void* ThreadStarter(void* self);
    ThreadFunction m_Function;
    void* m_Argument;
    std::string m_Name;
    pthread_t m_Handle{};
    CSyncEvent m_Started;
};

class CAtomicFlag {
public:
    CAtomicFlag& operator=(bool value) {
        int32_t expected = value ? 0 : 1;
        m_Value.compare_exchange_strong(expected, value ? 1 : 0, std::memory_order_seq_cst);
        return *this;
    }
    operator bool() const { return m_Value.load(std::memory_order_seq_cst) != 0; }

private:
    std::atomic<int32_t> m_Value{0};
};

}  // namespace velko
