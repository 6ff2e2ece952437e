#include "Agent/shell/session/SessionInterfaces.h"

#include "Agent/shell/net/ConnectionManager.h"

namespace velko {

bool CConnectionManagerTransport::Start() { return m_Manager->Start(); }
void CConnectionManagerTransport::Stop() { m_Manager->Stop(); }
bool CConnectionManagerTransport::Send(const CMessage& message) { return m_Manager->Send(message); }
bool CConnectionManagerTransport::Send(const CSmartPtr<CPayloadProvider*>& provider) {
    return m_Manager->Send(provider);
}
CSmartPtr<CMessage*> CConnectionManagerTransport::NextMessage() { return m_Manager->NextMessage(); }
int CConnectionManagerTransport::GetLocalAddress(uint32_t& address) { return m_Manager->GetLocalAddress(address); }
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
