#pragma once
// The one place where an item's lock state changes: the row of file_locks and the item's
// lock_id, each change stored with its cause so the item observers (folder status, the user
// interface) learn of it.
//
// A lock held by another user is applied to the local file; this user's own lock is only
// recorded and the file stays writable. The low byte of a row's status says what the
// "LockFileRequest" command still has to do locally (apply 0x10, remove 0x20), whether the change
// came from the service (0x40) and whether the lock is now this user's (0x80). The pending-unlock
// bit (kPendingUnlockCommand) is ignored wherever a status is compared with FILE_LOCK_LOCKED and
// dropped wherever a new status is assigned.
//
// A value made on the stack for one change, on the engine thread inside the caller's
// transaction; it owns nothing. Database errors propagate.
#include <cstdint>
#include <string>

#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CUpdateEngine;

// The lock type stored when the service or the program names none.
inline constexpr char DEFAULT_LOCK_TYPE[] = "velko";

class CLockUpdate {
public:
    explicit CLockUpdate(CUpdateEngine* engine) : m_Engine(engine) {}

    // Records a lock granted to holderId (this user: recorded only; another user: to be applied).
    void LockFile(CSyncItem& item, bool fromServer, long long lockId, long long holderId, const std::string& holder,
                  long lockTime, const std::string& lockType, const std::string& details, long expires);
    // The lock was released: a lock applied locally is marked for removal, any other forgotten.
    void UnlockFile(CSyncItem& item, bool fromServer);
    // Sets or clears the pending-unlock bit; the folder status hears of a change.
    void SetPendingUnlockCommand(CSyncItem& item, bool pending);
    // The local lock was applied (locked) or removed (not locked) as the row asked.
    void UpdateFileLock(CSyncItem& item, CFileLock& lock, bool locked);
    // Forgets the item's lock.
    void DeleteLock(CSyncItem& item);

private:
    void Forget(CSyncItem& item, int32_t operation);

    CUpdateEngine* m_Engine;
};

}  // namespace velko::sync
