/*
 * Reads and writes the rows of file_entropy and fsa_cached_files. Both records list their columns
 * once, in Visit, and that order drives loading, binding and dumping, so the SQL texts and label
 * tables here must follow it. A column that is absent from a record is bound as NULL. Changes pass
 * through marks: a setter marks a column, Update returns at once when nothing is marked, and a
 * successful write clears the marks.
 */
#include "Agent/sync/store/FileRecords.h"

#include <cmath>
#include <sstream>
#include <vector>

#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Binds each column from `first` on: its value when present, else NULL.
class CBindAllVisitor {
public:
    CBindAllVisitor(sqlite3x::sqlite3_command& command, int first) : m_Command(command), m_First(first) {}
    template <class T>
    void operator()(CSqliteRecordBase& record, int column, const char*, T& field) {
        // A skipped column uses up no placeholder, so the column `first` is bound at index 1.
        if (column < m_First) return;
        if (record.IsPresent(column)) record_detail::Bind(m_Command, m_Index, field);
        else m_Command.bind(m_Index);
        ++m_Index;
    }
    // The index after the last bound column, where an update puts the key of its where clause: 10
    // for file_entropy (nine columns from last_update on), 5 for fsa_cached_files.
    int NextIndex() const { return m_Index; }

private:
    sqlite3x::sqlite3_command& m_Command;
    int m_First;
    int m_Index = 1;
};

// Labels by column position. They are free to differ from the column names: the column "type" is
// dumped as file_type.
const char* const kEntropyLabels[] = {"item_id", "last_update", "average", "entropy", "entropyLow",
                                      "entropyAvg", "HLProp", "piAprox", "file_type", "encrypted"};
const char* const kCachedFileLabels[] = {"md5", "server_id", "mtime", "size", "filekey"};

}  // namespace

// --- file_entropy -------------------------------------------------------------------------------

CFileEntropy::CFileEntropy(sqlite3x::sqlite3_connection& connection, long long itemId) {
    if (!TryLoad(connection, itemId)) set_item_id(0);
}

bool CFileEntropy::TryLoad(sqlite3x::sqlite3_connection& connection, long long itemId) {
    sqlite3x::sqlite3_command select(connection, "select * from file_entropy where item_id=?");
    select.bind(1, itemId);
    sqlite3x::sqlite3_reader reader = select.executereader();
    if (!reader.read()) return false;
    Load(reader);
    return true;
}

void CFileEntropy::Load(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }

void CFileEntropy::Create(sqlite3x::sqlite3_connection& connection) {
    // Ten placeholders without a column list: the order of Visit must equal the column order of
    // the table.
    sqlite3x::sqlite3_command insert(connection, "insert into file_entropy values (?,?,?,?,?,?,?,?,?,?)");
    CBindAllVisitor values(insert, COL_ITEM_ID);
    Visit(values);
    insert.executenonquery();
    m_ChangedColumns = 0;
    VLOG(4, "Create file_entropy: " << Dump());
}

void CFileEntropy::Update(sqlite3x::sqlite3_connection& connection) {
    if (m_ChangedColumns == 0) return;
    // All nine columns besides the key are rewritten, absent ones as NULL. The record should
    // therefore come from the row it updates: a new record with just entropy set would wipe a
    // stored average.
    sqlite3x::sqlite3_command update(connection,
                                     "update file_entropy set last_update=?, average=?, entropy=?, entropyLow=?, "
                                     "entropyAvg=?, HLProp=?, piAprox=?, type=?, encrypted=? where item_id=?");
    CBindAllVisitor values(update, COL_LAST_UPDATE);
    Visit(values);
    update.bind(values.NextIndex(), m_ItemId);
    update.executenonquery();
    if (connection.changes() == 0) throw sqlite3x::database_error("update of non-existent file_entropy");
    m_ChangedColumns = 0;
    VLOG(4, "Update file_entropy: " << Dump());
}

std::string CFileEntropy::Dump() const {
    CSqliteDumpVisitor dump(kEntropyLabels);
    // Visit is not const because it hands out the fields by plain reference, so that loading can
    // use it too.
    const_cast<CFileEntropy*>(this)->Visit(dump);
    return dump.Text();
}

// --- fsa_cached_files -----------------------------------------------------------------------------

void CFSACachedFile::Load(const sqlite3x::sqlite3_reader& reader) { record_ops::Load(*this, reader); }

bool CFSACachedFile::TryLoadFromMd5(sqlite3x::sqlite3_connection& connection, const std::string& md5) {
    {
        // The inner block ends the reader and its statement before the update below writes the
        // same row.
        sqlite3x::sqlite3_command select(connection, "select * from fsa_cached_files where md5=?");
        select.bind(1, md5);
        sqlite3x::sqlite3_reader reader = select.executereader();
        if (!reader.read()) return false;
        Load(reader);
    }
    // Here mtime holds the time of last use. The setter also marks the column, without which
    // Update would return early.
    set_mtime(platform::UnixNow());
    Update(connection);
    return true;
}

void CFSACachedFile::Update(sqlite3x::sqlite3_connection& connection) {
    if (m_ChangedColumns == 0) return;
    // The md5 is the key and is not rewritten; the other four columns are, with an absent
    // server_id or filekey going back as NULL.
    sqlite3x::sqlite3_command update(connection,
                                     "update fsa_cached_files set server_id=?, mtime=?, size=?, filekey=? where md5=?");
    CBindAllVisitor values(update, COL_SERVER_ID);
    Visit(values);
    update.bind(values.NextIndex(), m_Md5);
    update.executenonquery();
    if (connection.changes() == 0) throw sqlite3x::database_error("update of non-existent fsa_cached_files");
    m_ChangedColumns = 0;
    VLOG(4, "Update fsa_cached_files: " << Dump());
}

std::string CFSACachedFile::Dump() const {
    CSqliteDumpVisitor dump(kCachedFileLabels);
    const_cast<CFSACachedFile*>(this)->Visit(dump);
    return dump.Text();
}

bool CFSACachedFile::IsValidMd5(const std::string& md5) {
    // Exactly 32 hexadecimal digits in either case. This leaves no room for a slash or a dot, so
    // an accepted value names an entry directly inside the cache folder.
    if (md5.size() != 32) return false;
    for (char c : md5) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

void CFSACachedFile::VerifyCachedFiles(sqlite3x::sqlite3_connection& connection, const std::string& folder) {
    VLOG(3, "CFSACachedFile::VerifyCachedFiles: " << folder);
    std::vector<std::string> md5s;
    {
        // The names are collected first, so that no reader is open on the table while rows are
        // deleted from it.
        sqlite3x::sqlite3_command select(connection, "select md5 from fsa_cached_files");
        sqlite3x::sqlite3_reader reader = select.executereader();
        while (reader.read()) md5s.push_back(reader.getstring(0));
    }
    sqlite3x::sqlite3_command remove(connection, "delete from fsa_cached_files where md5=?");
    for (const std::string& md5 : md5s) {
        if (IsValidMd5(md5)) {
            const std::string path = folder + "/" + md5;
            CDirectoryEntry entry;
            // Any result other than 0 counts as a missing file and lets the row go.
            if (entry.Load(path) == 0) continue;
            VLOG(3, "CFSACachedFile::VerifyCachedFiles, delete md5: " << md5 << " missing: " << path);
        } else {
            VLOG(3, "CFSACachedFile::VerifyCachedFiles, delete invalid md5: " << md5);
        }
        remove.bind(1, md5);
        remove.executenonquery();
    }
}

}  // namespace velko::sync
