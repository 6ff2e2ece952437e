/*
 * Deletes folders and whole projects for the service or for the agent itself, and also removes
 * unsubscribed projects from disk. Each Process overload finds the item and passes it to
 * StartFolderDelete, which marks the tree step by step through a slow command. The folder's own
 * command then removes it from disk, by way of UnsubscribeProject or DeleteFolder depending on the
 * item's flag. Message id 0 stands for a delete without a request behind it, so no answer may be
 * sent for it. Folders that are not empty yet are retried, with longer waits as attempts add up.
 */
#include "Agent/sync/commands/DeleteFolderRequest.h"

#include "Agent/sync/commands/SlowUpdateCommand.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/update/DeleteFolderUpdater.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

// Starts the step-by-step delete of the folder. Answered by the last step, or here when the
// delete was done at once or one is already under way for the folder: its steps answer their
// own request, and the service must hear of this one too.
const char* StartFolderDelete(CUpdateEngine* engine, uint32_t msgId, CSyncItem* folder) {
    CUpdateScheduler& scheduler = engine->UpdateScheduler();
    if (scheduler.FindCommand(folder->id(), CSlowUpdateCommand::KIND)) {
        VLOG(3, "Sync delete of folder already under way: " << folder->Dump());
        // With a real message id, null makes the caller answer success now; with id 0 there is
        // nothing to answer. For example, a second request 7 for the same folder is answered at
        // once while the first one's steps go on.
        return msgId != 0 ? nullptr : kAnswered;
    }
    std::unique_ptr<SDeleteFolderUpdater> updater = EngineServerUpdate(engine).RequestDeleteFolder(msgId, folder);
    // The command is filed under the folder's id, which is how the lookup above finds a delete in
    // progress.
    if (updater) scheduler.Process(new CSlowUpdateCommand(folder->id(), std::move(updater)), true);
    return kAnswered;
}

}  // namespace

const char* CDeleteFolderRequest::Kind() const { return DELETE_FOLDER_REQUEST; }

CCommand* CreateCDeleteFolderRequest(CCommandContext& context) { return new CDeleteFolderRequest(context.m_ItemId); }

void CDeleteFolderRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    AnswerRequest(engine, msgId, "CDeleteFolderRequest", __LINE__, [&]() -> const char* {
        VLOG(3, "Sync delete folder request: " << RequestLogText(params));
        const std::string* fileId = FindParam(params, "fileid");
        if (!fileId) return RESPONSE_INVALID_PARAMETER;
        CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(*fileId, std::string());
        // A folder not known here needs no delete, so the service gets a success.
        if (!item) return nullptr;
        if (!item->IsFolder()) {
            VLOG(1, "Sync error, expected folder: " << item->Dump());
            return RESPONSE_SYNC_ERROR;
        }
        return StartFolderDelete(engine, msgId, item.Get());
    });
}

// For callers that already hold the item. It may be null, which counts as done, and because msgId
// may be 0, every result has to be turned into kAnswered in that case.
void CDeleteFolderRequest::Process(CUpdateEngine* engine, uint32_t msgId, CSyncItem* item) {
    AnswerRequest(engine, msgId, "CDeleteFolderRequest", __LINE__, [&]() -> const char* {
        if (!item) return msgId != 0 ? nullptr : kAnswered;
        if (!item->IsFolder()) {
            VLOG(1, "Sync error, expected folder: " << item->Dump());
            return msgId != 0 ? RESPONSE_SYNC_ERROR : kAnswered;
        }
        return StartFolderDelete(engine, msgId, item);
    });
}

void CDeleteProjectRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    AnswerRequest(engine, msgId, "CDeleteProjectRequest", __LINE__, [&]() -> const char* {
        VLOG(3, "Sync delete project request: " << RequestLogText(params));
        const std::string* projectId = FindParam(params, "projectid");
        if (!projectId) return RESPONSE_INVALID_PARAMETER;
        CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(*projectId, std::string());
        if (!item) return nullptr;
        return StartFolderDelete(engine, msgId, item.Get());
    });
}

// Started without a request, so the id is 0 and the result is dropped. An unknown project does
// nothing.
void CDeleteProjectRequest::Process(CUpdateEngine* engine, const std::string& projectId) {
    VELKO_SYNC_GUARD(engine, "CDeleteProjectRequest", __LINE__, false, {
        CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(projectId, std::string());
        if (item) StartFolderDelete(engine, 0, item.Get());
    })
}

void CDeleteFolderRequest::Handle(CCommandContext& context) {
    if (!IsFolderDeleteRequest(context)) {
        Finish(context);
        return;
    }
    // The unsubscribe flag is tested first, so that removal runs without the full path check an
    // ordinary delete has to pass.
    if (context.Item()->HasFlag(FLAG_UNSUBSCRIBE))
        UnsubscribeProject(context);
    else if (IsFullPathValid(context))
        DeleteFolder(context);
}

void CDeleteFolderRequest::UnsubscribeProject(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    if (item->parent_id() != 0) {
        // The parent's own command removes everything below it.
        CSyncItem* parent = context.LoadParent();
        // Only a parent that is itself pending delete and unsubscribed takes over. With any other
        // parent, or none to load, this command removes the item itself.
        if (parent && parent->status() == PendingDelete && parent->HasFlag(FLAG_UNSUBSCRIBE)) {
            Finish(context);
            return;
        }
    }
    std::string path;
    // The second argument is true here and false in DeleteFolder; it is what tells the traits the
    // two removals apart.
    const os::EStatusCode status = context.Traits().RemoveItem(context, true, path);
    VLOG(3, "Sync: unsubscribe (" << path << "): " << item->Dump() << ", retry count " << m_RetryCount << " result "
                                  << status);
    switch (status) {
        case os::kSuccess:
        case os::kFileNotFound:
        case os::kInvalidPath:
            // Disk space and progress tracking go by the server file id, so they are updated only
            // if the item has one, and only once the folder is gone.
            if (item->has_srv_file_id()) {
                engine->OutOfDiskManager().RemoveProject(item->srv_file_id());
                engine->ProgressManager().CheckRequestUpdateInfo();
            }
            engine->ErrorManager().RemoveRootError(path);
            Finish(context);
            return;
        case os::kNotEmptyError:
            ProcessNotEmpty(context, path);
            return;
        default:
            // Up to retry count 50 the shorter delay applies, from 51 the long one. Errors here do
            // not go through ProcessErrorCode, so the command keeps trying.
            Scheduler(context).SetDelay(this, m_RetryCount <= 50 ? DELETE_NONEMPTY_DELAY : TOO_MANY_RETRIES_DELAY);
            return;
    }
}

void CDeleteFolderRequest::DeleteFolder(CCommandContext& context) {
    CSyncItem* item = context.Item();
    std::string path;
    const os::EStatusCode status = context.Traits().RemoveItem(context, false, path);
    VLOG(3, "Sync: delete (" << path << "): " << item->Dump() << ", retry count " << m_RetryCount << " result "
                             << status);
    switch (status) {
        case os::kSuccess:
        case os::kFileNotFound:
        case os::kInvalidPath:
            Finish(context);
            return;
        case os::kNotEmptyError:
            ProcessNotEmpty(context, path);
            // Breaks out instead of returning, so that the retry limit below can still replace the
            // delay just set.
            break;
        default:
            Scheduler(context).ProcessErrorCode(this, status);
            break;
    }
    // Runs after the switch on purpose: the last delay set counts, so from retry 51 the long wait
    // overrides the one chosen above. The IsFinished test keeps a command that the error handling
    // has ended from being scheduled again.
    if (m_RetryCount > 50 && !IsFinished()) Scheduler(context).SetDelay(this, TOO_MANY_RETRIES_DELAY);
}

// Decides what a leftover means: local changes hold the delete back and are reported to the user,
// anything else is retried soon.
void CDeleteFolderRequest::ProcessNotEmpty(CCommandContext& context, const std::string& path) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    if (engine->ItemsDb().IsFolderDirty(*item)) {
        Scheduler(context).SetDelay(this, TOO_MANY_RETRIES_DELAY);
        // Reported once per command, however many retries follow. The flag is set even when no
        // client is there to hear it.
        if (!m_DenialReported) {
            VLOG(4, "Sync: " << EnumString(DELETE_MODIFIED_DENIED) << " for " << path);
            if (CItemStatusClient* client = engine->ItemStatusClient())
                client->NotifyPermissionsDenied(DELETE_MODIFIED_DENIED, m_ItemId, PERM_NONE, path);
            m_DenialReported = true;
        }
        return;
    }
    Scheduler(context).SetDelay(this, DELETE_NONEMPTY_DELAY);
    // Asks for a scan of the folder at retry counts 0, 10, 20 and so on, so that leftovers the
    // database does not know can be found without scanning on each attempt.
    if (m_RetryCount % 10 == 0) context.Traits().AddScanRequest(path, false);
}

}  // namespace velko::sync
