#pragma once
// The files the document-collaboration side holds open under a smart lock, and whether it has
// said that its registrations are complete. Before the engine commits a service update over a
// local file it asks (ShouldPostpone); a postponed commit waits for the program's
// "confirm-commit-update" (the engine asks again after 300 s).
//
// An agent may run without any desktop program, and then nobody would ever say the
// registrations are complete: 60 s after Initialize the registrations count as complete anyway.
// A registered file is postponed whatever the flag says.
//
// Threads: the requests change the state on the main loop, the engine reads it on its own
// thread; every operation takes the mutex. Time comes from the injectable clock.
#include <mutex>
#include <set>
#include <string>

#include "platform/clock/Clock.h"

namespace velko::sync {

class CSmartLockState {
public:
    static constexpr double kConsentDelay = 60.0;

    explicit CSmartLockState(platform::IClock& clock = platform::Clock()) : m_Clock(clock) {}

    // Clears the flag and starts the 60 s after which the registrations count as complete.
    void Initialize();
    void SetInitialized();
    bool IsInitialized();
    // True when the path was not registered yet.
    bool Add(const std::string& path);
    // True when the path was registered.
    bool Remove(const std::string& path);
    bool ShouldPostpone(const std::string& path);

private:
    bool InitializedLocked();

    platform::IClock& m_Clock;
    std::mutex m_Mutex;
    std::set<std::string> m_Files;  // guarded by m_Mutex
    bool m_Initialized = false;     // guarded by m_Mutex
    // Monotonic time after which the registrations count as complete; never before Initialize.
    double m_ConsentTime = -1;  // guarded by m_Mutex
};

}  // namespace velko::sync
