#pragma once
// Work handed to a loop, a thread, the pool or a task queue never ends its thread by an
// exception. The catch-all that stops one calls LogSwallowedException inside its catch block, so
// the fault is not silent: the first exception of each cause (the catching site and the
// exception's type) is logged at level 1 with its text; repeats are only counted, and the count
// is logged when it reaches 10, 100, 1000 and so on, so a handler that fails on every pass
// cannot flood the log.
#include <cstdint>
#include <string>

namespace velko {

// Call only inside a catch block. Returns how often this cause has now been seen (1 the first
// time). Never throws.
uint64_t LogSwallowedException(const char* site) noexcept;

// For sites with a log line of their own: counts one more exception of this cause (inside a
// catch block) and says whether to log it now (the 1st, 10th, 100th... time); *count gets the
// number seen so far.
bool CountSwallowedException(const std::string& site, uint64_t* count = nullptr) noexcept;
// " (N times)" for a repeat, "" the first time: the tail of such a site's own line.
inline std::string SwallowedRepeats(uint64_t count) {
    return count > 1 ? " (" + std::to_string(count) + " times)" : std::string();
}

// Inside a catch block: the exception's what(), empty for one that is no std::exception.
std::string CurrentExceptionText();

// Inside a catch block: what it caught, for a log line: the exception's type and, for a
// std::exception, its what() ("std::runtime_error: disk I/O error"). Outside one: "nothing".
// Never throws.
std::string CaughtException() noexcept;

// Inside a catch block: logs "<context>: caught <CaughtException()>" at the level, every time
// (a site that may repeat without end uses LogSwallowedException, which counts). The one line a
// catch-all needs. Never throws.
void LogCurrentException(const char* context, int level = 1) noexcept;

// The same, for a hook that has no return value (platform::SetLoopExceptionReporter).
void ReportSwallowedException(const char* site) noexcept;

// Tests: forgets every count, so the next exception of each cause is logged again.
void ForgetSwallowedExceptions();

}  // namespace velko
