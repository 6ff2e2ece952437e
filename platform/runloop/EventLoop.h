#pragma once
// The per-thread event loop that the agent's run loops, timers, call queues, sockets, the bus,
// inotify and netlink sit on: epoll + eventfd + a timer heap on the monotonic clock of an
// injectable IClock. Every loop belongs to the thread that runs it; sources and timers are
// added, moved and removed on that thread, except where a method says "any thread".
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock/Clock.h"

namespace velko::platform {

class CEventLoop {
public:
    using Id = uint64_t;  // 0 is never a valid id

    enum ERunResult {
        kRunFinished = 1,       // nothing left that could wake the loop
        kRunStopped = 2,        // Stop() was called for this run
        kRunTimedOut = 3,       // the run's time limit passed
        kRunHandledSource = 4,  // returnAfterSourceHandled and one source/timer/fd was handled
    };

    // clock: null means the process clock (platform::Clock()) at each reading.
    explicit CEventLoop(IClock* clock = nullptr);
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // The calling thread's loop, created on first use and destroyed with the thread.
    static CEventLoop* Current();
    // Destroys the calling thread's loop now rather than in the thread's exit, which runs after
    // those who wait for the thread have been told it ended and may already touch what the loop
    // held (a timer unregistered from another thread). Current() makes a new one if used again.
    static void EndCurrent();
    // The loop of the thread that first called SetMain (the agent's main thread).
    static CEventLoop* Main();
    static void SetMain(CEventLoop* loop);

    IClock& GetClock();
    double Now();  // monotonic seconds of this loop's clock

    // Timers. fireTime is monotonic (Now() + delay); kNever parks a timer. interval > 0
    // repeats from the previous fire time, 0 makes a one-shot timer that is removed after firing.
    static constexpr double kNever = 1.7976931348623157e308;
    Id AddTimer(double fireTime, double interval, std::function<void()> callback);
    void SetTimerFireTime(Id timer, double fireTime);  // no effect on an unknown/fired timer
    bool HasTimer(Id timer) const;
    void RemoveTimer(Id timer);                        // a pending callback is not called

    // Signalled sources: Signal (any thread, async-signal-safe) marks the source, and the loop
    // calls perform at its next pass. Several signals before a pass give one call.
    Id AddSource(std::function<void()> perform);
    void SignalSource(Id source);  // any thread; async-signal-safe; wakes the loop
    void RemoveSource(Id source);

    // File descriptors (level-triggered unless EPOLLET is in events).
    Id AddFd(int fd, uint32_t epollEvents, std::function<void(uint32_t revents)> callback);
    bool ModifyFd(Id source, uint32_t epollEvents);
    void RemoveFd(Id source);

    // Runs until Stop, or until nothing could wake the loop any more (no timers, sources or fds).
    ERunResult Run();
    // Runs for at most `seconds` of this loop's clock (0: one non-blocking pass). Runs nest:
    // a callback may call RunInMode again on the same loop.
    ERunResult RunInMode(double seconds, bool returnAfterSourceHandled);
    // Stops the innermost run of this loop. Any thread. A Stop while no run is in progress
    // does nothing (it is not kept for the next run).
    void Stop();
    // Wakes the loop from a blocking wait. Any thread; async-signal-safe.
    void WakeUp();
    // Whether a run of this loop is in progress.
    bool IsRunning() const;
    // Whether the calling thread is the one that runs this loop: its Current() loop, or the
    // thread inside a run of it. Waiting on such a loop from that thread could never end.
    bool BelongsToCurrentThread() const;

    // For a virtual clock: the loop re-reads the clock when woken. Tests call this after
    // advancing a virtual clock (CVirtualClock::Advance does not know the loops). With a clock
    // other than the system's, a loop waiting for a future deadline sleeps until woken; a
    // 20 ms real poll only bounds the delay when a clock was advanced without this call.
    void ClockChanged() { WakeUp(); }

    // For a loop driven by another framework's loop on the same thread (a GUI toolkit's): the
    // descriptor becomes readable whenever a source is signalled, a watched descriptor is ready
    // or the loop is woken; NextDeadline is the earliest timer's fire time on this loop's clock
    // (kNever when none). The host waits for either and then calls RunInMode(0, false), one pass
    // that never blocks. -1 for a loop that is not valid.
    int PollDescriptor() const;
    double NextDeadline() const;

    // False when the kernel refused the loop's epoll or eventfd descriptor: such a loop accepts
    // nothing (Add* return 0) and its runs return kRunFinished at once.
    bool IsValid() const;
    // Expires when the loop is destroyed. Objects that may outlive a thread's loop (timers and
    // queues held by long-lived owners) test it before touching the loop again.
    std::weak_ptr<void> LifeToken() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

// A timer, source or descriptor handler that throws does not end the loop's thread: the loop
// calls the reporter inside its catch block with the kind of handler ("timer", "source",
// "descriptor") and goes on. The agent's logger installs one that logs each cause once (a
// platform library has no log); without one, the first exception of each kind and type is
// written to stderr. Any thread; the reporter must not throw.
using LoopExceptionReporter = void (*)(const char* site) noexcept;
void SetLoopExceptionReporter(LoopExceptionReporter reporter);

}  // namespace velko::platform
