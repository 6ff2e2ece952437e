/*
 * WaitUntil, Pump and AdvanceUntil share one pattern: test a predicate against a steady_clock
 * deadline, and between tests sleep, run the loop or move the virtual clock. AdvanceLoop has no
 * deadline, as it does a set amount of work on the calling thread. ThreadsNamed takes a single
 * count, which a predicate can poll.
 */
#include "tests/support/Waits.h"

#include <dirent.h>

#include <chrono>
#include <thread>

#include "tests/support/TempFolder.h"

namespace velko::testing {

bool WaitUntil(const std::function<bool()>& pred, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        // One last test, since the predicate may have come true after the loop's test, for
        // instance while this thread was not scheduled.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Pump(platform::CEventLoop& loop, const std::function<bool()>& done, double seconds) {
    // A timed run on a virtual clock would wait for time nobody advances.
    const bool virtualClock = dynamic_cast<platform::CVirtualClock*>(&loop.GetClock()) != nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        if (virtualClock) {
            loop.RunInMode(0, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            // Kept to 2 ms because another thread can make done() true without waking this loop.
            loop.RunInMode(0.002, false);
        }
    }
    return true;
}

bool Pump(const std::function<bool()>& done, double seconds) {
    return Pump(*platform::CEventLoop::Current(), done, seconds);
}

void AdvanceLoop(platform::CVirtualClock& clock, platform::CEventLoop& loop, double seconds, double step,
                 int passes) {
    // The last step is cut to what is left, without a step of rounding dust at the end.
    while (seconds > 1e-9) {
        // 2.5 seconds with step 1 moves 1, 1, then 0.5. Ten steps of 0.1 from 1.0 leave about
        // 1e-16, which the loop's 1e-9 bound ignores.
        const double now = seconds > step ? step : seconds;
        clock.Advance(now);
        seconds -= now;
        loop.ClockChanged();
        for (int i = 0; i < passes; ++i) loop.RunInMode(0, false);
    }
}

bool AdvanceUntil(platform::CVirtualClock& clock, const std::function<bool()>& pred, double step, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        clock.Advance(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int ThreadsNamed(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::string comm = ReadFile(std::string("/proc/self/task/") + task->d_name + "/comm");
        // The kernel ends comm with a newline and keeps at most 15 characters of a thread's name,
        // so a longer `name` never matches. A thread that ends during the scan reads as empty.
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++count;
    }
    closedir(tasks);
    return count;
}

}  // namespace velko::testing
