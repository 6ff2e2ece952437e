/*
 * Turns the id texts of a request into numbers, giving a fixed value rather than an error: the
 * batch id must be numeric to its end, the transfer id needs only a leading number.
 */
#include "Agent/sync/engine/SyncRequestParams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/text/Strings.h"

namespace velko::sync {

int64_t BatchFileOperationId(const SyncRequestParams& params) {
    auto it = params.find("fspid");
    if (it == params.end() || it->second.empty()) return -1;
    const char* text = it->second.c_str();
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old error would turn a good id into -1.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // "42x" stops at the x and gives -1, as does a number out of range.
    if (errno != 0 || end == text || *end != '\0') return -1;
    return value;
}

uint32_t DownloadTransferId(const SyncRequestParams& params) {
    auto it = params.find("transfer_fileid");
    if (it != params.end()) {
        unsigned value = 0;
        // Once the key is present it decides alone; unreadable text does not fall through to
        // "fspid".
        return std::sscanf(it->second.c_str(), "%u", &value) == 1 ? value : 0;
    }
    it = params.find("fspid");
    if (it == params.end()) return 0;
    long long value = 0;
    if (std::sscanf(it->second.c_str(), "%lld", &value) != 1) return 0;
    // 4294967338 (2^32 + 42) becomes 42.
    return static_cast<uint32_t>(static_cast<unsigned long long>(value));
}

}  // namespace velko::sync
