// The module's agent events: what the user-facing programs ask of sync (OnAgentEvent, through
// the request table of Agent/sync/module/bus) and the engine's notices that become events for
// them (through the events' vocabulary there). Engine notices arrive on the engine thread.
#include "Agent/sync/module/ModuleSyncBus.h"
#include "Agent/sync/module/TwoWaySyncModule.h"

#include "Agent/shell/services/ChunkService.h"
#include "common/base/Logger.h"

namespace velko {

// --- CNotificationClient (main loop) ---
void CTwoWaySyncModule::OnReportStatus() {
    // True forces the request past the throttle that holds back an unforced one sent within about
    // two seconds of the last. The engine answers later through NotifyProjectList, so the status
    // sent by the next call is the one already held, not one worked out from this request.
    RequestSubscribedProjects(true);
    SendQuotaStatusEvent();
}

// Name and parameters go on unread. With sync off, a "file-info" request for file 61 is still
// answered at once, by a "sync_response" with an empty "file-path".
void CTwoWaySyncModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    m_Bus->m_Requests.OnAgentEvent(name, parameters);
}

// --- Events the module sends of its own accord ---
// Main loop: the upload service is published and withdrawn there.
void CTwoWaySyncModule::SendQuotaStatusEvent() {
    VLOG(4, "Out of storage status changed: " << m_OutOfStorageStatus);
    // The instance is null while no upload service is published. That skips only the service's own
    // update; the event to the programs goes out either way.
    if (CChunkService* chunks = CAgentService<CChunkService>::s_Instance) chunks->UpdateStoreStatus();
    else VLOG(4, "Out of storage status not passed on: no chunked upload service");
    // Sent without comparing it to the last value, so a status report repeats an unchanged status.
    m_Bus->m_Events.NotifyQuotaStatus(m_OutOfStorageStatus);
}

void CTwoWaySyncModule::SendSyncErrorEvent(sync::ESyncError error, const StringMap& details) {
    m_Bus->m_Events.NotifySyncError(error, details);
}

// --- sync::CTwoWaySyncCoreClient notices (engine thread) ---
bool CTwoWaySyncModule::RequestCommitUpdateCommand(const char* command, const sync::SSyncItemNotification& item) {
    // The result is the engine's answer, so it has to be known before this call returns on the
    // engine thread.
    return m_Bus->m_Events.RequestCommitUpdateCommand(command, item);
}

void CTwoWaySyncModule::NotifyNewProject() { m_Bus->m_Events.NotifyNewProject(); }

void CTwoWaySyncModule::NotifyProjectListChanged() { m_Bus->m_Events.NotifyProjectListChanged(); }

void CTwoWaySyncModule::NotifyProjectList(sync::EProjectListResult result, const sync::SProjectListResponse& response) {
    // Besides answering the programs, a "subscribed-projects" list decides the out-of-storage
    // status. For user 7, a project of owner 8 over quota gives 1, one of user 7's own gives 2,
    // and none over quota gives 0. Lists for other commands leave the status as it was.
    m_Bus->m_Events.NotifyProjectList(result, response);
}

// The notice ends here and no event is made of it.
void CTwoWaySyncModule::NotifySubscribedFolderListChanged() {}

void CTwoWaySyncModule::NotifyProjectStatistics(const std::string& projectId, const StringMap& statistics) {
    m_Bus->m_Events.NotifyProjectStatistics(projectId, statistics);
}

// The unnamed map is dropped: only the project id and the result are passed on.
void CTwoWaySyncModule::NotifyProjectSubscriptionFinished(const std::string& projectId, const StringMap&,
                                                          sync::EProjectSubscriptionResult result) {
    m_Bus->m_Events.NotifyProjectSubscriptionFinished(projectId, result);
}

// Concerns a single project; m_OutOfStorageStatus is not touched here.
void CTwoWaySyncModule::NotifyProjectQuotaStatusChanged(const std::string& projectId, const std::string& name,
                                                        bool outOfQuota) {
    m_Bus->m_Events.NotifyProjectQuotaStatusChanged(projectId, name, outOfQuota);
}

void CTwoWaySyncModule::NotifyProgressStatus(const sync::SProgressStatus& status) {
    m_Bus->m_Events.NotifyProgressStatus(status);
}

void CTwoWaySyncModule::NotifyLockRequestResult(const StringMap& params, sync::ELockRequestResult result) {
    m_Bus->m_Events.NotifyLockRequestResult(params, result);
}

void CTwoWaySyncModule::NotifyRequestLockedItemsEnd() {}

// The trailing number is dropped, while NotifySyncList does pass its lastUpdate on.
void CTwoWaySyncModule::NotifySyncListUpdated(const std::string& list, bool changed, long) {
    m_Bus->m_Events.NotifySyncListUpdated(list, changed);
}

// The item is a reference into a JSON document the caller owns. Whatever must outlive the call
// needs a deep copy made with an allocator of its own.
void CTwoWaySyncModule::NotifySyncListItemChanged(const std::string& list, sync::EListItemChange change,
                                                  const rapidjson::Value& item) {
    m_Bus->m_Events.NotifySyncListItemChanged(list, change, item);
}

void CTwoWaySyncModule::NotifySyncList(const std::string& list, const rapidjson::Value& items,
                                       const rapidjson::Value& filter, long lastUpdate) {
    m_Bus->m_Events.NotifySyncList(list, items, filter, lastUpdate);
}

void CTwoWaySyncModule::NotifyServerResponse(const std::string& command, int requestId, const std::string& body) {
    m_Bus->m_Events.NotifyServerResponse(command, requestId, body);
}

void CTwoWaySyncModule::NotifyImportEvent(sync::EImportEvent event, const StringMap& params) {
    m_Bus->m_Events.NotifyImportEvent(event, params);
}

bool CTwoWaySyncModule::RequestLockFile(const sync::SLockRequest& request) {
    // Like RequestCommitUpdateCommand, this returns a decision to the engine and cannot be turned
    // into a posted notice.
    return m_Bus->m_Events.RequestLockFile(request);
}

void CTwoWaySyncModule::NotifyProjectConnectStatus(const std::string& projectId, const StringMap&,
                                                   sync::EProjectConnectStatus status, int) {
    m_Bus->m_Events.NotifyProjectConnectStatus(projectId, status);
}

// Refuses whatever the two paths are, and tells the programs nothing.
bool CTwoWaySyncModule::RequestRenameLockedFile(const std::string&, const std::string&) { return false; }

// --- sync::CItemStatusClient (engine thread) ---
void CTwoWaySyncModule::NotifySyncStatus(const sync::SSyncItemNotification& item) {
    m_Bus->m_Events.NotifySyncStatus(item);
}

// The engine's list names no folder: the answer carries an empty path.
void CTwoWaySyncModule::NotifySyncStatusList(const sync::SSyncStatusNotificationList& list) {
    // The engine's list is turned into entries here, before the call, so the event code receives
    // the path and the entries separately.
    m_Bus->m_Events.NotifySyncStatusList(list.m_Path, sync::StatusListEntries(list));
}

void CTwoWaySyncModule::NotifySyncInfo(const std::string& path, const StringMap&, const sync::SSyncItemInfo& info) {
    m_Bus->m_Events.NotifySyncInfo(path, info);
}

void CTwoWaySyncModule::NotifyConflictResolved(const sync::SConflictResolvedNotification& notification) {
    m_Bus->m_Events.NotifyConflictResolved(notification);
}

void CTwoWaySyncModule::NotifyDroppedChange(sync::EDropModificationReason reason, const std::string& path) {
    // For a file dropped at the top of the master project folder this also moves the file, before
    // returning. With "Personal Documents/report.txt" already there, a dropped "report.txt"
    // becomes "report 1.txt" and a "show_message" event follows; a file named "Icon\r" stays in
    // place without an event.
    m_Bus->m_Events.NotifyDroppedChange(reason, path);
}

void CTwoWaySyncModule::NotifyPermissionsDenied(sync::EPermissionsDenied denied, int64_t itemId,
                                                sync::EItemPermissions permissions, const std::string& path) {
    m_Bus->m_Events.NotifyPermissionsDenied(denied, itemId, permissions, path);
}

void CTwoWaySyncModule::NotifyDatabaseRebuild() { m_Bus->m_Events.NotifyDatabaseRebuild(); }

// The engine takes the returned value as its answer, so it must be passed back unchanged.
bool CTwoWaySyncModule::HandleDatabaseOpenFailure() { return m_Bus->m_Events.HandleDatabaseOpenFailure(); }

}  // namespace velko
