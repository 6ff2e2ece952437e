#include "Agent/sync/module/ModuleSyncBus.h"

#include <unistd.h>

#include <cmath>

#include "Agent/shell/services/Session.h"
#include "Agent/sync/module/TwoWaySyncModule.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {
constexpr uint16_t kSetSubscribeList = 219;  // "cl_sync_set_subscribe_list"
constexpr uint16_t kGetSubscribeList = 220;  // "cl_sync_get_subscribe_list"
}  // namespace

int CModuleSyncBusHost::ConnectionStatus() {
    return m_Module.m_Session ? m_Module.m_Session->SessionStatus() : sync::kSessionDisconnected;
}

void CModuleSyncBusHost::Disconnect() {
    if (m_Module.m_Session) m_Module.m_Session->Disconnect();
}

void CModuleSyncBusHost::Pause(bool pause) {
    if (m_Module.m_Session) m_Module.m_Session->Pause(pause);
}

void CModuleSyncBusHost::Reconnect() {
    if (m_Module.m_Session) m_Module.m_Session->Reconnect();
}

uint32_t CModuleSyncBusHost::SendRequest(uint16_t type, const std::string& body) {
    return m_Module.SendRequest(type, body.data(), static_cast<uint32_t>(body.size()), 0);
}

void CModuleSyncBusHost::SendSetPartialSubscribe(const std::string& payload) {
    m_Module.SendPartialSubscriptionRequest(kSetSubscribeList, payload, true);
}

bool CModuleSyncBusHost::SendGetPartialSubscribe(const std::string& document) {
    return m_Module.SendPartialSubscriptionRequest(kGetSubscribeList, document, false) != 0;
}

std::string CModuleSyncBusHost::EulaVersionAccepted() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::eula_version_accepted)
                                    : std::string();
}

void CModuleSyncBusHost::ResetEulaAcceptedVersion() {
    if (m_Module.m_Configuration) m_Module.m_Configuration->ResetEulaAcceptedVersion();
}

std::string CModuleSyncBusHost::Rcid() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::rcid) : std::string();
}

std::string CModuleSyncBusHost::UserId() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::user_id) : std::string();
}

int CModuleSyncBusHost::SyncProjectAcceptMode() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Numbers()->sync_project_accept_mode : -1;
}

std::string CModuleSyncBusHost::ConfigurationFolder() {
    return m_Module.m_Configuration ? m_Module.m_Configuration->Copy(&CConfiguration::m_ConfigurationFolder)
                                    : std::string();
}

void CModuleSyncBusHost::NoteSubscribedProjectsRequest() {
    platform::IClock& clock = m_Module.m_Clock ? *m_Module.m_Clock : platform::Clock();
    m_Module.m_LastSubscribedProjectsRequest = static_cast<long long>(std::floor(clock.Now()));
}

void CModuleSyncBusHost::RequestSubscribedProjects(bool force) { m_Module.RequestSubscribedProjects(force); }

// The out-of-storage status stays 0 until the projects' quota rules are built.
void CModuleSyncBusHost::RecomputeOutOfStorageStatus() {}

void CModuleSyncBusHost::ClearLowDiskWarning() {
    if (m_Module.m_Transfers) m_Module.m_Transfers->ClearLowDiskWarning();
}

bool CModuleSyncBusHost::CreateRebuildReport(const std::string& zipPath) {
    m_Module.RebuildArchive();
    return ::access(zipPath.c_str(), F_OK) == 0;
}

void CModuleSyncBusHost::ProcessFileInMpf(const std::string& path) {
    VLOG(3, "File at the top of the master project folder, not synced: " << LogText(path));
}

void CModuleSyncBusHost::AddCollapseNotification(sync::EPermissionsDenied denied, sync::EItemPermissions permissions,
                                                 const std::string& path) {
    VLOG(3, "Change refused: " << sync::EnumString(denied) << " (" << sync::EnumString(permissions)
                               << "): " << LogText(path));
    m_Module.m_DroppedChanges.AddCollapseNotification(denied, permissions, path);
}

}  // namespace velko
