#include "Agent/app/standins/Modules.h"

#include "common/config/ConfigurationNotifications.h"
#include "common/data/InternalDump.h"

namespace velko {

bool CNetworkAdapterModule::Initialize(CConfiguration*, ISession* session) {
    CAgentService<CNetworkAdapterService>::s_Instance = this;
    m_Session = session;
    if (m_Session) m_Session->AddClient(this);
    NotificationManager().AddClient(this);
    return true;
}

void CNetworkAdapterModule::Halt() {
    if (CAgentService<CNetworkAdapterService>::s_Instance == this)
        CAgentService<CNetworkAdapterService>::s_Instance = nullptr;
    if (m_Session) m_Session->RemoveClient(this);
    NotificationManager().RemoveClient(this);
    m_Session = nullptr;
}

bool CTwoWaySyncModule::Initialize(CConfiguration*, ISession*, CDirectoryScanner*, CStoreModule*) {
    CAgentService<CTwoWaySyncService>::s_Instance = this;
    return true;
}

void CTwoWaySyncModule::Halt() {
    if (CAgentService<CTwoWaySyncService>::s_Instance == this)
        CAgentService<CTwoWaySyncService>::s_Instance = nullptr;
}

}  // namespace velko
