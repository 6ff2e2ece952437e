/*
 * Applies a permission level sent by the service to a stored folder. Bad input, an unknown id and
 * an id that isn't a folder end the request with an error code before anything is written. After
 * that come the database change, the acknowledgement and the new look at the children.
 */
#include "Agent/sync/commands/UpdatePermissionsRequest.h"

#include "Agent/sync/commands/CreateFolderRequest.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "common/base/Logger.h"

namespace velko::sync {

void CUpdatePermissionsRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    AnswerRequest(engine, msgId, "CUpdatePermissionsRequest", __LINE__, [&]() -> const char* {
        VLOG(3, "Sync update permissions request: " << RequestLogText(params));
        const std::string* folderId = FindParam(params, "folderid");
        const EItemPermissions level = GetPermissions(params);
        if (!folderId || level == PERM_NONE) return RESPONSE_INVALID_PARAMETER;
        CSyncItemPtr folder = engine->ItemsDb().FindItemWithFileId(*folderId, std::string());
        if (!folder) return RESPONSE_FILE_NOT_FOUND;
        if (!folder->IsFolder()) {
            VLOG(1, "Sync error, expected folder: " << folder->Dump());
            return RESPONSE_SYNC_ERROR;
        }
        // Stored before the children are processed, so that commands comparing item permissions
        // meet the new level.
        engine->ItemsDb().UpdateFolderPermissions(folder.Get(), level);
        engine->SendOk(msgId);
        // Answered: a failure from here on goes to the engine's policy only, so the service
        // never hears two answers to one request.
        VELKO_SYNC_GUARD(engine, "CUpdatePermissionsRequest", __LINE__, false,
                         engine->UpdateScheduler().ProcessChildren(folder.Get()))
        engine->ErrorManager().PermissionViolationChange();
        // Tells AnswerRequest that SendOk has already gone out.
        return kAnswered;
    });
}

}  // namespace velko::sync
