/*
 * Checks the lookup that maps a received error code to a shared constant: each row gives a code,
 * the pointer that must come back and whether the unknown-code line must be logged, and one loop
 * runs them all.
 */
#include "Agent/sync/common/ServerResponseCode.h"

#include <gtest/gtest.h>

#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {
namespace {

TEST(ServerResponseCode, ExactCaseSensitiveLookupReturnsTheTableConstant) {
    struct SCase {
        std::string code;
        const char* want;
        // Separates a match from the fallback for "INVALID_PARAMETER", where both return the same
        // pointer and only the log line differs.
        bool logged;
    };
    const SCase cases[] = {
        {"TRY_LATER", RESPONSE_TRY_LATER, false},
        {"INVALID_FILENAME", RESPONSE_INVALID_FILENAME, false},
        {"INVALID_PARAMETER", RESPONSE_INVALID_PARAMETER, false},
        {"try_later", RESPONSE_INVALID_PARAMETER, true},
        {"CONTENT_NEEDED", RESPONSE_INVALID_PARAMETER, true},  // the agent's own code
        {"RESOURCE_UNAVAILABLE", RESPONSE_INVALID_PARAMETER, true},
        {"TRY_LATE", RESPONSE_INVALID_PARAMETER, true},
        {"TRY_LATER ", RESPONSE_INVALID_PARAMETER, true},
        {std::string("TRY_LATER\0X", 11), RESPONSE_INVALID_PARAMETER, true},
        {"", RESPONSE_INVALID_PARAMETER, true},
    };
    for (const SCase& c : cases) {
        // A new logger for each case, so an earlier case's line cannot satisfy the check.
        CMemoryLogger logger(6);
        EXPECT_EQ(GetServerResponseCode(c.code), c.want) << c.code;  // by pointer
        // The code is logged as outside text: bounded, control bytes escaped.
        EXPECT_EQ(logger.Contains("Unknown response code [" + LogText(c.code) + "] -> return INVALID_PARAMETER"), c.logged)
            << c.code;
    }
}

}  // namespace
}  // namespace velko::sync
