/*
 * Carries a local deletion to the service and drops the local row once the answer allows it.
 * RequestProcessing sets the first delay; SendCommand then passes a chain of checks, each of which
 * ends the command, delays it or lets it go on to the folder or file request. The answer arrives
 * in HandleCommit or HandleError, which either forget the item and finish or leave the command
 * scheduled for another run through the same checks. Items that wait for this one are handed to
 * the scheduler after a commit.
 */
#include "Agent/sync/commands/DeleteItemCommand.h"

#include <map>

#include "Agent/sync/commands/ResubmitItems.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "Agent/sync/store/FileRecords.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

// The service's answers that say the item is no longer there: the delete is done.
bool IsGoneOnService(const char* code) {
    return code == RESPONSE_NOT_FOUND || code == RESPONSE_DELETED || code == RESPONSE_FILE_NOT_FOUND;
}

// Forgets the item locally in a transaction of its own.
void CommitDeleted(CUpdateEngine* engine, CSyncItem* item) {
    // The transaction rolls back when it goes out of scope uncommitted, so an exception from
    // CommitItemDeleted leaves the row as it was.
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    engine->LocalUpdate().CommitItemDeleted(item);
    transaction.commit();
}

}  // namespace

const char* CDeleteItemCommand::Kind() const { return DELETE_ITEM_COMMAND; }

os::EStatusCode CDeleteItemCommand::RetryStatusFor(const char* code) {
    if (code == RESPONSE_OUT_OF_DISK_SPACE) return os::kOutOfDiskSpace;
    if (code == RESPONSE_FILE_EXIST) return os::kFileExistsError;
    return os::kFailure;
}

void CDeleteItemCommand::RequestProcessing(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.SafeItem();
    // An item without a server file id sends no request, so there is nothing to hold back and its
    // delay is 0.
    const double delay = item && item->HasServerFileId() ? engine->ObsoleteItems().ComputeItemDelay(item) : 0;
    Scheduler(context).SetDelay(this, delay);
    if (!item) return;
    CSyncItem* parent = context.LoadParent();
    // Goes on only for an item directly under a top-level folder row (parent_id 0); deeper items
    // keep the delay just set and nothing more.
    if (!parent || !parent->IsFolder() || parent->parent_id() != 0) return;
    CProjectFolder* folder = context.LoadProjectFolder();
    if (!folder || folder->RootType() != EXTERNAL_PROJECT_FOLDER || folder->IsValid()) return;
    VLOG(3, "Sync EPF delete detected in delete_command: " << folder->RootPath());
    // Finishing here, before SendCommand can run, keeps a lost external folder from turning into
    // deletes of its content on the service.
    Finish(context);
    engine->ProjectFolders().RequestReconcile();
}

void CDeleteItemCommand::SendCommand(CCommandContext& context) {
    if (!IsItemDeleteUpdate(context)) {
        Finish(context);
        return;
    }
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    CItemsDb& items = engine->ItemsDb();
    if (!item->HasServerFileId()) {
        // Never reached the service: nothing to tell it.
        CChangeSet waiting = items.GetWaitingUpdateItems(*item);
        items.Delete(item, NO_SYNC_OPERATION);
        Finish(context);
        Scheduler(context).Process(waiting);
        return;
    }
    CSyncItem* parent = context.LoadParent();
    // An obsolete ancestor's own delete covers this item.
    if (!parent || parent->status() == AgentObsolete || parent->status() == PendingDelete ||
        items.IsAnyParentObsolete(*parent) || !context.LoadProjectFolder() || item->HasFlag(FLAG_RECOVERY)) {
        Finish(context);
        return;
    }
    // Permissions compare as ordered levels. An item with PERM_UPDATE, for example, is below
    // PERM_DELETE: the user is told, no request goes out and the row stays obsolete.
    if (items.GetPermissions(*item) < PERM_DELETE) {
        engine->NotifyPermissionsDenied(item, PERM_DELETE);
        Finish(context);
        return;
    }
    if (items.IsFileLocked(*item)) {
        engine->NotifyAccessDenied(item);
        Finish(context);
        return;
    }
    // Asked again although RequestProcessing already did: deletes recorded since then can have
    // started or prolonged the hold-back.
    const double delay = engine->ObsoleteItems().ComputeItemDelay(item);
    if (delay > 0) {
        Scheduler(context).SetDelay(this, delay);
        return;
    }
    if (!CanSendRequest(context)) return;
    if (engine->EncryptionDetectionManager().IsBlocking()) {
        VLOG(3, "DeleteItemCommand blocked: itemId: " << m_ItemId);
        Scheduler(context).SetDelay(this, BLOCKED_DELAY);
        return;
    }
    if (item->IsFolder())
        SendFolderCommand(context);
    else
        SendFileCommand(context);
}

void CDeleteItemCommand::SendFolderCommand(CCommandContext& context) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    std::map<std::string, std::string> params;
    params["projectid"] = engine->PathCache().ProjectIdForItem(item);
    // The subitems' commands are aborted only if the request really went out; otherwise their
    // deletes would be lost with nothing sent in their place.
    params["fileid"] = item->srv_file_id();
    // The folder's delete covers everything below it.
    if (SendRequest(context, kDeleteFolderType, "cl_sync_delete_folder", params))
        Scheduler(context).AbortSubitems(item);
}

void CDeleteItemCommand::SendFileCommand(CCommandContext& context) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    std::map<std::string, std::string> params;
    params["projectid"] = engine->PathCache().ProjectIdForItem(item);
    params["fileid"] = item->srv_file_id();
    params["lut"] = item->has_srv_lut() ? item->srv_lut() : "0";
    std::string entropy;
    if (GetEntropyInformation(context, entropy)) params["entropy"] = entropy;
    SendRequest(context, kDeleteFileType, "cl_sync_delete_file", params);
}

bool CDeleteItemCommand::GetEntropyInformation(CCommandContext& context, std::string& text) {
    CFileEntropy row(context.m_UpdateEngine->ItemsDb().Connection(), context.m_ItemId);
    // On false the caller leaves the "entropy" parameter out altogether instead of sending an
    // empty one.
    if (row.item_id() == 0) return false;
    text = EntropyText(row);
    return true;
}

void CDeleteItemCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string&) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    CChangeSet waiting = engine->ItemsDb().GetWaitingUpdateItems(*item);
    // Runs before CommitDeleted, while the context's item still has its row.
    context.Traits().CommitItemDeleted(context);
    CommitDeleted(engine, item);
    Finish(context);
    Scheduler(context).Process(waiting);
}

void CDeleteItemCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    if (ProcessGeneralErrorResponse(context, code)) return;
    if (IsGoneOnService(code)) {
        CommitDeleted(context.m_UpdateEngine, context.Item());
        Finish(context);
        return;
    }
    // The item is still on the service: it stays obsolete here and its delete goes again.
    VLOG(3, "Sync delete of item ID " << m_ItemId << " refused (" << code << "), sent again later");
    // There is no Finish here, so the same command runs again and repeats every check of
    // SendCommand. The status picks the delay: the tests expect 15 s after FILE_EXIST and 30 s
    // after OUT_OF_DISK_SPACE or FAILURE.
    Scheduler(context).ProcessErrorCode(this, RetryStatusFor(code));
}

void CDeleteItemCommand::Abort(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    // A request that is already out can still delete the file on the service, so an item that came
    // back has to be offered to it again.
    if (m_ResponseMsgId != 0 && item && item->status() == InSync) {
        CUpdateEngine* engine = context.m_UpdateEngine;
        const int64_t itemId = m_ItemId;
        // Captures the engine and the id by value, not this or the item, so the call does not
        // depend on the command still existing.
        engine->CallQueue().Call([engine, itemId] { ResubmitItems(engine, itemId); });
    }
    CAgentItemCommand::Abort(context);
}

CCommand* CreateCDeleteItemCommand(CCommandContext& context) { return new CDeleteItemCommand(context.m_ItemId); }

}  // namespace velko::sync
