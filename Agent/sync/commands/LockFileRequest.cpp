/*
 * Takes lock and unlock requests from the service, stores them, and later brings the file on disk
 * in line with the stored lock. The static half checks the parameters, lets a request be held
 * while a new file's push is open, and otherwise changes the database in one transaction and
 * answers. The command half works from the database alone: IsLockRequest picks items whose lock
 * needs work, and Handle applies or removes the lock on disk, retries after a delay, or sleeps
 * until the lock expires.
 */
#include "Agent/sync/commands/LockFileRequest.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "Agent/sync/commands/HeldLockRequests.h"
#include "Agent/sync/commands/LockUpdate.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Bits of a stored lock's status that mark work still to do on disk: the first asks for the lock
// to be put on the file, the second for it to be taken off.
constexpr int32_t kLockToApply = 0x10;
constexpr int32_t kLockToRemove = 0x20;

// A whole decimal number, nothing before or after it.
bool ParseDecimal(const std::string& text, long long& value) {
    // Empty text leaves value untouched, but other refused text may still change it: "12x" returns
    // false with value at 12. Callers must not use value after a false result.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// The pointer leads into params and is good only as long as the map is unchanged. A key with an
// empty value is found; only a missing key gives null.
const std::string* Find(const CLockFileRequest::Params& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
}

// "key=value " for each parameter; the holder's user name stays out of the log.
std::string LoggedParams(const CLockFileRequest::Params& params, bool hideUser) {
    std::ostringstream text;
    for (const auto& [key, value] : params) {
        if (hideUser && key == "user") continue;
        text << key << "=" << value << " ";
    }
    return text.str();
}

// The file the request names, or the answer to give instead (null when found).
const char* FindFile(CUpdateEngine* engine, const std::string& fileId, CSyncItemPtr& item) {
    // An id that belongs to something other than a file is answered as a sync error, not as "not
    // found".
    item = engine->ItemsDb().FindItemWithFileId(fileId, std::string());
    if (!item) return RESPONSE_FILE_NOT_FOUND;
    if (item->item_type() != ITEM_TYPE_FILE) {
        VLOG(1, "Sync error, expected file: " << item->Dump());
        return RESPONSE_SYNC_ERROR;
    }
    return nullptr;
}

// Runs change in one transaction and answers the service; the exception table of the service's
// requests decides the error answer.
template <class Change>
void Answer(CUpdateEngine* engine, uint32_t msgId, const char* place, Change&& change) {
    // A null error means success throughout: change returns null to have its work committed, or a
    // code to have it rolled back as the transaction goes out of scope. The answer is sent after
    // the try block, so OK is sent only once the commit has succeeded, and a failing commit turns
    // into an error answer. The specific handlers must stay ahead of the std::exception one, which
    // would otherwise catch the exceptions derived from it.
    const char* error = nullptr;
    try {
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        error = change();
        if (!error) transaction.commit();
    } catch (const CFileExistsError&) {
        error = RESPONSE_FILE_EXIST;
    } catch (const sqlite3x::database_error& e) {
        engine->ProcessException(place, __LINE__, e, false);
        error = RESPONSE_FAILURE;
    } catch (const CConsistencyError& e) {
        engine->ProcessException(place, __LINE__, e, false);
        error = RESPONSE_SYNC_ERROR;
    } catch (const CSyncDbRecoveryError& e) {
        engine->ProcessException(place, __LINE__, e, false);
        error = RESPONSE_FAILURE;
    } catch (const CProjectConnectError& e) {
        engine->ProcessException(place, __LINE__, e, false);
        error = RESPONSE_FAILURE;
    } catch (const std::exception& e) {
        engine->ProcessException(place, __LINE__, e, false);
        error = RESPONSE_FAILURE;
    } catch (...) {
        engine->ProcessException(place, __LINE__, false, false);
        error = RESPONSE_FAILURE;
    }
    if (error) engine->SendError(msgId, error, 0);
    else engine->SendOk(msgId);
}

// Whether the request waits for the result of a push of a new file; a failing look answers it
// now, where the exception table decides.
bool Held(CUpdateEngine* engine, uint32_t msgId, bool lock, const CLockFileRequest::Params& params) {
    // True means that the caller must not answer now. An exception counts as "not held", so the
    // request is still answered and the service is not left waiting.
    try {
        return CHeldLockRequests::Hold(engine, msgId, lock, params);
    } catch (const std::exception& e) {
        VLOG(1, "Sync " << (lock ? "lock" : "unlock") << " request not held: " << e.what());
        return false;
    }
}

}  // namespace

const char* CLockFileRequest::Kind() const { return LOCK_FILE_REQUEST; }

void CLockFileRequest::ProcessLock(CUpdateEngine* engine, uint32_t msgId, const Params& params) {
    VLOG(3, "Sync lock request: " << LoggedParams(params, true));
    const std::string* lockIdText = Find(params, "lockid");
    const std::string* userIdText = Find(params, "userid");
    // Only a target for the checks; AnswerLock parses both ids again. In the condition below the
    // null tests come before the parsing, which dereferences the pointers.
    long long number = 0;
    // A lock or holder id that is no number would be stored as 0 and match the wrong lock.
    if (!Find(params, "projectid") || !Find(params, "fileid") || !lockIdText || !Find(params, "user") ||
        !userIdText || !ParseDecimal(*lockIdText, number) || !ParseDecimal(*userIdText, number)) {
        engine->SendError(msgId, RESPONSE_INVALID_PARAMETER, 0);
        return;
    }
    if (!Held(engine, msgId, true, params)) AnswerLock(engine, msgId, params);
}

// Relies on the checks in ProcessLock: the four required parameters are dereferenced without a
// test, and the results of parsing the two ids are ignored.
void CLockFileRequest::AnswerLock(CUpdateEngine* engine, uint32_t msgId, const Params& params) {
    const std::string& fileId = *Find(params, "fileid");
    const std::string& user = *Find(params, "user");
    long long lockId = 0, userId = 0;
    ParseDecimal(*Find(params, "lockid"), lockId);
    ParseDecimal(*Find(params, "userid"), userId);
    Answer(engine, msgId, "Lock Request", [&]() -> const char* {
        CSyncItemPtr item;
        if (const char* error = FindFile(engine, fileId, item)) return error;
        const long now = platform::UnixNow();
        // "keepfor" is a duration and is turned into a point in time: with now at 1000, a value of
        // 60 gives an expiry of 1060. When it is missing or no number, the expiry is 0, which
        // means none. An unreadable "locktime" is set back to now because the failed parse may
        // have changed the variable.
        long long keepFor = 0, lockTime = now;
        const std::string* keepForText = Find(params, "keepfor");
        const long expires = keepForText && ParseDecimal(*keepForText, keepFor) ? static_cast<long>(now + keepFor) : 0;
        if (const std::string* text = Find(params, "locktime"); !text || !ParseDecimal(*text, lockTime)) lockTime = now;
        const std::string* lockType = Find(params, "locktype");
        const std::string* details = Find(params, "details");
        CLockUpdate(engine).LockFile(*item, true, lockId, userId, user, static_cast<long>(lockTime),
                                     lockType ? *lockType : std::string(), details ? *details : std::string(),
                                     expires);
        return nullptr;
    });
}

void CLockFileRequest::ProcessUnlock(CUpdateEngine* engine, uint32_t msgId, const Params& params) {
    VLOG(3, "Sync unlock request: " << LoggedParams(params, true));
    // An unlock needs no lock id or holder, only the project and the file.
    if (!Find(params, "projectid") || !Find(params, "fileid")) {
        engine->SendError(msgId, RESPONSE_INVALID_PARAMETER, 0);
        return;
    }
    if (!Held(engine, msgId, false, params)) AnswerUnlock(engine, msgId, params);
}

void CLockFileRequest::AnswerUnlock(CUpdateEngine* engine, uint32_t msgId, const Params& params) {
    const std::string& fileId = *Find(params, "fileid");
    Answer(engine, msgId, "Unlock Request", [&]() -> const char* {
        CSyncItemPtr item;
        if (const char* error = FindFile(engine, fileId, item)) return error;
        CLockUpdate(engine).UnlockFile(*item, true);
        return nullptr;
    });
}

// Runs again after each delay and reads the stored lock afresh every time, so a change made in
// between is picked up. Removal is tested first and wins when both bits are set.
void CLockFileRequest::Handle(CCommandContext& context) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    CSyncItem* item = context.Item();
    CFileLock lock;
    if (!engine->ItemsDb().FindLock(*item, lock)) {
        Finish(context);
        return;
    }
    const long expires = lock.expires();
    const long now = platform::UnixNow();
    const int32_t status = lock.status();
    // An expiry equal to now already counts as over, while 0 never expires. The lock comes off
    // only while the item is InSync or AgentDirty; in any other state, or when the disk refuses,
    // it is tried again later.
    if ((status & (kLockToRemove | kPendingUnlockCommand)) || (expires != 0 && expires <= now)) {
        const bool settled = item->status() == InSync || item->status() == AgentDirty;
        if (!settled || !UnlockFile(context, lock)) {
            Scheduler(context).SetDelay(this, RETRY_UNLOCK_DELAY);
            return;
        }
    } else if (status & kLockToApply) {
        // An item in conflict does not get the lock yet; it is looked at again after the retry
        // delay.
        if (item->HasFlag(FLAG_CONFLICT) || !LockFile(context, lock)) {
            Scheduler(context).SetDelay(this, RETRY_LOCK_DELAY);
            return;
        }
    }
    // Sleep until the lock expires, when it still has an expiry.
    if (item->has_lock_id() && expires != 0) Scheduler(context).SetDelay(this, std::max<double>(expires - now, 0));
    else Finish(context);
}

// The disk comes first and the database is updated only on success, so after a failure the stored
// status still asks for the lock and the retry sees the same work.
bool CLockFileRequest::LockFile(CCommandContext& context, CFileLock& lock) {
    CFileSystemTraits& traits = context.Traits();
    if (!traits.IsPathValid(context, true) || traits.LockItem(context, &lock, LOCK_REQ_LOCK_FILE) != os::kSuccess)
        return false;
    CLockUpdate(context.m_UpdateEngine).UpdateFileLock(*context.Item(), lock, true);
    return true;
}

bool CLockFileRequest::UnlockFile(CCommandContext& context, CFileLock& lock) {
    CFileSystemTraits& traits = context.Traits();
    if (!traits.IsPathValid(context, true)) return false;
    const os::EStatusCode status = traits.LockItem(context, &lock, LOCK_REQ_UNLOCK_FILE);
    // A file or path that no longer exists has no lock left to take off, so both count as
    // released. Any other failure leaves the stored lock alone for the next try.
    if (status != os::kSuccess && status != os::kFileNotFound && status != os::kInvalidPath) return false;
    CLockUpdate(context.m_UpdateEngine).UpdateFileLock(*context.Item(), lock, false);
    return true;
}

// A stored lock needs the command only when it can expire or still has to be applied or removed on
// disk; a permanent lock already in place gives false.
bool IsLockRequest(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (!item || !item->has_lock_id() || !context.LoadProjectFolder()) return false;
    CFileLock lock;
    if (!context.m_UpdateEngine->ItemsDb().FindLock(*item, lock)) return false;
    return lock.expires() != 0 || (lock.status() & (kLockToApply | kLockToRemove)) != 0;
}

// The command takes nothing but the item id along; Handle reads the lock from the database when it
// runs.
CCommand* CreateCLockFileRequest(CCommandContext& context) { return new CLockFileRequest(context.m_ItemId); }

}  // namespace velko::sync
