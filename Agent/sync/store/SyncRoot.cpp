/*
 * Stores, changes and removes one sync root's row, and writes the record to the log as text. The
 * convenience constructor builds a record ready for Create, while Load by id positions a reader on
 * the row and lets the reader overload fill the fields. After Delete the object outlives its row
 * but no longer carries an id.
 */
#include "Agent/sync/store/SyncRoot.h"

#include <sstream>

#include "common/base/Logger.h"

namespace velko::sync {

// Goes through the setters, not an initializer list, so that the four columns are marked as
// assigned. The id is left unmarked, since Create fills it in.
CSyncRoot::CSyncRoot(EFsType fsType, ESyncRootType rootType, const std::string& path, bool isDefault) {
    set_fs_type(fsType);
    set_root_type(rootType);
    set_path(path);
    set_is_default(isDefault);
}

void CSyncRoot::Load(sqlite3x::sqlite3_connection& connection, long long id) {
    sqlite3x::sqlite3_command command(connection, "select * from sync_roots where id=?");
    command.bind(1, id);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) throw sqlite3x::database_error("nothing to read");
    Load(reader);
}

void CSyncRoot::Create(sqlite3x::sqlite3_connection& connection) {
    // One placeholder per table column, id included: five here and five in EColumn.
    record_ops::Create(*this, connection, "insert into sync_roots values (?,?,?,?,?)", m_Id);
    VLOG(3, "Create sync root: " << Dump());
}

bool CSyncRoot::Update(sqlite3x::sqlite3_connection& connection) {
    if (!record_ops::Update(*this, connection, "sync_roots", m_Id, "update of non-existent root_folder")) return false;
    VLOG(3, "Update sync root: " << Dump());
    return true;
}

void CSyncRoot::Delete(sqlite3x::sqlite3_connection& connection) {
    SqliteExecute(connection, "delete from sync_roots where id=?", m_Id);
    VLOG(3, "Delete sync root: " << Dump());
    // The id is needed by the statement and the log line above, so it is dropped last; the next
    // line clears its present bit, COL_ID being 0.
    m_Id = 0;
    m_PresentColumns &= ~1u;
}

std::string CSyncRoot::Dump() const {
    std::ostringstream s;
    auto field = [&](const char* label, int column, const auto& value) {
        s << label;
        if (IsPresent(column)) s << value;
        else s << "<n/a>";
    };
    field(" id=", COL_ID, m_Id);
    field(" fs_type=", COL_FS_TYPE, EnumString(m_FsType));
    field(" root_type=", COL_ROOT_TYPE, EnumString(m_RootType));
    field(" path=", COL_PATH, m_Path);
    // Written as 1 or 0, while a flag that was never assigned shows as n/a.
    field(" is_default=", COL_IS_DEFAULT, m_IsDefault ? 1 : 0);
    return s.str();
}

}  // namespace velko::sync
