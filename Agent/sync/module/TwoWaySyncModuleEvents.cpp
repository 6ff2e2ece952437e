// The module's agent events: what the user-facing programs ask of sync (OnAgentEvent) and the
// engine's notices that become events for them. Engine notices arrive on the engine thread.
#include "Agent/sync/module/TwoWaySyncModule.h"

namespace velko {

// --- CNotificationClient (main loop) ---
void CTwoWaySyncModule::OnReportStatus() {}
void CTwoWaySyncModule::OnAgentEvent(const std::string&, const std::map<std::string, std::string>&) {}

// --- Events the module sends of its own accord ---
void CTwoWaySyncModule::SendQuotaStatusEvent() {}
void CTwoWaySyncModule::SendSyncErrorEvent(sync::ESyncError, const StringMap&) {}

// --- sync::CTwoWaySyncCoreClient notices (engine thread) ---
bool CTwoWaySyncModule::RequestCommitUpdateCommand(const char*, const sync::SSyncItemNotification&) { return true; }
void CTwoWaySyncModule::NotifyNewProject() {}
void CTwoWaySyncModule::NotifyProjectListChanged() {}
void CTwoWaySyncModule::NotifyProjectList(sync::EProjectListResult, const sync::SProjectListResponse&) {}
void CTwoWaySyncModule::NotifySubscribedFolderListChanged() {}
void CTwoWaySyncModule::NotifyProjectStatistics(const std::string&, const StringMap&) {}
void CTwoWaySyncModule::NotifyProjectSubscriptionFinished(const std::string&, const StringMap&, sync::EProjectSubscriptionResult) {}
void CTwoWaySyncModule::NotifyProjectQuotaStatusChanged(const std::string&, const std::string&, bool) {}
void CTwoWaySyncModule::NotifyProgressStatus(const sync::SProgressStatus&) {}
void CTwoWaySyncModule::NotifyLockRequestResult(const StringMap&, sync::ELockRequestResult) {}
void CTwoWaySyncModule::NotifyRequestLockedItemsEnd() {}
void CTwoWaySyncModule::NotifySyncListUpdated(const std::string&, bool, long) {}
void CTwoWaySyncModule::NotifySyncListItemChanged(const std::string&, sync::EListItemChange, const rapidjson::Value&) {}
void CTwoWaySyncModule::NotifySyncList(const std::string&, const rapidjson::Value&, const rapidjson::Value&, long) {}
void CTwoWaySyncModule::NotifyServerResponse(const std::string&, int, const std::string&) {}
void CTwoWaySyncModule::NotifyImportEvent(sync::EImportEvent, const StringMap&) {}
bool CTwoWaySyncModule::RequestLockFile(const sync::SLockRequest&) { return false; }
void CTwoWaySyncModule::NotifyProjectConnectStatus(const std::string&, const StringMap&, sync::EProjectConnectStatus, int) {}
bool CTwoWaySyncModule::RequestRenameLockedFile(const std::string&, const std::string&) { return false; }

// --- sync::CItemStatusClient (engine thread) ---
void CTwoWaySyncModule::NotifySyncStatus(const sync::SSyncItemNotification&) {}
void CTwoWaySyncModule::NotifySyncStatusList(const sync::SSyncStatusNotificationList&) {}
void CTwoWaySyncModule::NotifySyncInfo(const std::string&, const StringMap&, const sync::SSyncItemInfo&) {}
void CTwoWaySyncModule::NotifyConflictResolved(const sync::SConflictResolvedNotification&) {}
void CTwoWaySyncModule::NotifyDroppedChange(sync::EDropModificationReason, const std::string&) {}
void CTwoWaySyncModule::NotifyPermissionsDenied(sync::EPermissionsDenied, int64_t, sync::EItemPermissions, const std::string&) {}
void CTwoWaySyncModule::NotifyDatabaseRebuild() {}
bool CTwoWaySyncModule::HandleDatabaseOpenFailure() { return false; }

}  // namespace velko
