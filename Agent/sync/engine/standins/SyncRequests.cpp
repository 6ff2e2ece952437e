#include "Agent/sync/engine/standins/SyncRequests.h"

#include <cerrno>
#include <cstdlib>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/text/Strings.h"

namespace velko::sync {

int64_t BatchFileOperationId(const SyncRequestParams& params) {
    auto it = params.find("fspid");
    if (it == params.end() || it->second.empty()) return -1;
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return -1;
    return value;
}

namespace {
void Refuse(CUpdateEngine* engine, const char* what, uint32_t msgId, const SyncRequestParams& params) {
    StandinAnnounce(std::string(what) + "(" + std::to_string(msgId) + ")");
    engine->SendError(msgId, BatchFileOperationId(params), RESPONSE_RESOURCE_UNAVAILABLE, 0);
}
}  // namespace

#define VELKO_SYNC_REQUEST_STANDIN(Name)                                                              \
    void Name::Process(CUpdateEngine* engine, uint32_t msgId, const SyncRequestParams& params) {     \
        Refuse(engine, #Name ".Process", msgId, params);                                              \
    }
VELKO_SYNC_REQUEST_STANDIN(CInitiateDatabaseStatusRequest)
#undef VELKO_SYNC_REQUEST_STANDIN


}  // namespace velko::sync
