/*
 * Keeps an item's lock_id and its file_locks row in step as locks are granted, released, applied
 * and removed. LockFile and UnlockFile record what the service or this user did; when local work
 * follows, they only set a status asking for it and store the item with no operation or not at
 * all. UpdateFileLock later takes the result of that work and stores the locked or unlocked
 * operation. A lock that needs no removal on the local file ends in Forget, the common end of
 * UnlockFile and DeleteLock.
 */
#include "Agent/sync/commands/LockUpdate.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

constexpr int32_t kFromServer = 0x40;
constexpr int32_t kOwnLock = 0x80;

// The pending-unlock bit is masked out first, so an applied lock whose unlock is under way still
// counts as locked. A status that still asks for the lock to be applied does not.
bool IsLockedLocally(int32_t status) { return (status & ~kPendingUnlockCommand) == FILE_LOCK_LOCKED; }

ESyncOperation LockedOperation(bool fromServer) { return fromServer ? SRV_FILE_LOCKED : CL_FILE_LOCKED; }
ESyncOperation UnlockedOperation(bool fromServer) { return fromServer ? SRV_FILE_UNLOCKED : CL_FILE_UNLOCKED; }

}  // namespace

void CLockUpdate::LockFile(CSyncItem& item, bool fromServer, long long lockId, long long holderId,
                           const std::string& holder, long lockTime, const std::string& lockType,
                           const std::string& details, long expires) {
    CItemsDb& items = m_Engine->ItemsDb();
    const bool mine = holderId == m_Engine->Config()->UserId();
    const std::string type = lockType.empty() ? std::string(DEFAULT_LOCK_TYPE) : lockType;
    const int32_t toApply = fromServer ? FILE_LOCK_LOCK_SRV : FILE_LOCK_LOCK_CL;
    ESyncOperation operation = NO_SYNC_OPERATION;
    // First lock on the item: there is no row to load yet. This user's own lock is complete at
    // once and stored with its operation; another user's starts as toApply with NO_SYNC_OPERATION,
    // since UpdateFileLock stores the operation once the lock is applied.
    if (!item.has_lock_id()) {
        int32_t status = FILE_LOCK_UNLOCKED;
        if (mine) operation = LockedOperation(fromServer);
        else status = toApply;
        CFileLock lock(item.id(), lockId, holderId, holder, expires, lockTime, type, details, status);
        lock.Create(items.Connection());
        item.set_lock_id(lockId);
        items.Update(&item, operation);
        return;
    }
    CFileLock lock(items.Connection(), item.id());
    lock.set_lock_id(lockId);
    lock.set_holder(holder);
    lock.set_holder_id(holderId);
    lock.set_expires(expires);
    lock.set_lock_time(lockTime);
    lock.set_lock_type(type);
    lock.set_details(details);
    const bool locked = IsLockedLocally(lock.status());
    // The local file is still locked for the former holder, so that lock has to come off before
    // this user can write. The new holder is already in the row, and the operation waits for
    // UpdateFileLock.
    if (mine && locked) {
        lock.set_status(fromServer ? FILE_LOCK_UNLOCK_OWN_SRV : FILE_LOCK_UNLOCK_OWN_CL);
    } else if (!mine && !locked) {
        lock.set_status(toApply);
    } else {
        operation = LockedOperation(fromServer);
    }
    lock.Update(items.Connection());
    if (item.lock_id() != lockId) item.set_lock_id(lockId);
    items.Update(&item, operation);
}

void CLockUpdate::UnlockFile(CSyncItem& item, bool fromServer) {
    if (!item.has_lock_id()) return;
    CItemsDb& items = m_Engine->ItemsDb();
    CFileLock lock(items.Connection(), item.id());
    VLOG(4, "Sync unlock file [" << lock.Dump() << "]");
    // Only a lock really applied to the file needs local work. One merely recorded, or not yet
    // applied, is forgotten here, which also cancels the request to apply it.
    if (IsLockedLocally(lock.status())) {
        // The item keeps its lock id until the local lock is gone.
        lock.set_status(fromServer ? FILE_LOCK_UNLOCK_SRV : FILE_LOCK_UNLOCK_CL);
        lock.Update(items.Connection());
    } else {
        Forget(item, UnlockedOperation(fromServer));
    }
    m_Engine->UpdateScheduler().Process(&item);
}

void CLockUpdate::SetPendingUnlockCommand(CSyncItem& item, bool pending) {
    if (!item.has_lock_id()) return;
    CItemsDb& items = m_Engine->ItemsDb();
    CFileLock lock(items.Connection(), item.id());
    const bool isPending = (lock.status() & kPendingUnlockCommand) != 0;
    if (pending == isPending) return;
    lock.set_status(pending ? lock.status() | kPendingUnlockCommand : lock.status() & ~kPendingUnlockCommand);
    lock.Update(items.Connection());
}

void CLockUpdate::UpdateFileLock(CSyncItem& item, CFileLock& lock, bool locked) {
    // Read before any set_status, because the new status overwrites the bits telling who caused
    // the change and whose lock it is.
    const int32_t old = lock.status();
    const bool fromServer = (old & kFromServer) != 0;
    ESyncOperation operation;
    if (locked) {
        lock.set_status(FILE_LOCK_LOCKED);
        operation = LockedOperation(fromServer);
    } else if ((old & kOwnLock) == 0) {
        // No own-lock bit means nobody holds the lock any more, so the row goes too. DeleteLock
        // loads the row again and still finds the old status there, as nothing was written yet, so
        // it picks the right cause. With the bit set, the row stays as this user's lock.
        DeleteLock(item);
        return;
    } else {
        lock.set_status(FILE_LOCK_UNLOCKED);
        operation = UnlockedOperation(fromServer);
    }
    CItemsDb& items = m_Engine->ItemsDb();
    lock.Update(items.Connection());
    items.Update(&item, operation);
    m_Engine->UpdateScheduler().Process(&item);
}

void CLockUpdate::DeleteLock(CSyncItem& item) {
    if (!item.has_lock_id()) return;
    CFileLock lock(m_Engine->ItemsDb().Connection(), item.id());
    VLOG(4, "Sync delete lock [" << lock.Dump() << "]");
    Forget(item, (lock.status() & kFromServer) ? SRV_FILE_UNLOCKED : CL_FILE_UNLOCKED);
}

void CLockUpdate::Forget(CSyncItem& item, int32_t operation) {
    // Clearing lock_id deletes the row (trigger of the items table).
    item.set_lock_id_null();
    m_Engine->ItemsDb().Update(&item, static_cast<ESyncOperation>(operation));
}

}  // namespace velko::sync
