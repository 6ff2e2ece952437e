/*
 * Provides the real clock, a clock moved by hand, and the process-wide pointer that selects
 * between them. Clock() falls back to the system clock while the pointer is null, and UnixNow
 * reads through it, so it follows an installed clock. Both TimedWait versions hand CLOCK_MONOTONIC
 * times to pthread_cond_timedwait, so their conditions must come from InitMonotonicCondition.
 */
#include "platform/clock/Clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace velko::platform {
namespace {

double ToSeconds(const timespec& ts) { return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9; }

timespec ToTimespec(double seconds) {
    timespec ts{};
    if (seconds < 0) seconds = 0;
    // Keeps a huge "forever" deadline within what time_t can hold; 4e9 seconds is over 120 years.
    if (seconds > 4e9) seconds = 4e9;
    double whole = std::floor(seconds);
    ts.tv_sec = time_t(whole);
    ts.tv_nsec = long((seconds - whole) * 1e9);
    // pthread_cond_timedwait rejects a nanosecond field of a full second or more with EINVAL.
    if (ts.tv_nsec >= 1000000000L) { ts.tv_sec += 1; ts.tv_nsec -= 1000000000L; }
    return ts;
}

class CSystemClock : public IClock {
public:
    double Now() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ToSeconds(ts);
    }
    double AbsoluteNow() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ToSeconds(ts) - kAbsoluteTimeIntervalSince1970;
    }
    int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, double deadline) override {
        // The condition must have been created with InitMonotonicCondition.
        timespec ts = ToTimespec(deadline);
        return pthread_cond_timedwait(cond, mutex, &ts);
    }
};

// Never destroyed: detached threads (connection attempts) may still read the clock while the
// process runs its static destructors.
CSystemClock& TheSystemClock() {
    static CSystemClock* clock = new CSystemClock;
    return *clock;
}
std::atomic<IClock*> g_Clock{nullptr};

}  // namespace

IClock& SystemClock() { return TheSystemClock(); }

IClock& Clock() {
    IClock* c = g_Clock.load(std::memory_order_acquire);
    return c ? *c : TheSystemClock();
}

// Floor rounds down before 1970 too, where the cast alone would round towards zero: -0.5 becomes
// -1.
long UnixNow() { return long(std::floor(Clock().AbsoluteNow() + kAbsoluteTimeIntervalSince1970)); }

// The release pairs with the acquire in Clock(), so a thread that sees the pointer sees the
// constructed clock. The pointer is not owned: the clock must outlive its use.
void SetClock(IClock* clock) { g_Clock.store(clock, std::memory_order_release); }

int InitMonotonicCondition(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

CVirtualClock::CVirtualClock(double start, double absoluteStart) : m_Now(start), m_Absolute(absoluteStart) {}

double CVirtualClock::Now() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Now;
}

double CVirtualClock::AbsoluteNow() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Absolute;
}

int CVirtualClock::TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, double deadline) {
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_Now >= deadline) return ETIMEDOUT;
        m_Waiters.push_back(cond);
    }
    // A short real wait bounds the cost of a wake-up that raced with Advance; the caller
    // re-checks its state either way.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_nsec += 5 * 1000000L;
    if (ts.tv_nsec >= 1000000000L) { ts.tv_sec += 1; ts.tv_nsec -= 1000000000L; }
    pthread_cond_timedwait(cond, mutex, &ts);
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = std::find(m_Waiters.begin(), m_Waiters.end(), cond);
    // Removes one entry only, as several threads may wait on the same condition with one entry
    // each.
    if (it != m_Waiters.end()) m_Waiters.erase(it);
    // Virtual time alone decides, not how the real wait ended. With a deadline of 1002, Advance
    // from 1000 to 1001 gives 0 and the caller waits again; reaching 1002 gives ETIMEDOUT.
    return m_Now >= deadline ? ETIMEDOUT : 0;
}

void CVirtualClock::Advance(double seconds) {
    // Broadcast under the lock: a waiter unregisters under it before its condition can go away.
    std::lock_guard<std::mutex> g(m_Lock);
    m_Now += seconds;
    m_Absolute += seconds;
    for (pthread_cond_t* c : m_Waiters) pthread_cond_broadcast(c);
}

size_t CVirtualClock::WaiterCount() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Waiters.size();
}

void CVirtualClock::JumpWallClock(double seconds) {
    std::lock_guard<std::mutex> g(m_Lock);
    m_Absolute += seconds;
}

}  // namespace velko::platform
