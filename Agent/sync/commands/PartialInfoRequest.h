#pragma once
// Before resuming a download the service asks how much of the version the file cache already
// holds (srv_sync_req_partialinfo); the answer is "offset=<bytes>" in the body of the type-32
// message. Answered at once; no command of its own.
//
// Engine thread only.
#include <cstdint>

#include "Agent/sync/commands/RequestAnswers.h"

namespace velko::sync {

class CPartialInfoRequest {
public:
    // "fileid", "lut" (the version being downloaded) and "size".
    static void Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params);
};

}  // namespace velko::sync
