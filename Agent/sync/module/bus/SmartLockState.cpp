/*
 * Decides whether a commit has to wait for the program and remembers the waiting ones as pairs of
 * command and item id; the Locked helpers expect the caller to hold the mutex, which is not
 * recursive.
 */
#include "Agent/sync/module/bus/SmartLockState.h"

namespace velko::sync {

void CSmartLockState::Initialize() {
    std::lock_guard lock(m_Mutex);
    m_Initialized = false;
    m_ConsentTime = m_Clock.Now() + kConsentDelay;
    m_Held.clear();
}

void CSmartLockState::SetInitialized() {
    std::lock_guard lock(m_Mutex);
    m_Initialized = true;
}

bool CSmartLockState::IsInitialized() {
    std::lock_guard lock(m_Mutex);
    return InitializedLocked();
}

bool CSmartLockState::InitializedLocked() {
    // Initialize at clock 100 sets the time to 160, so 159 still answers false and 160 answers
    // true. The >= 0 test keeps the initial -1 from counting as a time already passed.
    return m_Initialized || (m_ConsentTime >= 0 && m_Clock.Now() >= m_ConsentTime);
}

bool CSmartLockState::Add(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    return m_Files.insert(path).second;
}

bool CSmartLockState::Remove(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    return m_Files.erase(path) > 0;
}

bool CSmartLockState::ShouldPostponeLocked(const std::string& path) {
    return m_ProgramPresent && (!InitializedLocked() || m_Files.count(path) > 0);
}

bool CSmartLockState::ShouldPostpone(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    return ShouldPostponeLocked(path);
}

bool CSmartLockState::Hold(const std::string& path, const std::string& command, long long itemId) {
    std::lock_guard lock(m_Mutex);
    // Check and insert share one lock, so the program cannot leave between them and strand a
    // commit in m_Held after the others were handed back.
    if (!ShouldPostponeLocked(path)) return false;
    m_Held.emplace(command, itemId);
    return true;
}

void CSmartLockState::Confirmed(const std::string& command, long long itemId) {
    std::lock_guard lock(m_Mutex);
    m_Held.erase({command, itemId});
}

std::vector<HeldCommit> CSmartLockState::SetProgramPresent(bool present) {
    std::lock_guard lock(m_Mutex);
    const bool left = m_ProgramPresent && !present;
    m_ProgramPresent = present;
    if (!left) return {};
    m_Files.clear();
    std::vector<HeldCommit> held(m_Held.begin(), m_Held.end());
    m_Held.clear();
    return held;
}

bool CSmartLockState::ProgramPresent() {
    std::lock_guard lock(m_Mutex);
    return m_ProgramPresent;
}

}  // namespace velko::sync
