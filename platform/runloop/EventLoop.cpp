/*
 * Runs timers, signalled sources and file descriptors on one thread around an epoll set. The Add
 * methods register callbacks under a lock and return ids; RunInMode then alternates between
 * dispatching what is due and sleeping in epoll_wait. Other threads, and signal handlers through
 * SignalSource, interrupt the sleep by writing to an eventfd in the same set. Callbacks run
 * outside the lock and may add or remove entries, so the dispatchers look an id up again right
 * before calling it. Runs can nest, and depth and stopAt decide which of them a Stop ends.
 */
#include "platform/runloop/EventLoop.h"

#include <cxxabi.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace velko::platform {
namespace {

// Ids are unique across every loop of the process and every kind of entry, so a stale id
// handed to the wrong loop (or to a loop at a reused address) never matches anything.
// The low 16 bits carry a signalled source's slot + 1, and are 0 for timers and fds.
std::atomic<uint64_t> g_NextId{1};
// Counter 3 with low 5 gives 3 * 65536 + 5 = 196613. The counter starts at 1, so the first ids
// cannot be 0, which the Add methods return on failure.
CEventLoop::Id NewId(unsigned low = 0) { return (g_NextId.fetch_add(1) << 16) | low; }

constexpr unsigned kChunkSize = 256;
constexpr unsigned kMaxChunks = 255;  // slot + 1 must fit in 16 bits
// 256 * 255 = 65280 slots, so the largest slot + 1 still fits in the low 16 bits.
constexpr unsigned kMaxSlots = kChunkSize * kMaxChunks;

// With a clock other than the system's, deadlines are virtual: the loop sleeps until woken
// (ClockChanged, WakeUp, a source or fd). The short real poll only bounds the delay for
// code that advanced the clock without telling the loop.
constexpr int kVirtualClockPollMs = 20;
// Keeps the conversion to int in range; a run with a later deadline wakes after an hour and goes
// back to sleep.
constexpr int kMaxWaitMs = 3600 * 1000;

thread_local std::unique_ptr<CEventLoop> t_Current;
std::atomic<CEventLoop*> g_Main{nullptr};

std::atomic<LoopExceptionReporter> g_Reporter{nullptr};

// Without a reporter: the first exception of each site and type goes to stderr (a platform
// library has no log of its own).
void DefaultReport(const char* site) {
    // Must be called while an exception is being handled: both the type query and the rethrow
    // below refer to the current one.
    static std::mutex lock;
    // Not freed, so that a report made while statics are being destroyed still finds it.
    static std::set<std::pair<std::string, std::string>>* seen = new std::set<std::pair<std::string, std::string>>;
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string typeName = type ? type->name() : "unknown";
    {
        std::lock_guard<std::mutex> g(lock);
        if (!seen->insert({site, typeName}).second) return;
    }
    std::string what;
    try {
        // Rethrown only to reach what(); the handlers right below catch it again.
        throw;
    } catch (const std::exception& e) {
        what = std::string(": ") + e.what();
    } catch (...) {  // the exception helper itself
        what.clear();   // no std::exception: its type is all there is to say
    }
    std::fprintf(stderr, "event loop: a %s handler threw %s%s (caught; later ones of this kind not shown)\n", site,
                 typeName.c_str(), what.c_str());
}

void ReportCaught(const char* site) noexcept {
    try {
        if (LoopExceptionReporter r = g_Reporter.load()) r(site);
        else DefaultReport(site);
    } catch (...) {
        // The reporter failed: its own exception goes to stderr.
        DefaultReport(site);
    }
}

// Takes the callback by shared pointer: the caller's copy keeps it alive even if it removes its
// own entry while running. An empty function is skipped, as calling it would throw.
template <class Fn, class... Args>
void Invoke(const char* site, const Fn& fn, Args... args) {
    // Work handed to a loop never ends the loop's thread by an exception.
    try {
        if (fn && *fn) (*fn)(args...);
    } catch (...) {
        ReportCaught(site);
    }
}

}  // namespace

// The loop's whole state. The lock is recursive, so a thread that already holds it may call
// another method that takes it.
struct CEventLoop::Impl {
    IClock* clock = nullptr;
    int epfd = -1;
    int evfd = -1;
    // LifeToken hands out weak references to this; they expire when the destructor resets it.
    std::shared_ptr<int> life = std::make_shared<int>(0);

    // Guards everything below except the atomics. Callbacks always run outside it.
    mutable std::recursive_mutex lock;

    // fire and seq are also part of the timer's key in queue, so change them through Schedule or
    // the queued entry can no longer be found.
    struct STimer {
        double fire;
        double interval;
        uint64_t seq;
        std::shared_ptr<std::function<void()>> callback;
    };
    std::unordered_map<Id, STimer> timers;
    // Timers due at the same time run in the order they were armed.
    std::set<std::tuple<double, uint64_t, Id>> queue;  // (fire time, order of arming, id)
    uint64_t timerSeq = 0;

    // Signalled sources live in chunks that are never freed before the loop, so SignalSource
    // can find its slot without a lock (async-signal-safe: atomic loads and stores only).
    struct SSlot {
        std::atomic<uint64_t> id{0};       // the source occupying the slot, 0 when free
        // Holds an id and not a flag, so a signal meant for a removed source is not passed to the
        // next one in its slot.
        std::atomic<uint64_t> pending{0};  // the id that was signalled, 0 when none
        std::shared_ptr<std::function<void()>> perform;
    };
    struct SChunk {
        SSlot slots[kChunkSize];
    };
    std::atomic<SChunk*> chunks[kMaxChunks] = {};
    unsigned slotCount = 0;
    std::vector<unsigned> freeSlots;
    size_t sourceCount = 0;
    // Spares the slot scan when nothing was signalled.
    std::atomic<bool> anySignalled{false};

    struct SFd {
        int fd;
        uint32_t events;
        std::shared_ptr<std::function<void(uint32_t)>> callback;
    };
    std::unordered_map<Id, SFd> fds;
    // Outlives a single run: one that returns after its first handled event leaves the rest here
    // for the next.
    std::deque<std::pair<Id, uint32_t>> pendingEvents;  // loop thread only

    std::atomic<int> depth{0};
    std::atomic<int> stopAt{0};  // depth of the run that Stop targets, 0 for none
    std::atomic<pthread_t> runThread{};

    // Finds the slot from the id's low bits alone: low 301 means slot 300, which is chunk 1, index
    // 44. The slot may belong to another source by now, so callers compare the id. Timer and
    // descriptor ids have low 0 and give null.
    SSlot* SlotOf(Id id) {
        unsigned low = unsigned(id & 0xFFFF);
        if (low == 0 || low > kMaxSlots) return nullptr;
        unsigned slot = low - 1;
        SChunk* c = chunks[slot / kChunkSize].load(std::memory_order_acquire);
        return c ? &c->slots[slot % kChunkSize] : nullptr;
    }

    bool IsEmpty() {
        std::lock_guard<std::recursive_mutex> g(lock);
        return timers.empty() && sourceCount == 0 && fds.empty();
    }

    // Call with the lock held. The old key has to leave the queue before its parts change, and the
    // new seq puts the timer behind others with the same time.
    void Schedule(Id id, STimer& t, double fire) {
        queue.erase({t.fire, t.seq, id});
        t.fire = fire;
        t.seq = ++timerSeq;
        queue.insert({t.fire, t.seq, id});
    }
};

// A failed descriptor stays at -1 and makes IsValid false: the Add methods then return 0 and a run
// ends at once.
CEventLoop::CEventLoop(IClock* clock) : m_Impl(std::make_unique<Impl>()) {
    m_Impl->clock = clock;
    m_Impl->epfd = epoll_create1(EPOLL_CLOEXEC);
    m_Impl->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_Impl->epfd >= 0 && m_Impl->evfd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;  // no valid id is 0: marks the wake-up descriptor
        if (epoll_ctl(m_Impl->epfd, EPOLL_CTL_ADD, m_Impl->evfd, &ev) != 0) {
            close(m_Impl->evfd);
            m_Impl->evfd = -1;
        }
    }
}

CEventLoop::~CEventLoop() {
    // The exchange overwrites its first argument on failure, hence a copy. The main pointer is
    // cleared only if it still names this loop.
    CEventLoop* self = this;
    g_Main.compare_exchange_strong(self, nullptr);
    // Expires the life tokens before anything else is torn down.
    m_Impl->life.reset();
    if (m_Impl->epfd >= 0) close(m_Impl->epfd);
    if (m_Impl->evfd >= 0) close(m_Impl->evfd);
    for (auto& c : m_Impl->chunks) delete c.load();
}

// Made on the thread's first call and owned by the thread, so it goes at thread exit or at
// EndCurrent.
CEventLoop* CEventLoop::Current() {
    if (!t_Current) t_Current = std::make_unique<CEventLoop>();
    return t_Current.get();
}

void CEventLoop::EndCurrent() { t_Current.reset(); }

CEventLoop* CEventLoop::Main() { return g_Main.load(std::memory_order_acquire); }

void CEventLoop::SetMain(CEventLoop* loop) { g_Main.store(loop, std::memory_order_release); }

bool CEventLoop::IsValid() const { return m_Impl->epfd >= 0 && m_Impl->evfd >= 0; }

// An epoll descriptor can itself be polled and turns ready for descriptors and wake-ups. Timers do
// not make it ready; NextDeadline tells when those are due.
int CEventLoop::PollDescriptor() const { return IsValid() ? m_Impl->epfd : -1; }

double CEventLoop::NextDeadline() const {
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    return m_Impl->queue.empty() ? kNever : std::get<0>(*m_Impl->queue.begin());
}

std::weak_ptr<void> CEventLoop::LifeToken() const { return m_Impl->life; }

IClock& CEventLoop::GetClock() { return m_Impl->clock ? *m_Impl->clock : Clock(); }

double CEventLoop::Now() { return GetClock().Now(); }

CEventLoop::Id CEventLoop::AddTimer(double fireTime, double interval, std::function<void()> callback) {
    if (!IsValid()) return 0;
    Id id = NewId();
    {
        std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
        // A zero or negative interval means a one-shot timer.
        Impl::STimer t{fireTime, interval > 0 ? interval : 0, ++m_Impl->timerSeq,
                       std::make_shared<std::function<void()>>(std::move(callback))};
        m_Impl->queue.insert({t.fire, t.seq, id});
        m_Impl->timers.emplace(id, std::move(t));
    }
    // On the running thread the sleep time is worked out again before the next wait. From another
    // thread the loop may be asleep until a later deadline and has to be woken.
    if (!pthread_equal(m_Impl->runThread.load(), pthread_self())) WakeUp();
    return id;
}

void CEventLoop::SetTimerFireTime(Id timer, double fireTime) {
    {
        std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
        auto it = m_Impl->timers.find(timer);
        if (it == m_Impl->timers.end()) return;
        m_Impl->Schedule(timer, it->second, fireTime);
    }
    if (!pthread_equal(m_Impl->runThread.load(), pthread_self())) WakeUp();
}

bool CEventLoop::HasTimer(Id timer) const {
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    return m_Impl->timers.count(timer) != 0;
}

// An unknown or finished id is ignored. A due timer that has not been called yet in the current
// pass is not called any more.
void CEventLoop::RemoveTimer(Id timer) {
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    auto it = m_Impl->timers.find(timer);
    if (it == m_Impl->timers.end()) return;
    m_Impl->queue.erase({it->second.fire, it->second.seq, timer});
    m_Impl->timers.erase(it);
}

CEventLoop::Id CEventLoop::AddSource(std::function<void()> perform) {
    if (!IsValid()) return 0;
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    unsigned slot;
    if (!m_Impl->freeSlots.empty()) {
        slot = m_Impl->freeSlots.back();
        m_Impl->freeSlots.pop_back();
    } else {
        // Freed slots are used first, so the limit applies to sources that exist at the same time.
        if (m_Impl->slotCount >= kMaxSlots) return 0;
        slot = m_Impl->slotCount;
        auto& chunk = m_Impl->chunks[slot / kChunkSize];
        // Published with release after construction, since SignalSource reads the pointer without
        // the lock.
        if (!chunk.load()) chunk.store(new Impl::SChunk, std::memory_order_release);
        ++m_Impl->slotCount;
    }
    Id id = NewId(slot + 1);
    Impl::SSlot* s = m_Impl->SlotOf(id);
    s->perform = std::make_shared<std::function<void()>>(std::move(perform));
    s->pending.store(0);
    // Stored last: a lock-free signaller that sees this id finds a slot that is ready.
    s->id.store(id, std::memory_order_release);
    ++m_Impl->sourceCount;
    return id;
}

// Signals that arrive before the source is dispatched merge into one call.
void CEventLoop::SignalSource(Id source) {
    Impl::SSlot* s = m_Impl->SlotOf(source);
    if (!s || s->id.load(std::memory_order_acquire) != source) return;
    // The slot is marked before the flag. In the other order a pass could clear the flag, find no
    // mark and leave the signal lying until something else is signalled.
    s->pending.store(source, std::memory_order_release);
    m_Impl->anySignalled.store(true, std::memory_order_release);
    WakeUp();
}

void CEventLoop::RemoveSource(Id source) {
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    Impl::SSlot* s = m_Impl->SlotOf(source);
    if (!s || s->id.load() != source) return;
    // With the id gone, a signal still marked in the slot no longer matches and is dropped at
    // dispatch.
    s->id.store(0, std::memory_order_release);
    s->perform.reset();
    m_Impl->freeSlots.push_back(unsigned(source & 0xFFFF) - 1);
    --m_Impl->sourceCount;
}

CEventLoop::Id CEventLoop::AddFd(int fd, uint32_t epollEvents, std::function<void(uint32_t)> callback) {
    if (!IsValid() || fd < 0) return 0;
    Id id = NewId();
    // Held over both steps, so an event that arrives at once waits in dispatch until the entry
    // exists. epoll refuses a descriptor that is already in the set, and then 0 is returned.
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    epoll_event ev{};
    ev.events = epollEvents;
    ev.data.u64 = id;
    if (epoll_ctl(m_Impl->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    m_Impl->fds.emplace(id, Impl::SFd{fd, epollEvents,
                                      std::make_shared<std::function<void(uint32_t)>>(std::move(callback))});
    return id;
}

bool CEventLoop::ModifyFd(Id source, uint32_t epollEvents) {
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    auto it = m_Impl->fds.find(source);
    if (it == m_Impl->fds.end()) return false;
    epoll_event ev{};
    ev.events = epollEvents;
    ev.data.u64 = source;
    if (epoll_ctl(m_Impl->epfd, EPOLL_CTL_MOD, it->second.fd, &ev) != 0) return false;
    it->second.events = epollEvents;
    return true;
}

// Events already fetched for the source are dropped at dispatch, as its id is no longer found. The
// descriptor stays open and remains the caller's.
void CEventLoop::RemoveFd(Id source) {
    std::lock_guard<std::recursive_mutex> g(m_Impl->lock);
    auto it = m_Impl->fds.find(source);
    if (it == m_Impl->fds.end()) return;
    // The descriptor may already be closed, which removed it from the epoll set.
    epoll_ctl(m_Impl->epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    m_Impl->fds.erase(it);
}

void CEventLoop::WakeUp() {
    // Runs in signal handlers: a write to the eventfd only, errno preserved.
    int fd = m_Impl->evfd;
    if (fd < 0) return;
    int saved = errno;
    uint64_t one = 1;
    // The result can be ignored: the write would block only when the counter is full, and then the
    // descriptor is readable anyway.
    ssize_t rc = write(fd, &one, sizeof one);
    (void)rc;
    errno = saved;
}

// Aims at the innermost run at this moment. With no run active it does nothing, so a request is
// not saved for a later run.
void CEventLoop::Stop() {
    int d = m_Impl->depth.load();
    if (d <= 0) return;
    m_Impl->stopAt.store(d);
    WakeUp();
}

bool CEventLoop::IsRunning() const { return m_Impl->depth.load() > 0; }

// True for the thread's own loop even when it is not running, and for any other loop while this
// thread runs it.
bool CEventLoop::BelongsToCurrentThread() const {
    if (t_Current.get() == this) return true;
    return m_Impl->depth.load() > 0 && pthread_equal(m_Impl->runThread.load(), pthread_self());
}

CEventLoop::ERunResult CEventLoop::Run() { return RunInMode(kNever, false); }

// seconds of 0 or less makes one pass without sleeping; from kNever / 2 upwards there is no time
// limit. With returnAfterSourceHandled the run ends after the first callback of any kind, timers
// included.
CEventLoop::ERunResult CEventLoop::RunInMode(double seconds, bool returnAfterSourceHandled) {
    Impl& m = *m_Impl;
    if (!IsValid()) return kRunFinished;

    const int depth = ++m.depth;
    const pthread_t previousThread = m.runThread.exchange(pthread_self());
    {
        int expected = depth;  // a Stop aimed at an earlier run of this depth is stale
        m.stopAt.compare_exchange_strong(expected, 0);
    }
    // Restores the state on whichever return is taken, so an outer run on this thread is again
    // seen as the running one.
    struct SExit {
        Impl& m;
        int depth;
        pthread_t previous;
        ~SExit() {
            int expected = depth;
            m.stopAt.compare_exchange_strong(expected, 0);
            m.runThread.store(previous);
            --m.depth;
        }
    } exitGuard{m, depth, previousThread};

    const bool unlimited = seconds >= kNever / 2;
    const bool once = seconds <= 0;
    const double deadline = unlimited ? kNever : Now() + (once ? 0 : seconds);
    const bool ras = returnAfterSourceHandled;

    // Consumes a request only if it names this depth; one meant for an outer run stays in place.
    auto stopped = [&] {
        int expected = depth;
        return m.stopAt.compare_exchange_strong(expected, 0);
    };

    // Each dispatcher returns true when it handled something and the run must return.
    auto dispatchTimers = [&]() -> bool {
        double now = Now();
        // Collected before any callback runs: a timer that a callback arms for now waits for the
        // next pass, so one that keeps arming itself cannot hold up sources and descriptors.
        std::vector<Id> due;
        {
            std::lock_guard<std::recursive_mutex> g(m.lock);
            for (const auto& e : m.queue) {
                if (std::get<0>(e) > now) break;
                due.push_back(std::get<2>(e));
            }
        }
        for (Id id : due) {
            std::shared_ptr<std::function<void()>> cb;
            {
                std::lock_guard<std::recursive_mutex> g(m.lock);
                auto it = m.timers.find(id);
                // Removed or moved by an earlier callback of this pass: not called.
                if (it == m.timers.end() || it->second.fire > now) continue;
                Impl::STimer& t = it->second;
                cb = t.callback;
                if (t.interval > 0) {
                    // Repeat from the previous fire time; missed firings are skipped.
                    double next = t.fire + t.interval;
                    // With fire 10, interval 5 and now 23, the next time is 10 + 5 * ceil(2.6) =
                    // 25. With now exactly 25 the result is 25 again, not in the future, so the
                    // next line makes it 30.
                    if (next <= now) next = t.fire + t.interval * std::ceil((now - t.fire) / t.interval);
                    if (next <= now) next = now + t.interval;
                    m.Schedule(id, t, next);
                } else {
                    m.queue.erase({t.fire, t.seq, id});
                    // Forgotten before the call, so within its callback a one-shot timer no longer
                    // exists.
                    m.timers.erase(it);
                }
            }
            Invoke("timer", cb);
            // The other due timers are still queued and come up in the next run.
            if (ras) return true;
        }
        return false;
    };

    auto dispatchSources = [&]() -> bool {
        // Cleared before the scan, so a signal that arrives during it sets the flag again and
        // causes another pass.
        if (!m.anySignalled.exchange(false, std::memory_order_acq_rel)) return false;
        unsigned count;
        {
            std::lock_guard<std::recursive_mutex> g(m.lock);
            count = m.slotCount;
        }
        for (unsigned i = 0; i < count; ++i) {
            Impl::SChunk* c = m.chunks[i / kChunkSize].load(std::memory_order_acquire);
            if (!c) continue;
            Impl::SSlot& s = c->slots[i % kChunkSize];
            if (s.pending.load(std::memory_order_acquire) == 0) continue;
            // Taken before the call: a source signalled during its own callback is marked anew and
            // called again.
            uint64_t signalled = s.pending.exchange(0, std::memory_order_acq_rel);
            std::shared_ptr<std::function<void()>> cb;
            {
                std::lock_guard<std::recursive_mutex> g(m.lock);
                if (signalled != 0 && s.id.load() == signalled) cb = s.perform;
            }
            if (!cb) continue;
            Invoke("source", cb);
            if (ras) {
                // Slots after this one may still be marked: look again at the next pass.
                m.anySignalled.store(true, std::memory_order_release);
                return true;
            }
        }
        return false;
    };

    auto dispatchEvents = [&]() -> bool {
        while (!m.pendingEvents.empty()) {
            auto [id, revents] = m.pendingEvents.front();
            // Removed before the call, so a nested run inside the callback goes on with the next
            // event instead of repeating this one.
            m.pendingEvents.pop_front();
            std::shared_ptr<std::function<void(uint32_t)>> cb;
            {
                std::lock_guard<std::recursive_mutex> g(m.lock);
                auto it = m.fds.find(id);
                if (it == m.fds.end()) continue;
                cb = it->second.callback;
            }
            Invoke("descriptor", cb, revents);
            if (ras) return true;
        }
        return false;
    };

    auto wait = [&](int timeoutMs) {
        epoll_event events[32];
        // On an interrupted wait n is -1, the loop below does nothing and the run simply goes
        // round again. Events beyond 32 are left for the next call.
        int n = epoll_wait(m.epfd, events, 32, timeoutMs);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                uint64_t value;
                // One read resets the counter, however many wake-ups it holds; the next fails at
                // once because the descriptor is non-blocking.
                while (read(m.evfd, &value, sizeof value) > 0) {
                }
            } else {
                Id id = events[i].data.u64;
                uint32_t revents = events[i].events;
                m.pendingEvents.emplace_back(id, revents);
            }
        }
    };

    auto timeoutMs = [&](double now) -> int {
        // Work is already waiting, so only look for new events without sleeping.
        if (m.anySignalled.load() || !m.pendingEvents.empty()) return 0;
        double next = deadline;
        {
            std::lock_guard<std::recursive_mutex> g(m.lock);
            if (!m.queue.empty()) next = std::min(next, std::get<0>(*m.queue.begin()));
        }
        if (next <= now) return 0;
        if (next >= kNever / 2) return -1;
        if (&GetClock() != &SystemClock()) return kVirtualClockPollMs;
        // Rounded up: 0.4 ms left becomes 1, where cutting it to 0 would spin until the timer is
        // due.
        double ms = std::ceil((next - now) * 1000.0);
        return int(std::min(ms, double(kMaxWaitMs)));
    };

    for (;;) {
        if (stopped()) return kRunStopped;
        if (m.pendingEvents.empty() && m.IsEmpty()) return kRunFinished;
        if (dispatchTimers()) return kRunHandledSource;
        if (dispatchSources()) return kRunHandledSource;
        if (dispatchEvents()) return kRunHandledSource;
        // Checked again because a callback above may have asked for the stop.
        if (stopped()) return kRunStopped;
        if (once) {
            // Picks up what is ready now. Timers are not looked at a second time, so a timer armed
            // in this pass waits for the next run.
            wait(0);
            if (dispatchSources()) return kRunHandledSource;
            if (dispatchEvents()) return kRunHandledSource;
            return stopped() ? kRunStopped : kRunTimedOut;
        }
        // The callbacks may have removed the last entry; an unlimited run would then sleep with
        // nothing left to wake it.
        if (m.pendingEvents.empty() && m.IsEmpty()) return kRunFinished;
        double now = Now();
        if (now >= deadline) return kRunTimedOut;
        wait(timeoutMs(now));
    }
}

// A null reporter brings back the default output on stderr.
void SetLoopExceptionReporter(LoopExceptionReporter reporter) { g_Reporter.store(reporter); }

}  // namespace velko::platform
