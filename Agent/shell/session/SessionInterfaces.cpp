/*
 * Puts a CConnectionManager behind ISessionTransport by plain forwarding: the adapter methods pass
 * their arguments to m_Manager and hand back its result, adding no state, locking or checks. The
 * manager is held as a raw pointer and never deleted here, so it must be valid whenever the
 * adapter is called. Only the base class's default GetLocalAddressText does work of its own,
 * building text on top of GetLocalAddress.
 */
#include "Agent/shell/session/SessionInterfaces.h"

#include <arpa/inet.h>

#include "Agent/shell/net/ConnectionManager.h"

namespace velko {

int ISessionTransport::GetLocalAddressText(std::string& address) {
    uint32_t value = 0;
    int rc = GetLocalAddress(value);
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = value;
    inet_ntop(AF_INET, &in, dotted, sizeof dotted);
    address = dotted;
    return rc;
}

bool CConnectionManagerTransport::Start() { return m_Manager->Start(); }
void CConnectionManagerTransport::Stop() { m_Manager->Stop(); }
bool CConnectionManagerTransport::Send(const CMessage& message) { return m_Manager->Send(message); }
bool CConnectionManagerTransport::Send(const CSmartPtr<CPayloadProvider*>& provider) {
    return m_Manager->Send(provider);
}
CSmartPtr<CMessage*> CConnectionManagerTransport::NextMessage() { return m_Manager->NextMessage(); }
int CConnectionManagerTransport::GetLocalAddress(uint32_t& address) { return m_Manager->GetLocalAddress(address); }
int CConnectionManagerTransport::GetLocalAddressText(std::string& address) {
    return m_Manager->GetLocalAddressText(address);
}
std::string CConnectionManagerTransport::ServerName() { return m_Manager->ServerName(); }
void CConnectionManagerTransport::SetServerName(const std::string& host) { m_Manager->SetServerName(host); }
void CConnectionManagerTransport::SetInputLimit(uint32_t bytesPerSecond) { m_Manager->SetInputLimit(bytesPerSecond); }
void CConnectionManagerTransport::SetOutputLimit(uint32_t bytesPerSecond) {
    m_Manager->SetOutputLimit(bytesPerSecond);
}
void CConnectionManagerTransport::SetBaseChunkSize(uint32_t bytes) { m_Manager->SetBaseChunkSize(bytes); }
void CConnectionManagerTransport::SetInboundLogging(bool enabled) { m_Manager->SetInboundLogging(enabled); }
uint32_t CConnectionManagerTransport::ActivePort() { return m_Manager->ActivePort(); }
double CConnectionManagerTransport::LastActivityTime() { return m_Manager->LastActivityTime(); }

}  // namespace velko
