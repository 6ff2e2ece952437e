#include "Agent/app/standins/Modules.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>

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

bool CLowDiskSpaceModule::Initialize(CConfiguration*, ISession* session) {
    m_Session = session;
    if (m_Path.empty()) {
        const char* home = getenv("HOME");
        m_Path = home && *home ? home : "/";
    }
    m_Timer.RegisterAsTimer(Loop, kCheckInterval, kCheckInterval);
    Check();
    CAgentService<CLowDiskSpaceService>::s_Instance = this;
    return true;
}

void CLowDiskSpaceModule::Halt() {
    if (CAgentService<CLowDiskSpaceService>::s_Instance == this)
        CAgentService<CLowDiskSpaceService>::s_Instance = nullptr;
    m_Timer.Unregister();
    m_Session = nullptr;
}

bool CLowDiskSpaceModule::ForceCheck() {
    if (m_Timer.IsRegistered()) m_Timer.SetNextFire(kCheckInterval);
    Check();
    return m_Low;
}

void CLowDiskSpaceModule::OnCheckTimer(CTimer*) { Check(); }

void CLowDiskSpaceModule::Check() {
    struct statvfs fs {};
    if (statvfs(m_Path.c_str(), &fs) != 0) return;
    long long freeBytes = (long long)fs.f_bavail * (long long)fs.f_frsize;
    if (freeBytes == m_LastFree) return;
    m_LastFree = freeBytes;
    if (m_Session) {
        char text[32];
        snprintf(text, sizeof text, "%lld", freeBytes / kMiB);
        m_Session->SetPingAttribute("FREE_MB", text);
    }
    // Two thresholds, so the state does not flap around one value.
    bool low = freeBytes < (m_Low ? 500 : 400) * kMiB;
    if (low == m_Low) return;
    m_Low = low;
    ForEachClient([&](CLowDiskSpaceClient* c) { c->OnDiskSpaceStateChanged(low); });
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
