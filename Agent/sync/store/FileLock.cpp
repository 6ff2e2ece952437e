/*
 * Stores and prints the rows of file_locks. Loading fills a record by column position through the
 * Visit of the class, while Create and Update bind the fields by hand, so a change of columns must
 * be made in all three places. The setters mark columns as changed; Update does nothing without
 * such a mark, and both writers clear the marks once their statement has succeeded. The EnumString
 * functions serve the log text.
 */
#include "Agent/sync/store/FileLock.h"

#include <sstream>

#include "Agent/sync/store/SyncDb.h"
#include "common/base/Logger.h"

namespace velko::sync {

const char* EnumString(EFileLockStatus value) {
    switch (value) {
        case FILE_LOCK_UNLOCKED: return "FILE_LOCK_UNLOCKED";
        case FILE_LOCK_LOCKED: return "FILE_LOCK_LOCKED";
        case FILE_LOCK_LOCK_CL: return "FILE_LOCK_LOCK_CL";
        case FILE_LOCK_LOCK_SRV: return "FILE_LOCK_LOCK_SRV";
        case FILE_LOCK_UNLOCK_CL: return "FILE_LOCK_UNLOCK_CL";
        case FILE_LOCK_UNLOCK_SRV: return "FILE_LOCK_UNLOCK_SRV";
        case FILE_LOCK_UNLOCK_OWN_CL: return "FILE_LOCK_UNLOCK_OWN_CL";
        case FILE_LOCK_UNLOCK_OWN_SRV: return "FILE_LOCK_UNLOCK_OWN_SRV";
    }
    // The switch has no default, so a compiler can warn of an enumerator without a case; a number
    // that matches none, such as 0x30, falls through to here.
    return "<UNKNOWN>";
}

const char* EnumString(ESyncItemLock value) {
    switch (value) {
        case NO_SYNC_LOCK: return "NO_SYNC_LOCK";
        case SYNC_LOCK: return "SYNC_LOCK";
        case SYNC_LOCK_FOR_ME: return "SYNC_LOCK_FOR_ME";
        case SYNC_PENDING_UNLOCK: return "SYNC_PENDING_UNLOCK";
    }
    return "<UNKNOWN>";
}

CFileLock::CFileLock(long long itemId, long long lockId, long long holderId, const std::string& holder, long expires,
                     long lockTime, const std::string& lockType, const std::string& details, int32_t status)
    : m_ItemId(itemId), m_LockId(lockId), m_Holder(holder), m_Expires(expires), m_Status(status),
      m_LockTime(lockTime), m_HolderId(holderId), m_LockType(lockType), m_Details(details) {
    // Sets nine bits (0x1FF), one for each EColumn value from 0 to 8, so that a record built from
    // values counts as fully present and changed. A new column needs the 9 raised.
    m_ChangedColumns = m_PresentColumns = (1u << 9) - 1;
}

void CFileLock::Load(sqlite3x::sqlite3_connection& connection, long long itemId) {
    if (!Find(connection, itemId)) throw sqlite3x::database_error("nothing to read");
}

bool CFileLock::Find(sqlite3x::sqlite3_connection& connection, long long itemId) {
    sqlite3x::sqlite3_command command(connection, "select * from file_locks where item_id=?");
    command.bind(1, itemId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return false;
    Load(reader);
    return true;
}

void CFileLock::Create(sqlite3x::sqlite3_connection& connection) {
    // The insert names no columns, so the values must stand in the order of the table, which is
    // that of EColumn.
    SqliteExecute(connection, "insert into file_locks values (?,?,?,?,?,?,?,?,?)", m_ItemId, m_LockId, m_Holder,
                  m_Expires, m_Status, m_LockTime, m_HolderId, m_LockType, m_Details);
    m_ChangedColumns = 0;
    VLOG(4, "Create file_lock: " << Dump());
}

void CFileLock::Update(sqlite3x::sqlite3_connection& connection) {
    if (m_ChangedColumns == 0) return;
    // Writes all eight columns besides the key, whichever of them changed. The item id is bound
    // last because its placeholder is in the where clause.
    SqliteExecute(connection,
                  "update file_locks set lock_id=?, holder=?, expires=?, status=?, lock_time=?, holder_id=?, "
                  "lock_type=?, details=? where item_id=?",
                  m_LockId, m_Holder, m_Expires, m_Status, m_LockTime, m_HolderId, m_LockType, m_Details, m_ItemId);
    // No row matched, so the lock row has gone. The throw comes before the marks are cleared, and
    // the record still counts as changed.
    if (connection.changes() == 0) throw sqlite3x::database_error("update of non-existent file_lock");
    VLOG(4, "Update file_lock: " << Dump());
    m_ChangedColumns = 0;
}

void CFileLock::ResetPendingUnlockCommands(sqlite3x::sqlite3_connection& connection) {
    // The qualifier picks the namespace function; the plain name would find this member itself.
    sync::ResetPendingUnlockCommands(connection);
}

std::string CFileLock::Dump() const {
    std::ostringstream s;
    auto field = [&](const char* label, int column, const auto& value) {
        s << label;
        if (IsPresent(column)) s << value;
        else s << "<n/a>";
    };
    field(" item_id=", COL_ITEM_ID, m_ItemId);
    field(" lock_id=", COL_LOCK_ID, m_LockId);
    field(" holder_id=", COL_HOLDER_ID, m_HolderId);
    field(" expires=", COL_EXPIRES, m_Expires);
    field(" lock_type=", COL_LOCK_TYPE, m_LockType);
    field(" details=", COL_DETAILS, m_Details);
    // The pending flag is masked off before the name lookup, as no enumerator contains it. A
    // status of 0x120 gives 0x20 and prints as FILE_LOCK_UNLOCK_CL/PENDING_UNLOCK_CMD.
    std::string status = EnumString(static_cast<EFileLockStatus>(m_Status & ~kPendingUnlockCommand));
    if (m_Status & kPendingUnlockCommand) status += "/PENDING_UNLOCK_CMD";
    field(" status=", COL_STATUS, status);
    field(" lock_time=", COL_LOCK_TIME, m_LockTime);
    return s.str();
}

}  // namespace velko::sync
