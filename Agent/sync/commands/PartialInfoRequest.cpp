/*
 * Answers a question about how much of a file version the cache holds by looking up the byte count
 * and sending it back under the same message id.
 */
#include "Agent/sync/commands/PartialInfoRequest.h"

#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"

namespace velko::sync {

void CPartialInfoRequest::Process(CUpdateEngine* engine, uint32_t msgId, const RequestParams& params) {
    AnswerRequest(engine, msgId, "CPartialInfoRequest", __LINE__, [&]() -> const char* {
        VLOG(3, "Sync request partial info: " << RequestLogText(params));
        const std::string* fileId = FindParam(params, "fileid");
        const std::string* lut = FindParam(params, "lut");
        long long size = 0;
        // Checked before the cache is touched; a missing parameter or unusable size ends the
        // request with an error code instead of an offset.
        if (!fileId || !lut || !ParamNumber(params, "size", size)) return RESPONSE_INVALID_PARAMETER;
        const long long offset = engine->FileCache().GetPartialInfo(*fileId, REQ_TYPE_ORIGINAL, size, *lut);
        const std::string body = "offset=" + std::to_string(offset);
        // Without a client nothing is sent, yet the request still counts as answered.
        if (CTwoWaySyncCoreClient* client = engine->CoreClient())
            client->SendClientMessage(32, msgId, body.data(), static_cast<uint32_t>(body.size()), 0);
        return kAnswered;
    });
}

}  // namespace velko::sync
