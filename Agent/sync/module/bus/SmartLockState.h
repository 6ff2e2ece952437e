#pragma once
// The files the document-collaboration side holds open under a smart lock, and whether it has
// said that its registrations are complete. Before the engine commits a service update over a
// local file it asks (Hold); a held commit waits for the program's "confirm-commit-update" (the
// engine asks again after 300 s).
//
// Only a desktop program can ever confirm, so a commit is held only while one with smart
// locking on is on the session bus: such a program owns the bus name kProgramBusName while its
// smart locking is on (SetProgramPresent follows the name). Without it every commit goes ahead
// at once: an agent without desktop programs never waits. With it, a commit waits while the
// program's registrations are incomplete ("smartlock-initialized" not yet sent, at most 60 s
// after Initialize) or when the file is registered. When the program leaves, its registrations
// go with it and the commits held for it are handed back to be committed.
//
// Threads: the requests and the bus watch change the state on the main loop, the engine reads
// it on its own thread; every operation takes the mutex. Time comes from the injectable clock.
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko::sync {

// A commit held for the program: the asking command's kind and the item id.
using HeldCommit = std::pair<std::string, long long>;

class CSmartLockState {
public:
    static constexpr double kConsentDelay = 60.0;
    // Owned on the session bus by a desktop program while its smart locking is on.
    static constexpr const char* kProgramBusName = "com.velko.client.SmartLocking";

    explicit CSmartLockState(platform::IClock& clock = platform::Clock()) : m_Clock(clock) {}

    // Clears the flag and the held commits and starts the 60 s after which the registrations
    // count as complete.
    void Initialize();
    void SetInitialized();
    bool IsInitialized();
    // True when the path was not registered yet.
    bool Add(const std::string& path);
    // True when the path was registered.
    bool Remove(const std::string& path);
    bool ShouldPostpone(const std::string& path);
    // ShouldPostpone, and when it holds, notes the commit as held for the program.
    bool Hold(const std::string& path, const std::string& command, long long itemId);
    // The program confirmed the commit: it is no longer held.
    void Confirmed(const std::string& command, long long itemId);

    // Whether the program is on the bus. Its leaving forgets its registered files and returns
    // the commits held for it; otherwise returns nothing.
    std::vector<HeldCommit> SetProgramPresent(bool present);
    bool ProgramPresent();

private:
    bool InitializedLocked();
    bool ShouldPostponeLocked(const std::string& path);

    platform::IClock& m_Clock;
    std::mutex m_Mutex;
    std::set<std::string> m_Files;  // guarded by m_Mutex
    bool m_Initialized = false;     // guarded by m_Mutex
    // Monotonic time after which the registrations count as complete; never before Initialize.
    double m_ConsentTime = -1;      // guarded by m_Mutex
    bool m_ProgramPresent = false;  // guarded by m_Mutex
    std::set<HeldCommit> m_Held;    // guarded by m_Mutex
};

}  // namespace velko::sync
