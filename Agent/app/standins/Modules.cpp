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

bool CSessionClientModule::Initialize(CConfiguration*, ISession* session) {
    m_Session = session;
    if (m_Session) m_Session->AddClient(this);
    return true;
}

void CSessionClientModule::Halt() {
    if (m_Session) m_Session->RemoveClient(this);
    m_Session = nullptr;
}

bool CUserInactivityModule::Initialize(CConfiguration* configuration, ISession* session) {
    CSessionClientModule::Initialize(configuration, session);
    CAgentService<CUserInactivityService>::s_Instance = this;
    return true;
}

void CUserInactivityModule::Halt() {
    if (CAgentService<CUserInactivityService>::s_Instance == this)
        CAgentService<CUserInactivityService>::s_Instance = nullptr;
    CSessionClientModule::Halt();
}

void CUserInactivityModule::OnRequestPingParameters() {
    if (m_Session) m_Session->SetPingAttribute("IDLE", "0");
}

}  // namespace velko
