#pragma once
// The two-way sync engine of one account. It owns the sync database connection, the tables over
// it, the path cache, the file-system strategies, the command scheduler and every manager that
// takes part in syncing, and runs all of them on one loop thread of its own.
//
// Threads: Initialize, Halt and the destructor run on the caller's thread (the agent's main loop,
// or the engine thread itself when the agent re-initialises after a rebuild); every other member
// runs on the engine thread, reached through the facade CTwoWaySyncCore, which posts to
// CallQueue(). Nothing is locked: state belongs to the engine thread. Status() may be read from
// any thread.
//
// Failures: no exception leaves an engine operation. Every entry point runs under the guard
// (VELKO_SYNC_GUARD) whose catch clauses hand the exception to ProcessException, which counts it
// and decides between a rescan of the projects, a restart of the engine and a rebuild of the
// database. A failed start is retried every 5 s.
//
// The clients (CTwoWaySyncCoreClient, CItemStatusClient) are not owned and must outlive the
// engine.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/sync/changes/ObsoleteItems.h"
#include "Agent/sync/changes/UpdatedItems.h"
#include "Agent/sync/engine/EncryptionDetectionManager.h"
#include "Agent/sync/engine/EngineChanges.h"
#include "Agent/sync/engine/FileContentManager.h"
#include "Agent/sync/engine/OutOfDiskManager.h"
#include "Agent/sync/engine/ProjectManager.h"
#include "Agent/sync/engine/SyncConfig.h"
#include "Agent/sync/engine/SyncErrors.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/ListsManager.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "Agent/sync/engine/FileCache.h"
#include "Agent/sync/roots/VirtualFileSystemTraits.h"
#include "Agent/sync/commands/ErrorManager.h"
#include "Agent/sync/commands/FolderStatusManager.h"
#include "Agent/sync/commands/PermissionsUpdate.h"
#include "Agent/sync/commands/ProgressManager.h"
#include "Agent/sync/commands/BatchOperationRequest.h"
#include "Agent/sync/commands/FileDownloadManager.h"
#include "Agent/sync/perms/ViolationList.h"
#include "Agent/sync/engine/ProjectListCopy.h"
#include "Agent/sync/engine/SyncRequestParams.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "Agent/sync/files/EngineLocalOpsHost.h"
#include "Agent/sync/files/RegularFileSystemTraits.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/PropertiesDb.h"
#include "Agent/sync/store/FolderStatusDb.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/SyncDb.h"
#include "common/data/InternalDump.h"
#include "common/data/Json.h"
#include "common/runtime/RunLoop.h"
#include "common/tasks/ThreadPool.h"

namespace velko {
class CDirectoryScanner;
}

namespace velko::sync {

class CRecoverSyncSequenceCommand;

class CUpdateEngine : public CRegister<CUpdateEngine, CUpdateEngineClient>, public CTarget {
public:
    enum EStatus : int32_t {
        ENGINE_IDLE = 0,           // constructed, or a start under way
        ENGINE_RETRY_PENDING = 1,  // the last start failed; m_InitTimer tries again
        ENGINE_STARTED = 2,        // requests and operations are served only now
        ENGINE_STOPPED = 3,
    };

    struct SLockRequestParams {
        std::string m_LockType;
        std::string m_Details;
    };

    // A one-shot handler of the answer to a request a component sent; it answers whether it
    // handled the answer (one it did not goes on to the scheduler's commands).
    struct SResponseHandler {
        std::function<bool(uint16_t, uint32_t, const std::string&)> m_Handler;
    };

    // Immediate re-opens of a database that stays busy after the agent said to try again; then
    // the start fails and is retried after 5 s. Each re-open may wait the 5 s busy timeout, so
    // the engine thread is never held for more than about 20 s.
    static constexpr int kMaxBusyReopens = 3;
    // A database that cannot be opened for a full disk or an I/O error is kept and tried again,
    // this much later for each such failure in a row, up to the limit.
    static constexpr double kDiskWaitStep = 5.0;
    static constexpr double kDiskWaitLimit = 30.0;
    // Less free space than this beside the database makes an I/O error at its open a full disk.
    static constexpr long long kDiskFullBelow = 1 << 20;
    // The service's requests refused while the database waits for the disk are answered at the
    // next start attempt, not at once: the service sends a refused request again as soon as it
    // has the answer, so answering at once kept it sending (downloads with all their content)
    // in a loop until the disk had room. At most this many wait; one more answers the oldest.
    static constexpr size_t kMaxHeldRefusals = 4096;

    CUpdateEngine();
    ~CUpdateEngine();
    CUpdateEngine(const CUpdateEngine&) = delete;
    CUpdateEngine& operator=(const CUpdateEngine&) = delete;

    // --- lifecycle ---
    void AddModules();
    // Caller's thread. Stores the clients and the (frozen) configuration, starts the engine
    // thread when it is not running and posts the start. Always true.
    bool Initialize(CDirectoryScanner* scanner, CTwoWaySyncCoreClient* coreClient, CItemStatusClient* statusClient,
                    const CSyncConfigPtr& config);
    // Caller's thread: stops the engine and its thread; returns after the thread ended (unless
    // called on the engine thread itself). Nothing on an engine that never ran.
    void Halt();
    void StartWorker();
    void StopWorker();
    void StartEngine();
    void StopEngine();
    void RestartEngine();
    void HaltInternal(bool deleteDatabase);
    bool InitializeProjects();
    void HaltProjects();
    void UpdateConfiguration(CSyncConfigPtr config);
    void SetConnected(bool connected);
    void SetSyncEnabled(bool enabled);
    void SendSyncEnabled(bool enabled);
    int64_t GetSyncSequenceNumber();
    void SetSyncSequenceNumber(int64_t number);
    void BadSyncSequenceNumber(int64_t number);
    void ClearSyncSequenceNumber();
    void OnInitTimer(CTimer*);
    void OnRecoverTimer(CTimer*);
    void InternalDump(CInternalDump& dump);

    // --- exception policy and database ---
    void ProcessException(const char* name, int line, const sqlite3x::database_error& e, bool restart);
    void ProcessException(const char* name, int line, const CConsistencyError& e, bool restart);
    void ProcessException(const char* name, int line, const CSyncDbRecoveryError& e, bool restart);
    void ProcessException(const char* name, int line, const CProjectConnectError& e, bool restart);
    void ProcessException(const char* name, int line, const std::exception& e, bool restart);
    void ProcessException(const char* name, int line, bool restart, bool rebuild);
    void ProcessException(const std::string& reason, bool restart, bool rebuild);
    void SendRecoveryRequest(const std::string& reason, const std::string& projectId);
    bool OpenStore();
    void OpenDb();
    void RemoveSyncDb();
    std::string SyncDbFilename() const;

    // --- server requests, answers and replies ---
    void RequestCreateProject(uint32_t msgId, const StringMap& params);
    void RequestDeleteProject(uint32_t msgId, const StringMap& params);
    void RequestCreateFolder(uint32_t msgId, const StringMap& params);
    void RequestDeleteFolder(uint32_t msgId, const StringMap& params);
    void RequestRenameFolder(uint32_t msgId, const StringMap& params);
    void RequestUploadFile(uint32_t msgId, const StringMap& params);
    void RequestDeleteFile(uint32_t msgId, const StringMap& params);
    void RequestRenameFile(uint32_t msgId, const StringMap& params);
    void RequestPartialInfo(uint32_t msgId, const StringMap& params);
    void RequestInit(uint32_t msgId, const StringMap& params);
    void RequestConfiguration(uint32_t msgId, const StringMap& params);
    void NotifyNewProject(uint32_t msgId, const StringMap& params);
    void NotifyUpdates(uint32_t msgId, const StringMap& params);
    void NotifyUpdatesComplete(uint32_t msgId, const StringMap& params);
    void NotifySingleUpdate(uint32_t msgId, const StringMap& params);
    void RequestInitDbStatus(uint32_t msgId, const StringMap& params);
    void ProcessLockFile(uint32_t msgId, const StringMap& params);
    void ProcessUnlockFile(uint32_t msgId, const StringMap& params);
    void RequestUpdatePermissions(uint32_t msgId, const StringMap& params);
    void RequestDownloadFile(uint32_t msgId, const StringMap& params);
    void RequestFileList(uint32_t msgId);
    void UpdateSyncLists(uint32_t msgId, const std::string& body);
    void NotifySyncListsChanged();
    void RequestSyncLists(const std::string& listId);
    void HandleResponseMessage(uint16_t type, uint32_t msgId, const std::string& body);
    // False for id 0; otherwise replaces a handler under the id.
    template <class T>
    bool RegisterResponseHandler(uint32_t msgId, T* component,
                                 bool (T::*handler)(uint16_t, uint32_t, const std::string&)) {
        if (msgId == 0) return false;
        m_ResponseHandlers[msgId].m_Handler = [component, handler](uint16_t t, uint32_t id, const std::string& b) {
            return (component->*handler)(t, id, b);
        };
        return true;
    }
    void OnUploadRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result);
    void OnUploadRequestAborted(int64_t requestId);
    void OnDownloadRequestFinished(int64_t requestId, os::EStatusCode status, const std::string& a,
                                   const std::string& b, const std::string& c);
    void OnCopyRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result);
    // fspid -1: the plain answer (cl_ok / cl_error) for the id. Otherwise the request belongs to
    // a batch operation: its JSON result goes to the batch registered under the id, or, when
    // there is none, the plain answer goes out after all.
    void SendOk(uint32_t msgId, int64_t fspid = -1, int unused = 0);
    void SendError(uint32_t msgId, const char* code, int flags);
    void SendError(uint32_t msgId, int64_t fspid, const char* code, int flags);
    void ReportError(ESyncError error, const StringMap& params, const std::string& text);
    void ReportEncryptionDetected(const StringMap& params);
    // A local change the item's rights do not allow, and an item the agent may not reach.
    void NotifyPermissionsDenied(CSyncItem* item, EItemPermissions permissions);
    void NotifyAccessDenied(CSyncItem* item);
    static EPermissionsDenied DenialFor(const CSyncItem& item, EItemPermissions permissions);

    // --- agent queries and operations ---
    void RequestRestart(bool rebuild);
    void RequestCheckOutOfDisk(long long rootId);
    void RequestSyncStatus(const std::string& path);
    void RequestSyncStatusList(const std::string& path);
    void RequestSyncInfo(const std::string& path, const StringMap& params);
    void GetSyncInfo(const std::string& path, SSyncItemInfo& info, bool& found);
    // Leaves the result as it was when no item has that server file id and md5.
    void GetPathForFileId(const std::string& fileId, const std::string& md5, std::string& result);
    void GetFileContentInfo(const std::string& a, const std::string& b, const std::string& c, SContentInfo& info,
                            bool flag, bool& result);
    // Uploads under way by content: the same md5 may be pushed more than once at a time, so each
    // add is matched by one remove.
    void AddPendingMD5Upload(const std::string& md5);
    void RemovePendingMD5Upload(const std::string& md5);
    void HasPendingMD5Upload(const std::string& md5, bool& result);
    void GetFolderUploadInfo(const std::string& path, SUploadInfo& info, bool& result, bool flag);
    void VerifyCachedFiles(const std::string& path);
    void RequestLockedItems();
    void CommitUpdateCommand(long long itemId, const std::string& command);
    void GetPermissionsViolationList(bool disableMove, int maxCount, perms::CViolationListPtr& result);
    void FixPermissions(perms::CViolationListPtr list, const std::string& defaultFolder);
    void UnsubscribeProject(const std::string& path);
    void UnsubscribeProjectId(const std::string& projectId, const std::string& folderId);
    void RequestImport(const std::string& path);
    void CreateMasterProjectFolder(long long& rootId, EFsType type, std::string path, bool isDefault);
    void GetMasterProjectFolderList(std::vector<SSyncRootInfo>& result);
    void UpdateProjectFolderPath(long long rootId, const std::string& path);
    void CreateExternalProject(EFsType type, const std::string& path, const std::string& name,
                               const std::string& text);
    void RequestCreateExternalProjectWithOwner(EFsType type, const std::string& path, const std::string& owner,
                                               const std::string& password, const std::string& name,
                                               const std::string& text, bool flag);
    void RequestCreateExternalProjectWithOwnerId(EFsType type, const std::string& path, const std::string& ownerId,
                                                 const std::string& name, const std::string& text);
    void SetExternalProjectPath(const std::string& projectId, EFsType type, const std::string& path);
    void RequestSubscribeMpf(const std::string& projectId, const std::string& folderId, const StringMap& params,
                             long long rootId);
    void RequestSubscribeEpf(const std::string& projectId, const std::string& folderId, const StringMap& params,
                             EFsType type, const std::string& path);
    void RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                               const StringMap& params);
    void RequestUpdateProjectList();
    void RequestNotSubscribedProjects(const StringMap& params);
    void RequestSubscribedProjects(const StringMap& params);
    void CommitProjectList();
    void RequestLockFile(const std::string& path, const SLockRequestParams& lock, long expiry,
                         const StringMap& params);
    void RequestUnlockFile(const std::string& path, const StringMap& params);
    void RequestBrowseFolder(int requestId, std::shared_ptr<rapidjson::Document> request);
    void RequestBrowseFile(int requestId, std::shared_ptr<rapidjson::Document> request, const std::string& path);
    void RequestBrowseCommand(int requestId, std::shared_ptr<rapidjson::Document> request);
    void RequestBrowsePutFile(int requestId, std::shared_ptr<rapidjson::Document> request);
    void RequestCancelBrowseFile(int requestId);
    // Free names for copies: "<name>[ <number>][ (<suffix>)]", for files before the extension.
    static std::string FolderName(const std::string& name, long unused, int number, const std::string& suffix);
    static std::string FileName(const std::string& name, long unused, int number, const std::string& suffix);

    // --- for the facade and the components ---
    EStatus Status() const { return m_Status.load(std::memory_order_acquire); }
    CCallQueueForLoop& CallQueue() { return m_Thread.CallQueue(); }
    // Whether the calling thread is the engine thread.
    bool IsEngineThread();
    bool IsThreadRunning() { return m_Thread.IsRunning(); }
    CSyncConfigPtr Config() const { return m_Config; }
    CTwoWaySyncCoreClient* CoreClient() const { return m_CoreClient; }
    CItemStatusClient* ItemStatusClient() const { return m_ItemStatusClient; }
    CSyncDb& SyncDb() { return m_SyncDb; }
    CPropertiesDb& PropertiesDb() { return m_PropertiesDb; }
    CUpdateScheduler& UpdateScheduler() { return m_UpdateScheduler; }
    CFileCache& FileCache() { return m_FileCache; }
    CErrorManager& ErrorManager() { return m_ErrorManager; }
    CProgressManager& ProgressManager() { return m_ProgressManager; }
    CPathCache& PathCache() { return m_PathCache; }
    CProjectsDb& ProjectsDb() { return m_ProjectsDb; }
    CItemsDb& ItemsDb() { return m_ItemsDb; }
    // The change processing's local side, made over the engine (engine thread).
    CLocalUpdate LocalUpdate();
    CBatchOperationsManager& BatchOperationsManager() { return m_BatchOperationsManager; }
    ESyncError LastReportedError() const { return m_LastReportedError; }
    CListsManager& ListsManager() { return m_ListsManager; }
    CObsoleteItems& ObsoleteItems() { return m_ObsoleteItems; }
    CTransferMonitor& TransferMonitor() { return m_TransferMonitor; }
    CFileDownloadManager& FileDownloadManager() { return m_FileDownloadManager; }
    // Sends a request whose answer is awaited and counts it among the unanswered ones (engine
    // thread). A request the session refused (id 0) is never answered, so it is not counted:
    // counted, it would hold the request budget until the next connect. Returns the message id,
    // 0 when refused or when there is no client.
    uint32_t SendAwaitedRequest(uint16_t type, const std::string& body);
    // Counts a request as unanswered without sending one (tests fill the budget with it).
    void AddPendingRequest() { ++m_NumPendingRequests; }
    CFolderStatusDb& FolderStatusDb() { return m_FolderStatusDb; }
    CProjectManager& ProjectManager() { return m_ProjectManager; }
    COutOfDiskManager& OutOfDiskManager() { return m_OutOfDiskManager; }
    CFileContentManager& FileContentManager() { return m_FileContentManager; }
    // Workers for content reads that must not hold the engine thread (a put file's MD5); halted,
    // and waited for, before the engine thread stops, so their results never outlive the engine.
    CThreadPool& ContentPool() { return m_ContentPool; }
    CEncryptionDetectionManager& EncryptionDetectionManager() { return m_EncryptionDetectionManager; }
    // -2 unless the service rejected the sync sequence number and its recovery is pending.
    int64_t RejectedSyncSequenceNumber() const { return m_BadSyncSequenceNumber; }
    CUpdatedItems& UpdatedItems() { return m_UpdatedItems; }
    // Items whose mtime was recorded within the racy window (the local update's memory).
    CRacyItems& RacyItems() { return m_RacyItems; }
    CRegularFileSystemTraits& RegularTraits() { return m_RegularTraits; }
    // What the regular traits and the roots' trash folders use of the engine.
    ILocalOpsHost& LocalOpsHost() { return m_LocalOpsHost; }
    int32_t Errors() const { return m_Errors; }
    int32_t SeriousErrors() const { return m_SeriousErrors; }
    int32_t RetryCount() const { return m_RetryCount; }
    int32_t NumPendingRequests() const { return m_NumPendingRequests; }
    const std::string& Reason() const { return m_Reason; }
    size_t ResponseHandlerCount() const { return m_ResponseHandlers.size(); }
    bool InitTimerArmed() const { return m_InitTimer.IsRegistered(); }
    bool RecoverTimerArmed() const { return m_RecoverTimer.IsRegistered(); }
    bool RecoveryUnderWay() const { return m_RecoverSyncSequenceCommand != nullptr; }
    CProjectFolderManager& ProjectFolders() { return m_ProjectFolderManager; }
    CFolderStatusManager& FolderStatusManager() { return m_FolderStatusManager; }
    CThreadWithLoop& Thread() { return m_Thread; }
    CDirectoryScanner* DirectoryScanner() const { return m_DirectoryScanner; }
    // The rejected sync sequence number waiting for its recovery; -2 when none.
    int64_t PendingBadSyncSequenceNumber() const { return m_BadSyncSequenceNumber; }
    // The engine's traits for a kind of storage (the null traits for kinds without storage).
    CFileSystemTraits& FsTraits(EFsType type);

    // Moving the database aside goes through rename(2) and unlink(2); tests put failing ones
    // in (null restores the system calls).
    using FileOp2 = int (*)(const char*, const char*);
    using FileOp1 = int (*)(const char*);
    static void SetFileOpsForTests(FileOp2 renameFn, FileOp1 unlinkFn);
    // Runs before each open of the database, on the engine thread (set it there); a test's hook
    // throws to make the open fail as the disk would (null removes it).
    static void SetOpenHookForTests(std::function<void()> hook);

private:
    void OpenDbAttempt(int busyReopens);
    // The wait before the next start after a failed one.
    double StartRetryDelay() const;
    // An open that failed for the disk: counted, logged, a full disk reported once.
    void WaitForDisk(int primary);
    // A start that succeeded after such failures: logged, the report cleared.
    void DiskWaitOver();
    bool Gate(uint32_t msgId);
    // A request refused while not started: "RESOURCE_UNAVAILABLE" at once, or held for the next
    // start attempt while the database waits for the disk (kMaxHeldRefusals).
    void Refuse(uint32_t msgId);
    // The held refusals, answered now (each start attempt; the worker's stop).
    void AnswerHeldRefusals();
    CServerUpdate ServerUpdate();

    CFileContentManager m_FileContentManager;
    CThreadPool m_ContentPool{0, 2, 60, "zmr-sync-content"};
    CDirectoryScanner* m_DirectoryScanner = nullptr;
    CTwoWaySyncCoreClient* m_CoreClient = nullptr;
    CItemStatusClient* m_ItemStatusClient = nullptr;
    CSyncConfigPtr m_Config;
    CThreadWithLoop m_Thread{"zmr-sync"};
    CSyncDb m_SyncDb;
    std::atomic<EStatus> m_Status{ENGINE_IDLE};
    ESyncError m_LastReportedError = SYNC_ERROR_NONE;
    int64_t m_BadSyncSequenceNumber = -2;
    // Set while Process of a recovery runs; the recovery's list command owns it afterwards.
    std::shared_ptr<CRecoverSyncSequenceCommand> m_RecoverSyncSequenceCommand;
    int32_t m_NumPendingRequests = 0;
    int32_t m_RetryCount = 0;
    int32_t m_Errors = 0;
    int32_t m_SeriousErrors = 0;
    // Failed opens in a row that waited for the disk; whether the full disk was reported.
    int32_t m_DiskWaits = 0;
    bool m_DiskFullReported = false;
    // Message ids of refused requests to answer at the next start attempt; dropped unanswered
    // on a connection change (they were the old connection's).
    std::deque<uint32_t> m_HeldRefusals;
    std::string m_Reason;
    CTimer m_InitTimer;
    CTimer m_RecoverTimer;
    CUpdateScheduler m_UpdateScheduler;
    CProjectFolderManager m_ProjectFolderManager;
    CFileCache m_FileCache;
    CEngineChangesHost m_ChangesHost{this};
    CUpdatedItems m_UpdatedItems{m_ChangesHost};
    CRacyItems m_RacyItems;
    CChangesClient<CUpdatedItems> m_UpdatedItemsClient{m_UpdatedItems};
    CProgressManager m_ProgressManager;
    CProjectManager m_ProjectManager;
    COutOfDiskManager m_OutOfDiskManager;
    CTransferMonitor m_TransferMonitor;
    CObsoleteItems m_ObsoleteItems{m_ChangesHost};
    CChangesClient<CObsoleteItems> m_ObsoleteItemsClient{m_ObsoleteItems};
    CListsManager m_ListsManager;
    CErrorManager m_ErrorManager;
    CBatchOperationsManager m_BatchOperationsManager;
    CEncryptionDetectionManager m_EncryptionDetectionManager;
    CFileDownloadManager m_FileDownloadManager;
    CEngineLocalOpsHost m_LocalOpsHost{this};
    CRegularFileSystemTraits m_RegularTraits{&m_LocalOpsHost};
    CVirtualFileSystemTraits m_VirtualTraits;
    CPathCache m_PathCache;
    CItemsDb m_ItemsDb;
    CFolderStatusDb m_FolderStatusDb;
    CProjectsDb m_ProjectsDb;
    CPropertiesDb m_PropertiesDb;
    CFolderStatusManager m_FolderStatusManager;
    std::vector<std::string> m_PendingMD5Uploads;
    std::map<uint32_t, SResponseHandler> m_ResponseHandlers;
};

// Runs body under the engine's guard: the six catch clauses of the exception policy, in order,
// with the operation's name and number for the log.
#define VELKO_SYNC_GUARD(engine, name, line, restart, body)                    \
    try {                                                                    \
        body;                                                                \
    } catch (const sqlite3x::database_error& e_) {                           \
        (engine)->ProcessException(name, line, e_, restart);                 \
    } catch (const ::velko::sync::CConsistencyError& e_) {                   \
        (engine)->ProcessException(name, line, e_, restart);                 \
    } catch (const ::velko::sync::CSyncDbRecoveryError& e_) {                \
        (engine)->ProcessException(name, line, e_, restart);                 \
    } catch (const ::velko::sync::CProjectConnectError& e_) {                \
        (engine)->ProcessException(name, line, e_, restart);                 \
    } catch (const std::exception& e_) {                                     \
        (engine)->ProcessException(name, line, e_, restart);                 \
    } catch (...) {                                                          \
        (engine)->ProcessException(name, line, restart, false);              \
    }

}  // namespace velko::sync
