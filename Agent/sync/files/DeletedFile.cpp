/*
 * Keeps the rows of deleted_files through a record that tracks which columns are present and which
 * have changed. Create writes the present columns and Update the changed ones, each stamping the
 * time when the caller gave none. The finders and the walk build records straight from the rows of
 * a "select *".
 */
#include "Agent/sync/files/DeletedFile.h"

#include <cmath>
#include <iterator>
#include <sstream>
#include <vector>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

void CDeletedFile::Load(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }

void CDeletedFile::Create(sqlite3x::sqlite3_connection& connection) {
    // The changed mask tells an assigned value from a default, so a caller's own time or movable
    // survives. The insert names no columns, so its twelve values must follow the order of the
    // table.
    if (!IsChanged(COL_LAST_UPDATE)) set_last_update(platform::UnixNow());
    if (!IsChanged(COL_MOVABLE)) set_movable(0);
    record_ops::Create(*this, connection, "insert into deleted_files values (?,?,?,?,?,?,?,?,?,?,?,?)", m_Id);
    VLOG(4, "Create deleted file:" << Dump());
}

void CDeletedFile::Update(sqlite3x::sqlite3_connection& connection) {
    // This must come before the stamp: setting last_update marks a column as changed, and an
    // untouched record would then be written on each call.
    if (m_ChangedColumns == 0) return;
    if (!IsChanged(COL_LAST_UPDATE)) set_last_update(platform::UnixNow());
    record_ops::Update(*this, connection, "deleted_files", m_Id, "update of non-existent deleted_files");
}

void CDeletedFile::Delete(sqlite3x::sqlite3_connection& connection) {
    SqliteExecute(connection, "delete from deleted_files where id=?", m_Id);
    m_Id = 0;
    // Without its id bit the record counts as never stored, so a later Create can insert it as a
    // new row; the other fields stay.
    m_PresentColumns &= ~(1u << COL_ID);
}

std::string CDeletedFile::Dump() const {
    // movable is bookkeeping of the trash, not shown.
    static constexpr const char* kLabels[] = {"id",        "original_path", "name", "watcher_id", "mtime",   "size",
                                              "last_update", "signature",   "md5",  "root_id",    nullptr,   "filekey"};
    // Labels are matched to columns by position, so movable keeps a null slot: dropping it would
    // shift filekey from 11 to 10.
    static_assert(std::size(kLabels) == COL_FILEKEY + 1);
    CSqliteDumpVisitor dump(kLabels);
    const_cast<CDeletedFile*>(this)->Visit(dump);
    return dump.Text();
}

template <class... Keys>
CDeletedFilePtr CDeletedFile::FindOne(sqlite3x::sqlite3_connection& connection, const char* sql, const Keys&... keys) {
    // The fold binds left to right from 1, so keys must be passed in the order of the question
    // marks.
    sqlite3x::sqlite3_command select(connection, sql);
    int index = 1;
    (record_detail::Bind(select, index++, keys), ...);
    sqlite3x::sqlite3_reader reader = select.executereader();
    if (!reader.read()) return CDeletedFilePtr();
    return CDeletedFilePtr(new CDeletedFile(reader));
}

CDeletedFilePtr CDeletedFile::FindByName(sqlite3x::sqlite3_connection& connection, const std::string& name) {
    return FindOne(connection, "select * from deleted_files where name=?", name);
}

CDeletedFilePtr CDeletedFile::FindByMd5(sqlite3x::sqlite3_connection& connection, long long rootId,
                                        const std::string& md5, long long size, long long minId) {
    // Without the order the rows come as the query plan walks them: the row taken need not be the
    // lowest id, and a search resumed after it would skip the rows in between.
    return FindOne(connection, "select * from deleted_files where root_id=? and md5=? and size=? and id>=? order by id",
                   rootId, md5, size, minId);
}

CDeletedFilePtr CDeletedFile::FindByPath(sqlite3x::sqlite3_connection& connection, long long rootId,
                                         const std::string& originalPath) {
    return FindOne(connection, "select * from deleted_files where root_id=? and original_path=?", rootId, originalPath);
}

void CDeletedFile::Traverse(sqlite3x::sqlite3_connection& connection, long long rootId,
                            const std::function<void(CDeletedFile&)>& fn) {
    // The inner scope closes the reader and the statement before fn runs, so no select is still
    // open on the table while fn changes it.
    std::vector<CDeletedFilePtr> rows;
    {
        sqlite3x::sqlite3_command select(connection, rootId >= 0 ? "select * from deleted_files where root_id=?"
                                                                 : "select * from deleted_files");
        if (rootId >= 0) select.bind(1, rootId);
        sqlite3x::sqlite3_reader reader = select.executereader();
        while (reader.read()) {
            rows.push_back(CDeletedFilePtr(new CDeletedFile(reader)));
        }
    }
    for (const CDeletedFilePtr& row : rows) fn(*row);
}

}  // namespace velko::sync
