#pragma once
// Time sources. Everything that waits or schedules asks an IClock, so tests can replace the
// real clock with a virtual one and advance it instead of sleeping.
#include <pthread.h>

#include <mutex>
#include <vector>

namespace velko::platform {

// Seconds between 1970-01-01 and 2001-01-01: stored and transmitted "absolute times" count from 2001.
inline constexpr double kAbsoluteTimeIntervalSince1970 = 978307200.0;

class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic seconds: for delays, deadlines and intervals. Never jumps with the wall clock.
    virtual double Now() = 0;
    // Wall-clock seconds since 2001-01-01: only for values that are stored or sent.
    virtual double AbsoluteNow() = 0;
    // Waits on cond (mutex locked by the caller) until signalled or until Now() reaches
    // monotonicDeadline. Returns 0 when woken, ETIMEDOUT when the deadline passed.
    // May wake spuriously, like pthread_cond_timedwait.
    virtual int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, double monotonicDeadline) = 0;
};

// The process-wide clock: the system clock unless a test installed another one.
IClock& Clock();
// Installs clock as the process-wide clock (null restores the system clock). Tests only.
void SetClock(IClock* clock);
IClock& SystemClock();
// Whole seconds since 1970 of the process clock's wall time: what rows, lists and messages store.
long UnixNow();

// Initialises a condition variable that measures timeouts on CLOCK_MONOTONIC.
int InitMonotonicCondition(pthread_cond_t* cond);

// A clock that moves only when told to. Waiters on TimedWait are woken by Advance.
class CVirtualClock : public IClock {
public:
    explicit CVirtualClock(double start = 1000.0, double absoluteStart = 800000000.0);
    double Now() override;
    double AbsoluteNow() override;
    int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, double monotonicDeadline) override;

    // Moves both clocks forward and wakes every timed waiter so it can re-check its deadline.
    void Advance(double seconds);
    // Moves only the wall clock, as a user or NTP would: monotonic deadlines must not notice.
    void JumpWallClock(double seconds);
    // Threads inside TimedWait now: lets a test know a waiter has taken its deadline.
    size_t WaiterCount();

private:
    std::mutex m_Lock;
    double m_Now;
    double m_Absolute;
    std::vector<pthread_cond_t*> m_Waiters;
};

}  // namespace velko::platform
