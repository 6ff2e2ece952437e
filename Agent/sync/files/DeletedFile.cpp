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
    if (!IsPresent(COL_LAST_UPDATE)) {
        set_last_update(static_cast<long>(
            std::floor(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970)));
    }
    if (!IsPresent(COL_MOVABLE)) set_movable(0);
    record_ops::Create(*this, connection, "insert into deleted_files values (?,?,?,?,?,?,?,?,?,?,?,?)", m_Id);
    VLOG(4, "Create deleted file:" << Dump());
}

void CDeletedFile::Update(sqlite3x::sqlite3_connection& connection) {
    record_ops::Update(*this, connection, "deleted_files", m_Id, "update of non-existent deleted_files");
}

void CDeletedFile::Delete(sqlite3x::sqlite3_connection& connection) {
    SqliteExecute(connection, "delete from deleted_files where id=?", m_Id);
}

std::string CDeletedFile::Dump() const {
    // movable is bookkeeping of the trash, not shown.
    static constexpr const char* kLabels[] = {"id",        "original_path", "name", "watcher_id", "mtime",   "size",
                                              "last_update", "signature",   "md5",  "root_id",    nullptr,   "filekey"};
    static_assert(std::size(kLabels) == COL_FILEKEY + 1);
    CSqliteDumpVisitor dump(kLabels);
    const_cast<CDeletedFile*>(this)->Visit(dump);
    return dump.Text();
}

CDeletedFilePtr CDeletedFile::FindOne(sqlite3x::sqlite3_connection& connection, const char* sql,
                                      const std::string& key) {
    sqlite3x::sqlite3_command select(connection, sql);
    select.bind(1, key);
    sqlite3x::sqlite3_reader reader = select.executereader();
    if (!reader.read()) return CDeletedFilePtr();
    CDeletedFilePtr row(new CDeletedFile());
    row->Load(reader);
    return row;
}

CDeletedFilePtr CDeletedFile::FindByName(sqlite3x::sqlite3_connection& connection, const std::string& name) {
    return FindOne(connection, "select * from deleted_files where name=?", name);
}

CDeletedFilePtr CDeletedFile::FindByMd5(sqlite3x::sqlite3_connection& connection, const std::string& md5) {
    return FindOne(connection, "select * from deleted_files where md5=? order by last_update desc", md5);
}

CDeletedFilePtr CDeletedFile::FindByPath(sqlite3x::sqlite3_connection& connection, const std::string& originalPath) {
    return FindOne(connection, "select * from deleted_files where original_path=? order by last_update desc",
                   originalPath);
}

CDeletedFilePtr CDeletedFile::FindByMd5(sqlite3x::sqlite3_connection& connection, long long rootId,
                                        const std::string& md5, long long size, long long minId) {
    sqlite3x::sqlite3_command select(
        connection, "select * from deleted_files where root_id=? and md5=? and size=? and id>=? order by id limit 1");
    select.bind(1, rootId);
    select.bind(2, md5);
    select.bind(3, size);
    select.bind(4, minId);
    sqlite3x::sqlite3_reader reader = select.executereader();
    if (!reader.read()) return CDeletedFilePtr();
    CDeletedFilePtr row(new CDeletedFile());
    row->Load(reader);
    return row;
}

CDeletedFilePtr CDeletedFile::FindByPath(sqlite3x::sqlite3_connection& connection, long long rootId,
                                         const std::string& originalPath) {
    sqlite3x::sqlite3_command select(
        connection, "select * from deleted_files where root_id=? and original_path=? order by last_update desc");
    select.bind(1, rootId);
    select.bind(2, originalPath);
    sqlite3x::sqlite3_reader reader = select.executereader();
    if (!reader.read()) return CDeletedFilePtr();
    CDeletedFilePtr row(new CDeletedFile());
    row->Load(reader);
    return row;
}

void CDeletedFile::Traverse(sqlite3x::sqlite3_connection& connection, long long rootId,
                            const std::function<void(CDeletedFile&)>& fn) {
    std::vector<CDeletedFilePtr> rows;
    {
        sqlite3x::sqlite3_command select(connection, rootId >= 0 ? "select * from deleted_files where root_id=?"
                                                                 : "select * from deleted_files");
        if (rootId >= 0) select.bind(1, rootId);
        sqlite3x::sqlite3_reader reader = select.executereader();
        while (reader.read()) {
            CDeletedFilePtr row(new CDeletedFile());
            row->Load(reader);
            rows.push_back(row);
        }
    }
    for (const CDeletedFilePtr& row : rows) fn(*row);
}

}  // namespace velko::sync
