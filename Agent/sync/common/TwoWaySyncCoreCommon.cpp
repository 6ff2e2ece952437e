/*
 * Turns the engine's enumeration values into printable names, and defines the service's response
 * codes with the table that lookups walk. Dense enumerations go through Lookup, which uses the
 * value as an array index; root types and permission levels are compared one by one. Both ways end
 * in the same fallback text, so the stream operators, which only forward to EnumString, have a
 * string to write for any number. The name arrays are tied to the header by position alone, so an
 * enumerator and its entry must change together.
 */
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"

#include <iterator>

namespace velko::sync {

namespace {

// A real string rather than null, since writing a null char pointer to a stream is undefined.
const char kUnknown[] = "<UNKNOWN>";

// Contiguous enumerations: one bounds check on the unsigned value, then an index.
template <size_t N>
const char* Lookup(const char* const (&names)[N], int32_t value) {
    // A negative value wraps to a huge index, so the one comparison below rejects it too: -1
    // becomes 4294967295.
    const uint32_t index = static_cast<uint32_t>(value);
    // The range test must come first, because the second test reads the array. A null entry marks
    // an unassigned number inside the range: sync error 4 is below N = 21 and is caught only by
    // the second test.
    if (index >= N || !names[index]) return kUnknown;
    return names[index];
}

const char* const kFsTypeNames[] = {"FS_TYPE_VIRTUAL", "FS_TYPE_REGULAR", "FS_TYPE_NULL"};

// The null entries hold the places of the unassigned numbers. Dropping one shifts every later
// name: without the last of them, 17 would print as SYNC_ERROR_DISK_QUOTA_EXCEEDED.
const char* const kSyncErrorNames[] = {
    "SYNC_ERROR_NONE",
    nullptr,
    "SYNC_ERROR_WATCHER_STARTED",
    "SYNC_ERROR_ROOT_REMOVED",
    nullptr,
    "SYNC_ERROR_ROOT_MISSING",
    "SYNC_ERROR_INVALID_ROOT_PATH",
    "SYNC_ERROR_CANNOT_CREATE_ROOT",
    "SYNC_ERROR_ROOT_NOT_OWNED",
    "SYNC_ERROR_NEW_ROOT_NOT_EMPTY",
    "SYNC_ERROR_INVALID_WATCHER",
    "SYNC_ERROR_CREATE_PROJECT_FAILED",
    "SYNC_ERROR_OUT_OF_DISKSPACE",
    "SYNC_ERROR_CANNOT_PLACE_FILE",
    "SYNC_ERROR_CANNOT_UPLOAD_FILE",
    "SYNC_ERROR_CANNOT_CREATE_FOLDER",
    nullptr,
    "SYNC_ERROR_INVALID_KEY",
    "SYNC_ERROR_DISK_QUOTA_EXCEEDED",
    "SYNC_ERROR_DB_REBUILD",
    "SYNC_ERROR_REPEATED_REBUILD_DB",
};

const char* const kPermissionsDeniedNames[] = {
    "NO_PERMISSIONS_DENIED",     "CREATE_PROJECT_PERMISSIONS_DENIED", "UPDATE_PERMISSIONS_DENIED",
    "CREATE_PERMISSIONS_DENIED", "RENAME_PERMISSIONS_DENIED",         "DELETE_PERMISSIONS_DENIED",
    "RENAME_TO_EXISTING_DENIED", "ACCESS_DENIED",                     "DELETE_MODIFIED_DENIED",
};

// Values run left to right, two to a row, so the row that begins with IMPORT_REQ_INIT begins at
// 12.
const char* const kImportEventNames[] = {
    "IMPORT_STARTED",          "IMPORT_START_FAILED",
    "IMPORT_REQ_SUBSCRIBE",    "IMPORT_SUBSCRIPTION_FAILED",
    "IMPORT_DISCONNECTED",     "IMPORT_REQ_PROJECT_DATA",
    "IMPORT_PROJECT_DATA_REQ_FAILED", "IMPORT_PROJECT_FOLDER_FAILED",
    "IMPORT_STATISTICS",       "IMPORT_FILE",
    "IMPORT_FILE_NOT_FOUND",   "IMPORT_FOLDER",
    "IMPORT_REQ_INIT",         "IMPORT_REQ_INIT_FAILED",
    "IMPORT_FINISHED",
};

// The enumeration goes on to 6 but the array stops at 3, so 4 to 6 fail Lookup's range test and
// get the fallback name.
const char* const kSubscriptionResultNames[] = {"PS_SUCCEEDED", "PS_FAILED", "PS_ALREADY_SUBSCRIBED",
                                                "PS_PROJECT_NONEXISTENT"};

const char* const kLockRequestTypeNames[] = {"LOCK_REQ_LOCK_FILE", "LOCK_REQ_LOCK_AFTER_UPDATE",
                                             "LOCK_REQ_UNLOCK_FILE", "LOCK_REQ_UNLOCK_FOR_UPDATE"};

}  // namespace

const char* EnumString(EFsType value) { return Lookup(kFsTypeNames, value); }

const char* EnumString(ESyncRootType value) {
    if (value == MASTER_PROJECT_FOLDER) return "MASTER_PROJECT_FOLDER";
    if (value == EXTERNAL_PROJECT_FOLDER) return "EXTERNAL_PROJECT_FOLDER";
    return kUnknown;
}

const char* EnumString(ESyncError value) { return Lookup(kSyncErrorNames, value); }

// A switch, because the levels are sparse and reach 1124, which would leave an indexed array
// mostly empty. A number equal to no enumerator, such as 80, is not rounded to a lower level but
// falls out to the fallback. With no default label, a compiler can warn when a new level has no
// case.
const char* EnumString(EItemPermissions value) {
    switch (value) {
        case PERM_NONE: return "PERM_NONE";
        case PERM_PROJECT_RESTRICTED_LIST: return "PERM_PROJECT_RESTRICTED_LIST";
        case PERM_PROJECT_LIST: return "PERM_PROJECT_LIST";
        case PERM_PROJECT_VIEW_ONLY: return "PERM_PROJECT_VIEW_ONLY";
        case PERM_PROJECT_VIEW: return "PERM_PROJECT_VIEW";
        case PERM_PROJECT_ACCESS: return "PERM_PROJECT_ACCESS";
        case PERM_PROJECT_UPDATE: return "PERM_PROJECT_UPDATE";
        case PERM_PROJECT_CREATE: return "PERM_PROJECT_CREATE";
        case PERM_PROJECT_DELETE: return "PERM_PROJECT_DELETE";
        case PERM_PROJECT_DELETE_PROJECT: return "PERM_PROJECT_DELETE_PROJECT";
        case PERM_PROJECT_OWNER: return "PERM_PROJECT_OWNER";
        case PERM_SUBSCRIBED: return "PERM_SUBSCRIBED";
        case PERM_RESTRICTED_LIST: return "PERM_RESTRICTED_LIST";
        case PERM_LIST: return "PERM_LIST";
        case PERM_VIEW_ONLY: return "PERM_VIEW_ONLY";
        case PERM_VIEW: return "PERM_VIEW";
        case PERM_ACCESS: return "PERM_ACCESS";
        case PERM_UPDATE: return "PERM_UPDATE";
        case PERM_CREATE: return "PERM_CREATE";
        case PERM_DELETE: return "PERM_DELETE";
        case PERM_DELETE_PROJECT: return "PERM_DELETE_PROJECT";
        case PERM_OWNER: return "PERM_OWNER";
    }
    return kUnknown;
}

const char* EnumString(EPermissionsDenied value) { return Lookup(kPermissionsDeniedNames, value); }
const char* EnumString(EImportEvent value) { return Lookup(kImportEventNames, value); }
const char* EnumString(EProjectSubscriptionResult value) { return Lookup(kSubscriptionResultNames, value); }
const char* EnumString(ELockRequestType value) { return Lookup(kLockRequestTypeNames, value); }

// Without such an overload an unscoped enumeration converts to its integer, and a log line would
// show 19 instead of SYNC_ERROR_DB_REBUILD.
std::ostream& operator<<(std::ostream& s, EFsType value) { return s << EnumString(value); }
std::ostream& operator<<(std::ostream& s, ESyncError value) { return s << EnumString(value); }
std::ostream& operator<<(std::ostream& s, EItemPermissions value) { return s << EnumString(value); }
std::ostream& operator<<(std::ostream& s, EPermissionsDenied value) { return s << EnumString(value); }
std::ostream& operator<<(std::ostream& s, EImportEvent value) { return s << EnumString(value); }
std::ostream& operator<<(std::ostream& s, ELockRequestType value) { return s << EnumString(value); }

// Builds the constant's name and its text from one token, so the two cannot differ: LOCKED gives
// RESPONSE_LOCKED holding "LOCKED". A const object at namespace scope is local to its file by
// default; the header's extern declarations are what let other files link to these.
#define VELKO_RESPONSE(code) const char* const RESPONSE_##code = #code
// A new code needs an extern declaration in the header and a line here; if a server may send it,
// also a row in the table below and a higher kServerResponseCodeCount. A row without the higher
// count does not compile. Now 26 constants less the 3 the agent keeps to itself make the 23 rows.
VELKO_RESPONSE(INVALID_PARAMETER);
VELKO_RESPONSE(FAILURE);
VELKO_RESPONSE(FILE_NOT_FOUND);
VELKO_RESPONSE(FILE_EXIST);
VELKO_RESPONSE(PARENT_NOT_FOUND);
VELKO_RESPONSE(PARENT_DELETE_PENDING);
VELKO_RESPONSE(SYNC_ERROR);
VELKO_RESPONSE(INVALID_FILENAME);
VELKO_RESPONSE(RESOURCE_UNAVAILABLE);
VELKO_RESPONSE(CONTENT_NEEDED);
VELKO_RESPONSE(REJECTED);
VELKO_RESPONSE(EXISTS);
VELKO_RESPONSE(DELETED);
VELKO_RESPONSE(PARENT_DELETED);
VELKO_RESPONSE(NOT_FOUND);
VELKO_RESPONSE(LOCKED);
VELKO_RESPONSE(MD5_FAILED);
VELKO_RESPONSE(OUT_OF_QUOTA);
VELKO_RESPONSE(PERMISSION_NOT_ALLOWED);
VELKO_RESPONSE(INVALID_CONTEXT);
VELKO_RESPONSE(TRY_LATER);
VELKO_RESPONSE(OUT_OF_PROJECTS);
VELKO_RESPONSE(OUT_OF_DISK_SPACE);
VELKO_RESPONSE(FILE_COUNT_EXCEEDED);
VELKO_RESPONSE(PROJECT_SIZE_EXCEEDED);
VELKO_RESPONSE(PROJECT_COUNT_EXCEEDED);
#undef VELKO_RESPONSE

// Dynamic initialisation: the table takes the constants' pointer values at program start, so
// a code found through it compares equal to the constant by pointer.
const char* const ServerResponseCodes[kServerResponseCodeCount + 1] = {
    RESPONSE_INVALID_PARAMETER,
    RESPONSE_REJECTED,
    RESPONSE_EXISTS,
    RESPONSE_DELETED,
    RESPONSE_PARENT_DELETED,
    RESPONSE_NOT_FOUND,
    RESPONSE_LOCKED,
    RESPONSE_MD5_FAILED,
    RESPONSE_OUT_OF_QUOTA,
    RESPONSE_PERMISSION_NOT_ALLOWED,
    RESPONSE_INVALID_CONTEXT,
    RESPONSE_TRY_LATER,
    RESPONSE_OUT_OF_PROJECTS,
    RESPONSE_OUT_OF_DISK_SPACE,
    RESPONSE_FILE_COUNT_EXCEEDED,
    RESPONSE_PROJECT_SIZE_EXCEEDED,
    RESPONSE_PROJECT_COUNT_EXCEEDED,
    RESPONSE_FAILURE,
    RESPONSE_FILE_NOT_FOUND,
    RESPONSE_FILE_EXIST,
    RESPONSE_PARENT_NOT_FOUND,
    RESPONSE_SYNC_ERROR,
    RESPONSE_INVALID_FILENAME,
    nullptr,
};

// The static is a pointer, so no destructor runs for the string at exit. Its initialisation is
// thread-safe by the language, and every call returns the same object.
const std::string& EmptyString() {
    static const std::string* const empty = new std::string();
    return *empty;
}

}  // namespace velko::sync
