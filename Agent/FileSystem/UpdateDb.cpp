/*
 * Keeps a tree of storages, folders and files in three SQLite tables, with objects for some of the
 * rows held in memory. Init drops what is left and builds empty tables, Halt drops them, and Clear
 * empties them but leaves the schema. Deleting single files or folders touches rows alone; the
 * matching objects in m_FolderCache and m_FileCache go through the separate cache methods, so a
 * caller that deletes rows must see to both.
 */
#include "Agent/FileSystem/UpdateDb.h"

#include "Agent/FileSystem/JournalDb.h"
#include "common/os/PathContainment.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "common/base/Logger.h"

namespace velko {

namespace {

// DropTables and Clear both walk this list, so a table added to CreateTables belongs here too;
// otherwise the next Init would fail on creating it again. The names are pasted into SQL unquoted.
const char* const kTables[] = {"upstorages", "upfolders", "upfiles"};

}  // namespace

const char* Str(EUpNodeState state) {
    switch (state) {
        case UpNodeStateNull: return "UpNodeStateNull";
        case UpNodeStateNew: return "UpNodeStateNew";
        case UpNodeStateModified: return "UpNodeStateModified";
        case UpNodeStateObsolete: return "UpNodeStateObsolete";
    }
    // Reached for a value outside the enumerators, such as a number cast to the enum.
    return "";
}

CUpdateDb::CUpdateDb(sqlite3x::sqlite3_connection& connection, CShareDb& shareDb, CJournalDb& journal, bool cacheOn)
    : m_Connection(connection),
      m_ShareDb(shareDb),
      m_Journal(journal),
      m_FolderCache(cacheOn ? 50 : 0),
      m_FileCache(cacheOn ? 50 : 0) {}

bool CUpdateDb::TableExists(const char* name) const {
    sqlite3x::sqlite3_command command(m_Connection, "select count(*) from sqlite_master where name=?", sqlite3x::kept_statement);
    command.bind(1, name, -1);
    return command.executeint() != 0;
}

// Must go with any dropping or emptying of the tables: SQLite hands out ids from 1 again in an
// empty table, so an object kept from before could pass for a new row with the same id.
void CUpdateDb::ResetMemory() {
    m_Storages.clear();
    m_FolderCache.Clear();
    m_FileCache.Clear();
    m_RenameCounter = 0;
    m_ObsoleteNodeIds.Clear();
    m_ObsoleteSerials.Clear();
}

void CUpdateDb::Init() {
    DropTables();
    CreateTables();
}

void CUpdateDb::Halt() {
    try {
        DropTables();
    } catch (const std::exception& e) {
        // A failed drop is logged and goes no further; leftovers are dropped by the next Init
        // before it creates the tables.
        VLOG(1, "CUpdateDb::Halt: " << e.what());
    }
}

void CUpdateDb::DropTables() {
    for (const char* table : kTables)
        if (TableExists(table)) m_Connection.executenonquery(std::string("drop table ") + table);
    // Names are gathered first and dropped after the reader's block has ended, because SQLite
    // refuses to drop an index while a select is still running on the connection. Dropping a table
    // already removes its own indexes, so this finds the ones with our prefix that sit on other
    // tables.
    std::vector<std::string> indexes;
    {
        sqlite3x::sqlite3_command command(m_Connection, "select name from sqlite_master where type='index'", sqlite3x::kept_statement);
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            std::string name = reader.getstring(0);
            if (name.compare(0, 5, "IdxUp") == 0) indexes.push_back(name);
        }
    }
    // Index names come from the file itself: quote them rather than trust them.
    for (const std::string& name : indexes) {
        std::string quoted = "\"";
        // Doubling an inner quote keeps it part of the name: IdxUpa"b is sent as "IdxUpa""b".
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        m_Connection.executenonquery("drop index if exists " + quoted + "\"");
    }
    ResetMemory();
}

void CUpdateDb::CreateTables() {
    // Column order matters: DbReadStorage reads "select *" by position and DbCreate inserts by
    // position. The statements have no "if not exists", so DropTables has to run first.
    m_Connection.executenonquery(
        "create table upstorages (id integer primary key, name text not null, root text not null, "
        "status integer not null)");
    m_Connection.executenonquery(
        "create table upfolders (id integer primary key, serial integer, name text not null, storageId integer not "
        "null, parentId integer not null, state integer not null, mtime integer not null, nodeId integer, "
        "nameOnServer text, seq integer, rfrom bool, exist bool, metaInfo text, flags integer not null)");
    m_Connection.executenonquery(
        "create table upfiles (id integer primary key, serial integer, name text not null, storageId integer not "
        "null, parentId integer not null, state integer not null, mtime integer, size integer, nodeId integer, "
        "nameOnServer text, seq integer, rfrom bool, exist bool, metaInfo text)");
    m_Connection.executenonquery("create index IdxUpfiles_StorageId_Node on upfiles(storageId, nodeId)");
    m_Connection.executenonquery("create index IdxUpfiles_StorageId_Serial on upfiles(storageId, serial)");
    m_Connection.executenonquery("create index IdxUpfiles_ParentId_Name on upfiles(parentId, name)");
    // A folder's files in id order, for paging by key: (parentId, name) would sort every page.
    m_Connection.executenonquery("create index IdxUpfiles_ParentId on upfiles(parentId)");
    m_Connection.executenonquery("create index IdxUpfolders_ParentId_Name on upfolders(parentId, name)");
    m_Connection.executenonquery("create index IdxUpfolders_StorageId_NodeId on upfolders(storageId, nodeId)");
    m_Connection.executenonquery("create index IdxUpfolders_StorageId_Serial on upfolders(storageId, serial)");
    m_RenameCounter = 0;
    SetDbVer1Pragmas(m_Connection);
}

// Unlike DropTables, this also forgets the scan fields. The existence check lets it run when the
// tables have not been created.
void CUpdateDb::Clear() {
    for (const char* table : kTables)
        if (TableExists(table)) m_Connection.executenonquery(std::string("delete from ") + table);
    ResetMemory();
    m_ScanStorageName.clear();
    m_ScanStorageRoot.clear();
    m_ScanRecursive = false;
    m_ScanContextRequest.Clear();
    m_ScanRequest.Clear();
}

// Looks at storages alone: a changed folder or file counts here only once its storage's status is
// something other than 1. One such row is enough, so the rest are not read.
bool CUpdateDb::HaveChanges() const {
    sqlite3x::sqlite3_command command(m_Connection, "select id from upstorages where status <> 1", sqlite3x::kept_statement);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read();
}

UpStoragePtr CUpdateDb::DbReadStorage(sqlite3x::sqlite3_reader& reader) {
    UpStoragePtr storage(new UpStorage);
    storage->id = reader.getint64(0);
    storage->name = reader.getstring(1);
    storage->root = reader.getstring(2);
    long long status = reader.getint64(3);
    // The number comes from the file, so it is checked before the cast; 0 to 8 pass, and 9 throws.
    if (status < 0 || status > 8) throw DbError("Invalid storage status value " + std::to_string(status));
    storage->status = static_cast<EUpStorageStatus>(status);
    return storage;
}

// The longest matching root wins: if both /a and /a/b match the path, the storage at /a/b is
// returned. Null when none matches. The result is a fresh object, not the one GetStorageByName
// shares, so changes to it do not show there.
UpStoragePtr CUpdateDb::GetStorageForPath(const std::string& path) {
    UpStoragePtr best;
    sqlite3x::sqlite3_command command(m_Connection, "select * from upstorages ", sqlite3x::kept_statement);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        UpStoragePtr storage = DbReadStorage(reader);
        if (!StartsWithPath(path, storage->root)) continue;
        if (!best || storage->root.size() > best->root.size()) best = storage;
    }
    return best;
}

// Later calls for the same name return the same object until ResetMemory. A miss is not
// remembered, so a storage created afterwards is still found.
UpStoragePtr CUpdateDb::GetStorageByName(const std::string& name) {
    for (const UpStoragePtr& storage : m_Storages)
        if (storage->name == name) return storage;
    sqlite3x::sqlite3_command command(m_Connection, "select * from upstorages where name=?", sqlite3x::kept_statement);
    command.bind(1, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return nullptr;
    UpStoragePtr storage = DbReadStorage(reader);
    m_Storages.push_back(storage);
    return storage;
}

void CUpdateDb::DbCreate(const UpStoragePtr& storage) {
    sqlite3x::sqlite3_command command(m_Connection, "insert into upstorages values(NULL, ?, ?, ?)", sqlite3x::kept_statement);
    command.bind(1, storage->name);
    command.bind(2, storage->root);
    command.bind(3, static_cast<int>(storage->status));
    command.executenonquery();
    // The NULL above lets SQLite choose the id; it must be read back before another insert on this
    // connection replaces it.
    storage->id = m_Connection.insertid();
}

// The row is found by id, so the storage must have come from DbCreate or a read; an id with no row
// updates nothing and raises no error.
void CUpdateDb::DbWrite(const UpStoragePtr& storage) {
    sqlite3x::sqlite3_command command(m_Connection, "update upstorages set name=?, root=?, status=? where id=?", sqlite3x::kept_statement);
    command.bind(1, storage->name);
    command.bind(2, storage->root);
    command.bind(3, static_cast<int>(storage->status));
    command.bind(4, static_cast<long long>(storage->id));
    command.executenonquery();
}

void CUpdateDb::DeleteSubfiles(int64_t folderId) {
    sqlite3x::sqlite3_command command(m_Connection, "delete from upfiles where parentId=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folderId));
    command.executenonquery();
}

void CUpdateDb::DeleteFiles(const std::vector<int64_t>& ids) {
    sqlite3x::sqlite3_command command(m_Connection, "delete from upfiles where id=?", sqlite3x::kept_statement);
    for (int64_t id : ids) {
        command.bind(1, static_cast<long long>(id));
        command.executenonquery();
    }
}

// Collects every id before returning, so callers can delete rows without a reader open on the
// table.
void CUpdateDb::GetSubfolders(int64_t folderId, std::vector<int64_t>& ids) {
    ids.clear();
    sqlite3x::sqlite3_command command(m_Connection, "select id from upfolders where parentId=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folderId));
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) ids.push_back(reader.getint64(0));
}

// Removes everything below the folder but leaves its own row and its direct files, which
// DeleteFolder takes care of.
void CUpdateDb::DeleteSubfolders(int64_t folderId) {
    // Iterative, depth first: the pending tree's shape comes from the file, not from us.
    std::vector<int64_t> order;
    std::vector<int64_t> stack{folderId};
    // Stops the walk from running forever when parentId values form a loop, for example a folder
    // that is its own parent.
    std::set<int64_t> seen{folderId};
    std::vector<int64_t> children;
    while (!stack.empty()) {
        int64_t id = stack.back();
        stack.pop_back();
        order.push_back(id);
        GetSubfolders(id, children);
        for (int64_t child : children)
            if (seen.insert(child).second) stack.push_back(child);
    }
    sqlite3x::sqlite3_command files(m_Connection, "delete from upfiles where parentId=?", sqlite3x::kept_statement);
    sqlite3x::sqlite3_command folders(m_Connection, "delete from upfolders where parentId=?", sqlite3x::kept_statement);
    // Backwards, so children go before their parents. With 2 and 3 under 1, and 4 under 2, order
    // is 1, 3, 2, 4 and the deletes run for 4, 2, 3, 1. If one fails midway, the rows that remain
    // still hang from the folder and a second call can reach them.
    for (size_t i = order.size(); i-- > 0;) {
        if (order[i] != folderId) {
            files.bind(1, static_cast<long long>(order[i]));
            files.executenonquery();
        }
        folders.bind(1, static_cast<long long>(order[i]));
        folders.executenonquery();
    }
}

// The folder's own row goes last, so after a failure its id still leads to whatever is left.
void CUpdateDb::DeleteFolder(int64_t folderId) {
    DeleteSubfolders(folderId);
    DeleteSubfiles(folderId);
    sqlite3x::sqlite3_command command(m_Connection, "delete from upfolders where id=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folderId));
    command.executenonquery();
}

// An id already removed as a descendant of an earlier one does no harm; its deletes match no rows.
void CUpdateDb::DeleteFolders(const std::vector<int64_t>& ids) {
    for (int64_t id : ids) DeleteFolder(id);
}

// Compares the start of the path text, so an empty path evicts every cached file and folder.
void CUpdateDb::DeletePathFromCache(const std::string& path) {
    auto under = [&path](const std::string& candidate) { return candidate.compare(0, path.size(), path) == 0; };
    m_FileCache.RemoveAll([&](const UpFilePtr& f) { return under(f->path); });
    m_FolderCache.RemoveAll([&](const UpFolderPtr& f) { return under(f->path); });
}

void CUpdateDb::DeleteFromCache(const UpFolderPtr& folder) {
    int64_t id = folder->id;
    m_FolderCache.RemoveFirst([id](const UpFolderPtr& f) { return f->id == id; });
}

void CUpdateDb::DeleteFromCache(const UpFilePtr& file) {
    int64_t id = file->id;
    m_FileCache.RemoveFirst([id](const UpFilePtr& f) { return f->id == id; });
}

// Evicts direct children only; files deeper down carry another parentId and stay cached.
void CUpdateDb::DeleteFileFromCacheWithParent(const UpFolderPtr& folder) {
    int64_t id = folder->id;
    m_FileCache.RemoveAll([id](const UpFilePtr& f) { return f->parentId == id; });
}

void CUpdateDb::DeleteFolderFromCacheWithParent(const UpFolderPtr& folder) {
    int64_t id = folder->id;
    m_FolderCache.RemoveAll([id](const UpFolderPtr& f) { return f->parentId == id; });
}

}  // namespace velko
