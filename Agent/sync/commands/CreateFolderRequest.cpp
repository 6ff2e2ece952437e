/*
 * Turns a service request for a new folder into an item record, and later turns that record into a
 * folder on disk. The two halves meet only through the database: UpdateDb checks the parameters
 * and stores the item under its parent, and Handle, run by the scheduler, loads that item again
 * and makes the folder. A failed attempt leaves the command suspended, delayed or passed to the
 * scheduler's error handling. A successful one commits the item before its children are started,
 * since they need the folder to exist.
 */
#include "Agent/sync/commands/CreateFolderRequest.h"

#include <cstdio>

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

// Text that does not start with a number counts as level 0, while trailing characters after a
// number are ignored, so "3x" gives 3. Without "onsubpath" equal to "Y" the subscribed bit value
// is then added, and with it a level of 0 stays 0, which callers refuse as PERM_NONE.
EItemPermissions GetPermissions(const RequestParams& params) {
    const std::string* text = FindParam(params, "permissions");
    if (!text) return PERM_NONE;
    int level = 0;
    if (std::sscanf(text->c_str(), "%d", &level) != 1) level = 0;
    const std::string* onSubpath = FindParam(params, "onsubpath");
    if (!onSubpath || *onSubpath != "Y") level += PERM_SUBSCRIBED;
    return static_cast<EItemPermissions>(level);
}

const char* CCreateFolderRequest::Kind() const { return CREATE_FOLDER_REQUEST; }

CCommand* CreateCCreateFolderRequest(CCommandContext& context) { return new CCreateFolderRequest(context.m_ItemId); }

void CCreateFolderRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    AnswerRequest(engine, msgId, "CCreateFolderRequest", __LINE__, [&] { return UpdateDb(engine, params); });
}

const char* CCreateFolderRequest::UpdateDb(CUpdateEngine* engine, const RequestParams& params) {
    VLOG(3, "Sync create folder request: " << RequestLogText(params));
    const EItemPermissions permissions = GetPermissions(params);
    const std::string* parentId = FindParam(params, "parentId");
    const std::string* name = FindParam(params, "folder");
    const std::string* fileId = FindParam(params, "fileid");
    long long mtime = 0;
    // "timestamp" must be readable as a number, unlike "dirtycount" below, which falls back to 0.
    if (permissions == PERM_NONE || !parentId || !name || !fileId || !ParamNumber(params, "timestamp", mtime))
        return RESPONSE_INVALID_PARAMETER;
    if (const char* refusal = ServiceNameRefusal(*name)) {
        VLOG(1, "Sync create folder request without a usable name (" << refusal << ", " << name->size()
                                                                   << " bytes): " << RequestLogText(params));
        return refusal;
    }
    long long downloadCount = 0;
    if (!ParamNumber(params, "dirtycount", downloadCount)) downloadCount = 0;

    CSyncItemPtr parent = engine->ItemsDb().FindItemWithFileId(*parentId, std::string());
    if (!parent) {
        VLOG(1, "Sync parent folder " << *parentId << " not found");
        return RESPONSE_PARENT_NOT_FOUND;
    }
    // A parent on its way out takes no new children. This gets its own answer, so the service can
    // tell it from a parent that is unknown here.
    if (parent->status() == AgentObsolete || parent->status() == PendingDelete ||
        engine->ItemsDb().IsObsoleteSubitem(*parent)) {
        VLOG(1, "Sync parent folder " << *parentId << " is obsolete");
        return RESPONSE_PARENT_DELETE_PENDING;
    }
    // An exception before commit() rolls the insert back, so no half-recorded folder stays behind.
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    CServerUpdate update = EngineServerUpdate(engine);
    update.CreateFolder(parent.Get(), *fileId, static_cast<long>(mtime), *name, permissions,
                        static_cast<long>(downloadCount));
    transaction.commit();
    return nullptr;
}

// The item may have changed since the command was queued, so the need for a folder is checked
// again first. The path check is skipped while a conflict is unresolved, and when either check
// fails the command is not finished here.
void CCreateFolderRequest::Handle(CCommandContext& context) {
    if (!IsFolderCreateRequest(context)) {
        Finish(context);
        return;
    }
    if (CheckConflictResolved(context) && IsParentPathValid(context)) CreateFolder(context);
}

void CCreateFolderRequest::CreateFolder(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    std::string path;
    const os::EStatusCode status = context.Traits().CreateFolder(context, path);
    VLOG(3, "Sync: create folder (" << path << "): " << item->Dump() << ", retry count " << m_RetryCount << " -> "
                                     << status);
    switch (status) {
        // A folder already on disk is as good as a new one: it takes the success path and the item
        // is committed onto it.
        case os::kFileExistsError:
            VLOG(3, "CCreateFolderRequest::CreateFolder - Folder already exists. We will merge the local and the "
                    "remote folders.");
            [[fallthrough]];
        case os::kSuccess: {
            sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
            CServerUpdate update = EngineServerUpdate(engine);
            update.CommitItemCreated(item);
            transaction.commit();
            // Withdraws an earlier error notice; without one nothing is sent.
            if (m_ErrorReported) ReportCannotCreate(context, path, false);
            // Must follow the commit: a child's own command checks that its parent's path is
            // valid.
            Scheduler(context).ProcessChildren(item);
            Finish(context);
            return;
        }
        // The place for the folder is missing or unusable, so the command is suspended instead of
        // being given a retry delay.
        case os::kFileNotFound:
        case os::kInvalidPath:
        case os::kInvalidFilename:
            SetSuspended(context);
            return;
        case os::kPermissionNotAllowed:
            // At retry count 10 nothing is said yet; at 11 the error goes out and sets
            // m_ErrorReported, which keeps later failures quiet.
            if (!m_ErrorReported && m_RetryCount > 10) ReportCannotCreate(context, path, true);
            Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
            return;
        default:
            Scheduler(context).ProcessErrorCode(this, status);
            return;
    }
}

// Sends both the notice ("err" 1) and its withdrawal ("err" 0) under the same item id. The project
// is looked up only for a failure, and the flag remembers whether a notice is still open.
void CCreateFolderRequest::ReportCannotCreate(CCommandContext& context, const std::string& path, bool failed) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    const std::string projectId = failed ? engine->PathCache().ProjectIdForItem(context.Item()) : std::string();
    engine->ReportError(SYNC_ERROR_CANNOT_CREATE_FOLDER,
                        {{"path", path}, {"err", failed ? "1" : "0"}, {"id", std::to_string(m_ItemId)}}, projectId);
    m_ErrorReported = failed;
}

void CCreateFolderRequest::Abort(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (item) {
        const ESyncItemStatus status = item->status();
        // Children go on only for these statuses. A ServerDirty item qualifies just when a rename
        // is requested; for other statuses, or when the item is gone, the command simply finishes.
        if (status == InSync || status == AgentDirty || (status == ServerDirty && item->HasFlag(FLAG_REQ_RENAME)))
            Scheduler(context).ProcessChildren(item);
    }
    Finish(context);
}

}  // namespace velko::sync
