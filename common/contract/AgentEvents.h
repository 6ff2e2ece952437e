#pragma once
// The agent events: what the agent posts to the desktop programs and what they post to it, as
// notifications on the session bus (common/notify). Each is a name and string pairs; the names
// are the wire's, shared by both sides through this header.
namespace velko::contract::events {

// Every event's dictionary carries its name and, when the agent has one, the agent's id.
inline constexpr char kEventNameKey[] = "event_name";
inline constexpr char kAgentIdKey[] = "agent-id";

// Posted by the agent: backup, restore and the file scan.
inline constexpr char kAddFda[] = "add-fda";
inline constexpr char kRestoreEnd[] = "restore_end";
inline constexpr char kRestoreFile[] = "restore_file";
inline constexpr char kRestoreFileEnd[] = "restore_file_end";
inline constexpr char kRestoreFolder[] = "restore_folder";
inline constexpr char kRestoreResume[] = "restore_resume";
inline constexpr char kRestoreStart[] = "restore_start";
inline constexpr char kRestoreTransfered[] = "restore_transfered";
inline constexpr char kScanActivity[] = "scan_activity";
inline constexpr char kStorageFolders[] = "storage_folders";
inline constexpr char kStorageQuota[] = "storage_quota";
inline constexpr char kStoreFileEnd[] = "store_file_end";
inline constexpr char kStoreFileStart[] = "store_file_start";
inline constexpr char kStoreProgress[] = "store_progress";
inline constexpr char kStorePushRemove[] = "store_push_remove";
inline constexpr char kStorePushStatus[] = "store_push_status";
inline constexpr char kStoreStatus[] = "store_status";
inline constexpr char kSyncCacheStatus[] = "sync_cache_status";

// Posted by the agent: two-way sync and its LAN exchange, answers to the programs' requests.
inline constexpr char kEulaAccept[] = "eula_accept";
inline constexpr char kLanEvent[] = "lan-event";
inline constexpr char kLansyncError[] = "lansync_error";
inline constexpr char kNotifyMissingItems[] = "notify_missing_items";
inline constexpr char kPermissionsViolations[] = "permissions_violations";
inline constexpr char kProjectImportEvent[] = "project_import_event";
inline constexpr char kProjectsPolicyChanged[] = "projects-policy-changed";
inline constexpr char kServerResponse[] = "server_response";
inline constexpr char kSyncConflictResolved[] = "sync_conflict_resolved";
inline constexpr char kSyncDwFileEnd[] = "sync_dw_file_end";
inline constexpr char kSyncDwFileStart[] = "sync_dw_file_start";
inline constexpr char kSyncDwProgress[] = "sync_dw_progress";
inline constexpr char kSyncError[] = "sync_error";
inline constexpr char kSyncInfo[] = "sync_info";
inline constexpr char kSyncItem[] = "sync_item";
inline constexpr char kSyncListChanged[] = "sync_list_changed";
inline constexpr char kSyncListItem[] = "sync_list_item";
inline constexpr char kSyncNewProject[] = "sync_new_project";
inline constexpr char kSyncProgress[] = "sync_progress";
inline constexpr char kSyncProjectQuota[] = "sync_project_quota";
inline constexpr char kSyncQuotaStatus[] = "sync_quota_status";
inline constexpr char kSyncResponse[] = "sync_response";
inline constexpr char kSyncStatus[] = "sync_status";
inline constexpr char kSyncStatusList[] = "sync_status_list";
inline constexpr char kSyncUpFileEnd[] = "sync_up_file_end";
inline constexpr char kSyncUpFileStart[] = "sync_up_file_start";
inline constexpr char kSyncUpProgress[] = "sync_up_progress";

// Posted by the agent: notices, the session, settings the programs reread.
inline constexpr char kAnnouncement[] = "announcement";
inline constexpr char kExecuteCommand[] = "execute_command";
inline constexpr char kPaymentEnabled[] = "payment_enabled";
inline constexpr char kReinitShareInfo[] = "reinit_share_info";
inline constexpr char kReloadBandwidth[] = "reload_bandwidth";
inline constexpr char kReloadPopupTresholds[] = "reload_popup_tresholds";
inline constexpr char kRoutingNetworkAdapter[] = "routing_network_adapter";
inline constexpr char kShowMessage[] = "show_message";
inline constexpr char kSpeedStatus[] = "speed_status";
inline constexpr char kStartLogging[] = "start_logging";
inline constexpr char kUpgradeAction[] = "upgrade_action";
inline constexpr char kUpgradeMessage[] = "upgrade_message";
inline constexpr char kUserMessage[] = "user_message";

// Posted by the programs (request_stop, request_restart, request_disconnect and show_message
// are posted by the agent too).
inline constexpr char kReqStorageFolders[] = "req_storage_folders";
inline constexpr char kRequestConnect[] = "request_connect";
inline constexpr char kRequestDisconnect[] = "request_disconnect";
inline constexpr char kRequestRelaunchStop[] = "request_relaunch_stop";
inline constexpr char kRequestRestart[] = "request_restart";
inline constexpr char kRequestStop[] = "request_stop";
inline constexpr char kRequestSuspend[] = "request_suspend";
inline constexpr char kRequestUnsuspend[] = "request_unsuspend";
inline constexpr char kSyncRequest[] = "sync_request";

}  // namespace velko::contract::events
