#pragma once
// The only door into the sync engine from the rest of the agent. The engine's state belongs to
// its own thread and is never locked; every operation here binds the engine operation to copies
// of its arguments and posts it to the engine's call queue:
//   async        appended to the queue; returns at once
//   async-first  put at the front (several run newest first)
//   wait         appended, and the caller blocks until the engine thread ran it
//   wait-first   put at the front and waited for: queries that must not sit behind a backlog
//   direct       on the caller's thread
// Operations marked "shortcut" run the engine operation directly when called on the engine
// thread (posting and waiting there could never end).
//
// Callers: the two-way sync module on the main loop, the LAN peer threads (GetFileContentInfo,
// HasPendingUpload, VerifyCachedFiles) and the engine thread itself. Blocking operations are
// meant for the time between Initialize and Halt; outside it (never started, halted, or the
// call dropped by Halt) they return their preset default at once and never hang. Errors inside
// the engine are handled there: nothing is thrown back to the caller.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Agent/store/entropy/EntropyCalculator.h"
#include "Agent/sync/engine/UpdateEngine.h"

namespace velko::sync {

class CTwoWaySyncCore : private CNoncopyable {
public:
    CTwoWaySyncCore() = default;
    ~CTwoWaySyncCore() { m_Engine.Halt(); }

    // --- lifecycle and state ---
    // Freezes the configuration (it must not be changed afterwards), then starts the engine.
    bool Initialize(CDirectoryScanner* scanner, CTwoWaySyncCoreClient* coreClient, CItemStatusClient* statusClient,
                    CSyncConfigPtr config);
    void UpdateConfiguration(CSyncConfigPtr config);
    void SetConnected(bool connected);
    void Halt() { m_Engine.Halt(); }
    void InternalDump(CInternalDump& dump);
    int64_t GetSyncSequenceNumber();
    void SetSyncSequenceNumber(int64_t number);
    void BadSyncSequenceNumber(int64_t number);
    void RequestRestart(bool rebuild);
    void RequestCheckOutOfDisk(long long rootId);
    // The store's detector of encrypted content for a file of that size (the engine is not
    // involved); the caller owns the result; null for files below 4,096 bytes.
    CEntropyCalculatorInterface* CreateEntropyCalculator(long long size, const std::string& path);
    // Writes a consistent copy of the engine's database to target (a new file) with VACUUM INTO
    // on the engine's own connection: the engine holds its database exclusively, so no other
    // connection can read it while it runs. nullopt when the engine has no database open at
    // databasePath; else whether the copy was written.
    std::optional<bool> SnapshotDatabase(const std::string& databasePath, const std::string& target);

    // --- status and content queries ---
    void RequestSyncStatus(const std::string& path);
    void RequestSyncStatusList(const std::string& path);
    void RequestSyncInfo(const std::string& path, const StringMap& params);
    std::string GetPathForFileId(const std::string& projectId, const std::string& fileId);
    bool GetFileContentInfo(const std::string& a, const std::string& b, const std::string& c, SContentInfo& info,
                            bool flag);
    bool HasPendingUpload(const std::string& md5);
    bool GetFolderUploadInfo(const std::string& path, SUploadInfo& info, bool flag);
    void VerifyCachedFiles(const std::string& path);
    void RequestLockedItems();
    void CommitUpdateCommand(const std::string& command, long long itemId);
    perms::CViolationListPtr GetPermissionsViolationList(bool disableMove, int maxCount);
    void FixPermissions(perms::CViolationListPtr list, const std::string& defaultFolder);

    // --- projects, folders and imports ---
    void UnsubscribeProject(const std::string& path);
    void UnsubscribeProjectId(const std::string& projectId, const std::string& folderId);
    void RequestImport(const std::string& path);
    long long CreateMasterProjectFolder(EFsType type, const std::string& path, bool isDefault);
    std::vector<SSyncRootInfo> GetMasterProjectFolderList();
    void UpdateProjectFolderPath(long long rootId, const std::string& path);
    void CreateExternalProject(EFsType type, const std::string& path, const std::string& name,
                               const std::string& text);
    void RequestCreateExternalProjectWithOwner(const std::string& path, const std::string& owner,
                                               const std::string& password, const std::string& name,
                                               const std::string& text, bool flag);
    void RequestCreateExternalProjectWithOwnerId(const std::string& path, const std::string& ownerId,
                                                 const std::string& name, const std::string& text);
    void SetExternalProjectPath(const std::string& projectId, EFsType type, const std::string& path);
    void RequestSubscribeProject(const std::string& projectId, const std::string& folderId, const StringMap& params,
                                 long long rootId);
    void RequestSubscribeProject(const std::string& projectId, const std::string& folderId, const StringMap& params,
                                 EFsType type, const std::string& path);
    void RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                               const StringMap& params);
    void RequestUpdateProjectList();
    void RequestNotSubscribedProjects(const StringMap& params, bool first);
    void RequestSubscribedProjects(const StringMap& params, bool first);
    void CommitProjectList();

    // --- service requests (message id for the answer, request parameters) ---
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
    // Waits until the engine has dealt with the answer; the body's bytes are taken whole.
    void HandleResponseMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length);

    // --- locks and transfers ---
    void RequestLockFile(const std::string& path, const std::string& lockType, const std::string& details,
                         long expiry, const StringMap& params);
    void RequestUnlockFile(const std::string& path, const StringMap& params);
    void OnUploadRequestFinished(long long requestId, os::EStatusCode status, const StringMap& result);
    void OnUploadRequestAborted(long long requestId);
    void OnDownloadRequestFinished(long long requestId, os::EStatusCode status, const std::string& a,
                                   const std::string& b, const std::string& c);
    void OnCopyRequestFinished(long long requestId, os::EStatusCode status, const StringMap& result);

    // --- browse requests: the facade takes the document; the id (1, 2, …) is returned at once ---
    int RequestBrowseFolder(std::unique_ptr<rapidjson::Document> request);
    int RequestBrowseFile(std::unique_ptr<rapidjson::Document> request, const std::string& path);
    int RequestBrowseCommand(std::unique_ptr<rapidjson::Document> request);
    int RequestBrowsePutFile(std::unique_ptr<rapidjson::Document> request);
    void RequestCancelBrowseFile(int requestId);

    CUpdateEngine& Engine() { return m_Engine; }

    // --- the LAN cache's rows (fsa_cached_files) in the engine's database ---
    using TDbWork = std::function<void(sqlite3x::sqlite3_connection&)>;
    // Runs the work on the engine thread and waits; false when it did not run or failed (logged).
    bool RunOnSyncDb(TDbWork work);
    // Posts the work to the engine thread; a failure there is logged.
    void PostToSyncDb(TDbWork work);

private:
    using Fn = CCallQueueForLoop::Function;
    // A call that keeps its place among the service's messages and the agent's own requests.
    void Async(Fn fn);
    // A transfer's end: it may run after a later message, as it may come later.
    void AsyncAnyOrder(Fn fn) { m_Engine.CallQueue().Call(std::move(fn)); }
    void AsyncFirst(Fn fn) { m_Engine.CallQueue().PriorityCall(std::move(fn)); }
    // Blocking forms: whether the call ran. A thread that never ran has a queue that is neither
    // attached nor halted, where a waiter would wait for ever.
    bool Wait(Fn fn);
    bool WaitFirst(Fn fn);
    int NextBrowseId() { return m_BrowseRequestCounter.fetch_add(1) + 1; }

    // Calls of Async queued and not yet done (dropped ones count off too). Declared before the
    // engine, whose queue drops its calls as it goes.
    std::atomic<int32_t> m_OrderedPending{0};
    CUpdateEngine m_Engine;
    std::atomic<int32_t> m_BrowseRequestCounter{0};
};

}  // namespace velko::sync
