#pragma once
// The vocabulary the sync engine shares with the agent around it: enumerations with their wire
// values and printable names, the service's response codes and the table of the codes a server
// answer may carry.
//
// The numbers are contracts (sync errors go to the service and to the desktop programs), and the
// printed names appear in events, log lines and internal dumps. Everything here is constant data
// or a pure function: any thread may use it.
#include <cstdint>
#include <ostream>
#include <string>

namespace velko::sync {

// Storage kind of a sync root: chooses the file-system traits of the root.
enum EFsType : int32_t {
    FS_TYPE_VIRTUAL = 0,
    FS_TYPE_REGULAR = 1,
    FS_TYPE_NULL = 2,
};

enum ESyncRootType : int32_t {
    MASTER_PROJECT_FOLDER = 0,
    EXTERNAL_PROJECT_FOLDER = 1,
};

// Reported to the agent and sent to the service as the sync-state "reason": wire values.
// 1, 4 and 16 are unassigned.
enum ESyncError : int32_t {
    SYNC_ERROR_NONE = 0,
    SYNC_ERROR_WATCHER_STARTED = 2,
    SYNC_ERROR_ROOT_REMOVED = 3,
    SYNC_ERROR_ROOT_MISSING = 5,
    SYNC_ERROR_INVALID_ROOT_PATH = 6,
    SYNC_ERROR_CANNOT_CREATE_ROOT = 7,
    SYNC_ERROR_ROOT_NOT_OWNED = 8,
    SYNC_ERROR_NEW_ROOT_NOT_EMPTY = 9,
    SYNC_ERROR_INVALID_WATCHER = 10,
    SYNC_ERROR_CREATE_PROJECT_FAILED = 11,
    SYNC_ERROR_OUT_OF_DISKSPACE = 12,
    SYNC_ERROR_CANNOT_PLACE_FILE = 13,
    SYNC_ERROR_CANNOT_UPLOAD_FILE = 14,
    SYNC_ERROR_CANNOT_CREATE_FOLDER = 15,
    SYNC_ERROR_INVALID_KEY = 17,
    SYNC_ERROR_DISK_QUOTA_EXCEEDED = 18,
    SYNC_ERROR_DB_REBUILD = 19,
    SYNC_ERROR_REPEATED_REBUILD_DB = 20,
};

// A project level, plus PERM_SUBSCRIBED (1024) when the user is subscribed. Levels compare
// numerically: a higher level includes the lower ones.
enum EItemPermissions : int32_t {
    PERM_NONE = 0,
    PERM_PROJECT_RESTRICTED_LIST = 5,
    PERM_PROJECT_LIST = 10,
    PERM_PROJECT_VIEW_ONLY = 15,
    PERM_PROJECT_VIEW = 20,
    PERM_PROJECT_ACCESS = 30,
    PERM_PROJECT_UPDATE = 40,
    PERM_PROJECT_CREATE = 50,
    PERM_PROJECT_DELETE = 60,
    PERM_PROJECT_DELETE_PROJECT = 70,
    PERM_PROJECT_OWNER = 100,
    PERM_SUBSCRIBED = 1024,
    PERM_RESTRICTED_LIST = 1029,
    PERM_LIST = 1034,
    PERM_VIEW_ONLY = 1039,
    PERM_VIEW = 1044,
    PERM_ACCESS = 1054,
    PERM_UPDATE = 1064,
    PERM_CREATE = 1074,
    PERM_DELETE = 1084,
    PERM_DELETE_PROJECT = 1094,
    PERM_OWNER = 1124,
};

// Which right a refused local change lacked.
enum EPermissionsDenied : int32_t {
    NO_PERMISSIONS_DENIED = 0,
    CREATE_PROJECT_PERMISSIONS_DENIED = 1,
    UPDATE_PERMISSIONS_DENIED = 2,
    CREATE_PERMISSIONS_DENIED = 3,
    RENAME_PERMISSIONS_DENIED = 4,
    DELETE_PERMISSIONS_DENIED = 5,
    RENAME_TO_EXISTING_DENIED = 6,
    ACCESS_DENIED = 7,
    DELETE_MODIFIED_DENIED = 8,
};

enum EImportEvent : int32_t {
    IMPORT_STARTED = 0,
    IMPORT_START_FAILED = 1,
    IMPORT_REQ_SUBSCRIBE = 2,
    IMPORT_SUBSCRIPTION_FAILED = 3,
    IMPORT_DISCONNECTED = 4,
    IMPORT_REQ_PROJECT_DATA = 5,
    IMPORT_PROJECT_DATA_REQ_FAILED = 6,
    IMPORT_PROJECT_FOLDER_FAILED = 7,
    IMPORT_STATISTICS = 8,
    IMPORT_FILE = 9,
    IMPORT_FILE_NOT_FOUND = 10,
    IMPORT_FOLDER = 11,
    IMPORT_REQ_INIT = 12,
    IMPORT_REQ_INIT_FAILED = 13,
    IMPORT_FINISHED = 14,
};

// The printed names are what the desktop programs compare against: wire values.
enum EProjectSubscriptionResult : int32_t {
    PS_SUCCEEDED = 0,
    PS_FAILED = 1,
    PS_ALREADY_SUBSCRIBED = 2,
    PS_PROJECT_NONEXISTENT = 3,
    // The service's refusals for its limits have no name of their own: "<UNKNOWN>".
    PS_FILE_COUNT_EXCEEDED = 4,
    PS_PROJECT_SIZE_EXCEEDED = 5,
    PS_PROJECT_COUNT_EXCEEDED = 6,
};

enum ELockRequestType : int32_t {
    LOCK_REQ_LOCK_FILE = 0,
    LOCK_REQ_LOCK_AFTER_UPDATE = 1,
    LOCK_REQ_UNLOCK_FILE = 2,
    LOCK_REQ_UNLOCK_FOR_UPDATE = 3,
};

// Why a local change was set aside instead of synchronised.
enum EDropModificationReason : int32_t {
    FILE_IN_MASTER_PROJECT_FOLDER = 0,
    PROJECT_NOT_AUTO_SYNCED = 1,
    NEW_FOLDER_IN_MASTER_PROJECT_FOLDER = 2,
    // A symbolic link, FIFO, socket or device in a synced folder: only regular files and folders
    // are synced, and the notice lets the user know why this one is not.
    SPECIAL_FILE_NOT_SYNCED = 3,
    // Files of a folder removed after an unsubscription whose content the service does not hold
    // (never uploaded, or changed and not sent) went to the user's Trash: one notice per removal,
    // with the removed folder's path.
    UNSENT_CHANGES_MOVED_TO_TRASH = 4,
    // Local files that a merge with the service's content (the service wins) replaced or found
    // missing on the service went to the user's Trash: one notice per merge, with the project's
    // folder and the number of files.
    MERGED_FILES_MOVED_TO_TRASH = 5,
};

// A static name, never null; "<UNKNOWN>" for a value outside the enumeration (unassigned values
// and sums of permission levels included).
const char* EnumString(EFsType value);
const char* EnumString(ESyncRootType value);
const char* EnumString(ESyncError value);
const char* EnumString(EItemPermissions value);
const char* EnumString(EPermissionsDenied value);
const char* EnumString(EImportEvent value);
const char* EnumString(EProjectSubscriptionResult value);
const char* EnumString(ELockRequestType value);

// Log lines and dumps show the names.
std::ostream& operator<<(std::ostream& s, EFsType value);
std::ostream& operator<<(std::ostream& s, ESyncError value);
std::ostream& operator<<(std::ostream& s, EItemPermissions value);
std::ostream& operator<<(std::ostream& s, EPermissionsDenied value);
std::ostream& operator<<(std::ostream& s, EImportEvent value);
std::ostream& operator<<(std::ostream& s, ELockRequestType value);

// The service's result codes; each constant holds its own name as text. Callers may compare
// pointers with these constants when a code came through ServerResponseCodes.
extern const char* const RESPONSE_INVALID_PARAMETER;
extern const char* const RESPONSE_FAILURE;
extern const char* const RESPONSE_FILE_NOT_FOUND;
extern const char* const RESPONSE_FILE_EXIST;
extern const char* const RESPONSE_PARENT_NOT_FOUND;
extern const char* const RESPONSE_PARENT_DELETE_PENDING;
extern const char* const RESPONSE_SYNC_ERROR;
extern const char* const RESPONSE_INVALID_FILENAME;
extern const char* const RESPONSE_RESOURCE_UNAVAILABLE;
extern const char* const RESPONSE_CONTENT_NEEDED;
extern const char* const RESPONSE_REJECTED;
extern const char* const RESPONSE_EXISTS;
extern const char* const RESPONSE_DELETED;
extern const char* const RESPONSE_PARENT_DELETED;
extern const char* const RESPONSE_NOT_FOUND;
extern const char* const RESPONSE_LOCKED;
extern const char* const RESPONSE_MD5_FAILED;
extern const char* const RESPONSE_OUT_OF_QUOTA;
extern const char* const RESPONSE_PERMISSION_NOT_ALLOWED;
extern const char* const RESPONSE_INVALID_CONTEXT;
extern const char* const RESPONSE_TRY_LATER;
extern const char* const RESPONSE_OUT_OF_PROJECTS;
extern const char* const RESPONSE_OUT_OF_DISK_SPACE;
extern const char* const RESPONSE_FILE_COUNT_EXCEEDED;
extern const char* const RESPONSE_PROJECT_SIZE_EXCEEDED;
extern const char* const RESPONSE_PROJECT_COUNT_EXCEEDED;

// The codes a server answer may carry, in lookup order, ended by a null pointer. The codes the
// agent only produces itself (PARENT_DELETE_PENDING, RESOURCE_UNAVAILABLE, CONTENT_NEEDED) are
// not in it.
inline constexpr int kServerResponseCodeCount = 23;
extern const char* const ServerResponseCodes[kServerResponseCodeCount + 1];

// Returned by reference where an operation has no string to give.
// Made on first use and never destroyed, so it is valid before and after main.
const std::string& EmptyString();

}  // namespace velko::sync
