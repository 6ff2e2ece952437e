/*
 * Turns calls from the agent's threads into closures over the engine and puts them on the engine's
 * call queue. Calls that return at once capture copies of their arguments, while waiting calls may
 * capture references into the blocked caller's frame and write their result there. Results are
 * preset, so a call that never ran leaves the default behind. Async also counts its calls in
 * m_OrderedPending, and RequestDownloadFile reads that count to decide whether it may go to the
 * front. The ends of transfers are left out of the count because their order is free.
 */
#include "Agent/sync/engine/TwoWaySyncCore.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>

#include "common/base/Logger.h"

namespace velko::sync {

using E = CUpdateEngine;

// The return value says whether the call ran; the methods below ignore it and rely on the default
// they set beforehand. There is no shortcut in here, so a method that may be called on the engine
// thread must test IsEngineThread before it waits.
bool CTwoWaySyncCore::Wait(Fn fn) {
    if (!m_Engine.IsThreadRunning()) return false;
    return m_Engine.CallQueue().CallWaitResponse(std::move(fn));
}

// Same contract as Wait, but the call overtakes what is already queued, so changes posted earlier
// may not have been applied when it runs.
bool CTwoWaySyncCore::WaitFirst(Fn fn) {
    if (!m_Engine.IsThreadRunning()) return false;
    return m_Engine.CallQueue().PriorityCallWaitResponse(std::move(fn));
}

void CTwoWaySyncCore::Async(Fn fn) {
    // Counted before the call is queued. In the other order the engine could run and drop the call
    // first, and the count would pass through -1.
    ++m_OrderedPending;
    // Counted off when the call is gone, run or dropped unrun by a halt.
    std::shared_ptr<void> pending(nullptr, [this](void*) { --m_OrderedPending; });
    // The token holds a null pointer, yet shared_ptr still runs its deleter when the last owner
    // goes. Copies of the closure share the token, so one Async call is counted off once, however
    // often it is copied.
    m_Engine.CallQueue().Call([fn = std::move(fn), pending = std::move(pending)] { fn(); });
}

namespace {

// Turns a std::exception from the work into false, so that it does not escape into the code that
// runs the queue. SyncDb is called inside the try because it can throw as well.
bool RunDbWork(CUpdateEngine& engine, const CTwoWaySyncCore::TDbWork& work) {
    try {
        work(engine.SyncDb());
        return true;
    } catch (const std::exception& e) {
        // Also reached while the engine has no database open.
        VLOG(2, "fsa_cached_files: " << e.what());
        return false;
    }
}

}  // namespace

// The work and the flag are captured by reference, which holds because this frame stays blocked
// until the queue is finished with the call. done stays false if the call was refused or dropped.
bool CTwoWaySyncCore::RunOnSyncDb(TDbWork work) {
    bool done = false;
    if (m_Engine.IsEngineThread()) done = RunDbWork(m_Engine, work);
    else WaitFirst([e = &m_Engine, &work, &done] { done = RunDbWork(*e, work); });
    return done;
}

// The work is moved into the closure because the caller's frame may be gone when it runs. It goes
// through Async, so it keeps its place among the ordered requests, and the result of RunDbWork is
// discarded.
void CTwoWaySyncCore::PostToSyncDb(TDbWork work) {
    Async([e = &m_Engine, work = std::move(work)] { RunDbWork(*e, work); });
}

// --- lifecycle and state ---

bool CTwoWaySyncCore::Initialize(CDirectoryScanner* scanner, CTwoWaySyncCoreClient* coreClient,
                                 CItemStatusClient* statusClient, CSyncConfigPtr config) {
    // A null configuration is handed on to the engine as it is. The engine's Initialize is called
    // directly on the caller's thread, since Wait refuses every call until the engine thread is
    // running.
    if (config) {
        config->Freeze();
        config->UpdateFullUsername();
    }
    return m_Engine.Initialize(scanner, coreClient, statusClient, config);
}

void CTwoWaySyncCore::UpdateConfiguration(CSyncConfigPtr config) {
    // The configuration is prepared on the caller's thread before it is posted, so the engine
    // thread receives it already frozen and with the user name updated.
    if (config) {
        config->Freeze();
        config->UpdateFullUsername();
    }
    Async([e = &m_Engine, config] { e->UpdateConfiguration(config); });
}

void CTwoWaySyncCore::SetConnected(bool connected) {
    Async([e = &m_Engine, connected] { e->SetConnected(connected); });
}

// The dump is filled on the engine thread while the caller is blocked, and stays as it was if the
// call did not run. It must not be called on the engine thread, as it has no shortcut.
void CTwoWaySyncCore::InternalDump(CInternalDump& dump) {
    Wait([e = &m_Engine, &dump] { e->InternalDump(dump); });
}

// There are three outcomes: nullopt when the call did not run or the paths differ, false when
// SQLite failed, true when the copy is complete. The call is appended, so work posted earlier has
// run before the copy is taken.
std::optional<bool> CTwoWaySyncCore::SnapshotDatabase(const std::string& databasePath, const std::string& target) {
    std::optional<bool> written;
    Wait([e = &m_Engine, &databasePath, &target, &written] {
        ::sqlite3* db = e->SyncDb().db();
        // SQLite gives a null or empty name for a database that has no file, so both are ruled out
        // before realpath.
        const char* open = db ? sqlite3_db_filename(db, "main") : nullptr;
        char* ours = open && *open ? realpath(open, nullptr) : nullptr;
        // Both names are resolved to absolute paths without symbolic links, so two spellings of
        // one file compare equal. A path that cannot be resolved gives null, and then the
        // databases count as different.
        char* asked = realpath(databasePath.c_str(), nullptr);
        const bool same = ours && asked && std::strcmp(ours, asked) == 0;
        // realpath allocates its result when it is given no buffer. free accepts null, so both can
        // be released whichever of them failed.
        free(ours);
        free(asked);
        if (!same) return;
        sqlite3_stmt* vacuum = nullptr;
        // The target is bound as a parameter, so quotes in the path need no escaping. Each later
        // step runs only while rc is SQLITE_OK. SQLite itself refuses a target file that exists
        // and is not empty.
        int rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &vacuum, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(vacuum, 1, target.c_str(), -1, SQLITE_TRANSIENT);
        // A completed statement returns SQLITE_DONE; it is mapped to SQLITE_OK so that the checks
        // below have a single success value.
        if (rc == SQLITE_OK) rc = sqlite3_step(vacuum) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        if (rc != SQLITE_OK) VLOG(1, "Sync database snapshot failed: " << sqlite3_errmsg(db));
        // Finalizing comes after the log line because it may change the connection's error
        // message. It does nothing for the null statement left by a failed prepare.
        sqlite3_finalize(vacuum);
        written = rc == SQLITE_OK;
    });
    return written;
}

int64_t CTwoWaySyncCore::GetSyncSequenceNumber() {
    // A running thread is not enough: any status other than ENGINE_STARTED gives -2 without
    // queueing anything. The same -2 is returned when the call is queued but dropped unrun.
    if (m_Engine.Status() != E::ENGINE_STARTED) return -2;
    int64_t result = -2;
    Wait([e = &m_Engine, &result] { result = e->GetSyncSequenceNumber(); });
    return result;
}

// Posted, not waited for. A GetSyncSequenceNumber made afterwards on the same thread is queued
// behind it, so it is answered after the number was set.
void CTwoWaySyncCore::SetSyncSequenceNumber(int64_t number) {
    Async([e = &m_Engine, number] { e->SetSyncSequenceNumber(number); });
}

void CTwoWaySyncCore::BadSyncSequenceNumber(int64_t number) {
    Async([e = &m_Engine, number] { e->BadSyncSequenceNumber(number); });
}

void CTwoWaySyncCore::RequestRestart(bool rebuild) {
    Async([e = &m_Engine, rebuild] { e->RequestRestart(rebuild); });
}

void CTwoWaySyncCore::RequestCheckOutOfDisk(long long rootId) {
    Async([e = &m_Engine, rootId] { e->RequestCheckOutOfDisk(rootId); });
}

// Uses neither the queue nor the engine's state, so it works on any thread and also while the
// engine is stopped.
CEntropyCalculatorInterface* CTwoWaySyncCore::CreateEntropyCalculator(long long size, const std::string& path) {
    return CEntropyCalculator::CreateEntropyCalculator(size, path);
}

// --- status and content queries ---

void CTwoWaySyncCore::RequestSyncStatus(const std::string& path) {
    Async([e = &m_Engine, path] { e->RequestSyncStatus(path); });
}

void CTwoWaySyncCore::RequestSyncStatusList(const std::string& path) {
    Async([e = &m_Engine, path] { e->RequestSyncStatusList(path); });
}

void CTwoWaySyncCore::RequestSyncInfo(const std::string& path, const StringMap& params) {
    Async([e = &m_Engine, path, params] { e->RequestSyncInfo(path, params); });
}

// Asked ahead of the queue, so the answer does not reflect requests that are still waiting there.
// An empty string is also what the caller gets when the call did not run.
std::string CTwoWaySyncCore::GetPathForFileId(const std::string& projectId, const std::string& fileId) {
    std::string result;
    if (m_Engine.IsEngineThread()) m_Engine.GetPathForFileId(projectId, fileId, result);
    else WaitFirst([e = &m_Engine, &projectId, &fileId, &result] { e->GetPathForFileId(projectId, fileId, result); });
    return result;
}

// The engine thread writes straight into the caller's info, which stays alive because the caller
// is blocked. If the call did not run, info is untouched and the result is false.
bool CTwoWaySyncCore::GetFileContentInfo(const std::string& a, const std::string& b, const std::string& c,
                                         SContentInfo& info, bool flag) {
    bool result = false;
    if (m_Engine.IsEngineThread()) m_Engine.GetFileContentInfo(a, b, c, info, flag, result);
    else WaitFirst([e = &m_Engine, &a, &b, &c, &info, flag, &result] { e->GetFileContentInfo(a, b, c, info, flag, result); });
    return result;
}

// false also covers a call that did not run, so after a halt it does not prove that no upload is
// pending.
bool CTwoWaySyncCore::HasPendingUpload(const std::string& md5) {
    bool result = false;
    if (m_Engine.IsEngineThread()) m_Engine.HasPendingMD5Upload(md5, result);
    else WaitFirst([e = &m_Engine, &md5, &result] { e->HasPendingMD5Upload(md5, result); });
    return result;
}

// As with GetFileContentInfo, info may be relied on only when the result is true.
bool CTwoWaySyncCore::GetFolderUploadInfo(const std::string& path, SUploadInfo& info, bool flag) {
    bool result = false;
    if (m_Engine.IsEngineThread()) m_Engine.GetFolderUploadInfo(path, info, result, flag);
    else WaitFirst([e = &m_Engine, &path, &info, &result, flag] { e->GetFolderUploadInfo(path, info, result, flag); });
    return result;
}

void CTwoWaySyncCore::VerifyCachedFiles(const std::string& path) {
    Async([e = &m_Engine, path] { e->VerifyCachedFiles(path); });
}

void CTwoWaySyncCore::RequestLockedItems() {
    Async([e = &m_Engine] { e->RequestLockedItems(); });
}

void CTwoWaySyncCore::CommitUpdateCommand(const std::string& command, long long itemId) {
    // The engine takes the id first and the command second, the reverse of this method's order.
    Async([e = &m_Engine, command, itemId] { e->CommitUpdateCommand(itemId, command); });
}

perms::CViolationListPtr CTwoWaySyncCore::GetPermissionsViolationList(bool disableMove, int maxCount) {
    perms::CViolationListPtr result;
    // One closure serves both the direct and the waiting path. It is appended rather than put in
    // front, so it sees the effect of requests posted before it.
    auto query = [e = &m_Engine, disableMove, maxCount, &result] {
        e->GetPermissionsViolationList(disableMove, maxCount, result);
    };
    if (m_Engine.IsEngineThread()) query();
    else Wait(query);
    // The timer reads error state the engine thread keeps: it is restarted there.
    if (result && !result->IsEmpty()) {
        // Off the engine thread the restart is posted and not waited for, so the list can reach
        // the caller before it happens. A null or empty list leaves the timer alone.
        if (m_Engine.IsEngineThread()) m_Engine.ErrorManager().PermissionViolationChange();
        else Async([e = &m_Engine] { e->ErrorManager().PermissionViolationChange(); });
    }
    return result;
}

void CTwoWaySyncCore::FixPermissions(perms::CViolationListPtr list, const std::string& defaultFolder) {
    Async([e = &m_Engine, list, defaultFolder] { e->FixPermissions(list, defaultFolder); });
}

// --- projects, folders and imports ---

void CTwoWaySyncCore::UnsubscribeProject(const std::string& path) {
    Async([e = &m_Engine, path] { e->UnsubscribeProject(path); });
}

void CTwoWaySyncCore::UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) {
    Async([e = &m_Engine, projectId, folderId] { e->UnsubscribeProjectId(projectId, folderId); });
}

void CTwoWaySyncCore::RequestImport(const std::string& path) {
    Async([e = &m_Engine, path] { e->RequestImport(path); });
}

long long CTwoWaySyncCore::CreateMasterProjectFolder(EFsType type, const std::string& path, bool isDefault) {
    // 0 is the answer when the engine never ran the call.
    long long rootId = 0;
    auto call = [e = &m_Engine, &rootId, type, &path, isDefault] {
        e->CreateMasterProjectFolder(rootId, type, path, isDefault);
    };
    if (m_Engine.IsEngineThread()) call();
    else Wait(call);
    return rootId;
}

std::vector<SSyncRootInfo> CTwoWaySyncCore::GetMasterProjectFolderList() {
    std::vector<SSyncRootInfo> result;
    // Appended, so an UpdateProjectFolderPath posted earlier by the same thread is applied before
    // the list is read. An empty list can also mean that the call did not run.
    auto call = [e = &m_Engine, &result] { e->GetMasterProjectFolderList(result); };
    if (m_Engine.IsEngineThread()) call();
    else Wait(call);
    return result;
}

void CTwoWaySyncCore::UpdateProjectFolderPath(long long rootId, const std::string& path) {
    Async([e = &m_Engine, rootId, path] { e->UpdateProjectFolderPath(rootId, path); });
}

void CTwoWaySyncCore::CreateExternalProject(EFsType type, const std::string& path, const std::string& name,
                                            const std::string& text) {
    Async([e = &m_Engine, type, path, name, text] { e->CreateExternalProject(type, path, name, text); });
}

void CTwoWaySyncCore::RequestCreateExternalProjectWithOwner(const std::string& path, const std::string& owner,
                                                            const std::string& password, const std::string& name,
                                                            const std::string& text, bool flag) {
    Async([e = &m_Engine, path, owner, password, name, text, flag] {
        // The type is fixed to FS_TYPE_REGULAR here and in the variant that takes an owner id;
        // CreateExternalProject leaves the choice to its caller.
        e->RequestCreateExternalProjectWithOwner(FS_TYPE_REGULAR, path, owner, password, name, text, flag);
    });
}

void CTwoWaySyncCore::RequestCreateExternalProjectWithOwnerId(const std::string& path, const std::string& ownerId,
                                                              const std::string& name, const std::string& text) {
    Async([e = &m_Engine, path, ownerId, name, text] {
        e->RequestCreateExternalProjectWithOwnerId(FS_TYPE_REGULAR, path, ownerId, name, text);
    });
}

void CTwoWaySyncCore::SetExternalProjectPath(const std::string& projectId, EFsType type, const std::string& path) {
    Async([e = &m_Engine, projectId, type, path] { e->SetExternalProjectPath(projectId, type, path); });
}

// The two overloads lead to different engine operations: a root id selects RequestSubscribeMpf,
// while a type with a path selects RequestSubscribeEpf.
void CTwoWaySyncCore::RequestSubscribeProject(const std::string& projectId, const std::string& folderId,
                                              const StringMap& params, long long rootId) {
    Async([e = &m_Engine, projectId, folderId, params, rootId] {
        e->RequestSubscribeMpf(projectId, folderId, params, rootId);
    });
}

void CTwoWaySyncCore::RequestSubscribeProject(const std::string& projectId, const std::string& folderId,
                                              const StringMap& params, EFsType type, const std::string& path) {
    Async([e = &m_Engine, projectId, folderId, params, type, path] {
        e->RequestSubscribeEpf(projectId, folderId, params, type, path);
    });
}

void CTwoWaySyncCore::RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                                            const StringMap& params) {
    Async([e = &m_Engine, path, projectId, mergeOption, params] {
        e->RequestConnectProject(path, projectId, mergeOption, params);
    });
}

void CTwoWaySyncCore::RequestUpdateProjectList() {
    Async([e = &m_Engine] { e->RequestUpdateProjectList(); });
}

void CTwoWaySyncCore::RequestNotSubscribedProjects(const StringMap& params, bool first) {
    Fn call = [e = &m_Engine, params] { e->RequestNotSubscribedProjects(params); };
    // Going to the front gives up the order of arrival: the request can run before an
    // UpdateConfiguration or SetConnected posted earlier, and must not depend on it.
    if (first) AsyncFirst(std::move(call));
    else Async(std::move(call));
}

void CTwoWaySyncCore::RequestSubscribedProjects(const StringMap& params, bool first) {
    Fn call = [e = &m_Engine, params] { e->RequestSubscribedProjects(params); };
    if (first) AsyncFirst(std::move(call));
    else Async(std::move(call));
}

void CTwoWaySyncCore::CommitProjectList() {
    Async([e = &m_Engine] { e->CommitProjectList(); });
}

// --- service requests ---

#define VELKO_ASYNC_REQUEST(Name)                                                \
    void CTwoWaySyncCore::Name(uint32_t msgId, const StringMap& params) {        \
        Async([e = &m_Engine, msgId, params] { e->Name(msgId, params); });       \
    }
// Each use defines a method that copies its parameters and posts the engine method of the same
// name. A new name therefore needs a declaration in the class and an engine method that accepts a
// message id and parameters. They all go through Async, so they run in order of arrival and keep
// RequestDownloadFile from going to the front while they are pending.
VELKO_ASYNC_REQUEST(RequestCreateProject)
VELKO_ASYNC_REQUEST(RequestDeleteProject)
VELKO_ASYNC_REQUEST(RequestCreateFolder)
VELKO_ASYNC_REQUEST(RequestDeleteFolder)
VELKO_ASYNC_REQUEST(RequestRenameFolder)
VELKO_ASYNC_REQUEST(RequestUploadFile)
VELKO_ASYNC_REQUEST(RequestDeleteFile)
VELKO_ASYNC_REQUEST(RequestRenameFile)
VELKO_ASYNC_REQUEST(RequestPartialInfo)
VELKO_ASYNC_REQUEST(RequestInit)
VELKO_ASYNC_REQUEST(RequestConfiguration)
VELKO_ASYNC_REQUEST(NotifyNewProject)
VELKO_ASYNC_REQUEST(NotifyUpdates)
VELKO_ASYNC_REQUEST(NotifyUpdatesComplete)
VELKO_ASYNC_REQUEST(NotifySingleUpdate)
VELKO_ASYNC_REQUEST(RequestInitDbStatus)
VELKO_ASYNC_REQUEST(ProcessLockFile)
VELKO_ASYNC_REQUEST(ProcessUnlockFile)
VELKO_ASYNC_REQUEST(RequestUpdatePermissions)
#undef VELKO_ASYNC_REQUEST

void CTwoWaySyncCore::RequestDownloadFile(uint32_t msgId, const StringMap& params) {
    // The file's content follows this message, and is not read until the engine has taken it. A
    // queue of transfers' ends and local changes made the reading wait for all of them, and
    // the engine then waited for the content; the message goes ahead of those, though never
    // ahead of an earlier message or request, which keep their order.
    Fn call = [e = &m_Engine, msgId, params] { e->RequestDownloadFile(msgId, params); };
    // With 50 transfer ends queued and a count of 0, the message goes to the front. One request
    // posted among them makes the count 1, and the message is appended behind all 51 calls. A
    // request that is still running counts too, since it is counted off only when its closure is
    // destroyed.
    if (m_OrderedPending.load() == 0) WaitFirst(std::move(call));
    else Wait(std::move(call));
}

void CTwoWaySyncCore::RequestFileList(uint32_t msgId) {
    Async([e = &m_Engine, msgId] { e->RequestFileList(msgId); });
}

void CTwoWaySyncCore::UpdateSyncLists(uint32_t msgId, const std::string& body) {
    Async([e = &m_Engine, msgId, body] { e->UpdateSyncLists(msgId, body); });
}

void CTwoWaySyncCore::NotifySyncListsChanged() {
    Async([e = &m_Engine] { e->NotifySyncListsChanged(); });
}

void CTwoWaySyncCore::RequestSyncLists(const std::string& listId) {
    Async([e = &m_Engine, listId] { e->RequestSyncLists(listId); });
}

void CTwoWaySyncCore::HandleResponseMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length) {
    // The explicit length keeps zero bytes inside the body, and a null body gives an empty text
    // whatever the length says. The engine reads this local by reference, which is valid only
    // because the call is waited for.
    std::string text = body ? std::string(static_cast<const char*>(body), length) : std::string();
    Wait([e = &m_Engine, type, msgId, &text] { e->HandleResponseMessage(type, msgId, text); });
}

// --- locks and transfers ---

void CTwoWaySyncCore::RequestLockFile(const std::string& path, const std::string& lockType,
                                      const std::string& details, long expiry, const StringMap& params) {
    E::SLockRequestParams lock{lockType, details};
    Async([e = &m_Engine, path, lock, expiry, params] { e->RequestLockFile(path, lock, expiry, params); });
}

void CTwoWaySyncCore::RequestUnlockFile(const std::string& path, const StringMap& params) {
    Async([e = &m_Engine, path, params] { e->RequestUnlockFile(path, params); });
}

void CTwoWaySyncCore::OnUploadRequestFinished(long long requestId, os::EStatusCode status, const StringMap& result) {
    // Not counted in m_OrderedPending, so a RequestDownloadFile can overtake it. It is still
    // appended to the same queue, so the ends of transfers keep their order among themselves.
    AsyncAnyOrder([e = &m_Engine, requestId, status, result] { e->OnUploadRequestFinished(requestId, status, result); });
}

void CTwoWaySyncCore::OnUploadRequestAborted(long long requestId) {
    AsyncAnyOrder([e = &m_Engine, requestId] { e->OnUploadRequestAborted(requestId); });
}

void CTwoWaySyncCore::OnDownloadRequestFinished(long long requestId, os::EStatusCode status, const std::string& a,
                                                const std::string& b, const std::string& c) {
    AsyncAnyOrder([e = &m_Engine, requestId, status, a, b, c] { e->OnDownloadRequestFinished(requestId, status, a, b, c); });
}

void CTwoWaySyncCore::OnCopyRequestFinished(long long requestId, os::EStatusCode status, const StringMap& result) {
    AsyncAnyOrder([e = &m_Engine, requestId, status, result] { e->OnCopyRequestFinished(requestId, status, result); });
}

// --- browse requests ---

int CTwoWaySyncCore::RequestBrowseFolder(std::unique_ptr<rapidjson::Document> request) {
    // The id is drawn before posting and bound into the call, so the engine and the caller use the
    // same number. The counter is atomic, so callers on different threads get different ids. The
    // engine may start on the request before the id has been returned.
    const int id = NextBrowseId();
    // A captured unique_ptr would make the closure move-only; a shared_ptr keeps it copyable. The
    // document is released with its last holder, also when the call is dropped unrun.
    std::shared_ptr<rapidjson::Document> doc(std::move(request));
    Async([e = &m_Engine, id, doc] { e->RequestBrowseFolder(id, doc); });
    return id;
}

int CTwoWaySyncCore::RequestBrowseFile(std::unique_ptr<rapidjson::Document> request, const std::string& path) {
    const int id = NextBrowseId();
    std::shared_ptr<rapidjson::Document> doc(std::move(request));
    Async([e = &m_Engine, id, doc, path] { e->RequestBrowseFile(id, doc, path); });
    return id;
}

int CTwoWaySyncCore::RequestBrowseCommand(std::unique_ptr<rapidjson::Document> request) {
    // The browse methods draw from one counter, so ids are unique across their kinds: a folder
    // request followed by a command get 1 and 2.
    const int id = NextBrowseId();
    std::shared_ptr<rapidjson::Document> doc(std::move(request));
    Async([e = &m_Engine, id, doc] { e->RequestBrowseCommand(id, doc); });
    return id;
}

int CTwoWaySyncCore::RequestBrowsePutFile(std::unique_ptr<rapidjson::Document> request) {
    const int id = NextBrowseId();
    std::shared_ptr<rapidjson::Document> doc(std::move(request));
    Async([e = &m_Engine, id, doc] { e->RequestBrowsePutFile(id, doc); });
    return id;
}

void CTwoWaySyncCore::RequestCancelBrowseFile(int requestId) {
    // Appended like the browse requests themselves, so a cancel sent after the id was returned
    // cannot overtake the request it names.
    Async([e = &m_Engine, requestId] { e->RequestCancelBrowseFile(requestId); });
}

}  // namespace velko::sync
