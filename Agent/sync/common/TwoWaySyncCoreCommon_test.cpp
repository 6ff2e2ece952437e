/*
 * Pins the shared vocabulary to literal numbers and texts, so that a reordered enumerator, a
 * shifted name array or a changed code table fails here before it reaches the service or the
 * desktop programs. The first three tests cover names: by raw value, for permission levels with
 * and without the subscription, and through the stream operators. The last compares the response
 * code table entry by entry with a written-out copy.
 */
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace velko::sync {
namespace {

TEST(SyncEnumerations, NamesOfAssignedUnassignedAndOutOfRangeValues) {
    struct SCase {
        const char* got;
        const char* want;
    };
    // The values are cast from plain numbers, not taken from the enumerators, so renumbering the
    // header is noticed. The enumerations have int32_t as their fixed underlying type, which makes
    // casts such as -1 or 21 well defined. The rows take edges on purpose: the last name, the
    // number after it, gaps and negatives.
    const SCase cases[] = {
        {EnumString(static_cast<ESyncError>(0)), "SYNC_ERROR_NONE"},
        {EnumString(static_cast<ESyncError>(1)), "<UNKNOWN>"},
        {EnumString(static_cast<ESyncError>(4)), "<UNKNOWN>"},
        {EnumString(static_cast<ESyncError>(16)), "<UNKNOWN>"},
        {EnumString(static_cast<ESyncError>(17)), "SYNC_ERROR_INVALID_KEY"},
        {EnumString(static_cast<ESyncError>(20)), "SYNC_ERROR_REPEATED_REBUILD_DB"},
        {EnumString(static_cast<ESyncError>(21)), "<UNKNOWN>"},
        {EnumString(static_cast<ESyncError>(-1)), "<UNKNOWN>"},
        {EnumString(static_cast<EItemPermissions>(1124)), "PERM_OWNER"},
        {EnumString(static_cast<EItemPermissions>(100)), "PERM_PROJECT_OWNER"},
        {EnumString(static_cast<EItemPermissions>(80)), "<UNKNOWN>"},
        {EnumString(static_cast<EItemPermissions>(1024)), "PERM_SUBSCRIBED"},
        {EnumString(static_cast<EItemPermissions>(15)), "PERM_PROJECT_VIEW_ONLY"},
        {EnumString(static_cast<EItemPermissions>(1029)), "PERM_RESTRICTED_LIST"},
        {EnumString(static_cast<EItemPermissions>(45)), "<UNKNOWN>"},  // a sum of two levels
        {EnumString(static_cast<ESyncRootType>(1)), "EXTERNAL_PROJECT_FOLDER"},
        {EnumString(static_cast<ESyncRootType>(2)), "<UNKNOWN>"},
        {EnumString(static_cast<EFsType>(2)), "FS_TYPE_NULL"},
        {EnumString(static_cast<EFsType>(3)), "<UNKNOWN>"},
        {EnumString(static_cast<EFsType>(-2)), "<UNKNOWN>"},
        {EnumString(static_cast<EPermissionsDenied>(8)), "DELETE_MODIFIED_DENIED"},
        {EnumString(static_cast<EPermissionsDenied>(9)), "<UNKNOWN>"},
        {EnumString(static_cast<EImportEvent>(14)), "IMPORT_FINISHED"},
        {EnumString(static_cast<EImportEvent>(15)), "<UNKNOWN>"},
        {EnumString(static_cast<EProjectSubscriptionResult>(3)), "PS_PROJECT_NONEXISTENT"},
        {EnumString(static_cast<EProjectSubscriptionResult>(4)), "<UNKNOWN>"},
        {EnumString(static_cast<ELockRequestType>(3)), "LOCK_REQ_UNLOCK_FOR_UPDATE"},
        {EnumString(static_cast<ELockRequestType>(-1)), "<UNKNOWN>"},
    };
    for (const SCase& c : cases) {
        // Stops the test at the first null, since a name must never be null.
        ASSERT_NE(c.got, nullptr);
        EXPECT_STREQ(c.got, c.want);
    }
}

TEST(SyncEnumerations, PermissionLevelsGainTheSubscribedBit) {
    const EItemPermissions levels[] = {PERM_NONE,           PERM_PROJECT_RESTRICTED_LIST, PERM_PROJECT_LIST,
                                       PERM_PROJECT_VIEW_ONLY, PERM_PROJECT_VIEW,         PERM_PROJECT_ACCESS,
                                       PERM_PROJECT_UPDATE, PERM_PROJECT_CREATE,          PERM_PROJECT_DELETE,
                                       PERM_PROJECT_DELETE_PROJECT, PERM_PROJECT_OWNER};
    for (EItemPermissions level : levels) {
        // The highest plain level is 100, below 1024, so adding equals setting the bit and no two
        // levels collide: PERM_PROJECT_ACCESS 30 becomes 1054, PERM_ACCESS.
        const auto subscribed = static_cast<EItemPermissions>(level + PERM_SUBSCRIBED);
        EXPECT_STRNE(EnumString(subscribed), "<UNKNOWN>") << level;
        // The subscribed form needs a name of its own, so that a log line tells the two apart;
        // PERM_NONE must turn into PERM_SUBSCRIBED.
        EXPECT_STRNE(EnumString(subscribed), EnumString(level));
    }
}

TEST(SyncEnumerations, LoggerOperatorsWriteTheNames) {
    // Uses each of the six declared operators once. The last value is unassigned and must print
    // the fallback name, not the digit 4.
    std::ostringstream s;
    s << FS_TYPE_REGULAR << ' ' << SYNC_ERROR_DB_REBUILD << ' ' << PERM_OWNER << ' ' << ACCESS_DENIED << ' '
      << IMPORT_FILE << ' ' << LOCK_REQ_UNLOCK_FILE << ' ' << static_cast<ESyncError>(4);
    EXPECT_EQ(s.str(),
              "FS_TYPE_REGULAR SYNC_ERROR_DB_REBUILD PERM_OWNER ACCESS_DENIED IMPORT_FILE LOCK_REQ_UNLOCK_FILE "
              "<UNKNOWN>");
}

TEST(SyncEnumerations, ResponseCodeTableHoldsTheServerCodesInOrder) {
    const char* const expected[] = {"INVALID_PARAMETER",   "REJECTED",          "EXISTS",
                                    "DELETED",             "PARENT_DELETED",    "NOT_FOUND",
                                    "LOCKED",              "MD5_FAILED",        "OUT_OF_QUOTA",
                                    "PERMISSION_NOT_ALLOWED", "INVALID_CONTEXT", "TRY_LATER",
                                    "OUT_OF_PROJECTS",     "OUT_OF_DISK_SPACE", "FILE_COUNT_EXCEEDED",
                                    "PROJECT_SIZE_EXCEEDED", "PROJECT_COUNT_EXCEEDED", "FAILURE",
                                    "FILE_NOT_FOUND",      "FILE_EXIST",        "PARENT_NOT_FOUND",
                                    "SYNC_ERROR",          "INVALID_FILENAME"};
    // Ties the copy to the declared count, so the loop below cannot run past its end, and a table
    // that grows without this list stops the build.
    static_assert(sizeof(expected) / sizeof(expected[0]) == kServerResponseCodeCount);
    for (int i = 0; i < kServerResponseCodeCount; ++i) EXPECT_STREQ(ServerResponseCodes[i], expected[i]) << i;
    // The lookup loop has no other end than this null.
    EXPECT_EQ(ServerResponseCodes[kServerResponseCodeCount], nullptr);
    EXPECT_EQ(ServerResponseCodes[11], RESPONSE_TRY_LATER);  // the constant itself, comparable by pointer
    // Compares text rather than pointers, so a row that spells out one of these codes is found
    // however it was written.
    for (const char* own : {RESPONSE_PARENT_DELETE_PENDING, RESPONSE_RESOURCE_UNAVAILABLE, RESPONSE_CONTENT_NEEDED}) {
        for (int i = 0; i < kServerResponseCodeCount; ++i) EXPECT_STRNE(ServerResponseCodes[i], own);
    }
    EXPECT_STREQ(RESPONSE_CONTENT_NEEDED, "CONTENT_NEEDED");
    EXPECT_STREQ(RESPONSE_PROJECT_COUNT_EXCEEDED, "PROJECT_COUNT_EXCEEDED");
    EXPECT_TRUE(EmptyString().empty());
}

}  // namespace
}  // namespace velko::sync
