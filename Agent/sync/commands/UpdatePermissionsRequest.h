#pragma once
// The service's notice that a folder's permission level changed ("srv_sync_update_permissions"):
// the level goes on the folder and down to its content, the service gets its acknowledgement,
// the folder's children are looked at again (a change may now be allowed, or no longer), and the
// violation counts are reported again 5 s later. Engine thread only.
#include <cstdint>

#include "Agent/sync/commands/RequestAnswers.h"

namespace velko::sync {

class CUpdatePermissionsRequest {
public:
    // Answers "INVALID_PARAMETER" without "folderid" or a level, "FILE_NOT_FOUND" for an unknown
    // folder, "SYNC_ERROR" for an id that names a file; the exceptions as AnswerRequest does.
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);
};

}  // namespace velko::sync
