#pragma once
// What the desktop programs' sync requests (SyncRequests.h) and the sync events (SyncEvents.h)
// reach, as two narrow interfaces so both are tested over recorders:
//
//   ISyncBusEngine  the engine facade calls they make, nothing else. CCoreSyncBusEngine
//                   (CoreSyncBusEngine.h) is the one over sync::CTwoWaySyncCore; the recording
//                   engine of testing/RecordingSyncBus.h keeps every call as a line.
//   ISyncBusHost    what the two-way sync module and its session give them: the connection
//                   status and the requests that change it, sending a request to the service,
//                   a few settings, and the module's own bookkeeping.
//
// Threads: the requests call both from the main loop; the events call them from the engine
// thread (engine notices) or the main loop (status reports). Operations marked "waits" block
// until the engine thread ran them (or answer at once while the engine does not run); called on
// the engine thread they run directly. Everything else returns at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "common/data/Json.h"

namespace velko::sync {

// The session's connection status value of a logged-in session.
inline constexpr int kSessionLoggedIn = 4;
// The session's status value of a disconnected session.
inline constexpr int kSessionDisconnected = 1;

class ISyncBusEngine {
public:
    virtual ~ISyncBusEngine() = default;

    // --- posted ---
    virtual void RequestSubscribedProjects(const StringMap& params) = 0;
    virtual void RequestNotSubscribedProjects(const StringMap& params) = 0;
    virtual void CommitProjectList() = 0;
    // Into a master project folder (root id), or (second form) a new external folder at path.
    virtual void RequestSubscribeProject(const std::string& projectId, const std::string& folderId,
                                         const StringMap& params, long long rootId) = 0;
    virtual void RequestSubscribeProjectAt(const std::string& projectId, const StringMap& params,
                                           const std::string& path) = 0;
    virtual void SetExternalProjectPath(const std::string& projectId, const std::string& path) = 0;
    virtual void RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                                       const StringMap& params) = 0;
    virtual void CreateExternalProject(const std::string& path, const std::string& name) = 0;
    virtual void RequestCreateExternalProjectWithOwner(const std::string& path, const std::string& owner,
                                                       const std::string& password, const std::string& name) = 0;
    virtual void RequestCreateExternalProjectWithOwnerId(const std::string& path, const std::string& ownerId,
                                                         const std::string& name) = 0;
    virtual void RequestSyncStatusList(const std::string& path) = 0;
    virtual void UnsubscribeProject(const std::string& path) = 0;
    virtual void UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) = 0;
    virtual void RequestLockFile(const std::string& path, const std::string& lockType, const std::string& details,
                                 long expiry, const StringMap& params) = 0;
    virtual void RequestUnlockFile(const std::string& path, const StringMap& params) = 0;
    virtual void RequestLockedItems() = 0;
    virtual void RequestSyncInfo(const std::string& path, const StringMap& params) = 0;
    virtual void RequestSyncStatus(const std::string& path) = 0;
    virtual void RequestSyncLists(const std::string& listName) = 0;
    virtual void RequestBrowseCommand(std::unique_ptr<rapidjson::Document> request) = 0;
    virtual void RequestBrowseFolder(std::unique_ptr<rapidjson::Document> request) = 0;
    virtual void RequestBrowsePutFile(std::unique_ptr<rapidjson::Document> request) = 0;
    virtual void RequestBrowseFile(std::unique_ptr<rapidjson::Document> request, const std::string& path) = 0;
    virtual void RequestCancelBrowseFile(int requestId) = 0;
    virtual void RequestImport(const std::string& rootPath) = 0;
    virtual void RequestCheckOutOfDisk(long long rootId) = 0;
    virtual void CommitUpdateCommand(const std::string& command, long long itemId) = 0;
    virtual void UpdateProjectFolderPath(long long rootId, const std::string& path) = 0;
    // A violation list in its text form, to be fixed with the default folder.
    virtual void FixPermissions(const std::string& violations, const std::string& defaultFolder) = 0;

    // --- waits ---
    // The local path of a service file id; empty when unknown or the engine does not run.
    virtual std::string GetPathForFileId(const std::string& fileId) = 0;
    // Pending uploads below a folder; false (and zeros) when not found or the engine does not run.
    virtual bool GetFolderUploadInfo(const std::string& path, SUploadInfo& info) = 0;
    // The permission violations in their text form; none when the engine could not make a list
    // (it does not run).
    virtual std::optional<std::string> GetPermissionsViolationList(bool disableMove, int limit) = 0;
};

class ISyncBusHost {
public:
    virtual ~ISyncBusHost() = default;

    // --- the session (main loop) ---
    virtual int ConnectionStatus() = 0;
    virtual void Disconnect() = 0;
    virtual void Pause(bool pause) = 0;
    virtual void Reconnect() = 0;
    // A request of that type whose answer the module routes by id; 0 when it was not sent.
    virtual uint32_t SendRequest(uint16_t type, const std::string& body) = 0;
    // "cl_sync_set_subscribe_list" with the program's payload, its answer handled by the module.
    virtual void SendSetPartialSubscribe(const std::string& payload) = 0;
    // "cl_sync_get_subscribe_list" with the request document; false when it was not sent (the
    // answer's handler is then withdrawn again).
    virtual bool SendGetPartialSubscribe(const std::string& document) = 0;

    // --- settings ---
    virtual std::string EulaVersionAccepted() = 0;
    virtual void ResetEulaAcceptedVersion() = 0;
    virtual std::string Rcid() = 0;
    virtual std::string UserId() = 0;
    virtual int SyncProjectAcceptMode() = 0;
    virtual std::string ConfigurationFolder() = 0;

    // --- the module ---
    // A program asked for the subscribed projects: its time starts the 2 s window.
    virtual void NoteSubscribedProjectsRequest() = 0;
    // The module's own request for the subscribed projects (force: regardless of the window).
    virtual void RequestSubscribedProjects(bool force) = 0;
    // The subscribed projects as the engine answered: the out-of-storage status follows them.
    virtual void RecomputeOutOfStorageStatus(const std::vector<SProjectInfo>& projects) = 0;
    virtual void ClearLowDiskWarning() = 0;
    // Writes the rebuild report archive at that path (an existing file replaced); false on failure.
    virtual bool CreateRebuildReport(const std::string& zipPath) = 0;
    // A file placed at the top of the master project folder.
    virtual void ProcessFileInMpf(const std::string& path) = 0;
    // A local change refused for lack of permission, for the collapsed notice.
    virtual void AddCollapseNotification(EPermissionsDenied denied, EItemPermissions permissions,
                                         const std::string& path) = 0;
};

}  // namespace velko::sync
