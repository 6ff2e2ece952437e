#pragma once
// The service asks for a file's content again (srv_sync_req_upload_file): the file is marked for
// upload and the upload command does the rest. Answered at once; no command of its own.
//
// Engine thread only.
#include <cstdint>

#include "Agent/sync/commands/RequestAnswers.h"

namespace velko::sync {

class CUploadFileRequest {
public:
    // "fileid": the server file id of the file.
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);
};

}  // namespace velko::sync
