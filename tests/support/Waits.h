#pragma once
// Waits of the tests. What another thread produces is waited for in real time, bounded
// (WaitUntil, or Pump while the waiting thread's loop runs); time-driven behaviour moves a virtual clock instead of sleeping (AdvanceLoop,
// AdvanceUntil).
#include <functional>
#include <string>

#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko::testing {

// Checks pred every millisecond until it holds or `seconds` of real time passed; returns whether
// it holds. The limit is only reached when a test fails.
bool WaitUntil(const std::function<bool()>& pred, double seconds = 10.0);

// Runs loop, the calling thread's, until done() holds or `seconds` of real time passed; returns
// whether it holds. A loop on the real clock waits for its events between checks; one on a
// virtual clock only runs what is due, with a millisecond's real pause between passes.
bool Pump(platform::CEventLoop& loop, const std::function<bool()>& done, double seconds = 10.0);
// The same on the calling thread's loop (platform::CEventLoop::Current()).
bool Pump(const std::function<bool()>& done, double seconds = 10.0);

// Moves clock forward by `seconds` in steps of at most `step`, running loop's due timers and
// queued calls after each step, so a repeating timer fires as often as it would in real time.
// `passes` loop passes per step let work scheduled by a timer run in the same step.
void AdvanceLoop(platform::CVirtualClock& clock, platform::CEventLoop& loop, double seconds, double step = 1.0,
                 int passes = 1);

// Moves clock forward in steps of `step` until pred (produced by other threads waiting on the
// clock) holds, pausing a millisecond of real time between steps; false after `seconds` of
// real time.
bool AdvanceUntil(platform::CVirtualClock& clock, const std::function<bool()>& pred, double step = 0.25,
                  double seconds = 10.0);

// The threads of this process whose name is `name` (a thread's lifetime is waited for by
// counting them); -1 when /proc cannot be read.
int ThreadsNamed(const std::string& name);

}  // namespace velko::testing
