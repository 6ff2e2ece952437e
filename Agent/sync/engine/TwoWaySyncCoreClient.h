#pragma once
// The two doors through which the sync engine reaches the agent: CTwoWaySyncCoreClient (service
// messages, file transfers, watchers, project and list notifications, LAN peers) and
// CItemStatusClient (item status answers and database trouble), with the records that travel
// through them.
//
// The engine calls every operation on its own thread and never deletes the clients: the agent
// object must outlive the engine (it is handed over with CTwoWaySyncCore::Initialize and
// replaced by a later Initialize). An implementation that needs another thread hands the work
// over itself; completions come back only through the core's facade (OnUploadRequestFinished,
// OnDownloadRequestFinished, HandleResponseMessage …), which posts them to the engine thread.
// Records are owned by the caller and valid only during the call; strings are UTF-8 bytes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/ProjectInfo.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/data/Json.h"
#include "common/os/FileSystem.h"

namespace velko {
class CThreadWithLoop;
class CDirectoryEntry;
}  // namespace velko

namespace velko::fsa {
struct SLanFileRequest;
}

namespace velko::sync {

// The error a browse request of a client hears when the service's answer cannot be read.
inline constexpr char kInvalidResponseError[] = "INVALID_RESPONSE";

class CWatcherClient;
class CWatcherInterface;

using StringMap = std::map<std::string, std::string>;

// Ask the agent to copy a file into the upload cache before it is sent.
struct SCacheRequest {
    int64_t m_RequestId = 0;  // the item id, quoted back in the completion
    std::string m_Path;
    std::string m_ProjectId;
    int64_t m_Mtime = 0;
    int64_t m_Size = 0;
    bool m_Virtual = false;  // from the virtual-root traits
};

// Ask the agent to upload a cached file.
struct SPushRequest {
    int64_t m_RequestId = 0;
    std::string m_RequestCachePath;
    std::string m_CachePath;
    std::string m_LocalPath;
    int64_t m_Mtime = 0;
    int64_t m_TransferSize = 0;
    int64_t m_Offset = 0;
    uint16_t m_MessageType = 0;  // 158 for a sync upload
    std::string m_RequestBody;   // sent as the message's variable-size header
    std::string m_Md5;
    std::string m_Extra;         // empty for sync uploads
    bool m_Flag = true;
    std::string m_ServerParentId;
    std::string m_ServerFileId;
    std::string m_ProjectPath;
};

// Produce a file by a local copy instead of a download.
struct SCopyRequest {
    int64_t m_RequestId = 0;
    std::string m_FileName;  // left empty by the copy command
    std::string m_SourcePath;
    std::string m_DestinationPath;
    std::string m_ExpectedMd5;
    int64_t m_Mtime = 0;
    int64_t m_Size = 0;
};

// A lock created or changed for the user interface.
struct SLockRequest {
    ELockRequestType m_RequestType = LOCK_REQ_LOCK_FILE;
    int64_t m_ItemId = 0;
    std::string m_Path;
    int64_t m_HolderId = 0;
    std::string m_Holder;
    std::string m_LockType;
    std::string m_Details;
};

struct SLockInfo {
    int32_t m_LockState = 0;
    int64_t m_LockTime = 0;
    std::string m_Holder;
    int64_t m_HolderId = 0;
    std::string m_Details;
};

// The status of one item for the user interface.
struct SSyncItemNotification {
    int64_t m_ItemId = 0;
    int64_t m_LastChange = 0;
    std::string m_Path;
    std::string m_ModifiedBy;  // only when not the agent's own user
    int64_t m_ModifiedById = 0;
    ESyncItemStatus m_Status = InSync;
    int32_t m_Type = ITEM_TYPE_FILE;  // a folder is 2
    ESyncOperation m_Operation = NO_SYNC_OPERATION;
    EItemPermissions m_Permissions = PERM_NONE;
    EPermissionsDenied m_Denied = NO_PERMISSIONS_DENIED;
    SLockInfo m_Lock;
    std::string m_ServerFileId;
    int64_t m_Size = 0;  // folders: the local size
    uint32_t m_Flags = 0;  // six bits copied from the item
};

struct SSyncItemInfo {
    ESyncItemStatus m_Status = InSync;
    int32_t m_Type = ITEM_TYPE_FILE;
    int64_t m_NodeId = 0;
    std::string m_ServerFileId;
    SLockInfo m_Lock;
};

struct SConflictResolvedNotification {
    std::string m_OriginalName;
    std::string m_NewName;
};

// Pending uploads under a folder (sent as "size" and "count").
struct SUploadInfo {
    int64_t m_Size = 0;
    int64_t m_Count = 0;
};

// One master project folder.
struct SSyncRootInfo {
    int64_t m_RootId = 0;
    EFsType m_FsType = FS_TYPE_REGULAR;
    bool m_Default = false;
    std::string m_Path;
};

// One child of a folder's status list.
struct SSyncStatusNotification {
    int64_t m_Id = 0;  // 0 for a project folder the master project folder holds without an item
    ESyncItemStatus m_Status = InSync;
    int32_t m_Type = ITEM_TYPE_FILE;
    EItemPermissions m_Permissions = PERM_NONE;
    EPermissionsDenied m_Denied = NO_PERMISSIONS_DENIED;
    int64_t m_ModifiedById = 0;
    std::string m_ModifiedBy;  // only when not the agent's own user
    SLockInfo m_Lock;
    std::string m_ServerFileId;
};
// A folder's children by name, with the folder's path.
struct SSyncStatusNotificationList : std::map<std::string, SSyncStatusNotification> {
    std::string m_Path;
};

struct SProgressStatus {
    int64_t m_ReceiveSize = 0;
    int64_t m_SendSize = 0;
    int64_t m_ReceiveCount = 0;
    int64_t m_SendCount = 0;
};

// Fetch one file through the agent's transfer service or a LAN peer.
struct SDownloadRequest {
    uint32_t m_TransferId = 0;
    uint32_t m_MessageId = 0;
    std::string m_FileId;
    std::string m_DestinationPath;
    int64_t m_Offset = 0;
    int64_t m_Size = 0;
    std::string m_Md5;
    int64_t m_Mtime = 0;
    std::string m_Name;
    std::string m_ChangedBy;
    std::string m_LanSource;
    int64_t m_Fspid = 0;
    // What the service's download request named besides (empty or 0 when it did not).
    std::string m_LocalPath;    // where the item lives once placed
    std::string m_ProjectPath;  // the item's path below its sync root
    int64_t m_ItemId = 0;
    std::string m_ProjectId;
    std::string m_ParentId;
    std::string m_MetaInfo;  // decoded bytes
    std::string m_FileKey;   // a LAN peer's key for the file: a secret, never logged
    int64_t m_ChangedById = 0;
    bool m_SyncDownload = false;  // a synced file (not a browse download)
    int64_t m_LanHint = -1;       // the LAN peer that holds the file; -1 none
    std::string m_LanPeerName;
};

struct SProjectListResponse {
    StringMap m_Params;        // the parameters of the request it answers
    std::string m_AcceptMode;  // "syncacceptmode"
    std::vector<SProjectInfo> m_Projects;
};
// Nothing in the engine builds it: the subscribed folders by project id.
struct SProjectFolderListResponse {
    std::map<std::string, std::string> m_Folders;
};

// Passed as plain numbers: 0 list received, 1 no request sent (offline, or a bad sync sequence
// still to be recovered), 2 request failed.
enum EProjectListResult : int32_t { PROJECT_LIST_RECEIVED = 0, PROJECT_LIST_NOT_SENT = 1, PROJECT_LIST_FAILED = 2 };
// 0 added, 1 updated, 2 removed.
enum EListItemChange : int32_t { LIST_ITEM_ADDED = 0, LIST_ITEM_UPDATED = 1, LIST_ITEM_REMOVED = 2 };

// The outcome of a lock or unlock request of the user interface.
enum ELockRequestResult : int32_t {
    LOCK_RESULT_DONE = 0,
    LOCK_RESULT_FAILED = 1,
    LOCK_RESULT_ITEM_GONE = 2,
    LOCK_RESULT_NOT_ON_SERVER = 3,
    LOCK_RESULT_REJECTED = 4,
    LOCK_RESULT_EXISTS = 5,
};

// Connecting a local folder to a project; the count goes with 3 only.
enum EProjectConnectStatus : int32_t {
    PROJECT_CONNECT_STARTED = 0,
    PROJECT_CONNECT_FINISHED = 1,
    PROJECT_CONNECT_FAILED = 2,
    PROJECT_CONNECT_PROGRESS = 3,
    PROJECT_CONNECT_NOTHING_TO_DO = 4,
    PROJECT_CONNECT_DISCONNECTED = 5,
};

class CTwoWaySyncCoreClient {
public:
    virtual void ReportError(ESyncError error, const StringMap& details) = 0;
    // Null when file-system events are unavailable or the watcher did not start.
    virtual CWatcherInterface* StartWatcher(const std::string& rootPath, CThreadWithLoop& thread,
                                            CWatcherClient* client) = 0;
    virtual void StopWatcher(CWatcherInterface* watcher) = 0;
    // flags: the header's flags; the low three bits are the priority.
    virtual void SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length, int flags) = 0;
    virtual void SendClientMessageFile(uint16_t type, uint32_t msgId, const std::string& path, bool deleteFile,
                                       int flags) = 0;
    virtual void SendChunkedMessageFile(uint16_t type, uint32_t msgId, const std::string& header,
                                        const std::string& path, bool deleteFile, int flags) = 0;
    // A new message id whose answer reaches the core's HandleResponseMessage; 0 when not sent.
    virtual uint32_t SendRequest(uint16_t type, const void* body, uint32_t length, int flags) = 0;
    virtual void RequestCacheFile(const SCacheRequest& request) = 0;
    // A file the engine will likely ask to cache soon: its copy may be made ahead, and the
    // request then answered from it. A hint; nothing by default.
    virtual void WarmCacheFile(const std::string& path, int64_t size, int64_t mtime) {
        (void)path;
        (void)size;
        (void)mtime;
    }
    virtual void RequestPushFile(const SPushRequest& request) = 0;
    virtual void RequestFSAPushFile(const SPushRequest& request) = 0;
    virtual void AbortPush(int64_t requestId, const std::string& cachePath) = 0;
    // The engine holds no command: no upload needs what was cached for one. Nothing by default.
    virtual void DropStaleSyncCopies() {}
    virtual void UpdateFSACacheFileKey(const SPushRequest& request) = 0;
    virtual void RequestCopyFile(const SCopyRequest& request) = 0;
    virtual void AbortCopy(int64_t requestId) = 0;
    virtual void RequestDownloadFile(const SDownloadRequest& request) = 0;
    virtual void AbortDownload(uint32_t transferId) = 0;
    // The engine refused a download request: the content the service sends with it under this
    // transfer id has nowhere to go and is dropped as it comes. Nothing by default.
    virtual void RefuseDownload(uint32_t transferId) { (void)transferId; }
    virtual os::EStatusCode GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path) = 0;
    virtual void NotifyUpdateProcessed(int64_t, int64_t, const std::string&, os::EStatusCode) {}
    virtual void NotifyModifiedFiles(int64_t, const std::vector<SSyncItemNotification>&) {}
    // False: the agent asked the user; the answer comes back through CommitUpdateCommand.
    virtual bool RequestCommitUpdateCommand(const char* command, const SSyncItemNotification& item) = 0;
    virtual void NotifyNewProject() = 0;
    virtual void NotifyProjectListChanged() = 0;
    virtual void NotifyProjectList(EProjectListResult result, const SProjectListResponse& response) = 0;
    virtual void NotifySubscribedFolderListChanged() = 0;
    virtual void NotifySubscribedFolderList(const SProjectFolderListResponse&) {}
    virtual void NotifyProjectStatistics(const std::string& projectId, const StringMap& statistics) = 0;
    virtual void NotifyProjectSubscriptionFinished(const std::string& projectId, const StringMap& params,
                                                   EProjectSubscriptionResult result) = 0;
    virtual void NotifyProjectQuotaStatusChanged(const std::string& projectId, const std::string& name,
                                                 bool outOfQuota) = 0;
    virtual void NotifyMasterProjectFolders(const std::vector<SSyncRootInfo>&) {}
    virtual void NotifyProgressStatus(const SProgressStatus& status) = 0;
    virtual void NotifyLockRequestResult(const StringMap& params, ELockRequestResult result) = 0;
    virtual void NotifyRequestLockedItemsEnd() = 0;
    virtual void NotifySyncListUpdated(const std::string& list, bool changed, long lastUpdate) = 0;
    virtual void NotifySyncListItemChanged(const std::string& list, EListItemChange change,
                                           const rapidjson::Value& item) = 0;
    virtual void NotifySyncList(const std::string& list, const rapidjson::Value& items,
                                const rapidjson::Value& filter, long lastUpdate) = 0;
    virtual void NotifyServerResponse(const std::string& command, int requestId, const std::string& body) = 0;
    virtual void NotifyImportEvent(EImportEvent event, const StringMap& params) = 0;
    virtual bool RequestLockFile(const SLockRequest& request) = 0;
    virtual void NotifyProjectConnectStatus(const std::string& projectId, const StringMap& params,
                                            EProjectConnectStatus status, int count) = 0;
    virtual bool RequestRenameLockedFile(const std::string& oldPath, const std::string& newPath) = 0;
    virtual void PingFSAServer(int64_t serverId) = 0;
    virtual void ConnectToFSAServer(const std::string& peer, const std::string& host, int64_t serverId,
                                    int port) = 0;
    virtual void DisonnectFSAServer(int64_t serverId) = 0;
    virtual long BeginLanChunkTransfer(fsa::SLanFileRequest& request) = 0;
    virtual void RequestHasFileCheck(int64_t serverId, const std::string& fileServerId, const std::string& md5,
                                     const std::string& fileKey) = 0;
    virtual void ReportEncryptionDetected(const StringMap&) {}

protected:
    ~CTwoWaySyncCoreClient() = default;
};

class CItemStatusClient {
public:
    virtual void NotifySyncStatus(const SSyncItemNotification& item) = 0;
    virtual void NotifySyncStatusList(const SSyncStatusNotificationList& list) = 0;
    virtual void NotifySyncInfo(const std::string& path, const StringMap& params, const SSyncItemInfo& info) = 0;
    virtual void NotifyConflictResolved(const SConflictResolvedNotification& notification) = 0;
    virtual void NotifyDroppedChange(EDropModificationReason reason, const std::string& path) = 0;
    // The same for several files at once below path; count: how many.
    virtual void NotifyDroppedChanges(EDropModificationReason reason, const std::string& path, int /*count*/) {
        NotifyDroppedChange(reason, path);
    }
    virtual void NotifyPermissionsDenied(EPermissionsDenied denied, int64_t itemId, EItemPermissions permissions,
                                         const std::string& path) = 0;
    virtual void NotifyDatabaseRebuild() = 0;
    // The database still fails as busy after five attempts: true tries again at once.
    virtual bool HandleDatabaseOpenFailure() = 0;

protected:
    ~CItemStatusClient() = default;
};

}  // namespace velko::sync
