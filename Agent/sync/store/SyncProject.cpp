/*
 * Moves one project between memory and its sync_projects row. Create, Update and Delete leave the
 * SQL to shared helpers and then log the record through Dump. Reading by id fetches one row and
 * hands it to the reader overload of Load, so both ways of loading fill the fields alike.
 */
#include "Agent/sync/store/SyncProject.h"

#include <sstream>

#include "common/base/Logger.h"

namespace velko::sync {

void CSyncProject::Load(sqlite3x::sqlite3_connection& connection, long long id) {
    sqlite3x::sqlite3_command command(connection, "select * from sync_projects where id=?");
    command.bind(1, id);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) throw sqlite3x::database_error("nothing to read");
    Load(reader);
}

void CSyncProject::Create(sqlite3x::sqlite3_connection& connection) {
    // No columns are named, so the seven placeholders must match the table's column count; a new
    // column also needs its entry in EColumn and Visit.
    record_ops::Create(*this, connection, "insert into sync_projects values (?,?,?,?,?,?,?)", m_Id);
    VLOG(3, "Create project: " << Dump());
}

bool CSyncProject::Update(sqlite3x::sqlite3_connection& connection) {
    if (!record_ops::Update(*this, connection, "sync_projects", m_Id, "update of non-existent sync_project"))
        return false;
    VLOG(3, "Update project: " << Dump());
    return true;
}

void CSyncProject::Delete(sqlite3x::sqlite3_connection& connection) {
    SqliteExecute(connection, "delete from sync_projects where id=?", m_Id);
    // Logged before the reset below, so the line still shows the id of the removed row.
    VLOG(3, "Delete project: " << Dump());
    m_Id = 0;
    // Bit 0 belongs to COL_ID, so a later Dump prints the id as n/a, not as 0.
    m_PresentColumns &= ~1u;
}

std::string CSyncProject::Dump() const {
    std::ostringstream s;
    auto field = [&](const char* label, int column, const auto& value) {
        s << label;
        if (IsPresent(column)) s << value;
        else s << "<n/a>";
    };
    field(" id=", COL_ID, m_Id);
    field(" folder_id=", COL_FOLDER_ID, m_FolderId);
    field(" root_id=", COL_ROOT_ID, m_RootId);
    field(" name=", COL_NAME, m_Name);
    field(" quota_status=", COL_QUOTA_STATUS, m_QuotaStatus);
    return s.str();
}

}  // namespace velko::sync
