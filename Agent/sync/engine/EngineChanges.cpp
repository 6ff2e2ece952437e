/*
 * Forwards the change processing's questions to the engine at each call and keeps no copy, so the
 * configuration in force at that moment decides.
 */
#include "Agent/sync/engine/EngineChanges.h"

#include "Agent/sync/engine/UpdateEngine.h"

namespace velko::sync {

CRunLoop CEngineChangesHost::Loop() { return m_Engine->CallQueue().GetLoop(); }

CPathCache& CEngineChangesHost::Paths() { return m_Engine->PathCache(); }

std::vector<std::string> CEngineChangesHost::PushDelayExtensions() {
    CSyncConfigPtr config = m_Engine->Config();
    return config ? config->PushDelayExtensions() : std::vector<std::string>();
}

bool CEngineChangesHost::DeleteDeferralsDisabled() {
    CSyncConfigPtr config = m_Engine->Config();
    // Without a configuration the answer is false, so deferrals count as enabled.
    return config && config->DisableDeleteDeferrals();
}

}  // namespace velko::sync
