#include "Agent/sync/common/ServerResponseCode.h"

#include <cstring>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

const char* GetServerResponseCode(const std::string& code) {
    for (const char* const* entry = ServerResponseCodes; *entry; ++entry) {
        // An embedded NUL in the received code must not make a prefix match.
        if (code.size() == std::strlen(*entry) && std::memcmp(code.data(), *entry, code.size()) == 0) return *entry;
    }
    VLOG(1, "Unknown response code [" << LogText(code) << "] -> return " << RESPONSE_INVALID_PARAMETER);
    return RESPONSE_INVALID_PARAMETER;
}

}  // namespace velko::sync
