/*
 * Moves the session between connection states and posts each change made through
 * SetConnectionStatus to the notification manager. Initialize must come first, because Connect
 * does nothing while the status is none. Halt disconnects, unregisters and returns to none, after
 * which Initialize is accepted again.
 */
#include "Agent/shell/standins/BasicProtocol.h"

#include "Agent/shell/AgentGlobals.h"

namespace velko {

CBasicProtocolBase::CBasicProtocolBase() = default;

// Halt returns at once when the status is none, so destruction after an explicit Halt does not
// unregister twice.
CBasicProtocolBase::~CBasicProtocolBase() { Halt(); }

bool CBasicProtocolBase::Initialize(CConfiguration* configuration, CConnectionManager* connectionManager) {
    if (m_Status != kConnectionStatusNone) return false;
    m_Configuration = configuration;
    m_ConnectionManager = connectionManager;
    AgentNotificationManager.AddClient(this);
    SetConnectionStatus(kConnectionStatusDisconnected);
    m_HardwareChangeApproved = false;
    return true;
}

void CBasicProtocolBase::Connect() {
    VLOG(3, "Connect");
    if (m_Status != kConnectionStatusDisconnected && m_Status != kConnectionStatusWaitingReconnect) return;
    SetConnectionStatus(kConnectionStatusConnecting);
    if (m_ConnectionManager) m_ConnectionManager->Start();
}

void CBasicProtocolBase::Reconnect() {
    VLOG(3, "Reconnect");
    if (m_ConnectionManager) m_ConnectionManager->Stop();
    if (m_Status == kConnectionStatusNone) return;
    // Set directly, so no "disconnected" is posted; Connect then passes its status check and posts
    // "connecting" even if that was already the status.
    m_Status = kConnectionStatusDisconnected;
    Connect();
}

void CBasicProtocolBase::Disconnect() {
    VLOG(3, "Disconnect");
    if (m_Status == kConnectionStatusDisconnected || m_Status == kConnectionStatusNone) return;
    SetConnectionStatus(kConnectionStatusDisconnected);
    if (m_ConnectionManager) m_ConnectionManager->Stop();
}

void CBasicProtocolBase::Halt() {
    if (m_Status == kConnectionStatusNone) return;
    Disconnect();
    AgentNotificationManager.RemoveClient(this);
    m_Status = kConnectionStatusNone;  // not posted
}

void CBasicProtocolBase::SetConnectionStatus(EConnectionStatus status) {
    // A repeated status is dropped, which keeps m_StatusTime at the moment the state was entered;
    // OnReportStatus sends that same time again.
    if (status == m_Status) return;
    m_Status = status;
    m_StatusTime = long(time(nullptr));
    AgentNotificationManager.NotifyConnectionStatusChanged(status, m_StatusTime);
}

void CBasicProtocolBase::FireNotification(const char* name, const void* first, const void* second) {
    ForEachClient([&](CBasicProtocolClient* c) { c->OnNotification(name, first, second); });
}

void CBasicProtocolBase::OnReportStatus() { AgentNotificationManager.NotifyConnectionStatusChanged(m_Status, m_StatusTime); }

}  // namespace velko
