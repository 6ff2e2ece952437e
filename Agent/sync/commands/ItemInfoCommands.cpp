/*
 * Asks the service about single items and turns each reply into a change of the item's row, a
 * delay or the end of the command. Every SendCommand first tests whether its request is still
 * needed and finishes if not, then asks CanSendRequest, fills the parameters and sends. The reply
 * arrives in HandleCommit or HandleError, which must either finish the command or leave it waiting
 * for another run. Error codes are compared by address, so the code passed in has to be the
 * RESPONSE_ constant itself, not a copy of its text.
 */
#include "Agent/sync/commands/ItemInfoCommands.h"

#include <map>

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

// --- file information -----------------------------------------------------------------------

bool IsFileInfoNeeded(CCommandContext& context) {
    // The null tests come first, so this can be asked for a context without an item; once it has
    // returned true, SendCommand can use the item without a test of its own.
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.SafeItem();
    return engine && item && engine->UpdateScheduler().SyncEnabled() && !item->IsFolder() &&
           item->status() == AgentObsolete && !item->HasServerFileId() && item->HasFlag(FLAG_UPLOAD) &&
           !engine->UpdateScheduler().HasCommand(item->id(), UPLOAD_FILE_COMMAND);
}

const char* CRequestFileInfoCommand::Kind() const { return REQUEST_FILE_INFO; }

void CRequestFileInfoCommand::SendCommand(CCommandContext& context) {
    if (!IsFileInfoNeeded(context)) {
        Finish(context);
        return;
    }
    CSyncItem* item = context.Item();
    // The project's own id, whatever folder the file lies in.
    const std::string projectId = context.m_UpdateEngine->PathCache().ProjectIdForItem(item);
    // Without a project id there is no parent to name, so the command ends with no request and no
    // retry.
    if (projectId.empty()) {
        Finish(context);
        return;
    }
    // Returns without Finish: a command that may not send now stays alive.
    if (!CanSendRequest(context)) return;
    std::map<std::string, std::string> params;
    params["parentid"] = projectId;
    params["filename"] = item->ServerSideName();
    SendRequest(context, kType, "cl_sync_req_file_info", params);
}

void CRequestFileInfoCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string& body) {
    CSyncItem* item = context.Item();
    std::map<std::string, std::string> answer;
    ParseParameters(answer, body);
    // All four values must be present although two are stored: an answer with an id but no
    // filesize leaves the item without a server id.
    if (answer.count("fileid") && answer.count("lut") && answer.count("timestamp") && answer.count("filesize")) {
        item->set_srv_file_id(answer["fileid"]);
        item->set_srv_lut(answer["lut"]);
    }
    // Cleared even after an incomplete answer, which makes IsFileInfoNeeded false, so the same
    // question is not asked again. An item that became dirty while the request was under way keeps
    // the flag.
    if (item->status() != AgentDirty) item->ClearFlag(FLAG_UPLOAD);
    context.m_UpdateEngine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    Finish(context);
}

void CRequestFileInfoCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    if (code == RESPONSE_NOT_FOUND) {
        CSyncItem* item = context.Item();
        CItemsDb& items = context.m_UpdateEngine->ItemsDb();
        // The status is read again because it may have changed since the request was sent: only a
        // still obsolete item loses its row, another one merely stops counting as uploading, and a
        // dirty one is left alone.
        if (item->status() == AgentObsolete)
            items.Delete(item, NO_SYNC_OPERATION);
        else if (item->status() != AgentDirty && item->HasFlag(FLAG_UPLOAD))
            items.MarkFileNotUploading(item);
        Finish(context);
        return;
    }
    // An error that the general handling does not take on is retried after a delay, with no limit
    // set here.
    if (!ProcessGeneralErrorResponse(context, code)) Scheduler(context).SetDelay(this, GENERAL_FAIL_DELAY);
}

// --- missing items --------------------------------------------------------------------------

const char* CRequestMissingItemCommand::Kind() const { return REQUEST_MISSING_ITEM; }

void CRequestMissingItemCommand::NotifyConnected(CCommandContext& context) {
    // Without this test a reconnection would cut short the wait that an answer had started.
    if (!CheckPostponed(context)) Scheduler(context).SetEpsilonDelay(this);
}

void CRequestMissingItemCommand::SendCommand(CCommandContext& context) {
    // Tested before the postponement, so a command whose item is no longer missing ends even while
    // it is postponed.
    if (!IsItemMissingUpdate(context)) {
        Finish(context);
        return;
    }
    if (CheckPostponed(context) || !CanSendRequest(context)) return;
    CSyncItem* item = context.Item();
    std::map<std::string, std::string> params;
    if (item->IsFolder()) {
        params["folderid"] = item->srv_file_id();
        SendRequest(context, kFolderType, "cl_sync_req_folder", params);
        return;
    }
    params["fileid"] = item->srv_file_id();
    params["timestamp"] = std::to_string(item->mtime());
    params["size"] = std::to_string(item->size());
    if (item->has_srv_lut()) params["lut"] = item->srv_lut();
    SendRequest(context, kFileType, "cl_sync_req_file", params);
}

void CRequestMissingItemCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string&) {
    // Stays while the item is missing; the scheduler aborts it once the item is back.
    PostponeProcessing(Scheduler(context), ANSWERED_DELAY);
}

void CRequestMissingItemCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    // Treated like a successful answer: the long wait starts, and the retry limit below plays no
    // part.
    if (code == RESPONSE_EXISTS) {
        PostponeProcessing(Scheduler(context), ANSWERED_DELAY);
        return;
    }
    // The limit is inclusive: with kErrorRetries = 9 a count of 9 still waits 120 s and tries
    // again, while a count of 10 ends the command and leaves the item as it is.
    if (m_RetryCount <= kErrorRetries) {
        Scheduler(context).SetDelay(this, ERROR_DELAY);
        return;
    }
    VLOG(1, "CRequestMissingItemCommand failed with error: " << code << " after " << m_RetryCount
                                                             << " retries. Stop trying.");
    Finish(context);
}

// --- local names ----------------------------------------------------------------------------

const char* CMapLocalNameCommand::Kind() const { return MAP_LOCAL_NAME; }

void CMapLocalNameCommand::SendCommand(CCommandContext& context) {
    if (!IsMapLocalNameUpdate(context)) {
        Finish(context);
        return;
    }
    if (!CanSendRequest(context)) return;
    CSyncItem* item = context.Item();
    std::map<std::string, std::string> params;
    params["projectid"] = context.m_UpdateEngine->PathCache().ProjectIdForItem(item);
    params["fileid"] = item->srv_file_id();
    // The parameter is always sent; it is empty when the item has no original name stored.
    params["localname"] = item->has_original_name() ? item->LocalName() : std::string();
    SendRequest(context, kType, "cl_sync_map_local_name", params);
}

// Shared by success and giving up, so that a name the service refuses is not left pending for
// good.
void CMapLocalNameCommand::ClearMapName(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CServerUpdate update(engine, engine->Config().Get(), engine->PathCache(), engine->ItemsDb(), engine->ProjectsDb(),
                         engine->SyncDb());
    update.ResetMapLocalName(context.Item());
}

void CMapLocalNameCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string&) {
    ClearMapName(context);
    Finish(context);
}

void CMapLocalNameCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    // The two invalid-request codes end the command at the first answer. Other errors are retried
    // every 60 s while the count is below kGiveUpRetries: 20 still waits, 21 gives up. This limit
    // is exclusive, unlike the one for missing items.
    if (code != RESPONSE_INVALID_CONTEXT && code != RESPONSE_INVALID_PARAMETER && m_RetryCount < kGiveUpRetries) {
        Scheduler(context).SetDelay(this, ERROR_DELAY);
        return;
    }
    ClearMapName(context);
    Finish(context);
}

// --- creators -------------------------------------------------------------------------------

CCommand* CreateCRequestFileInfoCommand(CCommandContext& context) {
    // Only the item's id goes into the new command; the steps above take the item from the context
    // they are given.
    return new CRequestFileInfoCommand(context.m_ItemId);
}

CCommand* CreateCRequestMissingItemCommand(CCommandContext& context) {
    return new CRequestMissingItemCommand(context.m_ItemId);
}

CCommand* CreateCMapLocalNameCommand(CCommandContext& context) { return new CMapLocalNameCommand(context.m_ItemId); }

}  // namespace velko::sync
