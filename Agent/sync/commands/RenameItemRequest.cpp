/*
 * Takes a rename sent by the service in two stages. Process checks the parameters, records the new
 * server name in one database transaction and leaves the reply to AnswerRequest, without touching
 * the disk. Handle later runs as a scheduled command, holds back while a conflict is open, and
 * passes to RenameItem, which brings the local name in line with the server name. The item row
 * links the two stages, since the command carries only an item id.
 */
#include "Agent/sync/commands/RenameItemRequest.h"

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "common/base/Logger.h"

namespace velko::sync {

const char* CRenameItemRequest::Kind() const { return RENAME_ITEM_REQUEST; }

CCommand* CreateCRenameItemRequest(CCommandContext& context) { return new CRenameItemRequest(context.m_ItemId); }

void CRenameItemRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params,
                                 ESyncItemType expected) {
    // The lambda may capture by reference because AnswerRequest runs it before returning. Its
    // result is the reply: a code is sent as an error, null as success.
    AnswerRequest(engine, msgId, "CRenameItemRequest", __LINE__, [&]() -> const char* {
        VLOG(3, "Sync request rename " << (expected == ITEM_TYPE_FOLDER ? "folder" : "file") << ": "
                                       << RequestLogText(params));
        const std::string* fileId = FindParam(params, "fileid");
        const std::string* newName = FindParam(params, "newname");
        if (!fileId || !newName) return RESPONSE_INVALID_PARAMETER;
        if (const char* refusal = ServiceNameRefusal(*newName)) {
            VLOG(1, "Sync rename request without a usable name (" << refusal << ", " << newName->size()
                                                                << " bytes): " << RequestLogText(params));
            return refusal;
        }
        CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(*fileId, std::string());
        if (!item) return RESPONSE_FILE_NOT_FOUND;
        if (item->item_type() != expected) {
            VLOG(1, "Sync error item type: " << item->Dump());
            return RESPONSE_SYNC_ERROR;
        }
        // Everything that can refuse the request comes before the transaction opens. If
        // RequestRename throws, commit is skipped and AnswerRequest turns the exception into an
        // error code.
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        EngineServerUpdate(engine).RequestRename(item.Get(), *newName);
        transaction.commit();
        return nullptr;
    });
}

void CRenameItemRequest::Handle(CCommandContext& context) {
    if (!IsItemRenameRequest(context)) {
        Finish(context);
        return;
    }
    if (context.m_UpdateEngine->ItemsDb().WaitConflictResolution(context.Item())) {
        // Counts 0 to 5 wait again; from 6 on the command ends without renaming.
        if (m_RetryCount <= 5)
            Scheduler(context).SetDelay(this, WAIT_CONFLICT_RESOLUTION_DELAY);
        else
            Finish(context);
        return;
    }
    RenameItem(context);
}

void CRenameItemRequest::RenameItem(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    // The names already agree, so nothing is left to do on disk and only the database has to
    // record the rename as done.
    if (item->name() == item->server_name()) {
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        EngineServerUpdate(engine).CommitItemRenamed(item);
        transaction.commit();
        Finish(context);
        return;
    }
    CFileSystemTraits& traits = context.Traits();
    // The second argument turns true from retry count 4 on, so the first tries and the later ones
    // are resolved differently.
    if (!traits.ResolveLocalRenameConflict(context, m_RetryCount > 3)) {
        Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
        return;
    }
    if (!IsParentPathValid(context)) return;
    // Read before the rename, so that the log line can show the old path.
    const std::string oldPath = engine->PathCache().Path(item);
    const os::EStatusCode status = traits.RenameItem(context);
    VLOG(3, "Sync: rename " << oldPath << ": " << item->Dump() << ", retry count " << m_RetryCount << ": " << status);
    switch (status) {
        case os::kFileNotFound:
        case os::kFileExistsError:
        case os::kInvalidPath:
            Scheduler(context).ProcessErrorCode(this, status);
            // Counts such as 10 and 20 pass this test, which keeps a lasting failure from asking
            // for a scan on every retry.
            if (m_RetryCount % 10 == 0) traits.AddScanRequest(engine->PathCache().ParentPath(item), false);
            return;
        case os::kSuccess:
            // The disk rename can succeed before the row is in sync. The command then comes back,
            // and once the item has taken the server name RenameItem goes through its commit
            // branch.
            if (item->status() != InSync)
                Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
            else
                Finish(context);
            return;
        default:
            Scheduler(context).ProcessErrorCode(this, status);
            return;
    }
}

}  // namespace velko::sync
