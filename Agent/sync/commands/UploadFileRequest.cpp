/*
 * Looks up the item by its file id, refuses folders, and hands the file to LocalUpdate; the lambda
 * gives its outcome to AnswerRequest as a response code, or null once the upload has been
 * requested.
 */
#include "Agent/sync/commands/UploadFileRequest.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"

namespace velko::sync {

void CUploadFileRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    AnswerRequest(engine, msgId, "CUploadFileRequest", __LINE__, [&]() -> const char* {
        VLOG(3, "Sync upload file request: " << RequestLogText(params));
        const std::string* fileId = FindParam(params, "fileid");
        if (!fileId) return RESPONSE_INVALID_PARAMETER;
        CSyncItemPtr item = engine->ItemsDb().FindItemWithFileId(*fileId, std::string());
        if (!item) return RESPONSE_FILE_NOT_FOUND;
        // An id can also name a folder, which has no content to upload.
        if (item->IsFolder()) {
            VLOG(1, "Sync error, expected file: " << item->Dump());
            return RESPONSE_SYNC_ERROR;
        }
        engine->LocalUpdate().RequestUpload(item.Get());
        return nullptr;
    });
}

}  // namespace velko::sync
