/*
 * Carries out a file delete ordered by the service in two stages: first in the database, then on
 * disk. Process looks the item up by its server file id and lets the server update decide with the
 * expected version values. The command later asks the client for consent, removes the file and
 * finishes. Consent is held in m_CommitGranted, set either by the client's direct answer or by
 * CommitUpdate, and it lasts across retries.
 */
#include "Agent/sync/commands/DeleteFileRequest.h"

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "common/base/Logger.h"

namespace velko::sync {

const char* CDeleteFileRequest::Kind() const { return DELETE_FILE_REQUEST; }

CCommand* CreateCDeleteFileRequest(CCommandContext& context) { return new CDeleteFileRequest(context.m_ItemId); }

void CDeleteFileRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    AnswerRequest(engine, msgId, "CDeleteFileRequest", __LINE__, [&]() -> const char* {
        VLOG(3, "Sync delete file request: " << RequestLogText(params));
        const std::string* fileId = FindParam(params, "fileid");
        const std::string* lut = FindParam(params, "lut");
        long long mtime = 0;
        long long size = 0;
        // The expected time and size are required because the server update compares them with the
        // local version; the checksum may be missing and is then passed as null.
        if (!fileId || !lut || !ParamNumber(params, "exp_timestamp", mtime) || !ParamNumber(params, "exp_size", size))
            return RESPONSE_INVALID_PARAMETER;
        CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(*fileId, std::string());
        // An unknown file is already gone as far as the service is concerned, so a repeated delete
        // is answered as a success.
        if (!item) return nullptr;
        if (item->IsFolder()) {
            VLOG(1, "Sync error, expected file: " << item->Dump());
            return RESPONSE_SYNC_ERROR;
        }
        long long deletedBy = -1;
        if (!ParamNumber(params, "deletedby", deletedBy)) deletedBy = -1;
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        EngineServerUpdate(engine).RequestDeleteFile(item.Get(), *lut, static_cast<long>(mtime), size,
                                                     FindParam(params, "exp_md5"), deletedBy);
        transaction.commit();
        return nullptr;
    });
}

// A command whose item no longer asks for a delete ends here. An invalid path leaves it
// unfinished, with nothing removed.
void CDeleteFileRequest::Handle(CCommandContext& context) {
    if (!IsFileDeleteRequest(context)) {
        Finish(context);
        return;
    }
    if (IsFullPathValid(context)) DeleteFile(context);
}

void CDeleteFileRequest::DeleteFile(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    // Once granted, consent is not asked for again, so a removal that fails and is retried does
    // not trouble the user twice.
    if (!m_CommitGranted) {
        SSyncItemNotification info;
        info.m_ItemId = item->id();
        info.m_LastChange = item->mtime();
        info.m_Path = engine->PathCache().Path(item);
        info.m_Status = item->status();
        info.m_Type = item->item_type();
        info.m_Permissions = item->permissions();
        // The id may already be null from an earlier round that was not confirmed.
        info.m_ServerFileId = item->has_srv_file_id() ? item->srv_file_id() : std::string();
        info.m_Size = item->size();
        CTwoWaySyncCoreClient* client = engine->CoreClient();
        // With no client attached there is nobody to ask, and the delete goes ahead.
        m_CommitGranted = !client || client->RequestCommitUpdateCommand(DELETE_FILE_REQUEST, info);
        if (!m_CommitGranted) {
            // Until the user confirms, the item no longer answers to the service's file id.
            item->set_srv_file_id_null();
            engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
            Scheduler(context).SetDelay(this, UPDATE_RESPONSE_DELAY);
            return;
        }
    }
    std::string path;
    const os::EStatusCode status = context.Traits().RemoveItem(context, false, path);
    VLOG(3, "Sync: delete (" << path << "): " << item->Dump() << ", retry count " << m_RetryCount << ": " << status);
    switch (status) {
        // A file or path that no longer exists counts as deleted.
        case os::kSuccess:
        case os::kFileNotFound:
        case os::kInvalidPath:
            Finish(context);
            return;
        default:
            Scheduler(context).ProcessErrorCode(this, status);
            return;
    }
}

// Only records the consent and brings the command forward; the file is removed when Handle runs
// again and skips the question.
void CDeleteFileRequest::CommitUpdate(CCommandContext& context) {
    m_CommitGranted = true;
    Scheduler(context).SetEpsilonDelay(this);
}

}  // namespace velko::sync
