#pragma once
// Calls to run later, measured on an injectable clock: the smart-locking models schedule their
// delays here (a closed window's unlock after 2.5 s, the desktop-switch re-check after 1 s) and
// the owner runs what is due from its loop's timer; tests advance a virtual clock and call RunDue.
//
// Main thread only. A call may schedule or cancel others while it runs.
#include <cstdint>
#include <functional>
#include <map>

#include "platform/clock/Clock.h"

namespace velko::collab {

class CDelayedCalls {
public:
    explicit CDelayedCalls(platform::IClock& clock) : m_Clock(clock) {}

    // Answers an id for Cancel (never 0).
    uint64_t Schedule(double delaySeconds, const void* owner, std::function<void()> call);
    void Cancel(uint64_t id);
    // Cancels every call scheduled for the owner.
    void CancelOwner(const void* owner);
    // Runs the calls whose time has come, earliest first; answers how many ran.
    size_t RunDue();
    // Monotonic time of the earliest call; 0 when none waits.
    double NextDue() const;
    size_t Pending() const { return m_Calls.size(); }

private:
    struct SCall {
        double due;
        const void* owner;
        std::function<void()> call;
    };
    platform::IClock& m_Clock;
    std::map<uint64_t, SCall> m_Calls;
    uint64_t m_Next = 1;
};

}  // namespace velko::collab
