// The engine's entry points for the service's requests and answers and for the agent's queries.
// The gate (nothing but "RESOURCE_UNAVAILABLE" unless started), the answer routing and the
// replies are in place; the work behind each request is recorded until the request classes and
// the agent operations exist.
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"

namespace velko::sync {

void CUpdateEngine::RecordOperation(const std::string& what) { StandinRecord("Engine." + what); }

bool CUpdateEngine::Gate(uint32_t msgId) {
    if (Status() == ENGINE_STARTED) return true;
    SendError(msgId, RESPONSE_RESOURCE_UNAVAILABLE, 0);
    return false;
}

#define VELKO_GATED_REQUEST(Name)                                            \
    void CUpdateEngine::Name(uint32_t msgId, const StringMap&) {              \
        if (Gate(msgId)) RecordOperation(#Name "(" + std::to_string(msgId) + ")"); \
    }
VELKO_GATED_REQUEST(RequestCreateProject)
VELKO_GATED_REQUEST(RequestDeleteProject)
VELKO_GATED_REQUEST(RequestCreateFolder)
VELKO_GATED_REQUEST(RequestDeleteFolder)
VELKO_GATED_REQUEST(RequestRenameFolder)
VELKO_GATED_REQUEST(RequestUploadFile)
VELKO_GATED_REQUEST(RequestDeleteFile)
VELKO_GATED_REQUEST(RequestRenameFile)
VELKO_GATED_REQUEST(RequestPartialInfo)
VELKO_GATED_REQUEST(RequestConfiguration)
VELKO_GATED_REQUEST(RequestInitDbStatus)
VELKO_GATED_REQUEST(ProcessLockFile)
VELKO_GATED_REQUEST(ProcessUnlockFile)
VELKO_GATED_REQUEST(RequestDownloadFile)
#undef VELKO_GATED_REQUEST

void CUpdateEngine::RequestInit(uint32_t msgId, const StringMap&) {
    // Refused as well while a rejected sequence number waits for its recovery.
    if (Status() != ENGINE_STARTED || m_BadSyncSequenceNumber != -2) {
        SendError(msgId, RESPONSE_RESOURCE_UNAVAILABLE, 0);
        return;
    }
    RecordOperation("RequestInit(" + std::to_string(msgId) + ")");
}

void CUpdateEngine::RequestUpdatePermissions(uint32_t msgId, const StringMap&) {
    if (Status() == ENGINE_STARTED) RecordOperation("RequestUpdatePermissions(" + std::to_string(msgId) + ")");
}

void CUpdateEngine::RequestFileList(uint32_t msgId) {
    if (Gate(msgId)) RecordOperation("RequestFileList(" + std::to_string(msgId) + ")");
}

void CUpdateEngine::UpdateSyncLists(uint32_t msgId, const std::string& body) {
    if (!Gate(msgId)) return;
    RecordOperation("UpdateSyncLists(" + std::to_string(msgId) + "," + std::to_string(body.size()) + ")");
    SendOk(msgId);
}

void CUpdateEngine::NotifySyncListsChanged() {
    if (Status() == ENGINE_STARTED) RecordOperation("NotifySyncListsChanged");
}

void CUpdateEngine::RequestSyncLists(const std::string& listId) { RecordOperation("RequestSyncLists(" + listId + ")"); }

void CUpdateEngine::NotifyNewProject(uint32_t msgId, const StringMap&) {
    SendOk(msgId);
    if (Status() != ENGINE_STARTED) return;
    RecordOperation("NotifyNewProject(" + std::to_string(msgId) + ")");
    VELKO_SYNC_GUARD(this, "NotifyNewProject", 0, false, m_ProjectManager.RequestUpdateList(0))
}

void CUpdateEngine::NotifyUpdates(uint32_t msgId, const StringMap&) {
    if (Status() == ENGINE_STARTED) RecordOperation("NotifyUpdates(" + std::to_string(msgId) + ")");
    if (msgId != 0) SendOk(msgId);
}

void CUpdateEngine::NotifyUpdatesComplete(uint32_t msgId, const StringMap&) {
    if (Status() == ENGINE_STARTED) RecordOperation("NotifyUpdatesComplete(" + std::to_string(msgId) + ")");
    if (msgId != 0) SendOk(msgId);
}

void CUpdateEngine::NotifySingleUpdate(uint32_t msgId, const StringMap&) {
    if (Status() == ENGINE_STARTED) m_ProgressManager.NotifySingleUpdate();
    SendOk(msgId);
}

void CUpdateEngine::HandleResponseMessage(uint16_t type, uint32_t msgId, const std::string& body) {
    if (m_NumPendingRequests > 0) --m_NumPendingRequests;
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "HandleResponseMessage", 1288, false, {
        auto it = m_ResponseHandlers.find(msgId);
        if (it != m_ResponseHandlers.end()) {
            // One-shot: out of the map before it runs.
            SResponseHandler handler = std::move(it->second);
            m_ResponseHandlers.erase(it);
            handler.m_Handler(type, msgId, body);
        } else {
            m_UpdateScheduler.ProcessResponse(type, msgId, body);
        }
    })
    VELKO_SYNC_GUARD(this, "HandleResponseMessage", 1288, false, m_UpdateScheduler.ProcessWaitingRequests())
}

void CUpdateEngine::OnUploadRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap& result) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "OnUploadRequestFinished", 1302, false,
                     RecordOperation("OnUploadRequestFinished(" + std::to_string(requestId) + "," +
                                     std::to_string(int(status)) + "," +
                                     (result.count("cached-path") ? "cache" : "upload") + ")"))
}

void CUpdateEngine::OnUploadRequestAborted(int64_t requestId) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "OnUploadRequestAborted", 1316, false,
                     RecordOperation("OnUploadRequestAborted(" + std::to_string(requestId) + ")"))
}

void CUpdateEngine::OnDownloadRequestFinished(int64_t requestId, os::EStatusCode status, const std::string& a,
                                              const std::string& b, const std::string& c) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "OnDownloadRequestFinished", 1329, false,
                     m_FileCache.OnRequestFinished(requestId, status, a, b, c))
}

void CUpdateEngine::OnCopyRequestFinished(int64_t requestId, os::EStatusCode status, const StringMap&) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "OnCopyRequestFinished", 1342, false,
                     RecordOperation("OnCopyRequestFinished(" + std::to_string(requestId) + "," +
                                     std::to_string(int(status)) + ")"))
}

void CUpdateEngine::SendOk(uint32_t msgId, int64_t fspid, int) {
    if (fspid == -1) {
        if (m_CoreClient) m_CoreClient->SendClientMessage(32, msgId, nullptr, 0, 0);
        return;
    }
    m_BatchOperationsManager.FileCompleted(this, msgId,
                                           "{\"result\":\"ok\",\"fspid\":" + std::to_string(fspid) + "}");
}

void CUpdateEngine::SendError(uint32_t msgId, const char* code, int flags) { SendError(msgId, -1, code, flags); }

void CUpdateEngine::SendError(uint32_t msgId, int64_t fspid, const char* code, int flags) {
    VLOG(3, "Sync error: " << code);
    if (fspid == -1) {
        if (m_CoreClient) m_CoreClient->SendClientMessage(4, msgId, code, uint32_t(strlen(code)), flags);
        return;
    }
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    doc.AddMember("result", "error", a);
    doc.AddMember("fspid", static_cast<int64_t>(fspid), a);
    doc.AddMember("message", rapidjson::Value(code, a), a);
    m_BatchOperationsManager.FileCompleted(this, msgId, json::ToString(doc));
}

void CUpdateEngine::ReportError(ESyncError error, const StringMap& params, const std::string& text) {
    m_LastReportedError = error;
    if (m_CoreClient) m_CoreClient->ReportError(error, params);
    m_ErrorManager.ReportError(error, params, text);
}

// --- agent queries and operations ---

void CUpdateEngine::RequestRestart(bool rebuild) {
    RecordOperation(std::string("RequestRestart(") + (rebuild ? "1" : "0") + ")");
    if (rebuild) m_Errors = 15;
    if (Status() == ENGINE_STARTED) RestartEngine();
}

void CUpdateEngine::RequestCheckOutOfDisk(long long rootId) {
    if (Status() != ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(this, "RequestCheckOutOfDisk", 1059, false, m_OutOfDiskManager.ResumeSync(rootId))
}

void CUpdateEngine::RequestSyncStatus(const std::string& path) { RecordOperation("RequestSyncStatus(" + path + ")"); }
void CUpdateEngine::RequestSyncStatusList(const std::string& path) {
    RecordOperation("RequestSyncStatusList(" + path + ")");
}
void CUpdateEngine::RequestSyncInfo(const std::string& path, const StringMap&) {
    RecordOperation("RequestSyncInfo(" + path + ")");
}

void CUpdateEngine::GetPathForFileId(const std::string& projectId, const std::string& fileId, std::string& result) {
    RecordOperation("GetPathForFileId(" + projectId + "," + fileId + ")");
    result.clear();
}

void CUpdateEngine::GetFileContentInfo(const std::string& a, const std::string&, const std::string&, SContentInfo&,
                                       bool, bool& result) {
    RecordOperation("GetFileContentInfo(" + a + ")");
    result = false;
}

void CUpdateEngine::HasPendingMD5Upload(const std::string& md5, bool& result) {
    result = false;
    for (const std::string& m : m_PendingMD5Uploads) result = result || m == md5;
}

void CUpdateEngine::GetFolderUploadInfo(const std::string& path, SUploadInfo& info, bool& result, bool) {
    RecordOperation("GetFolderUploadInfo(" + path + ")");
    info = SUploadInfo();
    result = false;
}

void CUpdateEngine::VerifyCachedFiles(const std::string& path) { RecordOperation("VerifyCachedFiles(" + path + ")"); }
void CUpdateEngine::RequestLockedItems() { RecordOperation("RequestLockedItems"); }

void CUpdateEngine::CommitUpdateCommand(long long itemId, const std::string& command) {
    RecordOperation("CommitUpdateCommand(" + std::to_string(itemId) + "," + command + ")");
}

void CUpdateEngine::GetPermissionsViolationList(bool disableMove, int maxCount, perms::CViolationListPtr& result) {
    RecordOperation(std::string("GetPermissionsViolationList(") + (disableMove ? "1," : "0,") +
                    std::to_string(maxCount) + ")");
    result = perms::CViolationListPtr(new perms::CViolationList(size_t(maxCount)));
}

void CUpdateEngine::FixPermissions(perms::CViolationListPtr, const std::string& folder) {
    RecordOperation("FixPermissions(" + folder + ")");
}

void CUpdateEngine::UnsubscribeProject(const std::string& path) { RecordOperation("UnsubscribeProject(" + path + ")"); }
void CUpdateEngine::UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) {
    RecordOperation("UnsubscribeProjectId(" + projectId + "," + folderId + ")");
}
void CUpdateEngine::RequestImport(const std::string& path) { RecordOperation("RequestImport(" + path + ")"); }

void CUpdateEngine::CreateMasterProjectFolder(long long& rootId, EFsType type, std::string path, bool) {
    RecordOperation("CreateMasterProjectFolder(" + std::to_string(int(type)) + "," + path + ")");
    (void)rootId;
}

void CUpdateEngine::GetMasterProjectFolderList(std::vector<SSyncRootInfo>& result) {
    RecordOperation("GetMasterProjectFolderList");
    result.clear();
}

void CUpdateEngine::UpdateProjectFolderPath(long long rootId, const std::string& path) {
    RecordOperation("UpdateProjectFolderPath(" + std::to_string(rootId) + "," + path + ")");
}
void CUpdateEngine::CreateExternalProject(EFsType type, const std::string& path, const std::string& name,
                                          const std::string&) {
    RecordOperation("CreateExternalProject(" + std::to_string(int(type)) + "," + path + "," + name + ")");
}
void CUpdateEngine::RequestCreateExternalProjectWithOwner(EFsType type, const std::string& path,
                                                          const std::string& owner, const std::string&,
                                                          const std::string& name, const std::string&, bool) {
    RecordOperation("RequestCreateExternalProjectWithOwner(" + std::to_string(int(type)) + "," + path + "," + owner +
                    "," + name + ")");
}
void CUpdateEngine::RequestCreateExternalProjectWithOwnerId(EFsType type, const std::string& path,
                                                            const std::string& ownerId, const std::string& name,
                                                            const std::string&) {
    RecordOperation("RequestCreateExternalProjectWithOwnerId(" + std::to_string(int(type)) + "," + path + "," +
                    ownerId + "," + name + ")");
}
void CUpdateEngine::SetExternalProjectPath(const std::string& projectId, EFsType type, const std::string& path) {
    RecordOperation("SetExternalProjectPath(" + projectId + "," + std::to_string(int(type)) + "," + path + ")");
}
void CUpdateEngine::RequestSubscribeMpf(const std::string& projectId, const std::string& folderId, const StringMap&,
                                        long long rootId) {
    RecordOperation("RequestSubscribeMpf(" + projectId + "," + folderId + "," + std::to_string(rootId) + ")");
}
void CUpdateEngine::RequestSubscribeEpf(const std::string& projectId, const std::string& folderId, const StringMap&,
                                        EFsType type, const std::string& path) {
    RecordOperation("RequestSubscribeEpf(" + projectId + "," + folderId + "," + std::to_string(int(type)) + "," +
                    path + ")");
}
void CUpdateEngine::RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                                          const StringMap&) {
    RecordOperation("RequestConnectProject(" + path + "," + projectId + "," + std::to_string(mergeOption) + ")");
}
void CUpdateEngine::RequestUpdateProjectList() {
    RecordOperation("RequestUpdateProjectList");
    if (Status() == ENGINE_STARTED) m_ProjectManager.RequestUpdateList(0);
}
void CUpdateEngine::RequestNotSubscribedProjects(const StringMap& params) {
    auto it = params.find("tag");
    RecordOperation("RequestNotSubscribedProjects(" + (it == params.end() ? std::string() : it->second) + ")");
    if (Status() == ENGINE_STARTED)
        VELKO_SYNC_GUARD(this, "RequestNotSubscribedProjects", 0, false, m_ProjectManager.RequestNotSubscribedProjects(params))
}
void CUpdateEngine::RequestSubscribedProjects(const StringMap& params) {
    auto it = params.find("tag");
    RecordOperation("RequestSubscribedProjects(" + (it == params.end() ? std::string() : it->second) + ")");
    if (Status() == ENGINE_STARTED)
        VELKO_SYNC_GUARD(this, "RequestSubscribedProjects", 0, false, m_ProjectManager.RequestSubscribedProjects(params))
}
void CUpdateEngine::CommitProjectList() { RecordOperation("CommitProjectList"); }

void CUpdateEngine::RequestLockFile(const std::string& path, const SLockRequestParams& lock, long expiry,
                                    const StringMap&) {
    RecordOperation("RequestLockFile(" + path + "," + lock.m_LockType + "," + lock.m_Details + "," +
                    std::to_string(expiry) + ")");
}
void CUpdateEngine::RequestUnlockFile(const std::string& path, const StringMap&) {
    RecordOperation("RequestUnlockFile(" + path + ")");
}

void CUpdateEngine::RequestBrowseFolder(int requestId, std::shared_ptr<rapidjson::Document>) {
    RecordOperation("RequestBrowseFolder(" + std::to_string(requestId) + ")");
}
void CUpdateEngine::RequestBrowseFile(int requestId, std::shared_ptr<rapidjson::Document>, const std::string& path) {
    RecordOperation("RequestBrowseFile(" + std::to_string(requestId) + "," + path + ")");
}
void CUpdateEngine::RequestBrowseCommand(int requestId, std::shared_ptr<rapidjson::Document>) {
    RecordOperation("RequestBrowseCommand(" + std::to_string(requestId) + ")");
}
void CUpdateEngine::RequestBrowsePutFile(int requestId, std::shared_ptr<rapidjson::Document>) {
    RecordOperation("RequestBrowsePutFile(" + std::to_string(requestId) + ")");
}
void CUpdateEngine::RequestCancelBrowseFile(int requestId) {
    RecordOperation("RequestCancelBrowseFile(" + std::to_string(requestId) + ")");
}

}  // namespace velko::sync
