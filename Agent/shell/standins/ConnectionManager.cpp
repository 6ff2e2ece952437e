/*
 * Keeps a started flag that Start sets and Stop clears; a second Start before Stop returns early,
 * and the stored client is never called.
 */
#include "Agent/shell/standins/ConnectionManager.h"

namespace velko {

bool CConnectionManager::Initialize(CConfiguration* configuration, CConnectionManagerClient* client) {
    m_Configuration = configuration;
    m_Client = client;
    return true;
}

void CConnectionManager::Start() {
    if (m_Started) return;
    m_Started = true;
    VLOG(4, "Connection manager start (no transport in this build)");
}

void CConnectionManager::Stop() { m_Started = false; }

}  // namespace velko
