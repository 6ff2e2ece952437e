#pragma once
// One row of file_locks: the server's lock on a synced file and its local processing status.
// The triggers of the items table delete the row with its item or when the item's lock_id goes.
// Databases carried through old upgrades may hold an item whose lock_id has no row: Find tells.
#include <cstdint>
#include <string>

#include "Agent/sync/store/SqliteRecord.h"
#include "common/base/RefCounted.h"

namespace velko::sync {

// The low byte is built from 0x10 (lock to apply), 0x20 (unlock to apply), 0x40 (announced by the
// server) and 0x80 (now held by this user). kPendingUnlockCommand is added while an unlock
// command of this user is pending.
enum EFileLockStatus : int32_t {
    FILE_LOCK_UNLOCKED = 0x00,
    FILE_LOCK_LOCKED = 0x01,
    FILE_LOCK_LOCK_CL = 0x10,
    FILE_LOCK_LOCK_SRV = 0x50,
    FILE_LOCK_UNLOCK_CL = 0x20,
    FILE_LOCK_UNLOCK_SRV = 0x60,
    FILE_LOCK_UNLOCK_OWN_CL = 0xA0,
    FILE_LOCK_UNLOCK_OWN_SRV = 0xE0,
};
inline constexpr int32_t kPendingUnlockCommand = 0x100;

enum ESyncItemLock : int32_t {
    NO_SYNC_LOCK = 0,
    SYNC_LOCK = 1,
    SYNC_LOCK_FOR_ME = 2,
    SYNC_PENDING_UNLOCK = 3,
};

const char* EnumString(EFileLockStatus value);
const char* EnumString(ESyncItemLock value);

struct SSyncLockInfo {
    ESyncItemLock m_State = NO_SYNC_LOCK;
    long m_LockTime = 0;
    long m_Expires = 0;
    std::string m_Holder;
    int64_t m_HolderId = 0;
    std::string m_LockType;
    std::string m_Details;
};

class CFileLock : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn { COL_ITEM_ID, COL_LOCK_ID, COL_HOLDER, COL_EXPIRES, COL_STATUS, COL_LOCK_TIME, COL_HOLDER_ID,
                   COL_LOCK_TYPE, COL_DETAILS };

    CFileLock(long long itemId, long long lockId, long long holderId, const std::string& holder, long expires,
              long lockTime, const std::string& lockType, const std::string& details, int32_t status);
    // Loads the item's row; database_error "nothing to read" when there is none.
    CFileLock(sqlite3x::sqlite3_connection& connection, long long itemId) { Load(connection, itemId); }
    CFileLock() = default;

    template <class V>
    void Visit(V& v) {
        v(*this, COL_ITEM_ID, "item_id", m_ItemId);
        v(*this, COL_LOCK_ID, "lock_id", m_LockId);
        v(*this, COL_HOLDER, "holder", m_Holder);
        v(*this, COL_EXPIRES, "expires", m_Expires);
        v(*this, COL_STATUS, "status", m_Status);
        v(*this, COL_LOCK_TIME, "lock_time", m_LockTime);
        v(*this, COL_HOLDER_ID, "holder_id", m_HolderId);
        v(*this, COL_LOCK_TYPE, "lock_type", m_LockType);
        v(*this, COL_DETAILS, "details", m_Details);
    }

    void Load(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }
    void Load(sqlite3x::sqlite3_connection& connection, long long itemId);
    // Loads the item's row; false, the record left as it was, when the item has none.
    bool Find(sqlite3x::sqlite3_connection& connection, long long itemId);
    void Create(sqlite3x::sqlite3_connection& connection);
    void Update(sqlite3x::sqlite3_connection& connection);
    static void ResetPendingUnlockCommands(sqlite3x::sqlite3_connection& connection);
    std::string Dump() const;

    long long item_id() const { return m_ItemId; }
    long long lock_id() const { return m_LockId; }
    const std::string& holder() const { return m_Holder; }
    long expires() const { return m_Expires; }
    int32_t status() const { return m_Status; }
    long lock_time() const { return m_LockTime; }
    long long holder_id() const { return m_HolderId; }
    const std::string& lock_type() const { return m_LockType; }
    const std::string& details() const { return m_Details; }

    void set_status(int32_t v) {
        m_Status = v;
        MarkAssigned(COL_STATUS);
    }
    void set_expires(long v) {
        m_Expires = v;
        MarkAssigned(COL_EXPIRES);
    }
    void set_lock_id(long long v) {
        m_LockId = v;
        MarkAssigned(COL_LOCK_ID);
    }
    void set_holder(const std::string& v) {
        m_Holder = v;
        MarkAssigned(COL_HOLDER);
    }
    void set_holder_id(long long v) {
        m_HolderId = v;
        MarkAssigned(COL_HOLDER_ID);
    }
    void set_lock_time(long v) {
        m_LockTime = v;
        MarkAssigned(COL_LOCK_TIME);
    }
    void set_lock_type(const std::string& v) {
        m_LockType = v;
        MarkAssigned(COL_LOCK_TYPE);
    }
    void set_details(const std::string& v) {
        m_Details = v;
        MarkAssigned(COL_DETAILS);
    }

private:
    long long m_ItemId = 0;
    long long m_LockId = 0;
    std::string m_Holder;
    long m_Expires = 0;
    int32_t m_Status = 0;
    long m_LockTime = 0;
    long long m_HolderId = 0;
    std::string m_LockType;
    std::string m_Details;
};

}  // namespace velko::sync
