#pragma once
// The sync events for the desktop programs: each engine notice the two-way sync module turns
// into an agent event, with its keys in their order and each value written as the programs read
// it, and the few notices handled without an event. The texts built here (the project list
// document, the status list text) are free functions so they can be checked byte for byte.
//
// Threads: the notices arrive on the engine thread; "sync_quota_status" also from the main loop.
// Events go to an ISyncEventSink, which may be called from any thread (the notification
// manager's queue in the agent, a recorder in tests). The object holds no state of its own; it
// reads the smart-lock state (locked) and calls the engine (directly on the engine thread) and
// the host. Everything it is given must outlive it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Agent/sync/module/bus/SmartLockState.h"
#include "Agent/sync/module/bus/SyncBusInterfaces.h"

namespace velko::sync {

using EventPairs = std::vector<std::pair<std::string, std::string>>;

class ISyncEventSink {
public:
    virtual ~ISyncEventSink() = default;
    virtual void Post(const std::string& name, const EventPairs& pairs) = 0;
};

// Posts through the agent's notification manager (common/config's NotificationManager()).
class CNotificationEventSink : public ISyncEventSink {
public:
    void Post(const std::string& name, const EventPairs& pairs) override;
};

// Formatted texts are kept below 1,024 bytes, as the programs' fields expect.
inline constexpr size_t kEventTextLimit = 1023;
// The longest prefix of at most limit bytes that does not end inside a UTF-8 sequence.
std::string CutAtUtf8Boundary(std::string_view text, size_t limit = kEventTextLimit);

// "project-list": every text element escaped (the service writes ids and names, the user paths).
std::string ProjectListDocument(const std::vector<SProjectInfo>& projects);

// One child of a folder in the status list text.
struct SStatusListEntry {
    std::string m_Name;
    int32_t m_Type = ITEM_TYPE_FILE;
    int32_t m_Status = 0;
    int32_t m_Permissions = 0;
    int32_t m_Denied = 0;
    std::string m_ModifiedBy;
    std::string m_FileId;
    int64_t m_ItemId = 0;
    int32_t m_LockType = 0;
    std::string m_LockHolder;  // with a lock only
    int64_t m_LockTime = 0;    // with a lock only
};
// "list" of "sync_status_list": the count, then each child (give them in name order).
std::string StatusListText(const std::vector<SStatusListEntry>& entries);
// The engine's list as entries in name order (fields it does not carry stay at their defaults).
std::vector<SStatusListEntry> StatusListEntries(const SSyncStatusNotificationList& list);

// "project_import_event"'s "params": key "=" value, each pair followed by the byte 0x18.
std::string ImportEventParams(const StringMap& params);

class CSyncEvents {
public:
    CSyncEvents(ISyncEventSink& sink, ISyncBusEngine& engine, ISyncBusHost& host, CSmartLockState& smartLock)
        : m_Sink(sink), m_Engine(engine), m_Host(host), m_SmartLock(smartLock) {}

    // --- "sync_response" ---
    // An answer to an "auto-accept" request sends nothing: its new projects are subscribed.
    void NotifyProjectList(EProjectListResult result, const SProjectListResponse& response);
    void NotifyProjectSubscriptionFinished(const std::string& projectId, EProjectSubscriptionResult result);
    void NotifyLockRequestResult(const StringMap& params, ELockRequestResult result);
    void NotifySyncList(const std::string& list, const rapidjson::Value& items, const rapidjson::Value& attributes,
                        long lastUpdated);
    void NotifyFileInfo(const std::string& fileId, const std::string& path);
    void NotifyFolderInfo(const std::string& path, const std::string& fid, bool found, const SUploadInfo& info);
    // Nothing without a list (the engine could not make one).
    void NotifyPermissionsViolation(const std::optional<std::string>& violations);
    void NotifyProjectConnectStatus(const std::string& projectId, EProjectConnectStatus status);

    // --- status ---
    void NotifyProgressStatus(const SProgressStatus& status);
    void NotifySyncStatusList(const std::string& path, const std::vector<SStatusListEntry>& entries);
    void NotifySyncStatus(const SSyncItemNotification& item);
    void NotifySyncInfo(const std::string& path, const SSyncItemInfo& info);
    void NotifyConflictResolved(const SConflictResolvedNotification& notification);
    void NotifyQuotaStatus(uint32_t status);

    // --- projects and lists ---
    void NotifyNewProject();
    void NotifyProjectListChanged();
    void NotifyProjectQuotaStatusChanged(const std::string& projectId, const std::string& name, bool outOfQuota);
    void NotifySyncListUpdated(const std::string& list, bool changed);
    void NotifySyncListItemChanged(const std::string& list, EListItemChange change, const rapidjson::Value& item);
    void NotifyImportEvent(EImportEvent event, const StringMap& params);
    void NotifyMissingItems(const std::string& path, long files, long folders);
    void NotifyProjectStatistics(const std::string& projectId, const StringMap& statistics);

    // --- answers of the service ---
    void NotifyServerResponse(const std::string& command, int requestId, const std::string& payload);
    // The partial-subscription answers: a successful "set-partial-subscribe" carries no payload.
    void NotifyPartialSubscription(const std::string& command, bool result, const std::string& payload);

    // --- commits, locks, errors and notices ---
    // False when the commit waits for the program's confirmation ("request-commit-update" sent).
    bool RequestCommitUpdateCommand(const char* command, const SSyncItemNotification& item);
    bool RequestLockFile(const SLockRequest& request);
    void NotifyDroppedChange(EDropModificationReason reason, const std::string& path);
    // A file dropped at the top of the master project folder was moved from `path` into the
    // drop folder: the user is told where it went.
    void NotifyMovedToDropFolder(const std::string& masterProjectFolder, const std::string& path,
                                 const std::string& dropFolder, bool limitedConnection);
    void NotifyPermissionsDenied(EPermissionsDenied denied, int64_t itemId, EItemPermissions permissions,
                                 const std::string& path);
    void NotifyDatabaseRebuild();
    bool HandleDatabaseOpenFailure();
    void NotifySyncError(ESyncError error, const StringMap& params);
    void NotifyEulaAccept(bool remind);

private:
    void SubscribeNewProjects(const SProjectListResponse& response);
    void Post(const char* name, EventPairs pairs) { m_Sink.Post(name, pairs); }

    ISyncEventSink& m_Sink;
    ISyncBusEngine& m_Engine;
    ISyncBusHost& m_Host;
    CSmartLockState& m_SmartLock;
};

}  // namespace velko::sync
