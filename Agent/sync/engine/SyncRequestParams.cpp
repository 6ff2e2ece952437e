#include "Agent/sync/engine/SyncRequestParams.h"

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

}  // namespace velko::sync
