#include "Agent/sync/module/bus/SmartLockState.h"

namespace velko::sync {

void CSmartLockState::Initialize() {
    std::lock_guard lock(m_Mutex);
    m_Initialized = false;
    m_ConsentTime = m_Clock.Now() + kConsentDelay;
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

bool CSmartLockState::ShouldPostpone(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    return !InitializedLocked() || m_Files.count(path) > 0;
}

}  // namespace velko::sync
