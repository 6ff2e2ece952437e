/*
 * Reads and writes single project_info rows, each keyed by fileid. A record comes from Find or is
 * filled by UpdateData, which marks the columns it touches; Update then writes on the strength of
 * those marks, and Create and Update clear them once their statement has run. SetSubscribed
 * bypasses records and changes the row directly, so a record already loaded keeps its old value.
 */
#include "Agent/sync/store/ProjectInfo.h"

namespace velko::sync {

CProjectInfoPtr CProjectInfo::Find(sqlite3x::sqlite3_connection& connection, const std::string& fileId) {
    sqlite3x::sqlite3_command command(connection, "select * from project_info where fileid=?");
    command.bind(1, fileId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return CProjectInfoPtr();
    return CProjectInfoPtr(new CProjectInfo(reader));
}

void CProjectInfo::SetSubscribed(sqlite3x::sqlite3_connection& connection, const std::string& fileId,
                                 bool subscribed) {
    SqliteExecute(connection, "update project_info set subscribed=? where fileid=?", subscribed, fileId);
}

void CProjectInfo::Create(sqlite3x::sqlite3_connection& connection) {
    // The insert names no columns, so the table's column order and the 16 placeholders must match
    // the order and number of fields in Visit.
    sqlite3x::sqlite3_command command(connection, "insert into project_info values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    CSqlitePutInsertVisitor visitor(command);
    Visit(visitor);
    command.executenonquery();
    m_ChangedColumns = 0;
}

void CProjectInfo::Update(sqlite3x::sqlite3_connection& connection) {
    if (m_ChangedColumns == 0) return;
    std::string sql = "update project_info set ";
    CSqliteUpdateColumnVisitor columns(sql);
    Visit(columns);
    sql += " where fileid=?";
    sqlite3x::sqlite3_command command(connection, sql);
    CSqlitePutUpdateVisitor values(command);
    Visit(values);
    // The id takes the parameter after the last set value: with two columns written as 1 and 2, it
    // is 3.
    command.bind(values.NextIndex(), m_FileId);
    command.executenonquery();
    // SQLite counts matched rows even when the values are equal, so zero means no such row.
    // Throwing here leaves the change marks in place.
    if (connection.changes() == 0) throw sqlite3x::database_error("update of non-existent project_info");
    m_ChangedColumns = 0;
}

void CProjectInfo::Delete(sqlite3x::sqlite3_connection& connection) {
    SqliteExecute(connection, "delete from project_info where fileid=?", m_FileId);
    // Only the id is dropped; the other fields keep their values in memory.
    m_FileId.clear();
    m_PresentColumns &= ~(1u << COL_FILEID);
}

void CProjectInfo::UpdateData(const SProjectInfo& info) {
    Assign(COL_NAME, m_Name, info.Name);
    Assign(COL_OWNER_ID, m_OwnerId, info.OwnerId);
    Assign(COL_OWNER, m_Owner, info.Owner);
    Assign(COL_TOTAL_SIZE, m_TotalSize, info.TotalSize);
    Assign(COL_TOTAL_FILES, m_TotalFiles, info.TotalFiles);
    Assign(COL_TOTAL_FOLDERS, m_TotalFolders, info.TotalFolders);
    Assign(COL_LAST_MODIFIED, m_LastModified, info.LastModified);
    Assign(COL_PERMISSIONS, m_Permissions, info.Permissions);
    Assign(COL_SUBSCRIBED, m_Subscribed, info.Subscribed);
    Assign(COL_OUT_OF_QUOTA, m_OutOfQuota, info.OutOfQuota);
    Assign(COL_ARCHIVED, m_Archived, info.Archived);
    Assign(COL_PARTIAL, m_Partial, info.Partial);
    Assign(COL_FULLSHARE, m_FullShare, info.FullShare);
    // An empty message is stored as null, not as an empty string.
    if (info.EncryptedMessage.empty()) set_encrypted_message_null();
    else Assign(COL_ENCRYPTED_MESSAGE, m_EncryptedMessage, info.EncryptedMessage);
}

}  // namespace velko::sync
