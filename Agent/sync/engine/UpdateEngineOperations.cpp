// The engine's entry points for the service's requests and answers and for the agent's queries
// and operations. Requests pass the gate (nothing but "RESOURCE_UNAVAILABLE" unless started)
// to the request classes, which answer them; answers find their one-shot handler or the
// scheduler; replies go out plain or, for members of a batch operation, as the batch's JSON.
#include <cstring>

#include "Agent/sync/commands/BrowseFileCommand.h"
#include "Agent/sync/commands/BrowseFolderCommand.h"
#include "Agent/sync/commands/BrowsePutFileCommand.h"
#include "Agent/sync/commands/CreateFolderRequest.h"
#include "Agent/sync/commands/CreateExternalProjectCommand.h"
#include "Agent/sync/commands/CreateProjectRequest.h"
#include "Agent/sync/commands/UpdatePermissionsRequest.h"
#include "Agent/sync/commands/DeleteFileRequest.h"
#include "Agent/sync/commands/DeleteFolderRequest.h"
#include "Agent/sync/commands/DownloadFileRequest.h"
#include "Agent/sync/commands/GenerateConfiguration.h"
#include "Agent/sync/commands/GenerateInitXml.h"
#include "Agent/sync/commands/HeldLockRequests.h"
#include "Agent/sync/commands/FileListCommand.h"
#include "Agent/sync/commands/InitiateDatabaseStatusRequest.h"
#include "Agent/sync/commands/LockFileCommand.h"
#include "Agent/sync/commands/LockFileRequest.h"
#include "Agent/sync/commands/PartialInfoRequest.h"
#include "Agent/sync/commands/ProjectImportCommand.h"
#include "Agent/sync/commands/RenameItemRequest.h"
#include "Agent/sync/commands/UploadFileRequest.h"
#include "Agent/sync/engine/SyncRequestParams.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/FileRecords.h"
#include "Agent/sync/store/NameBuilders.h"
#include "common/base/LogRepeats.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/Paths.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

// A false return means Refuse has already dealt with msgId, so the caller must neither answer it
// again nor go on with the request. Work that a refusal still leaves to do belongs after the false
// return, as in RequestDownloadFile.
bool CUpdateEngine::Gate(uint32_t msgId) {
    if (Status() == ENGINE_STARTED) return true;
    Refuse(msgId);
    return false;
}

// Drops the request and decides only when its error goes out. The id is parked in m_HeldRefusals
// when three things hold together: m_DiskWaits is not 0, the scheduler is connected and msgId is
// not 0. If one of them fails, the error is sent at once. AnswerHeldRefusals later sends the
// parked ids the same error.
void CUpdateEngine::Refuse(uint32_t msgId) {
    if (m_DiskWaits == 0 || !m_UpdateScheduler.m_Connected || msgId == 0) {
        SendError(msgId, RESPONSE_RESOURCE_UNAVAILABLE, 0);
        return;
    }
    // Keeps the queue within kMaxHeldRefusals: when it is full, the oldest id gets its error now
    // and makes room. No parked id is dropped without an answer, and the order of arrival is kept.
    // Were the limit 3 with ids 5, 6 and 7 held, refusing 8 would answer 5 and leave 6, 7 and 8.
    if (m_HeldRefusals.size() >= kMaxHeldRefusals) {
        SendError(m_HeldRefusals.front(), RESPONSE_RESOURCE_UNAVAILABLE, 0);
        m_HeldRefusals.pop_front();
    }
    m_HeldRefusals.push_back(msgId);
}

void CUpdateEngine::AnswerHeldRefusals() {
    if (m_HeldRefusals.empty()) return;
    // The swap empties the member before the first send. An id that Refuse parks while the loop
    // runs then lands in the fresh queue, where it neither upsets the iteration nor is answered
    // twice.
    std::deque<uint32_t> held;
    held.swap(m_HeldRefusals);
    VLOG(3, "Sync answers " << held.size() << " requests refused while the database waited for the disk");
    for (uint32_t msgId : held) SendError(msgId, RESPONSE_RESOURCE_UNAVAILABLE, 0);
}

// The entry points from here to ProcessUnlockFile share one shape: past the gate, a request class
// receives the engine, the message id and the parameters and owns the answer from then on. Sending
// anything for msgId here after Process would give the service a second answer.
void CUpdateEngine::RequestCreateProject(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CCreateProjectRequest::Process(this, msgId, params);
}
void CUpdateEngine::RequestDeleteProject(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CDeleteProjectRequest::Process(this, msgId, params);
}
void CUpdateEngine::RequestCreateFolder(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CCreateFolderRequest::Process(this, msgId, params);
}
void CUpdateEngine::RequestDeleteFolder(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CDeleteFolderRequest::Process(this, msgId, params);
}
// Folder and file renames run through the same class, and only the item type passed last tells
// them apart. RequestRenameFile is the other half of the pair.
void CUpdateEngine::RequestRenameFolder(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CRenameItemRequest::Process(this, msgId, params, ITEM_TYPE_FOLDER);
}
void CUpdateEngine::RequestRenameFile(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CRenameItemRequest::Process(this, msgId, params, ITEM_TYPE_FILE);
}
// A refusal has two sides here: Gate sees to the error for msgId, and the core client is told to
// refuse the transfer whose id DownloadTransferId derives from the parameters. The second step is
// taken even when Refuse has only parked the error, because the content does not wait for that
// answer.
void CUpdateEngine::RequestDownloadFile(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) {
        CDownloadFileRequest::Process(this, msgId, params);
        return;
    }
    // The file's content follows the request, and nothing here will take it.
    if (m_CoreClient) m_CoreClient->RefuseDownload(DownloadTransferId(params));
}
void CUpdateEngine::RequestUploadFile(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CUploadFileRequest::Process(this, msgId, params);
}
void CUpdateEngine::RequestDeleteFile(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CDeleteFileRequest::Process(this, msgId, params);
}
void CUpdateEngine::RequestPartialInfo(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CPartialInfoRequest::Process(this, msgId, params);
}
// The generator is a temporary that dies at the end of the statement, so nothing that Process
// leaves behind may point back to it. RequestInit uses its generator in the same way.
void CUpdateEngine::RequestConfiguration(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CGenerateConfiguration(this).Process(msgId, params);
}
void CUpdateEngine::RequestInitDbStatus(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CInitiateDatabaseStatusRequest::Process(this, msgId, params);
}
void CUpdateEngine::ProcessLockFile(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CLockFileRequest::ProcessLock(this, msgId, params);
}
void CUpdateEngine::ProcessUnlockFile(uint32_t msgId, const StringMap& params) {
    if (Gate(msgId)) CLockFileRequest::ProcessUnlock(this, msgId, params);
}

// Makes the gate's status check by hand and adds a second condition. The two refusals differ: the
// first goes through Refuse and may be parked during a disk wait, the second is sent at once.
void CUpdateEngine::RequestInit(uint32_t msgId, const StringMap& params) {
    // Refused as well while a rejected sequence number waits for its recovery.
    if (Status() != ENGINE_STARTED) {
        Refuse(msgId);
        return;
    }
    // -2 is the one value that means no rejected number is waiting. Every other value blocks the
    // request, including 0 and -1, so code that ends the recovery has to put -2 back.
    if (m_BadSyncSequenceNumber != -2) {
        SendError(msgId, RESPONSE_RESOURCE_UNAVAILABLE, 0);
        return;
    }
    CGenerateInitXml(this, false).Process(msgId, params);
}

void CUpdateEngine::RequestUpdatePermissions(uint32_t msgId, const StringMap& params) {
    // Refused like every other request while not started: unanswered, the service would wait
    // for an answer that never comes.
    if (Gate(msgId)) CUpdatePermissionsRequest::Process(this, msgId, params);
}

void CUpdateEngine::RequestFileList(uint32_t msgId) {
    // The work goes to the scheduler as a command that carries msgId, so the answer is the
    // command's affair. The raw pointer is handed over: nothing here keeps or frees it, and it
    // must not be used after Process.
    if (Gate(msgId)) m_UpdateScheduler.Process(new CFileListCommand(this, msgId), true);
}

// The OK goes out before the body is looked at, so it tells the service that the lists arrived,
// not that they were applied. This method sends no second message if the update then fails.
void CUpdateEngine::UpdateSyncLists(uint32_t msgId, const std::string& body) {
    if (!Gate(msgId)) return;
    SendOk(msgId);
    VELKO_SYNC_GUARD(this, "UpdateSyncLists", 1240, false, m_ListsManager.ProcessListDataUpdate(body))
}

// There is no message id here, so a call while the engine is not started is dropped without an
// answer. RequestSyncLists behaves the same way.
void CUpdateEngine::NotifySyncListsChanged() {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "NotifySyncListsChanged", 1250, false, m_ListsManager.RequestUpdate(true))
}

void CUpdateEngine::RequestSyncLists(const std::string& listId) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestSyncLists", 1260, false, m_ListsManager.RequestLists(listId))
}

// A notification is acknowledged in every engine state instead of passing the gate. Only the
// refresh of the project list depends on the engine being started.
void CUpdateEngine::NotifyNewProject(uint32_t msgId, const StringMap&) {
    SendOk(msgId);
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "NotifyNewProject", 0, false, m_ProjectManager.RequestUpdateList(0))
}

// The progress manager hears of the updates only while the engine is started, but the
// acknowledgement does not depend on that. An id of 0 gets none, here and in
// NotifyUpdatesComplete.
void CUpdateEngine::NotifyUpdates(uint32_t msgId, const StringMap& params) {
    if (Status() == ENGINE_STARTED) {
        VELKO_SYNC_GUARD(this, "NotifyUpdates", 0, false, m_ProgressManager.NotifyUpdatesStart(params))
    }
    if (msgId != 0) SendOk(msgId);
}

void CUpdateEngine::NotifyUpdatesComplete(uint32_t msgId, const StringMap&) {
    if (Status() == ENGINE_STARTED) {
        VELKO_SYNC_GUARD(this, "NotifyUpdatesComplete", 0, false, m_ProgressManager.NotifyUpdatesComplete())
    }
    if (msgId != 0) SendOk(msgId);
}

void CUpdateEngine::NotifySingleUpdate(uint32_t msgId, const StringMap&) {
    if (Status() == ENGINE_STARTED) m_ProgressManager.NotifySingleUpdate();
    SendOk(msgId);
}

// Offers the answer first to the handler registered under msgId, then to the scheduler if there is
// no handler or the handler declines. Afterwards ProcessWaitingRequests runs under a guard of its
// own, because the answer has lowered the count of pending requests and a waiting one may now go
// out.
void CUpdateEngine::HandleResponseMessage(uint16_t type, uint32_t msgId, const std::string& body) {
    // Counted before the status check, so an answer that arrives while the engine is not started
    // still frees its place. The test keeps an answer that was never counted from taking the
    // number below zero.
    if (m_NumPendingRequests > 0) --m_NumPendingRequests;
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "HandleResponseMessage", 1288, false, {
        auto it = m_ResponseHandlers.find(msgId);
        if (it != m_ResponseHandlers.end()) {
            // One-shot: out of the map before it runs.
            SResponseHandler handler = std::move(it->second);
            // The handler has been moved to a local, so it survives this erase. Erasing before the
            // call also lets the handler register a new one, even under the same id, without
            // having it removed afterwards.
            m_ResponseHandlers.erase(it);
            // False means the handler did not take the answer, and the scheduler gets the same
            // message. The handler is gone by then in either case, so a later message with this id
            // goes straight to the scheduler unless a new handler was registered.
            if (!handler.m_Handler(type, msgId, body)) m_UpdateScheduler.ProcessResponse(type, msgId, body);
        } else {
            m_UpdateScheduler.ProcessResponse(type, msgId, body);
        }
    })
    VELKO_SYNC_GUARD(this, "HandleResponseMessage", 1288, false, m_UpdateScheduler.ProcessWaitingRequests())
}

// The kind depends on the "cached-path" key alone, not on status. A result with the key becomes
// CACHE_RESPONSE and wakes no lock announcement; a result without it becomes UPLOAD_RESPONSE and
// wakes them, even if the push failed.
void CUpdateEngine::OnUploadRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) {
    if (Status() != ENGINE_STARTED) return;
    // A "cached-path" says the file was copied into the cache, not yet pushed.
    const EFileResponseType kind = result.count("cached-path") ? CACHE_RESPONSE : UPLOAD_RESPONSE;
    VELKO_SYNC_GUARD(this, "OnUploadRequestFinished", 1302, false,
                     m_UpdateScheduler.ProcessFileResponse(requestId, kind, status, result))
    // A lock announcement may wait for the new file's id this push's answer brought.
    if (kind == UPLOAD_RESPONSE) {
        // Must come after ProcessFileResponse, so that the announcements see whatever the answer
        // changed. Woken earlier, they would look at the item as it was before the push and find
        // no new id.
        VELKO_SYNC_GUARD(this, "OnUploadRequestFinished", 1303, false, CHeldLockRequests::Wake(this))
    }
}

// An abort takes the same route as a finished upload: the scheduler receives UPLOAD_ABORTED for
// requestId with a failure status and an empty result. The held lock requests are woken here too,
// since this push will no longer bring the id they may be waiting for.
void CUpdateEngine::OnUploadRequestAborted(int64_t requestId) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "OnUploadRequestAborted", 1316, false,
                     m_UpdateScheduler.ProcessFileResponse(requestId, UPLOAD_ABORTED, os::kFailure, StringMap()))
    VELKO_SYNC_GUARD(this, "OnUploadRequestAborted", 1317, false, CHeldLockRequests::Wake(this))
}

// Finished downloads go to the file cache under their requestId, whereas uploads and copies are
// matched by the scheduler in ProcessFileResponse.
void CUpdateEngine::OnDownloadRequestFinished(int64_t requestId, os::EStatusCode status, const std::string& a,
                                              const std::string& b, const std::string& c) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "OnDownloadRequestFinished", 1329, false,
                     m_FileCache.OnRequestFinished(requestId, status, a, b, c))
}

void CUpdateEngine::OnCopyRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "OnCopyRequestFinished", 1342, false,
                     m_UpdateScheduler.ProcessFileResponse(requestId, COPY_RESPONSE, status, result))
}

// An fspid of -1 marks a plain request; any other value, 0 included, is treated as a member of a
// batch. For fspid 3 the batch manager is offered {"result":"ok","fspid":3} under msgId. If
// FileCompleted returns true the batch has taken the result and nothing more is sent; if false,
// the plain OK below goes out instead.
void CUpdateEngine::SendOk(uint32_t msgId, int64_t fspid, int) {
    if (fspid != -1) {
        rapidjson::Document doc(rapidjson::kObjectType);
        auto& a = doc.GetAllocator();
        doc.AddMember("result", "ok", a);
        doc.AddMember("fspid", static_cast<int64_t>(fspid), a);
        if (m_BatchOperationsManager.FileCompleted(this, msgId, json::ToString(doc))) return;
        // No batch takes it: the service still waits for an answer to its request.
        VLOG(2, "Sync batch result without a batch: id=" << msgId << " fspid=" << fspid << " ok");
    }
    // The OK has no payload: msgId alone ties it to its request. Without a core client the answer
    // is dropped silently.
    if (m_CoreClient) m_CoreClient->SendClientMessage(32, msgId, nullptr, 0, 0);
}

// Passing -1 selects the plain form, so the batch manager is not asked.
void CUpdateEngine::SendError(uint32_t msgId, const char* code, int flags) { SendError(msgId, -1, code, flags); }

// Works like SendOk, with the code added: for fspid 3 the batch gets "result", "fspid" and the
// code as "message". flags travel only with the plain answer and are lost when a batch takes the
// result. code must be a null-terminated string, never null, since strlen measures it.
void CUpdateEngine::SendError(uint32_t msgId, int64_t fspid, const char* code, int flags) {
    VLOG_REPEATS_KIND(3, code, "Sync error: " << code);
    if (fspid != -1) {
        rapidjson::Document doc(rapidjson::kObjectType);
        auto& a = doc.GetAllocator();
        doc.AddMember("result", "error", a);
        doc.AddMember("fspid", static_cast<int64_t>(fspid), a);
        // code is a plain pointer, not a literal, so rapidjson is given the allocator to make its
        // own copy. "ok" and "error" are literals, which it may simply refer to.
        doc.AddMember("message", rapidjson::Value(code, a), a);
        if (m_BatchOperationsManager.FileCompleted(this, msgId, json::ToString(doc))) return;
        VLOG(2, "Sync batch result without a batch: id=" << msgId << " fspid=" << fspid << " error " << code);
    }
    // The length leaves out the terminating null, so the receiver has to go by the length given
    // and not look for an end mark.
    if (m_CoreClient) m_CoreClient->SendClientMessage(4, msgId, code, uint32_t(strlen(code)), flags);
}

// The code is stored before either listener is called, so it is set even without a core client and
// already current for anything they call back. It holds the latest error only. The text goes to
// the error manager alone; the core client gets the code and the parameters.
void CUpdateEngine::ReportError(ESyncError error, const StringMap& params, const std::string& text) {
    m_LastReportedError = error;
    if (m_CoreClient) m_CoreClient->ReportError(error, params);
    m_ErrorManager.ReportError(error, params, std::string(text));
}

void CUpdateEngine::ReportEncryptionDetected(const StringMap& params) {
    if (m_CoreClient) m_CoreClient->ReportEncryptionDetected(params);
}

// Turns a refused permission into the kind of denial shown to the agent; the order of the tests
// matters. A folder with parent 0 counts as a project, whatever permission was refused. For
// PERM_CREATE the server file id decides: an item that has one is already known to the service, so
// the refused step was a rename, while an item without one was being created.
EPermissionsDenied CUpdateEngine::DenialFor(const CSyncItem& item, EItemPermissions permissions) {
    if (item.IsFolder() && item.parent_id() == 0) return CREATE_PROJECT_PERMISSIONS_DENIED;
    // Relies on the numeric order of EItemPermissions. A new level below PERM_UPDATE would count
    // as an update denial, and one above it, other than PERM_CREATE, would end as a delete denial.
    if (permissions <= PERM_UPDATE) return UPDATE_PERMISSIONS_DENIED;
    if (permissions == PERM_CREATE)
        return item.has_srv_file_id() ? RENAME_PERMISSIONS_DENIED : CREATE_PERMISSIONS_DENIED;
    return DELETE_PERMISSIONS_DENIED;
}

// item must not be null. The error manager is told of the violation even when there is no item
// status client; the client then gets the kind of denial together with the item's own permissions,
// not the permission that was refused.
void CUpdateEngine::NotifyPermissionsDenied(CSyncItem* item, EItemPermissions permissions) {
    const std::string path = m_PathCache.Path(item);
    const EPermissionsDenied denial = DenialFor(*item, permissions);
    VLOG(4, "Sync: " << EnumString(denial) << " (" << EnumString(permissions) << ") denied " << path);
    m_ErrorManager.PermissionViolationChange();
    if (m_ItemStatusClient) m_ItemStatusClient->NotifyPermissionsDenied(denial, item->id(), item->permissions(), path);
}

// Uses the same client call as NotifyPermissionsDenied but with the fixed kind ACCESS_DENIED. It
// neither asks DenialFor nor tells the error manager of a permission violation.
void CUpdateEngine::NotifyAccessDenied(CSyncItem* item) {
    const std::string path = m_PathCache.Path(item);
    VLOG(4, "Sync: " << EnumString(ACCESS_DENIED) << " access denied " << path);
    if (m_ItemStatusClient)
        m_ItemStatusClient->NotifyPermissionsDenied(ACCESS_DENIED, item->id(), item->permissions(), path);
}

// --- agent queries and operations ---

CLocalUpdate CUpdateEngine::LocalUpdate() {
    // Built anew for each call with the configuration current at that moment. The callers in this
    // file use the object within one statement and do not keep it; one held across a configuration
    // change could go on working with the old settings. ServerUpdate follows the same rule and
    // also receives the database itself.
    return CLocalUpdate(this, m_Config.Get(), m_PathCache, m_ItemsDb, m_ProjectsDb);
}

CServerUpdate CUpdateEngine::ServerUpdate() {
    return CServerUpdate(this, m_Config.Get(), m_PathCache, m_ItemsDb, m_ProjectsDb, m_SyncDb);
}

// The error count has to be set before the restart is set off, because it is the next start that
// reads it.
void CUpdateEngine::RequestRestart(bool rebuild) {
    // 15 errors: the next start moves the database aside.
    if (rebuild) m_Errors = 15;
    // An engine that is not started has nothing to restart, so the init timer is armed and the
    // start comes from there. The raised error count waits for that start as well.
    if (Status() == ENGINE_STARTED) RestartEngine();
    else m_InitTimer.RegisterAsTimer(1.0, 0);
}

void CUpdateEngine::RequestCheckOutOfDisk(long long rootId) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestCheckOutOfDisk", 1059, false, m_OutOfDiskManager.ResumeSync(rootId))
}

// Returns nothing itself. The folder status manager is told that the item changed, with
// NO_SYNC_OPERATION, and the status reaches the agent by that path. A path without an item brings
// no notification.
void CUpdateEngine::RequestSyncStatus(const std::string& path) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestSyncStatus", 585, false, {
        CSyncItemPtr item = m_PathCache.FindItem(path);
        if (item) m_FolderStatusManager.NotifyItemChanged(item.Get(), NO_SYNC_OPERATION);
    })
}

void CUpdateEngine::RequestSyncStatusList(const std::string& path) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestSyncStatusList", 598, false, m_FolderStatusManager.NotifySyncStatusList(path))
}

// found is cleared first and set last, after the lock data has been loaded. A lookup that breaks
// off halfway can leave info partly filled but never marks it as found, so callers must read info
// only when found is true.
void CUpdateEngine::GetSyncInfo(const std::string& path, SSyncItemInfo& info, bool& found) {
    found = false;
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "GetSyncInfo", 664, false, {
        CSyncItemPtr item = m_PathCache.FindItem(path);
        if (item) {
            info.m_Status = item->status();
            info.m_Type = item->item_type();
            // Optional fields are flattened: a missing node id reads as 0 and a missing server
            // file id as an empty string.
            info.m_NodeId = item->has_node_id() ? item->node_id() : 0;
            info.m_ServerFileId = item->has_srv_file_id() ? item->srv_file_id() : std::string();
            SSyncLockInfo lock;
            m_ItemsDb.LoadLockInfo(*item, lock);
            // The state leaves as a plain number, so renumbering the values behind m_State would
            // change what the receiver reads.
            info.m_Lock.m_LockState = int32_t(lock.m_State);
            info.m_Lock.m_LockTime = lock.m_LockTime;
            info.m_Lock.m_Holder = lock.m_Holder;
            info.m_Lock.m_HolderId = lock.m_HolderId;
            info.m_Lock.m_Details = lock.m_Details;
            found = true;
        }
    })
}

// The notified counterpart of GetSyncInfo. An unknown path or an engine that is not started brings
// no notification at all. params are passed on as they came, next to the path.
void CUpdateEngine::RequestSyncInfo(const std::string& path, const StringMap& params) {
    SSyncItemInfo info;
    bool found = false;
    GetSyncInfo(path, info, found);
    if (found && m_ItemStatusClient) m_ItemStatusClient->NotifySyncInfo(path, params, info);
}

// result is written only when an item is found. Otherwise it keeps what the caller put in, so a
// caller has to pass an empty string to recognise a miss.
void CUpdateEngine::GetPathForFileId(const std::string& fileId, const std::string& md5, std::string& result) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "GetPathForFileId", 686, false, {
        CSyncItemPtr item = m_ItemsDb.FindItemWithFileId(fileId, md5);
        if (item) result = m_PathCache.Path(item.Get());
    })
}

void CUpdateEngine::GetFileContentInfo(const std::string& a, const std::string& b, const std::string& c,
                                       SContentInfo& info, bool flag, bool& result) {
    result = false;
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "GetFileContentInfo", 722, false,
                     result = ServerUpdate().GetFileContentInfo(a, b, c, info, flag))
}

// The list may hold the same MD5 more than once, one entry for each upload. After two adds and one
// remove, HasPendingMD5Upload still returns true; after the second remove it returns false. Adding
// only when absent would break this count.
void CUpdateEngine::AddPendingMD5Upload(const std::string& md5) { m_PendingMD5Uploads.push_back(md5); }

void CUpdateEngine::RemovePendingMD5Upload(const std::string& md5) {
    // One upload of that content ended; others of the same content may still be under way.
    for (auto it = m_PendingMD5Uploads.begin(); it != m_PendingMD5Uploads.end(); ++it) {
        if (*it == md5) {
            // The erase invalidates the iterator, so the loop must be left at once. An MD5 that is
            // not in the list leaves it unchanged.
            m_PendingMD5Uploads.erase(it);
            return;
        }
    }
}

void CUpdateEngine::HasPendingMD5Upload(const std::string& md5, bool& result) {
    result = false;
    for (const std::string& m : m_PendingMD5Uploads) result = result || m == md5;
}

// result says whether the path has an item, not whether anything is left to upload: a folder with
// nothing pending gives true with a count and size of 0. Since info is reset first, those zeros
// also appear on failure, and only result tells the two apart.
void CUpdateEngine::GetFolderUploadInfo(const std::string& path, SUploadInfo& info, bool& result, bool wholeTree) {
    info = SUploadInfo();
    result = false;
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "GetFolderUploadInfo", 852, false, {
        CSyncItemPtr item = m_PathCache.FindItem(path);
        if (item) {
            long long count = 0;
            long long bytes = 0;
            // The figures of the folder last changed are recounted only on the next tick: a file
            // made just before the question would be missed, and the folder unsynced with it.
            m_FolderStatusManager.FlushCalcLocalSize();
            m_FolderStatusDb.GetUploadSize(item->id(), count, bytes, wholeTree);
            info.m_Size = bytes;
            info.m_Count = count;
            result = true;
        }
    })
}

// A missing database is an expected case here, so the exception is logged and dropped instead of
// going through the exception policy.
void CUpdateEngine::VerifyCachedFiles(const std::string& path) {
    try {
        CFSACachedFile::VerifyCachedFiles(m_SyncDb, path);
    } catch (const std::exception& e) {
        // Also called while not started: there may be no database to look at.
        VLOG(3, "VerifyCachedFiles: " << e.what());
    }
}

// The handlers go from the specific types to the general ones, so that the item id, path or
// database code reaches the log. A general handler placed higher would catch the specific
// exceptions first and lose those details.
void CUpdateEngine::RequestLockedItems() {
    if (Status() != ENGINE_STARTED) return;
    // Not the exception policy: the agent must see the end of the list whatever happens.
    try {
        m_FolderStatusManager.NotifyLockedItems();
        VLOG(3, "CUpdateEngine::RequestLockedItems, notify client");
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "RequestLockedItems" << "Exception, db error (" << e.code() << ") " << e.what());
    } catch (const CConsistencyError& e) {
        VLOG(1, "RequestLockedItems" << "Exception,  onsistency error: item ID " << e.ItemId() << " path "
                                     << e.Path() << " msg " << e.what());
    } catch (const CSyncDbRecoveryError& e) {
        VLOG(1, "RequestLockedItems" << "Exception, [rebuild]: recovery error: " << e.what());
    } catch (const std::exception& e) {
        VLOG(1, "RequestLockedItems" << "Exception (" << typeid(e).name() << "): " << e.what());
    } catch (...) {
        VLOG(1, "RequestLockedItems exception: " << CaughtException());
    }
    // Reached after every outcome of the try block, because each handler only logs and none throws
    // again. Items may have been announced before a failure, so this marks the end of the list,
    // not that the list is complete.
    if (m_CoreClient) m_CoreClient->NotifyRequestLockedItemsEnd();
}

// Acts only if the item still exists and the scheduler still holds a command of that name for it.
// A missing item is logged; a missing command is passed over silently, as there is nothing left to
// commit.
void CUpdateEngine::CommitUpdateCommand(long long itemId, const std::string& command) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "CommitUpdateCommand", 1012, false, {
        VLOG(4, "Commit update " << command << " ID " << itemId);
        CSyncItemPtr item = m_ItemsDb.Load(itemId);
        if (!item) {
            VLOG(4, "CommitUpdateCommand item not found: " << itemId);
        } else if (CCommand* queued = m_UpdateScheduler.FindCommand(itemId, command)) {
            CCommandContext context(this, item.Get());
            // The commit comes first, and then the scheduler deals with the command as one that
            // has run. queued is borrowed from the scheduler: it is not freed here and must not be
            // used after PostprocessCommand.
            queued->CommitUpdate(context);
            m_UpdateScheduler.PostprocessCommand(nullptr, queued, platform::Clock().Now());
        }
    })
}

// When the engine is not started, result keeps what the caller passed in. maxCount is cast to
// unsigned long, so -1 would become the largest value of that type, not an empty list.
void CUpdateEngine::GetPermissionsViolationList(bool disableMove, int maxCount, perms::CViolationListPtr& result) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "GetPermissionsViolationList", 1076, false, {
        // Handed out only once whole: a list cut short by an exception would count too few.
        perms::CViolationListPtr list(new perms::CViolationList(static_cast<unsigned long>(maxCount)));
        CPermissionsUpdate(this).GenerateViolations(disableMove, list.Get(), false, std::string());
        result = list;
    })
}

// A null list is ignored, which also covers a result that GetPermissionsViolationList never
// filled.
void CUpdateEngine::FixPermissions(perms::CViolationListPtr list, const std::string& folder) {
    if (!list || Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "FixPermissions", 1094, false, {
        VLOG(4, "Fix " << list->Dump(1000));
        CPermissionsUpdate(this).FixViolations(list.Get(), folder);
    })
}

void CUpdateEngine::UnsubscribeProject(const std::string& path) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "UnsubscribeProject", 966, false, LocalUpdate().UnsubscribeProject(path))
}

void CUpdateEngine::UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "UnsubscribeProjectId", 1025, false, LocalUpdate().UnsubscribeProjectId(projectId, folderId))
}

void CUpdateEngine::RequestImport(const std::string& path) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestImport", 1040, false, CProjectImportCommand::Start(this, path, false))
}

// Makes sure the folder exists on disk first and records it in the database second. rootId starts
// at 0, which tells the caller that no root was made. path is taken by value because the trailing
// slash is cut off in place.
void CUpdateEngine::CreateMasterProjectFolder(long long& rootId, EFsType type, std::string path, bool isDefault) {
    rootId = 0;
    if (Status() != ENGINE_STARTED || path.empty()) return;
    RemoveLastSlashFromPath(path);
    CDirectoryEntry entry;
    // Load returns 0 when the entry could be read, so a folder that already exists skips the
    // creation and is used as it is.
    if (entry.Load(path) != 0) {
        const os::EStatusCode status = os::CreateRootFolder(path);
        if (status != os::kSuccess) {
            VLOG(1, "Sync create MPF failed: path=" << path << " status=" << int(status));
            // Reporting does not end the call: the second Load below decides whether to go on, so
            // a folder that is there after all is still used. The "mpf" value is "1" here and "0"
            // in CreateExternalProject, which tells the two reports apart.
            ReportError(SYNC_ERROR_CANNOT_CREATE_ROOT,
                        {{"path", path},
                         {"fs", std::to_string(int(type))},
                         {"mpf", "1"},
                         {"status-code", std::to_string(int(status))}},
                        std::string());
        }
    }
    VELKO_SYNC_GUARD(this, "CreateMasterProjectFolder", 1408, false, {
        if (entry.Load(path) != 0) {
            VLOG(1, "Sync create MPF ignored: path=" << path);
        } else {
            // The changes count only once commit is reached. If an exception leaves the block
            // before that, the transaction object's destructor rolls them back and no half-made
            // root stays in the database.
            sqlite3x::sqlite3_transaction transaction(m_SyncDb);
            CSyncRootPtr root = LocalUpdate().CreateMasterProjectFolder(type, path, isDefault);
            if (root) rootId = root->id();
            transaction.commit();
        }
    })
}

// Takes the same steps as CreateMasterProjectFolder, disk before database, but with all of them
// inside the guard. It returns nothing, so a caller learns of a folder that could not be made only
// through the reported error.
void CUpdateEngine::CreateExternalProject(EFsType type, const std::string& projectPath, const std::string& name,
                                          const std::string& text) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "CreateExternalProject", 1453, false, {
        std::string path = projectPath;
        RemoveLastSlashFromPath(path);
        CDirectoryEntry entry;
        if (entry.Load(path) != 0) {
            const os::EStatusCode status = os::CreateRootFolder(path);
            if (status != os::kSuccess) {
                VLOG(1, "Sync create EPF failed: path=" << path << " status=" << int(status));
                ReportError(SYNC_ERROR_CANNOT_CREATE_ROOT,
                            {{"path", path},
                             {"fs", std::to_string(int(type))},
                             {"mpf", "0"},
                             {"status-code", std::to_string(int(status))}},
                            std::string());
            }
        }
        if (entry.Load(path) != 0) {
            VLOG(1, "Sync create external project ignored: path=" << path);
        } else {
            sqlite3x::sqlite3_transaction transaction(m_SyncDb);
            // entry comes from the second Load, so it describes the folder as it is on disk now,
            // also when it was created a moment ago.
            LocalUpdate().CreateExternalProject(type, path, entry, name, text, PERM_DELETE);
            transaction.commit();
        }
    })
}

// Entries are appended and the vector is not cleared, so a caller that wants only these folders
// passes an empty one.
void CUpdateEngine::GetMasterProjectFolderList(std::vector<SSyncRootInfo>& result) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "GetMasterProjectFolderList", 1575, false, {
        m_ProjectsDb.TraverseRoots([&result](CSyncRoot* root) {
            // This return skips the one root; the traversal goes on with the next.
            if (root->root_type() != MASTER_PROJECT_FOLDER) return;
            SSyncRootInfo info;
            info.m_RootId = root->id();
            info.m_FsType = root->fs_type();
            info.m_Default = root->is_default();
            info.m_Path = root->path();
            result.push_back(info);
        });
    })
}

// The trailing slash is cut off as in CreateMasterProjectFolder, so that a changed path is stored
// in the same form as one recorded at creation.
void CUpdateEngine::UpdateProjectFolderPath(long long rootId, const std::string& projectPath) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "UpdateProjectFolderPath", 1512, false, {
        sqlite3x::sqlite3_transaction transaction(m_SyncDb);
        std::string path = projectPath;
        RemoveLastSlashFromPath(path);
        LocalUpdate().UpdateProjectFolderPath(rootId, path);
        transaction.commit();
    })
}

// Hands the work to a command, where CreateExternalProject does it directly. The outcome therefore
// comes from the command, and a return from here does not mean that the project exists.
void CUpdateEngine::RequestCreateExternalProjectWithOwner(EFsType type, const std::string& path,
                                                          const std::string& owner, const std::string& password,
                                                          const std::string& name, const std::string& text,
                                                          bool ssoSetup) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestCreateExternalProjectWithOwner", 0, false,
                     UpdateScheduler().Process(
                         new CCreateExternalProjectCommand(type, path, owner, password, name, text, ssoSetup), false))
}
// Selects the command's constructor by the number of arguments, 5 here against 7 with owner and
// password. The texts all have the same type, so two of them swapped would still compile.
void CUpdateEngine::RequestCreateExternalProjectWithOwnerId(EFsType type, const std::string& path,
                                                            const std::string& ownerId, const std::string& name,
                                                            const std::string& text) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestCreateExternalProjectWithOwnerId", 0, false,
                     UpdateScheduler().Process(new CCreateExternalProjectCommand(type, path, ownerId, name, text),
                                               false))
}
void CUpdateEngine::SetExternalProjectPath(const std::string& projectId, EFsType type, const std::string& path) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "SetExternalProjectPath", 1645, false, ServerUpdate().SetProjectRoot(projectId, type, path))
}
void CUpdateEngine::RequestSubscribeMpf(const std::string& projectId, const std::string& folderId,
                                        const StringMap& params, long long rootId) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestSubscribeMpf", 0, false,
                     m_ProjectManager.RequestSubscribe(projectId, folderId, params, rootId))
}
// Selects the RequestSubscribe overload that takes a file system type and a path, while
// RequestSubscribeMpf names its root by id.
void CUpdateEngine::RequestSubscribeEpf(const std::string& projectId, const std::string& folderId,
                                        const StringMap& params, EFsType type, const std::string& projectPath) {
    if (Status() != ENGINE_STARTED) return;
    std::string path = projectPath;
    RemoveLastSlashFromPath(path);
    VELKO_SYNC_GUARD(this, "RequestSubscribeEpf", 0, false,
                     m_ProjectManager.RequestSubscribe(projectId, folderId, params, type, path))
}
void CUpdateEngine::RequestConnectProject(const std::string& projectPath, const std::string& projectId,
                                          int mergeOption, const StringMap& params) {
    if (Status() != ENGINE_STARTED) return;
    std::string path = projectPath;
    RemoveLastSlashFromPath(path);
    VELKO_SYNC_GUARD(this, "RequestConnectProject", 0, false,
                     m_ProjectManager.RequestConnectProject(path, projectId, mergeOption, params))
}
void CUpdateEngine::RequestUpdateProjectList() {
    if (Status() != ENGINE_STARTED) return;
    m_ProjectManager.RequestUpdateList(0);
}
void CUpdateEngine::RequestNotSubscribedProjects(const StringMap& params) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestNotSubscribedProjects", 0, false, m_ProjectManager.RequestNotSubscribedProjects(params))
}
void CUpdateEngine::RequestSubscribedProjects(const StringMap& params) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestSubscribedProjects", 0, false, m_ProjectManager.RequestSubscribedProjects(params))
}
void CUpdateEngine::CommitProjectList() {
    if (Status() != ENGINE_STARTED) return;
    // A failure of this one statement must not leave the engine thread either.
    VELKO_SYNC_GUARD(this, "CommitProjectList", 0, false, m_ProjectsDb.CommitProjectInfoList())
}

// A lock or unlock the engine cannot take now is answered "failed": the program waits for one
// answer to each request.
void CUpdateEngine::RequestLockFile(const std::string& path, const SLockRequestParams& lock, long expiry,
                                    const StringMap& params) {
    // Becomes true only after the command call has returned. Any earlier end, through an exception
    // or an engine that is not started, leaves it false and leads to the one "failed" answer
    // below. Once it is true the command owns the answer, and sending another here would break the
    // rule of one per request.
    bool taken = false;
    if (Status() == ENGINE_STARTED) {
        VELKO_SYNC_GUARD(this, "RequestLockFile", 0, false, {
            CLockFileCommand::RequestLockFile(this, path, lock.m_LockType, lock.m_Details, expiry, params);
            taken = true;
        })
    }
    if (!taken && m_CoreClient) m_CoreClient->NotifyLockRequestResult(params, LOCK_RESULT_FAILED);
}
void CUpdateEngine::RequestUnlockFile(const std::string& path, const StringMap& params) {
    bool taken = false;
    if (Status() == ENGINE_STARTED) {
        VELKO_SYNC_GUARD(this, "RequestUnlockFile", 0, false, {
            CUnlockFileCommand::RequestUnlockFile(this, path, params);
            taken = true;
        })
    }
    // Answers through the same call as a refused lock. The result does not say which of the two
    // was asked, so the request has to be recognised from params.
    if (!taken && m_CoreClient) m_CoreClient->NotifyLockRequestResult(params, LOCK_RESULT_FAILED);
}

// Browse requests are queued also while the engine is not started: the scheduler keeps them.
namespace {
// Gives a command a document of its own, because rapidjson values live in the allocator of their
// document and the caller may still share the original. A null request becomes an empty object, so
// the commands never receive a null document.
std::unique_ptr<rapidjson::Document> CopyRequest(const std::shared_ptr<rapidjson::Document>& request) {
    auto document = std::make_unique<rapidjson::Document>(rapidjson::kObjectType);
    if (request) document->CopyFrom(*request, document->GetAllocator());
    return document;
}
}  // namespace

void CUpdateEngine::RequestBrowseFolder(int requestId, std::shared_ptr<rapidjson::Document> request) {
    VELKO_SYNC_GUARD(this, "RequestBrowseFolder", 0, false,
                     m_UpdateScheduler.Process(new CBrowseFolderCommand(requestId, CopyRequest(request)), true))
}
void CUpdateEngine::RequestBrowseFile(int requestId, std::shared_ptr<rapidjson::Document> request,
                                      const std::string& path) {
    VELKO_SYNC_GUARD(this, "RequestBrowseFile", 0, false,
                     m_UpdateScheduler.Process(new CBrowseFileCommand(requestId, CopyRequest(request), path), true))
}
void CUpdateEngine::RequestBrowseCommand(int requestId, std::shared_ptr<rapidjson::Document> request) {
    // Queued also while the engine is not started, as the other browse requests are: the program
    // hears an answer either way (sent once the engine runs, "DISCONNECTED", or "TIMEOUT" when
    // dropped), where a request dropped here would leave it waiting for good.
    if (!request) return;
    auto document = std::make_unique<rapidjson::Document>();
    // Copies into the new document's own allocator. The unique_ptr is then moved to the lists
    // manager, which becomes the sole owner, and document is null from there on.
    document->CopyFrom(*request, document->GetAllocator());
    VELKO_SYNC_GUARD(this, "RequestBrowseCommand", 1270, false,
                     m_ListsManager.ProcessOnlineRequest(requestId, std::move(document)))
}
void CUpdateEngine::RequestBrowsePutFile(int requestId, std::shared_ptr<rapidjson::Document> request) {
    VELKO_SYNC_GUARD(this, "RequestBrowsePutFile", 0, false,
                     m_UpdateScheduler.Process(new CBrowsePutFileCommand(requestId, CopyRequest(request)), true))
}
// Finds its target by requestId alone, so it must be the number that was given to
// RequestBrowseFile.
void CUpdateEngine::RequestCancelBrowseFile(int requestId) {
    VELKO_SYNC_GUARD(this, "RequestCancelBrowseFile", 0, false, CBrowseFileCommand::RequestCancel(this, requestId))
}

std::string CUpdateEngine::FolderName(const std::string& name, long unused, int number, const std::string& suffix) {
    // The sync:: qualifier is essential: without it the name would resolve to this member
    // function, which would call itself without end. FileName needs it for the same reason.
    return sync::FolderName(name, unused, number, suffix);
}

std::string CUpdateEngine::FileName(const std::string& name, long unused, int number, const std::string& suffix) {
    return sync::FileName(name, unused, number, suffix);
}

}  // namespace velko::sync
