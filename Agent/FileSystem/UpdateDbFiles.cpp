// Pending files: rows, lookups, paging, creation from what the mirror knows, and the mirror's file
// of a local path or identity while renames are pending.
#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/os/Paths.h"

namespace velko {

// Stores "not renamed" as NULL, while in memory it is an empty string. The queries for renamed
// rows depend on this to pass over ordinary files.
void BindNameOnServer(sqlite3x::sqlite3_command& command, int index, const std::string& name) {
    if (name.empty()) command.bind(index);
    else command.bind(index, name);
}

// Reads columns by position, so it fits only a "select *" in the table's order. The table has no
// path column: path stays empty until the caller joins it from the folder, which has to happen
// before the record goes into m_FileCache, where lookups compare paths.
UpFilePtr CUpdateDb::DbReadFile(sqlite3x::sqlite3_reader& reader) {
    UpFilePtr file(new UpFile);
    file->id = reader.getint64(0);
    // SQLite integers are signed, so a serial of 2^63 or more is stored as a negative number. The
    // casts here and in BindRow keep the bits, and the value comes back unchanged.
    file->serial = CSerial(static_cast<uint64_t>(reader.getint64(1)));
    file->name = reader.getstring(2);
    file->storageId = reader.getint64(3);
    file->parentId = reader.getint64(4);
    // The enum's number is what the database holds. Renumbering EUpNodeState would change the
    // meaning of stored rows and of the state=3 test in GetRenamedOrObsoleteSubfiles.
    file->state = static_cast<EUpNodeState>(reader.getint(5));
    // Whole 64 bits: a time after 2038 must come back as it was written.
    file->mtime = reader.getint64(6);
    file->size = reader.getint64(7);
    file->nodeId = NodeIdFromInt(reader.getint64(8));
    file->nameOnServer = reader.getstring(9);
    file->seq = reader.getint(10);
    file->rfrom = reader.getint(11) != 0;
    file->exist = reader.getint(12) != 0;
    file->metaInfo = reader.getstring(13);
    return file;
}

// Goes straight to the table, past m_FileCache, and leaves path empty. The GetFile overloads add
// both.
UpFilePtr CUpdateDb::DbReadFile(const UpFolderPtr& folder, const std::string& name) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfiles where parentId=? and name=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFile(reader) : nullptr;
}

// As with the lookup by name, the record has no path and is not cached; its parentId leads to the
// folder that would give the path.
UpFilePtr CUpdateDb::DbReadFileById(int64_t id) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfiles where id=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFile(reader) : nullptr;
}

// The row's columns after its id, in the table's order: an insert and an update bind the same.
static void BindRow(sqlite3x::sqlite3_command& command, const UpFilePtr& file) {
    // Bind index n is also column n in DbReadFile, because binds count from 1 and column 0 is the
    // id. A new column therefore changes this list, DbReadFile, both SQL texts and the id's index
    // 14 in DbWrite together.
    command.bind(1, static_cast<long long>(file->serial.Value()));
    command.bind(2, file->name);
    command.bind(3, static_cast<long long>(file->storageId));
    command.bind(4, static_cast<long long>(file->parentId));
    command.bind(5, static_cast<int>(file->state));
    command.bind(6, static_cast<long long>(file->mtime));
    command.bind(7, static_cast<long long>(file->size));
    command.bind(8, static_cast<long long>(NodeIdToInt(file->nodeId)));
    BindNameOnServer(command, 9, file->nameOnServer);
    command.bind(10, file->seq);
    command.bind(11, file->rfrom ? 1 : 0);
    command.bind(12, file->exist ? 1 : 0);
    command.bind(13, file->metaInfo);
}

// The NULL in the id column makes SQLite choose the id. The record is not cached here; that is
// left to the caller.
void CUpdateDb::DbCreate(const UpFilePtr& file) {
    sqlite3x::sqlite3_command command(m_Connection, "insert into upfiles values(NULL,?,?,?,?,?,?,?,?,?,?,?,?,?)", sqlite3x::kept_statement);
    BindRow(command, file);
    command.executenonquery();
    // Has to follow the insert directly: another insert on this connection would replace the
    // value. Without the id, later DbWrite and Delete calls would not reach the row.
    file->id = m_Connection.insertid();
}

// Writes the whole row by id, so a stale copy would also put back its old values in fields the
// caller did not touch.
void CUpdateDb::DbWrite(const UpFilePtr& file) {
    sqlite3x::sqlite3_command command(
        m_Connection,
        "update upfiles set serial=?, name=?, storageId=?, parentId=?, state=?, mtime=?, size=?, nodeId=?, "
        "nameOnServer=?, seq=?, rfrom=?, exist=?, metaInfo=? where id=?", sqlite3x::kept_statement);
    BindRow(command, file);
    command.bind(14, static_cast<long long>(file->id));
    command.executenonquery();
    // Cached records are found by name, server name, serial or node, which this write may have
    // changed. Once dropped, the next lookup builds a fresh record from the row.
    DeleteFromCache(file);
}

// Tries the cache by full path, then resolves the folder and reads the row by name. A path without
// a file name, a folder without a pending record and a missing row all give null, and a miss is
// not cached.
UpFilePtr CUpdateDb::GetFile(const UpStoragePtr& storage, const std::string& path) {
    UpFilePtr file = m_FileCache.Find([&](const UpFilePtr& f) { return f->path == path; });
    if (file) return file;
    std::string folderPath, name;
    if (!SplitPath(path, folderPath, name) || name.empty()) return nullptr;
    UpFolderPtr folder = GetFolder(storage, folderPath);
    if (!folder) return nullptr;
    file = DbReadFile(folder, name);
    if (!file) return nullptr;
    file->path = path;
    m_FileCache.Add(file);
    return file;
}

// Spares the caller's folder a second lookup. The cache is searched by parent id and name, and the
// path is joined from folder->path, so the folder's own path must be set.
UpFilePtr CUpdateDb::GetFile(const UpFolderPtr& folder, const std::string& name) {
    UpFilePtr file =
        m_FileCache.Find([&](const UpFilePtr& f) { return f->parentId == folder->id && f->name == name; });
    if (file) return file;
    file = DbReadFile(folder, name);
    if (!file) return nullptr;
    file->path = CreatePath(folder->path, file->name);
    m_FileCache.Add(file);
    return file;
}

// Start with after = 0 and call until it returns false. With ids 3, 7, 9 and limit 2, the pages
// are 3, 7 (after = 7) and 9 (after = 9), and the third call returns false. Deleting rows already
// returned does not shift the next page.
bool CUpdateDb::GetSubfiles(const UpFolderPtr& folder, int64_t& after, int limit, std::vector<UpFilePtr>& out) {
    // By key, not by offset: each page starts where the last ended instead of stepping over all
    // the rows before it, so a folder of n files costs n, not n squared.
    return PageSubfiles("select * from upfiles where parentId=? and id>? order by id limit ?", folder, after, limit, out);
}

// State 3 is Obsolete. The test on nameOnServer passes over both NULL and the empty string, as
// both mean not renamed. Paging works as in GetSubfiles, so after can jump over many rows between
// two results.
bool CUpdateDb::GetRenamedOrObsoleteSubfiles(const UpFolderPtr& folder, int64_t& after, int limit,
                                             std::vector<UpFilePtr>& out) {
    // The other rows are passed over inside SQLite, never made into records.
    return PageSubfiles("select * from upfiles where parentId=? and id>? and "
                        "(state=3 or (nameOnServer is not null and nameOnServer<>'')) order by id limit ?",
                        folder, after, limit, out);
}

bool CUpdateDb::PageSubfiles(const char* pageSql, const UpFolderPtr& folder, int64_t& after, int limit,
                             std::vector<UpFilePtr>& out) {
    // A limit of 0 would give an empty page, which callers take for the end, and SQLite treats a
    // negative limit as no limit at all.
    CHECK_LOGIC(folder && limit > 0 && after >= 0);
    out.clear();
    // pageSql is one of the literals above: its statement stays prepared on the connection.
    sqlite3x::sqlite3_command command(m_Connection, pageSql, sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, static_cast<long long>(after));
    command.bind(3, limit);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        UpFilePtr file = DbReadFile(reader);
        // These records get a path but do not enter m_FileCache, so walking a large folder does
        // not push out cached ones. A cached record for the same row is a separate object.
        file->path = CreatePath(folder->path, file->name);
        out.push_back(file);
    }
    // An empty page leaves after where it was, so it keeps the last id returned.
    if (!out.empty()) after = out.back()->id;
    return !out.empty();
}

UpFilePtr CUpdateDb::DbReadRtoFile(const UpFolderPtr& folder, const std::string& serverName) {
    sqlite3x::sqlite3_command command(
        m_Connection, "select * from upfiles where parentId=? and not nameOnServer is null and nameOnServer=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, serverName);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFile(reader) : nullptr;
}

// Needs a record, not null, and resets the caller's pointer because its row is gone. The cache
// entry is matched by id and not by pointer, since the caller may hold another copy of the row,
// for example one from a page.
void CUpdateDb::Delete(UpFilePtr& file) {
    const int64_t id = file->id;
    m_FileCache.RemoveFirst([&](const UpFilePtr& f) { return f->id == id; });
    sqlite3x::sqlite3_command command(m_Connection, "delete from upfiles where id=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(id));
    command.executenonquery();
    file = nullptr;
}

UpFilePtr CUpdateDb::GetFile(const std::string& path) {
    UpStoragePtr storage = GetStorageForPath(path);
    return storage ? GetFile(storage, path) : nullptr;
}

// Finds the record that the service still knows under serverName. If a was renamed to b and that
// is still pending, asking for "a" returns b, with b's local path. serverName must not be empty:
// in the cache, an empty name would match a file that was never renamed.
UpFilePtr CUpdateDb::GetRtoFile(const UpFolderPtr& folder, const std::string& serverName) {
    UpFilePtr file = m_FileCache.Find(
        [&](const UpFilePtr& f) { return f->parentId == folder->id && f->nameOnServer == serverName; });
    if (file) return file;
    file = DbReadRtoFile(folder, serverName);
    if (!file) return nullptr;
    file->path = CreatePath(folder->path, file->name);
    m_FileCache.Add(file);
    return file;
}

namespace {

// The SQL must take the storage id first and the searched value second. Path is left for the
// caller to fill in.
UpFilePtr ReadOneFile(sqlite3x::sqlite3_connection& connection, const char* sql, long long storageId,
                      long long value) {
    sqlite3x::sqlite3_command command(connection, sql);
    command.bind(1, storageId);
    command.bind(2, value);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? CUpdateDb::DbReadFile(reader) : nullptr;
}

}  // namespace

// The serial has to be a known one, because rows without a serial hold 0 and a null serial would
// match one of those.
UpFilePtr CUpdateDb::GetFileBySerial(const UpStoragePtr& storage, const CSerial& serial) {
    UpFilePtr file = m_FileCache.Find(
        [&](const UpFilePtr& f) { return f->serial == serial && f->storageId == storage->id; });
    if (file) return file;
    file = ReadOneFile(m_Connection, "select * from upfiles where storageId=? and serial=?", storage->id,
                       static_cast<long long>(serial.Value()));
    if (!file) return nullptr;
    // The row has only its parent's id, so the path comes from the folder record. Without that
    // folder no path can be formed, and the file counts as not found.
    UpFolderPtr folder = GetFolder(storage, file->parentId);
    if (!folder) return nullptr;
    file->path = CreatePath(folder->path, file->name);
    m_FileCache.Add(file);
    return file;
}

// Works as GetFileBySerial does. The node id is a number carried in a pointer type: it is compared
// and converted here, never dereferenced.
UpFilePtr CUpdateDb::GetFileByNodeId(const UpStoragePtr& storage, const void* nodeId) {
    UpFilePtr file = m_FileCache.Find(
        [&](const UpFilePtr& f) { return f->nodeId == nodeId && f->storageId == storage->id; });
    if (file) return file;
    file = ReadOneFile(m_Connection, "select * from upfiles where storageId=? and nodeId=?", storage->id,
                       static_cast<long long>(NodeIdToInt(nodeId)));
    if (!file) return nullptr;
    UpFolderPtr folder = GetFolder(storage, file->parentId);
    if (!folder) return nullptr;
    file->path = CreatePath(folder->path, file->name);
    m_FileCache.Add(file);
    return file;
}

// The query sets no order, so index counts rows as SQLite happens to return them, and a deletion
// between two calls can shift later ones. For walking a folder that changes, GetSubfiles pages by
// id instead.
UpFilePtr CUpdateDb::GetSubfile(const UpFolderPtr& folder, int64_t index) {
    if (!folder) return nullptr;
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfiles where parentId=? limit 1 offset ?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, static_cast<long long>(index));
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return nullptr;
    UpFilePtr file = DbReadFile(reader);
    file->path = CreatePath(folder->path, file->name);
    return file;
}

// The reader runs on the statement owned by holder, so the caller has to keep holder alive and
// unchanged until it is done reading.
sqlite3x::sqlite3_reader CUpdateDb::GetAllSubfiles(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                                   const UpFolderPtr& folder) {
    holder = std::make_unique<sqlite3x::sqlite3_command>(m_Connection, "select * from upfiles where parentId=?", sqlite3x::kept_statement);
    holder->bind(1, static_cast<long long>(folder->id));
    return holder->executereader();
}

// Null marks the end of the rows. The record has no path, since the folder is not known here; the
// caller joins it if needed.
UpFilePtr CUpdateDb::GetNextSubfile(sqlite3x::sqlite3_reader& reader) {
    if (!reader.read()) return nullptr;
    return DbReadFile(reader);
}

// Adds a record for a path that has none yet; an existing one is a logic failure. The state is New
// if the mirror has no such file and Modified if it does. The missing parent folder is created on
// the way, with the file's mtime.
UpFilePtr CUpdateDb::CreateFile(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                const std::string& path, const long& mtime, long long size, const void* nodeId,
                                const CSerial& serial) {
    CHECK_LOGIC_PATH(!GetFile(storage, path), path);
    std::string folderPath, name;
    CHECK_LOGIC_PATH(SplitPath(path, folderPath, name) && !name.empty(), path);
    UpFolderPtr folder = GetFolder(storage, folderPath);
    if (folder) {
        // A folder's time only moves forward: with the folder at 100, a file of 150 raises it to
        // 150 and a file of 90 leaves it.
        if (mtime > folder->mtime) {
            folder->mtime = mtime;
            DbWrite(folder);
        }
    } else {
        folder = CreateFolder(serverStorage, storage, folderPath, mtime, nullptr, CSerial());
    }
    CNodeFilePtr server;
    // Done before the new record exists, so GetServerFile finds nothing pending at this path and
    // looks for the file under its plain name.
    if (serverStorage) server = GetServerFile(serverStorage, storage, path);

    UpFilePtr file(new UpFile);
    file->name = name;
    file->path = path;
    file->serial = serial;
    file->nodeId = nodeId;
    file->mtime = mtime;
    file->size = size;
    file->parentId = folder->id;
    file->storageId = folder->storageId;
    file->state = UpNodeStateNew;
    if (server) {
        file->state = UpNodeStateModified;
        // The caller's identity wins and the mirror's fills the gaps. If the mirror has serial 11
        // and node 12 and the caller passes only serial 13, the record gets 13 and 12.
        if (!nodeId) file->nodeId = server->nodeId;
        if (serial.IsNull()) file->serial = server->serial;
        file->metaInfo = server->metaInfo;
        if (server->allowanceCounter == -1) {
            // Without the mirror's folder row there is no rule to read; the counter stays unset.
            if (CNodeFolderPtr serverFolder = m_ShareDb.ServerDb().DbReadFolder(server->parentId)) {
                server->allowanceCounter =
                    m_ShareDb.DoghouseDb().GetMaxAllowanceForDoghouseId(serverFolder->doghouseId);
                // Only a counter that was found is saved to the mirror. If it is still -1, nothing
                // is written and a later call looks it up again.
                if (server->allowanceCounter != -1) m_ShareDb.ServerDb().DbWrite(server);
            }
        }
    }
    DbCreate(file);
    // Cached after DbCreate, so the cached record already has its id.
    m_FileCache.Add(file);
    return file;
}

// Creates the placeholder that keeps a renamed file's old name, marked by rfrom and with state
// Null. Serial and node id are left out, so lookups by identity do not return the placeholder in
// place of the renamed record. The result is null if the path has no file name.
UpFilePtr CUpdateDb::CreateRfFrom(const CNodeFilePtr& serverFile, const UpStoragePtr& storage,
                                  const CNodeStoragePtr& serverStorage) {
    std::string folderPath, name;
    if (!SplitPath(serverFile->path, folderPath, name) || name.empty()) return nullptr;
    UpFolderPtr folder = GetFolder(storage, folderPath);
    if (!folder)
        folder = CreateFolder(serverStorage, storage, folderPath, static_cast<long>(serverFile->mtime), nullptr,
                              CSerial());
    UpFilePtr file(new UpFile);
    file->name = name;
    file->path = serverFile->path;
    file->parentId = folder->id;
    file->storageId = folder->storageId;
    file->mtime = serverFile->mtime;
    file->size = serverFile->size;
    file->state = UpNodeStateNull;
    file->rfrom = true;
    DbCreate(file);
    return file;
}

// A zero or null field in the entry leaves the record's value alone. An entry with mtime 150, size
// 10 and no identity changes a record of 100, 10, 11, 12 in its mtime only. Nothing is stored: on
// true, the caller has to write the record.
bool CUpdateDb::UpdateBasicInfo(const UpFilePtr& file, const CJournalDb::Entry& entry) {
    bool changed = false;
    if (entry.mtime != 0 && entry.mtime != file->mtime) {
        file->mtime = entry.mtime;
        changed = true;
    }
    if (entry.size != 0 && entry.size != file->size) {
        file->size = entry.size;
        changed = true;
    }
    if (entry.nodeId && entry.nodeId != file->nodeId) {
        file->nodeId = entry.nodeId;
        changed = true;
    }
    if (!entry.serial.IsNull() && !(entry.serial == file->serial)) {
        file->serial = entry.serial;
        changed = true;
    }
    return changed;
}

// Takes over identity and metaInfo, but not mtime or size. Unlike the overload for entries, it
// returns true even when the copied values are equal to the old ones.
bool CUpdateDb::UpdateBasicInfo(const UpFilePtr& file, const UpFilePtr& other) {
    if (!other) return false;
    bool copied = false;
    if (other->nodeId) {
        file->nodeId = other->nodeId;
        copied = true;
    }
    if (!other->serial.IsNull()) {
        file->serial = other->serial;
        copied = true;
    }
    if (!other->metaInfo.empty()) {
        file->metaInfo = other->metaInfo;
        copied = true;
    }
    return copied;
}

bool CUpdateDb::UpdateBasicInfo(const UpFilePtr& file, const CJournalDb::Entry& entry, const UpFilePtr& other) {
    // The order decides who wins: with serial 11 in other and 13 in the entry, the record ends
    // with 13. Both results are stored first because a direct || would skip the entry whenever
    // other had supplied something.
    const bool fromOther = UpdateBasicInfo(file, other);
    const bool fromEntry = UpdateBasicInfo(file, entry);
    return fromOther || fromEntry;
}

// Translates a local path into the mirror's: the folder through GetServerPath, the last name
// through a pending rename. If a in /r/a is now called b, the path /r/a/b finds the mirror's
// /r/a/a. An empty server folder means there is nothing to look up.
CNodeFilePtr CUpdateDb::GetServerFile(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                      const std::string& path) {
    if (!serverStorage) return nullptr;
    std::string folderPath, name;
    if (!SplitPath(path, folderPath, name) || name.empty()) return nullptr;
    std::string serverFolder = GetServerPath(storage, folderPath);
    if (serverFolder.empty()) return nullptr;
    UpFilePtr pending = storage ? GetFile(storage, path) : nullptr;
    const std::string& serverName = pending && !pending->nameOnServer.empty() ? pending->nameOnServer : name;
    return m_ShareDb.ServerDb().GetFile(serverStorage, CreatePath(serverFolder, serverName));
}

namespace {

// Sets the path on a copy, so the record that ServerDb returned keeps the mirror's own path.
CNodeFilePtr WithPath(const CNodeFilePtr& file, const std::string& path) {
    CNodeFilePtr copy(new CNodeFile(*file));
    copy->path = path;
    return copy;
}

}  // namespace

CNodeFilePtr CUpdateDb::GetServerFileByNodeId(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                              const void* nodeId) {
    // A node marked obsolete was deleted or replaced locally while the mirror still has its row.
    // Without this test the old file would be found again by its identity.
    if (!nodeId || !serverStorage || m_ObsoleteNodeIds.Has(serverStorage->id, nodeId)) return nullptr;
    CNodeFilePtr file = m_ShareDb.ServerDb().GetFileByNodeId(serverStorage, nodeId);
    return file ? WithPath(file, LocalPathOf(storage, file)) : nullptr;
}

// The counterpart for serials, with the same rule for obsolete ones. The path in the result is the
// local one, with pending renames applied.
CNodeFilePtr CUpdateDb::GetServerFileBySerial(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                              const CSerial& serial) {
    if (serial.IsNull() || !serverStorage ||
        m_ObsoleteSerials.Has(serverStorage->id, static_cast<long long>(serial.Value())))
        return nullptr;
    CNodeFilePtr file = m_ShareDb.ServerDb().GetFileBySerial(serverStorage, serial);
    return file ? WithPath(file, LocalPathOf(storage, file)) : nullptr;
}

// The reverse of GetServerFile: the mirror's /r/a/a becomes /r/a/b while the rename of a to b is
// pending. A path that cannot be split is returned unchanged.
std::string CUpdateDb::LocalPathOf(const UpStoragePtr& storage, const CNodeFilePtr& file) {
    std::string serverFolder, name;
    if (!SplitPath(file->path, serverFolder, name)) return file->path;
    const std::string localFolder = GetUpdatePath(storage, serverFolder);
    std::string localName = file->name;
    if (storage) {
        // If the folder has no pending record, no rename can be pending inside it, and the
        // mirror's name stands.
        if (UpFolderPtr folder = GetFolder(storage, localFolder)) {
            UpFilePtr atName = GetFile(folder, file->name);
            // Only a placeholder shows that the name was renamed away. GetRtoFile searches this
            // folder alone; if it finds no record there, the mirror's name is kept.
            if (atName && atName->rfrom)
                if (UpFilePtr renamed = GetRtoFile(folder, file->name)) localName = renamed->name;
        }
    }
    return CreatePath(localFolder, localName);
}

}  // namespace velko
