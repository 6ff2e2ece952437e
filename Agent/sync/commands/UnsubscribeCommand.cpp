/*
 * Tells the service about an unsubscription and then removes the item locally. SendCommand builds
 * the request; a commit, or an error the general handling does not take, leads to PerformCommit,
 * which deletes the item and finishes the command. Items without a server id take the same path
 * with no request. For a project root, the end of the command also clears its recorded error and
 * lets pending projects proceed.
 */
#include "Agent/sync/commands/UnsubscribeCommand.h"

#include <map>

#include "Agent/sync/commands/ResubmitItems.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

const std::string& ProjectName(const CSyncItem& root) { return root.has_server_name() ? root.server_name() : root.name(); }

}  // namespace

const char* CUnsubscribeCommand::Kind() const { return UNSUBSCRIBE_COMMAND; }

CCommand* CreateCUnsubscribeCommand(CCommandContext& context) { return new CUnsubscribeCommand(context.m_ItemId); }

void CUnsubscribeCommand::SendCommand(CCommandContext& context) {
    if (!IsUnsubscribeUpdate(context)) {
        Finish(context);
        return;
    }
    CSyncItem* item = context.Item();
    if (!item->has_srv_file_id()) {
        // The service never knew it: nothing to tell.
        HandleCommit(0, context, std::string());
        return;
    }
    if (!CanSendRequest(context)) return;
    std::map<std::string, std::string> params;
    // A parent id of 0 marks the project itself. Project "p1" named "Proj" sends just those two
    // values; its folder "d1" sends them as well, plus folderid "d1".
    if (item->parent_id() == 0) {
        params["projectid"] = item->srv_file_id();
        params["project"] = ProjectName(*item);
    } else {
        CSyncItemPtr root = context.m_UpdateEngine->PathCache().FindRootFolderForItem(item);
        if (!root) {
            VLOG(1, "Sync unsubscribe: no project for " << item->Dump());
            Finish(context);
            return;
        }
        params["projectid"] = root->has_srv_file_id() ? root->srv_file_id() : std::string();
        params["project"] = ProjectName(*root);
        params["folderid"] = item->srv_file_id();
    }
    SendRequest(context, kDeleteProjectType, "cl_sync_delete_project", params);
}

// The message id and body are ignored, which lets SendCommand pass 0 and an empty string when no
// request was sent.
void CUnsubscribeCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string&) { PerformCommit(context); }

void CUnsubscribeCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    if (ProcessGeneralErrorResponse(context, code)) return;
    PerformCommit(context);
}

void CUnsubscribeCommand::PerformCommit(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    // Both values are copied before the deletions, since they are needed after Finish, when the
    // item can no longer be relied on.
    const bool projectRoot = item->IsFolder() && item->parent_id() == 0;
    const std::string fileId = item->has_srv_file_id() ? item->srv_file_id() : std::string();
    context.Traits().CommitItemDeleted(context);
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    engine->LocalUpdate().CommitItemDeleted(item);
    // If the local update throws, this is not reached and the transaction rolls back as it goes
    // out of scope.
    transaction.commit();
    Finish(context);
    if (!projectRoot) return;
    if (!fileId.empty()) engine->ErrorManager().RemoveRootErrorById(fileId);
    engine->UpdateScheduler().ProcessPendingProjects();
}

void CUnsubscribeCommand::Abort(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    // A nonzero message id means a request is out. SafeItem may give null, hence the check.
    if (m_ResponseMsgId != 0 && item && item->status() == InSync) {
        CUpdateEngine* engine = context.m_UpdateEngine;
        const int64_t itemId = m_ItemId;
        // Captures the engine and a copied id instead of this, so the queued call does not depend
        // on the command outliving its abort.
        engine->CallQueue().Call([engine, itemId] { ResubmitItems(engine, itemId); });
    }
    CAgentItemCommand::Abort(context);
}

}  // namespace velko::sync
