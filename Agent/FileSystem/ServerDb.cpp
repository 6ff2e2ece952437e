/*
 * Maps the storages, folders and files tables of an SQLite database to node objects and back. A
 * lookup tries the cache, then runs a prepared statement through FirstRow, and a DbRead method
 * turns the row into a node. Folder and file rows hold a name and a parent id but no path, so
 * lookups build the path from the parent or the storage root before caching the node. Folders are
 * also bound to a doghouse id once their path is known. Updates write the row and drop the node
 * from the cache. Prepared statements are shared between methods, so a result must be finished
 * before the same SQL runs again.
 */
#include "Agent/FileSystem/ServerDb.h"

#include <algorithm>
#include <set>

#include "Agent/FileSystem/DoghouseDb.h"
#include "common/os/PathContainment.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/FileSystem.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/system/HardwareId.h"

namespace velko {

namespace {

// The first row of a prepared statement, its parameters bound in order, made into a node by
// `read`; null when there is none.
template <class TRead, class... TArgs>
auto FirstRow(sqlite3x::sqlite3_command& command, TRead read, const TArgs&... args)
    -> decltype(read(std::declval<sqlite3x::sqlite3_reader&>())) {
    // The comma fold runs left to right, so the first argument goes to parameter 1 and the second
    // to parameter 2. For kFolderByNode that means the node id first and then the storage id,
    // matching the order of the question marks.
    int index = 0;
    (command.bind(++index, args), ...);
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return nullptr;
    // The node is complete before the reader goes out of scope, so no result stays open on the
    // shared statement after the return. DeleteSubtree depends on this when it runs the same query
    // again at the next level.
    return read(reader);
}

// DbReadStorage takes its columns by position, so the three selects must keep the same column
// order.
const char kSelectStorage[] = "select id, path, status, name, uuid from storages ";
const char kSelectStorageByName[] = "select id, path, status, name, uuid from storages  where name=?";
const char kSelectStorageById[] = "select id, path, status, name, uuid from storages where id=?";

// DbReadFolder and DbReadFile read by column number, so the order in these two lists is part of
// their contract: in the file list, for example, thumbStatus is column 6 and size is column 7.
// Adding a column in the middle shifts the numbers behind it.
#define FOLDER_COLUMNS "select id, serial, parentId, storageId, name, nodeId, mtime, metaInfo, flags, dogHouseId from folders"
#define FILE_COLUMNS                                                                                         \
    "select id, serial, parentId, storageId, name, mtime, thumbStatus, size, nodeId, flags, metaInfo, "      \
    "lastBackupTime, allowanceCounter from files"

const char kFolderById[] = FOLDER_COLUMNS " where id=?";
const char kFolderByParentName[] = FOLDER_COLUMNS " where parentId=? and name=?";
// The root folder of a storage is the row with parentId 0; the upward walks below stop on the same
// value.
const char kRootFolder[] = FOLDER_COLUMNS " where storageId=? and parentId=0";
const char kFolderByNode[] = FOLDER_COLUMNS " where nodeId=? and storageId=?";
const char kFolderBySerial[] = FOLDER_COLUMNS " where serial=? and storageId=?";
// Fetches the child at a given position, counting from 0. There is no order by, so SQL promises no
// particular order, and a position is meaningful only while the set of children stays the same.
const char kSubfolder[] = FOLDER_COLUMNS " where parentId=? limit 1 offset ?";

const char kFileById[] = FILE_COLUMNS " where id=?";
const char kFileByParentName[] = FILE_COLUMNS " where parentId=? and name=?";
const char kFileByNode[] = FILE_COLUMNS " where nodeId=? and storageId=?";
const char kFileBySerial[] = FILE_COLUMNS " where serial=? and storageId=?";
const char kSubfile[] = FILE_COLUMNS " where parentId=? limit 1 offset ?";

// The parameters follow the numbering in DbWrite, with the id last as number 10. The spelling
// doghouseId differs from the select list, which does not matter as SQLite compares column names
// without regard to case.
const char kUpdateFolder[] =
    "update folders set serial=?, parentId=?, storageId=?, name=?, nodeId=?, mtime=?, metaInfo=?, flags=?, "
    "doghouseId=? where id=?";
// parentId and storageId are not among the columns, so changing them in a file node and calling
// DbWrite does not move the row.
const char kUpdateFile[] =
    "update files set serial=?,name=?, mtime=?, thumbStatus=?, size=?, nodeId=?, flags=?, metaInfo=?, "
    "lastBackupTime=?, allowanceCounter=? where id=?";
// The inserts name no columns, so the values must follow the order of the table. The leading NULL
// lets SQLite assign the id, which DbCreate then fetches through insertid.
const char kInsertFolder[] = "insert into folders values(NULL,?,?,?,?,?,?,?,?,?)";
const char kInsertFile[] = "insert into files values(NULL,?,?,?,?,?,?,?,?,?,?,?,?)";
const char kUpdateStorage[] = "update storages set path=?, status=?, name=?, uuid=? where id=?";

// NULL reads as 0, except where noted.
long long Int64Or(sqlite3x::sqlite3_reader& reader, int column, long long null) {
    // The type has to be asked for, because SQLite itself turns a NULL into 0 when it is read as
    // an integer. With -1 as the substitute, a NULL counter reads as -1 and a stored 0 stays 0.
    return reader.gettype(column) == SQLITE_NULL ? null : reader.getint64(column);
}

long long Serial64(CSerial serial) {
    // SQLite integers are signed, so a serial with the top bit set is stored as a negative number.
    // The DbRead methods cast it back to uint64_t, which restores the same 64 bits.
    return static_cast<long long>(serial.Value());
}

}  // namespace

// Without caching both caches get the size 0. The lookups still ask them first and then go on to
// the database, so no method needs a separate path for that setting.
CServerDb::CServerDb(sqlite3x::sqlite3_connection& connection, CShareDb& shareDb, bool cacheOn)
    : m_Connection(connection),
      m_ShareDb(shareDb),
      m_FolderCache(cacheOn ? 50 : 0),
      m_FileCache(cacheOn ? 50 : 0) {}

CServerDb::~CServerDb() = default;

// Compiles a statement on first use and returns the same command on later calls. The reference
// belongs to m_Statements and is valid until DestroyPreparedStatements. As callers with the same
// SQL share one command, they must bind its parameters again and must not run it while a reader on
// it is still in use.
sqlite3x::sqlite3_command& CServerDb::Prepared(const char* sql) {
    auto it = m_Statements.find(sql);
    if (it != m_Statements.end()) return *it->second;
    auto command = std::make_unique<sqlite3x::sqlite3_command>(m_Connection, sql);
    // Taken before the move: only the owning pointer changes hands, so the reference still points
    // to the same command afterwards.
    sqlite3x::sqlite3_command& result = *command;
    m_Statements.emplace(sql, std::move(command));
    return result;
}

void CServerDb::DestroyPreparedStatements() {
    // Ends the life of the commands handed out by Prepared, so no caller may hold such a reference
    // across this call.
    m_Statements.clear();
}

// --- rows -------------------------------------------------------------------------------------

CNodeStoragePtr CServerDb::DbReadStorage(sqlite3x::sqlite3_reader& reader) {
    CNodeStoragePtr storage(new CNodeStorage);
    storage->id = reader.getint64(0);
    storage->root = reader.getstring(1);
    long long status = Int64Or(reader, 2, 0);
    // Only 0 and 1 are accepted, and a NULL counts as 0. Another value throws, so one damaged row
    // also makes SelectAllStorages fail as a whole.
    if (status != 0 && status != 1)
        throw DbError("DbReadStorage failed on wrong status value (" + reader.getstring(2) + ")");
    storage->status = static_cast<int32_t>(status);
    storage->name = reader.getstring(3);
    storage->uuid = reader.getstring(4);
    return storage;
}

CNodeFolderPtr CServerDb::DbReadFolder(sqlite3x::sqlite3_reader& reader) {
    CNodeFolderPtr folder(new CNodeFolder);
    folder->id = Int64Or(reader, 0, 0);
    folder->serial = CSerial(static_cast<uint64_t>(Int64Or(reader, 1, 0)));
    folder->parentId = Int64Or(reader, 2, 0);
    // A folder that is its own parent would send the walks towards the root round in a circle, so
    // such a row is refused when it is read. A row where both columns are NULL also ends here,
    // since both then read as 0.
    if (folder->id == folder->parentId) {
        VLOG(1, "DbReadFolder - parend id == id for " << folder->id);
        throw DbError("DbReadFolder - parend id == id for " + std::to_string(folder->id));
    }
    folder->storageId = Int64Or(reader, 3, 0);
    folder->name = reader.getstring(4);
    folder->nodeId = NodeIdFromInt(Int64Or(reader, 5, 0));
    folder->mtime = Int64Or(reader, 6, 0);
    folder->metaInfo = reader.getstring(7);
    folder->flags = Int64Or(reader, 8, 0);
    // NULL is "not evaluated": rows from before the column existed must be bound again.
    folder->doghouseId = Int64Or(reader, 9, -1);
    return folder;
}

CNodeFilePtr CServerDb::DbReadFile(sqlite3x::sqlite3_reader& reader) {
    CNodeFilePtr file(new CNodeFile);
    file->id = Int64Or(reader, 0, 0);
    file->serial = CSerial(static_cast<uint64_t>(Int64Or(reader, 1, 0)));
    file->parentId = Int64Or(reader, 2, 0);
    file->storageId = Int64Or(reader, 3, 0);
    file->name = reader.getstring(4);
    file->mtime = Int64Or(reader, 5, 0);
    long long thumb = Int64Or(reader, 6, 0);
    // Values from 0 to 3 are let through and a NULL reads as 0. The message quotes the column as
    // text, so the log shows what was really stored.
    if (thumb < 0 || thumb > 3)
        throw DbError("DbReadFile failed on wrong thumbstat value (" + reader.getstring(6) + ")");
    file->thumbStatus = static_cast<int32_t>(thumb);
    file->size = Int64Or(reader, 7, 0);
    file->nodeId = NodeIdFromInt(Int64Or(reader, 8, 0));
    file->flags = Int64Or(reader, 9, 0);
    file->metaInfo = reader.getstring(10);
    file->lastBackupTime = Int64Or(reader, 11, 0);
    // NULL is "not governed": a file without a counter is never held back.
    file->allowanceCounter = Int64Or(reader, 12, -1);
    return file;
}

// Runs a folder query with one or two numbers. When twoParameters is false, b is ignored and must
// not be bound, since the statement has no second parameter. The node comes back without a path;
// the caller has to set it.
CNodeFolderPtr CServerDb::ReadOneFolder(const char* sql, long long a, long long b, bool twoParameters) {
    auto folder = [this](sqlite3x::sqlite3_reader& r) { return DbReadFolder(r); };
    return twoParameters ? FirstRow(Prepared(sql), folder, a, b) : FirstRow(Prepared(sql), folder, a);
}

CNodeFolderPtr CServerDb::ReadFolderByParentAndName(long long parentId, const std::string& name) {
    return FirstRow(Prepared(kFolderByParentName), [this](sqlite3x::sqlite3_reader& r) { return DbReadFolder(r); },
                    parentId, name);
}

CNodeFilePtr CServerDb::ReadOneFile(const char* sql, long long a, long long b, bool twoParameters) {
    auto file = [this](sqlite3x::sqlite3_reader& r) { return DbReadFile(r); };
    return twoParameters ? FirstRow(Prepared(sql), file, a, b) : FirstRow(Prepared(sql), file, a);
}

CNodeFilePtr CServerDb::ReadFileByParentAndName(long long parentId, const std::string& name) {
    return FirstRow(Prepared(kFileByParentName), [this](sqlite3x::sqlite3_reader& r) { return DbReadFile(r); },
                    parentId, name);
}

CNodeStoragePtr CServerDb::ReadStorageById(long long id) {
    return FirstRow(Prepared(kSelectStorageById), [this](sqlite3x::sqlite3_reader& r) { return DbReadStorage(r); },
                    id);
}

// Reads the row by id past the cache, and leaves the path empty because the row does not contain
// one.
CNodeFolderPtr CServerDb::DbReadFolder(long long id) {
    return ReadOneFolder(kFolderById, id, 0, false);
}

CNodeFolderPtr CServerDb::DbReadFolder(const CNodeFolderPtr& parent, const std::string& name) {
    return ReadFolderByParentAndName(parent->id, name);
}

CNodeFilePtr CServerDb::DbReadFile(long long id) {
    return ReadOneFile(kFileById, id, 0, false);
}

CNodeFilePtr CServerDb::DbReadFile(const CNodeFolderPtr& folder, const std::string& name) {
    return ReadFileByParentAndName(folder->id, name);
}

void CServerDb::BindDoghouse(const CNodeFolderPtr& folder) {
    // Does nothing for a folder that is already bound, or whose path is not known yet, since the
    // rule is chosen by path. Callers therefore set the path first.
    if (folder->doghouseId != -1 || folder->path.empty()) return;
    folder->doghouseId = m_ShareDb.DoghouseDb().EvaluteDogHouseIdForPath(folder->path);
    // The result is saved, so later reads need no new evaluation. If it is still -1, nothing is
    // written and the next read tries again. DbWrite also drops the folder from the cache, which
    // is why the lookups call BindDoghouse before they add the folder.
    if (folder->doghouseId != -1) DbWrite(folder);
}

// --- storages ---------------------------------------------------------------------------------

CNodeStoragePtr CServerDb::GetStorageByName(const std::string& name) {
    return FirstRow(Prepared(kSelectStorageByName), [this](sqlite3x::sqlite3_reader& r) { return DbReadStorage(r); },
                    name);
}

std::vector<CNodeStoragePtr> CServerDb::SelectAllStorages() {
    std::vector<CNodeStoragePtr> storages;
    // Storages are not cached here, so a call reads the whole table, and so does each
    // GetStorageForPath.
    sqlite3x::sqlite3_command& command = Prepared(kSelectStorage);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) storages.push_back(DbReadStorage(reader));
    return storages;
}

CNodeStoragePtr CServerDb::GetStorageForPath(const std::string& path) {
    CNodeStoragePtr best;
    for (const CNodeStoragePtr& storage : SelectAllStorages()) {
        // A storage with an empty root accepts any path and serves as the fallback. StartsWithPath
        // decides for the others.
        if (!storage->root.empty() && !StartsWithPath(path, storage->root)) continue;
        // The longest matching root wins: with the roots "" and "/Volumes/Disk", the path
        // "/Volumes/Disk/a" goes to the second. Of two roots with the same length the first one
        // read stays.
        if (!best || storage->root.size() > best->root.size()) best = storage;
    }
    return best;
}

CNodeStoragePtr CServerDb::CreateStorage(const std::string& root, const std::string& name, long mtime) {
    char serial[128] = {};
    GetVolumeSerialNumber(root.c_str(), serial, sizeof serial);
    // The buffer starts zeroed and its last byte is forced to zero, so the text is terminated
    // whatever the call wrote. A call that writes nothing leaves an empty uuid.
    serial[sizeof serial - 1] = '\0';
    CNodeStoragePtr storage(new CNodeStorage);
    storage->root = root;
    storage->status = kStorageOnline;
    storage->name = name;
    storage->uuid = serial;
    sqlite3x::sqlite3_command& command = Prepared("insert into storages values(NULL,?,?,?,?)");
    command.bind(1, storage->root);
    command.bind(2, storage->status);
    command.bind(3, storage->name);
    command.bind(4, storage->uuid);
    command.executenonquery();
    // insertid reports the latest insert on the connection, so it must be read before
    // CreateRootFolder inserts its own row. That call in turn needs the id, as it stores it in the
    // folder.
    storage->id = m_Connection.insertid();
    CreateRootFolder(storage, mtime);
    return storage;
}

// Creates the row with parentId 0 that DbReadRootFolder later insists on. Its path is the storage
// root itself and its name the last component of it. The serial is left at its default and the
// node id is null.
CNodeFolderPtr CServerDb::CreateRootFolder(const CNodeStoragePtr& storage, long mtime) {
    CNodeFolderPtr folder(new CNodeFolder);
    folder->parentId = 0;
    folder->storageId = storage->id;
    folder->name = GetLastPathComponent(storage->root);
    folder->path = storage->root;
    folder->nodeId = nullptr;
    folder->mtime = mtime;
    std::string info;
    // Metainfo is optional: a failed load leaves the field empty and the folder is still created.
    // At most the first 16 bytes are kept.
    if (os::LoadMetainfo(storage->root, info) == os::kSuccess) folder->metaInfo = info.substr(0, 16);
    folder->flags = IsFolderPackage(storage->root) ? int64_t{kFolderPackage} : int64_t{0};
    folder->doghouseId = m_ShareDb.DoghouseDb().EvaluteDogHouseIdForPath(storage->root);
    DbCreate(folder);
    m_FolderCache.Add(folder);
    return folder;
}

void CServerDb::UpdateStorageUuid(const CNodeStoragePtr& storage, const std::string& uuid) {
    // An unchanged uuid costs no write, so this can be called repeatedly with the current value.
    if (storage->uuid == uuid) return;
    storage->uuid = uuid;
    DbWrite(storage);
}

void CServerDb::DbWrite(const CNodeStoragePtr& storage) {
    sqlite3x::sqlite3_command& command = Prepared(kUpdateStorage);
    command.bind(1, storage->root);
    command.bind(2, storage->status);
    command.bind(3, storage->name);
    command.bind(4, storage->uuid);
    command.bind(5, static_cast<long long>(storage->id));
    command.executenonquery();
}

// Points the storage at a new root and marks it online. The name of the root folder follows the
// last path component: going from "/Volumes/A" to "/Volumes/B" rewrites the folder row, while
// going from "/x/A" to "/y/A" changes only the storage row.
void CServerDb::RenameStorage(const CNodeStoragePtr& storage, const std::string& newRoot) {
    storage->root = newRoot;
    storage->status = kStorageOnline;
    DbWrite(storage);
    CNodeFolderPtr root = DbReadRootFolder(storage);
    std::string name = GetLastPathComponent(newRoot);
    if (root->name != name) {
        root->name = name;
        DbWrite(root);
    }
}

// Removes the folder tree first and the storage row last, since finding the root folder needs the
// storage. The caller's pointer is reset, so it cannot go on using the deleted node.
void CServerDb::Delete(CNodeStoragePtr& storage) {
    CNodeFolderPtr root = GetFolder(storage, storage->root);
    if (root) DeleteRecursively(root);
    sqlite3x::sqlite3_command& command = Prepared("delete from storages where id=?");
    command.bind(1, static_cast<long long>(storage->id));
    command.executenonquery();
    storage.Reset();
}

// --- folders ----------------------------------------------------------------------------------

CNodeFolderPtr CServerDb::DbReadRootFolder(const CNodeStoragePtr& storage) {
    CNodeFolderPtr folder = ReadOneFolder(kRootFolder, storage->id, 0, false);
    // A storage without a root folder means a damaged database, as CreateStorage makes both. It is
    // therefore an error, whereas the other lookups answer a missing row with null.
    if (!folder) throw DbError("DbReadRootFolder for storage=" + storage->Str() + " failed, not found in db");
    folder->path = storage->root;
    BindDoghouse(folder);
    return folder;
}

// Resolves a path from the right: for "/r/a/b" in a storage at "/r" it asks for "/r/a", which asks
// for "/r", and then the names are looked up on the way back. The folders found are cached, so a
// sibling looked up next usually stops at its parent. Null means that there is no storage or that
// a component is missing.
CNodeFolderPtr CServerDb::GetFolder(const CNodeStoragePtr& storage, const std::string& path) {
    if (!storage) return nullptr;
    CNodeFolderPtr folder = m_FolderCache.Find([&](const CNodeFolderPtr& f) { return f->path == path; });
    if (folder) return folder;
    if (path == storage->root) {
        folder = DbReadRootFolder(storage);
    } else {
        std::string parentPath, name;
        if (!SplitPath(path, parentPath, name) || name.empty()) return nullptr;
        // The walk goes up one component per level, so it ends at the root or at "".
        CNodeFolderPtr parent = GetFolder(storage, parentPath);
        if (!parent) return nullptr;
        folder = ReadFolderByParentAndName(parent->id, name);
        if (!folder) return nullptr;
        folder->path = path;
        BindDoghouse(folder);
    }
    m_FolderCache.Add(folder);
    return folder;
}

// GetStorageForPath returns null when no root matches, and the call then answers null as well.
CNodeFolderPtr CServerDb::GetFolder(const std::string& path) {
    return GetFolder(GetStorageForPath(path), path);
}

// Matches by parent id and name. The parent must have its path set, because the child's path is
// built from it.
CNodeFolderPtr CServerDb::GetFolder(const CNodeFolderPtr& parent, const std::string& name) {
    CNodeFolderPtr folder = m_FolderCache.Find(
        [&](const CNodeFolderPtr& f) { return f->parentId == parent->id && f->name == name; });
    if (folder) return folder;
    folder = ReadFolderByParentAndName(parent->id, name);
    if (!folder) return nullptr;
    folder->path = CreatePath(parent->path, name);
    BindDoghouse(folder);
    m_FolderCache.Add(folder);
    return folder;
}

// parentPath is used only when the row has to be read; a folder found in the cache keeps the path
// it already has.
CNodeFolderPtr CServerDb::GetFolder(const std::string& parentPath, long long id) {
    CNodeFolderPtr folder = m_FolderCache.Find([&](const CNodeFolderPtr& f) { return f->id == id; });
    if (folder) return folder;
    folder = DbReadFolder(id);
    if (!folder) return nullptr;
    folder->path = CreatePath(parentPath, folder->name);
    BindDoghouse(folder);
    m_FolderCache.Add(folder);
    return folder;
}

// A folder read by an identity of the service: its path comes from its parents (a root folder
// takes the storage's), then it is bound to its rule and cached like every folder read.
CNodeFolderPtr CServerDb::Placed(const CNodeStoragePtr& storage, CNodeFolderPtr folder) {
    if (!folder) return nullptr;
    if (folder->parentId == 0) {
        folder->path = storage->root;
    } else {
        // The folder has no path at this point, so GetParent cannot shorten it and finds the
        // parent's path through GetFolderPath instead.
        CNodeFolderPtr parent = GetParent(folder);
        folder->path = CreatePath(parent ? parent->path : std::string(), folder->name);
    }
    BindDoghouse(folder);
    m_FolderCache.Add(folder);
    return folder;
}

CNodeFolderPtr CServerDb::GetFolderByNodeId(const CNodeStoragePtr& storage, const void* nodeId) {
    // The node id is compared together with the storage, both here and in the SQL, so an equal id
    // in another storage does not match.
    CNodeFolderPtr folder = m_FolderCache.Find(
        [&](const CNodeFolderPtr& f) { return f->nodeId == nodeId && f->storageId == storage->id; });
    if (folder) return folder;
    return Placed(storage, ReadOneFolder(kFolderByNode, NodeIdToInt(nodeId), storage->id, true));
}

CNodeFolderPtr CServerDb::GetFolderBySerial(const CNodeStoragePtr& storage, CSerial serial) {
    CNodeFolderPtr folder = m_FolderCache.Find(
        [&](const CNodeFolderPtr& f) { return f->serial == serial && f->storageId == storage->id; });
    if (folder) return folder;
    return Placed(storage, ReadOneFolder(kFolderBySerial, Serial64(serial), storage->id, true));
}

CNodeFolderPtr CServerDb::GetSubfolder(const CNodeFolderPtr& folder, long long index) {
    // Reads from the database without asking the cache, as a position says nothing about which id
    // it will be. Null marks the end of the children, so a caller can count up from 0 until it
    // gets null.
    CNodeFolderPtr child = ReadOneFolder(kSubfolder, folder->id, index, true);
    if (!child) return nullptr;
    child->path = CreatePath(folder->path, child->name);
    BindDoghouse(child);
    m_FolderCache.Add(child);
    return child;
}

// Collects the ids before returning, which leaves the statement free again. Together with
// GetSubfolderById this allows a walk over the children that stays valid while rows are changed,
// unlike a walk by position. Database errors reach the caller here, in contrast to GetFolderIds.
std::vector<long long> CServerDb::SubfolderIds(const CNodeFolderPtr& folder) {
    std::list<long long> ids;
    IdList("select id from folders where parentId=?", folder->id, ids);
    return std::vector<long long>(ids.begin(), ids.end());
}

std::vector<long long> CServerDb::SubfileIds(const CNodeFolderPtr& folder) {
    std::list<long long> ids;
    IdList("select id from files where parentId=?", folder->id, ids);
    return std::vector<long long>(ids.begin(), ids.end());
}

CNodeFolderPtr CServerDb::GetSubfolderById(const CNodeFolderPtr& folder, long long id) {
    CNodeFolderPtr child = DbReadFolder(id);
    // The id may come from a list taken earlier. If the folder has since gone or has another
    // parent, it is not a child any more and null is returned, so no path is built below the wrong
    // folder.
    if (!child || child->parentId != folder->id) return nullptr;
    child->path = CreatePath(folder->path, child->name);
    BindDoghouse(child);
    m_FolderCache.Add(child);
    return child;
}

CNodeFilePtr CServerDb::GetSubfileById(const CNodeFolderPtr& folder, long long id) {
    CNodeFilePtr file = DbReadFile(id);
    // The same test as for folders: a file that is gone or now sits under another parent is
    // reported as null. The file is not put into the cache.
    if (!file || file->parentId != folder->id) return nullptr;
    file->path = CreatePath(folder->path, file->name);
    return file;
}

CNodeFolderPtr CServerDb::GetParent(const CNodeFolderPtr& folder) {
    // The root folder has no parent. This null is what ends the loop in UpdateUploadFinished.
    if (folder->parentId == 0) return nullptr;
    CNodeFolderPtr parent =
        m_FolderCache.Find([&](const CNodeFolderPtr& f) { return f->id == folder->parentId; });
    if (parent) return parent;
    parent = DbReadFolder(folder->parentId);
    if (!parent) throw DbError("GetParent for folder=" + folder->Str() + " failed, not found in db");
    // If the child knows its path, cutting off the last component gives the parent's path without
    // more reads. Otherwise GetFolderPath walks up from the parent.
    parent->path = !folder->path.empty() ? RemoveLastPathComponent(folder->path) : GetFolderPath(parent);
    BindDoghouse(parent);
    return parent;
}

CNodeFolderPtr CServerDb::GetParent(const CNodeFilePtr& file) {
    CNodeFolderPtr parent = m_FolderCache.Find([&](const CNodeFolderPtr& f) { return f->id == file->parentId; });
    if (parent) return parent;
    parent = DbReadFolder(file->parentId);
    if (!parent) throw DbError("GetParent for file=" + file->Str() + " failed, not found in db");
    // Three ways to find the path, cheapest first: from the file's own path, from the grandparent,
    // or from the storage when the parent is the root folder. The last two are needed for files
    // without a path, which GetFileById can return.
    if (!file->path.empty()) {
        parent->path = RemoveLastPathComponent(file->path);
    } else if (parent->parentId != 0) {
        CNodeFolderPtr grandParent = GetParent(parent);
        parent->path = CreatePath(grandParent->path, parent->name);
    } else {
        CNodeStoragePtr storage = ReadStorageById(parent->storageId);
        if (!storage) throw DbError("GetParent for me=" + parent->Str() + " failed, storage not found in db");
        parent->path = storage->root;
    }
    BindDoghouse(parent);
    m_FolderCache.Add(parent);
    return parent;
}

std::string CServerDb::GetFolderPath(const CNodeFolderPtr& folder) {
    if (!folder->path.empty()) return folder->path;
    // Walk up to the first folder with a known path (or the root), then join the names back
    // down. A damaged file may hold a parent chain that runs in a circle: each id is visited
    // once and the walk is bounded.
    std::vector<std::string> names;
    // Starts with the folder itself, so a chain from 5 to 7 and back to 5 is caught when 5 is
    // about to be visited for the second time.
    std::set<long long> visited{folder->id};
    CNodeFolderPtr current = folder;
    std::string base;
    while (true) {
        if (!current->path.empty()) {
            base = current->path;
            break;
        }
        if (current->parentId == 0) {
            // The name of the root folder is not collected: the storage root already ends with it,
            // and joining it again would double it.
            CNodeStoragePtr storage = ReadStorageById(current->storageId);
            if (!storage) throw DbError("GetParent for parent=" + current->Str() + " failed, storage not found in db");
            base = storage->root;
            break;
        }
        names.push_back(current->name);
        if (!visited.insert(current->parentId).second || static_cast<int>(names.size()) > kMaxFolderDepth)
            throw DbError("GetFolderPath - parent chain of folder=" + folder->Str() + " runs in a circle");
        CNodeFolderPtr parent =
            m_FolderCache.Find([&](const CNodeFolderPtr& f) { return f->id == current->parentId; });
        if (!parent) parent = DbReadFolder(current->parentId);
        if (!parent) throw DbError("GetParent for folder=" + current->Str() + " failed, not found in db");
        current = parent;
    }
    std::string path = base;
    // The names were collected from the bottom up, so they are joined in reverse. For c below b
    // below a folder with the path "/r/a", names is c, b and the result "/r/a/b/c". The path is
    // returned but not stored in the folder.
    for (size_t i = names.size(); i-- > 0;) path = CreatePath(path, names[i]);
    return path;
}

CNodeFolderPtr CServerDb::CreateFolder(const CNodeFolderPtr& parent, const UpFolderPtr& pending) {
    CNodeFolderPtr folder(new CNodeFolder);
    folder->serial = pending->serial;
    folder->name = pending->name;
    folder->nodeId = pending->nodeId;
    folder->mtime = pending->mtime;
    folder->metaInfo = pending->metaInfo;
    folder->flags = pending->flags;
    folder->parentId = parent->id;
    folder->storageId = parent->storageId;
    // The path has to be set before the next line, which chooses the doghouse id by it. The parent
    // must therefore have both its id and its path.
    folder->path = CreatePath(parent->path, folder->name);
    folder->doghouseId = m_ShareDb.DoghouseDb().EvaluteDogHouseIdForPath(folder->path);
    DbCreate(folder);
    // Cached only after DbCreate has assigned the id, as DeleteFromCache and the lookups by id
    // compare it.
    m_FolderCache.Add(folder);
    return folder;
}

void CServerDb::DbCreate(const CNodeFolderPtr& folder) {
    sqlite3x::sqlite3_command& command = Prepared(kInsertFolder);
    command.bind(1, Serial64(folder->serial));
    command.bind(2, static_cast<long long>(folder->parentId));
    command.bind(3, static_cast<long long>(folder->storageId));
    command.bind(4, folder->name);
    command.bind(5, static_cast<long long>(NodeIdToInt(folder->nodeId)));
    command.bind(6, static_cast<long long>(folder->mtime));
    command.bind(7, folder->metaInfo);
    command.bind(8, static_cast<long long>(folder->flags));
    command.bind(9, static_cast<long long>(folder->doghouseId));
    command.executenonquery();
    // Must directly follow the insert, before another insert on the connection replaces the value.
    folder->id = m_Connection.insertid();
    ++m_FolderCount;
}

void CServerDb::DbWrite(const CNodeFolderPtr& folder) {
    // Refuses to store what DbReadFolder would reject: such a row could be written once and then
    // no longer be read.
    if (folder->parentId == folder->id) {
        VLOG(1, "DbWrite folder - parent ID == ID for " << folder->id);
        throw DbError("DbWrite folder - parent ID == ID for " + std::to_string(folder->id));
    }
    // Children are found by parent and name, and GetFolder refuses an empty name, so a folder
    // stored without one could not be reached by its path.
    if (folder->name.empty()) {
        VLOG(1, "DbWrite folder - name is empty for " << folder->id);
        throw DbError("DbWrite folder - name is empty for " + std::to_string(folder->id));
    }
    sqlite3x::sqlite3_command& command = Prepared(kUpdateFolder);
    command.bind(1, Serial64(folder->serial));
    command.bind(2, static_cast<long long>(folder->parentId));
    command.bind(3, static_cast<long long>(folder->storageId));
    command.bind(4, folder->name);
    command.bind(5, static_cast<long long>(NodeIdToInt(folder->nodeId)));
    command.bind(6, static_cast<long long>(folder->mtime));
    command.bind(7, folder->metaInfo);
    command.bind(8, static_cast<long long>(folder->flags));
    command.bind(9, static_cast<long long>(folder->doghouseId));
    command.bind(10, static_cast<long long>(folder->id));
    command.executenonquery();
    // The cached copy may be a different object with the old values, so it is dropped and the next
    // lookup reads the row again. The caller's node stays usable.
    DeleteFromCache(folder);
}

void CServerDb::DeleteFromCache(const CNodeFolderPtr& folder) {
    long long id = folder->id;
    // Compares ids and not pointers, because the node passed in need not be the object that the
    // cache holds.
    m_FolderCache.RemoveNewest([id](const CNodeFolderPtr& f) { return f->id == id; });
}

void CServerDb::DeleteSubtree(const CNodeFolderPtr& folder) {
    // Empties the folder but keeps its own row; DeleteRecursively removes that as well.
    DeleteSubtree(folder, 0);
}

void CServerDb::DeleteSubtree(const CNodeFolderPtr& folder, int depth) {
    // Bounds the recursion, so parent links that form a circle end in an error rather than an
    // exhausted stack.
    if (depth > kMaxFolderDepth)
        throw DbError("DeleteSubtree - folder tree below folder=" + folder->Str() + " too deep or circular");
    long long id = folder->id;
    // Cache and table are cleared together, since a file left in the cache would still be found
    // after its row is gone.
    m_FileCache.RemoveAll([id](const CNodeFilePtr& f) { return f->parentId == id; });
    {
        sqlite3x::sqlite3_command& command = Prepared("delete from files where parentId=?");
        command.bind(1, id);
        command.executenonquery();
    }
    m_FolderCache.RemoveAll([id](const CNodeFolderPtr& f) { return f->parentId == id; });
    // Counting the index up works because the rows of the children stay until the loop has ended;
    // deleting one inside the loop would shift the rest and skip a sibling. The child is read
    // directly and not through GetSubfolder, which would put it back into the cache just cleared.
    for (long long index = 0;; ++index) {
        CNodeFolderPtr child = ReadOneFolder(kSubfolder, id, index, true);
        if (!child) break;
        child->path = CreatePath(folder->path, child->name);
        DeleteSubtree(child, depth + 1);
    }
    // Fetched and bound only after the recursion, because the deeper levels use the same shared
    // command with their own ids.
    sqlite3x::sqlite3_command& command = Prepared("delete from folders where parentId=?");
    command.bind(1, id);
    command.executenonquery();
}

void CServerDb::DeleteRecursively(CNodeFolderPtr& folder) {
    // The folder's own row goes last, so if the subtree fails the folder is still there and the
    // delete can be tried again.
    DeleteSubtree(folder);
    DeleteFromCache(folder);
    sqlite3x::sqlite3_command& command = Prepared("delete from folders where id=?");
    command.bind(1, static_cast<long long>(folder->id));
    command.executenonquery();
    folder.Reset();
}

// Appends the ids to the list without clearing it, and lets errors through; the callers decide
// about both. Reading the list to the end also frees the statement for other work on the children.
void CServerDb::IdList(const char* sql, long long key, std::list<long long>& ids) {
    sqlite3x::sqlite3_command& command = Prepared(sql);
    command.bind(1, key);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) ids.push_back(reader.getint64(0));
}

// Logs a failure and does not throw. An empty list can therefore mean no subfolders or a failed
// query, and a failure part way leaves the ids read so far.
void CServerDb::GetFolderIds(const CNodeFolderPtr& folder, std::list<long long>& ids) {
    ids.clear();
    try {
        IdList("select id from folders where parentId=?", folder->id, ids);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "CServerDb::GetFolderIds parent=" << folder->Str() << " failed, " << e.what());
    } catch (...) {
        VLOG(1, "CServerDb::GetFolderIds parent=" << folder->Str() << ": " << CaughtException());
    }
}

// Like GetFolderIds, but across all storages, as the query filters by doghouse id alone.
void CServerDb::GetFolderIdsForDoghouse(long long doghouseId, std::list<long long>& ids) {
    ids.clear();
    try {
        IdList("select id from folders where doghouseId=?", doghouseId, ids);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "CServerDb::GetFolderIdsForDoghouse doghouseId=" << doghouseId << " failed, " << e.what());
    } catch (...) {
        VLOG(1, "CServerDb::GetFolderIdsForDoghouse doghouseId=" << doghouseId << ": " << CaughtException());
    }
}

// --- files ------------------------------------------------------------------------------------

CNodeFilePtr CServerDb::GetFile(const CNodeStoragePtr& storage, const std::string& path) {
    if (!storage) return nullptr;
    // The path alone decides on a hit. On a miss the folder is resolved first, which may cache
    // several folders on the way, and then the name is looked up in it.
    CNodeFilePtr file = m_FileCache.Find([&](const CNodeFilePtr& f) { return f->path == path; });
    if (file) return file;
    std::string folderPath, name;
    if (!SplitPath(path, folderPath, name) || name.empty()) return nullptr;
    CNodeFolderPtr folder = GetFolder(storage, folderPath);
    if (!folder) return nullptr;
    file = ReadFileByParentAndName(folder->id, name);
    if (!file) return nullptr;
    file->path = path;
    m_FileCache.Add(file);
    return file;
}

CNodeFilePtr CServerDb::GetFile(const std::string& path) {
    return GetFile(GetStorageForPath(path), path);
}

// Expects a folder with its id and path set: the id finds the row and the path becomes the front
// of the file's path.
CNodeFilePtr CServerDb::GetFile(const CNodeFolderPtr& folder, const std::string& name) {
    CNodeFilePtr file =
        m_FileCache.Find([&](const CNodeFilePtr& f) { return f->parentId == folder->id && f->name == name; });
    if (file) return file;
    file = ReadFileByParentAndName(folder->id, name);
    if (!file) return nullptr;
    file->path = CreatePath(folder->path, name);
    m_FileCache.Add(file);
    return file;
}

CNodeFilePtr CServerDb::GetFile(const std::string& folderPath, long long id) {
    // On a hit folderPath is not used, and the file keeps the path it was cached with.
    CNodeFilePtr file = m_FileCache.Find([&](const CNodeFilePtr& f) { return f->id == id; });
    if (file) return file;
    file = DbReadFile(id);
    if (!file) return nullptr;
    file->path = CreatePath(folderPath, file->name);
    m_FileCache.Add(file);
    return file;
}

CNodeFilePtr CServerDb::GetFileByNodeId(const CNodeStoragePtr& storage, const void* nodeId) {
    CNodeFilePtr file = m_FileCache.Find(
        [&](const CNodeFilePtr& f) { return f->nodeId == nodeId && f->storageId == storage->id; });
    if (file) return file;
    file = ReadOneFile(kFileByNode, NodeIdToInt(nodeId), storage->id, true);
    if (!file) return nullptr;
    // The row gives only the parent id, so the parent is needed for the path. GetParent throws if
    // it is not in the database, so a file without its folder is an error here and not a null.
    CNodeFolderPtr parent = GetParent(file);
    file->path = CreatePath(parent->path, file->name);
    m_FileCache.Add(file);
    return file;
}

CNodeFilePtr CServerDb::GetFileBySerial(const CNodeStoragePtr& storage, CSerial serial) {
    // The serial is compared as a CSerial in the cache and as a signed number in the SQL; Serial64
    // is the same conversion that was used to store it.
    CNodeFilePtr file = m_FileCache.Find(
        [&](const CNodeFilePtr& f) { return f->serial == serial && f->storageId == storage->id; });
    if (file) return file;
    file = ReadOneFile(kFileBySerial, Serial64(serial), storage->id, true);
    if (!file) return nullptr;
    CNodeFolderPtr parent = GetParent(file);
    file->path = CreatePath(parent->path, file->name);
    m_FileCache.Add(file);
    return file;
}

CNodeFilePtr CServerDb::GetFileById(long long id) {
    CNodeFilePtr file = m_FileCache.Find([&](const CNodeFilePtr& f) { return f->id == id; });
    if (file) return file;
    file = DbReadFile(id);
    if (!file) return nullptr;
    m_FileCache.Add(file);
    return file;
}

CNodeFilePtr CServerDb::GetSubfile(const CNodeFolderPtr& folder, long long index) {
    CNodeFilePtr file = ReadOneFile(kSubfile, folder->id, index, true);
    if (!file) return nullptr;
    // The file gets its path but is not cached, so stepping through a large folder does not push
    // out the entries other lookups use.
    file->path = CreatePath(folder->path, file->name);
    return file;
}

// Makes a node and a row from a pending upload. The folder supplies the ids, the path and the
// allowance that goes with its doghouse id, so it should be bound before this call. The upload
// flag starts cleared and the last backup time at 0.
CNodeFilePtr CServerDb::CreateFile(const CNodeFolderPtr& folder, const UpFilePtr& pending) {
    CNodeFilePtr file(new CNodeFile);
    file->serial = pending->serial;
    file->name = pending->name;
    file->mtime = pending->mtime;
    file->size = pending->size;
    file->nodeId = pending->nodeId;
    file->metaInfo = pending->metaInfo;
    file->parentId = folder->id;
    file->storageId = folder->storageId;
    file->thumbStatus = 1;
    file->flags = 0;
    file->lastBackupTime = 0;
    file->allowanceCounter = m_ShareDb.DoghouseDb().GetMaxAllowanceForDoghouseId(folder->doghouseId);
    file->path = CreatePath(folder->path, file->name);
    DbCreate(file);
    m_FileCache.Add(file);
    return file;
}

void CServerDb::UpdateBasicData(const CNodeFilePtr& file, const UpFilePtr& pending) {
    // A changed time or size means new content, so the file loses its uploaded mark and its
    // thumbnail state goes back to 1. If both are equal, these stay as they are.
    if (file->mtime != pending->mtime || file->size != pending->size) {
        file->thumbStatus = 1;
        file->flags &= ~kFileUploaded;
        file->mtime = pending->mtime;
        file->size = pending->size;
    }
    // A null node id or serial in the pending data means not known, and the stored value is kept.
    // Only the node is changed here; the caller has to call DbWrite to save it.
    if (pending->nodeId) file->nodeId = pending->nodeId;
    if (!pending->serial.IsNull()) file->serial = pending->serial;
}

void CServerDb::DbCreate(const CNodeFilePtr& file) {
    sqlite3x::sqlite3_command& command = Prepared(kInsertFile);
    command.bind(1, Serial64(file->serial));
    command.bind(2, static_cast<long long>(file->parentId));
    command.bind(3, static_cast<long long>(file->storageId));
    command.bind(4, file->name);
    command.bind(5, static_cast<long long>(file->mtime));
    command.bind(6, file->thumbStatus);
    command.bind(7, static_cast<long long>(file->size));
    command.bind(8, static_cast<long long>(NodeIdToInt(file->nodeId)));
    command.bind(9, static_cast<long long>(file->flags));
    command.bind(10, file->metaInfo);
    command.bind(11, static_cast<long long>(file->lastBackupTime));
    command.bind(12, static_cast<long long>(file->allowanceCounter));
    command.executenonquery();
    // The node has no valid id until this line, so CreateFile caches it only afterwards.
    file->id = m_Connection.insertid();
    ++m_FileCount;
}

void CServerDb::DbWrite(const CNodeFilePtr& file) {
    sqlite3x::sqlite3_command& command = Prepared(kUpdateFile);
    command.bind(1, Serial64(file->serial));
    command.bind(2, file->name);
    command.bind(3, static_cast<long long>(file->mtime));
    command.bind(4, file->thumbStatus);
    command.bind(5, static_cast<long long>(file->size));
    command.bind(6, static_cast<long long>(NodeIdToInt(file->nodeId)));
    command.bind(7, static_cast<long long>(file->flags));
    command.bind(8, file->metaInfo);
    command.bind(9, static_cast<long long>(file->lastBackupTime));
    command.bind(10, static_cast<long long>(file->allowanceCounter));
    command.bind(11, static_cast<long long>(file->id));
    command.executenonquery();
    // Removes the cached copy for the same reason as with folders: the next lookup has to see the
    // new values.
    DeleteFromCache(file);
}

void CServerDb::Delete(CNodeFilePtr& file) {
    // The cache entry goes before the row and the pointer last, since both steps need the id from
    // the node.
    DeleteFromCache(file);
    sqlite3x::sqlite3_command& command = Prepared("delete from files where id=?");
    command.bind(1, static_cast<long long>(file->id));
    command.executenonquery();
    file.Reset();
}

void CServerDb::DeleteFromCache(const CNodeFilePtr& file) {
    long long id = file->id;
    m_FileCache.RemoveNewest([id](const CNodeFilePtr& f) { return f->id == id; });
}

// Resets the thumbnail state of the named files and returns how many names were found. Unknown
// names are skipped, and a name listed twice is counted twice.
int CServerDb::InvalidateThumbs(const CNodeFolderPtr& folder, const std::list<std::string>& names) {
    int found = 0;
    for (const std::string& name : names) {
        CNodeFilePtr file = GetFile(folder, name);
        if (!file) continue;
        ++found;
        file->thumbStatus = 1;
        DbWrite(file);
    }
    return found;
}

void CServerDb::GetFileIds(const CNodeFolderPtr& folder, std::list<long long>& ids) {
    GetFileIds(folder->id, ids);
}

void CServerDb::GetFileIds(long long folderId, std::list<long long>& ids) {
    // Cleared first, so the caller does not see ids from an earlier call even if the query fails.
    // Errors are logged and not thrown, as in GetFolderIds.
    ids.clear();
    try {
        IdList("select id from files where parentId=?", folderId, ids);
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "CServerDb::GetFileIds parent==" << folderId << " failed, " << e.what());
    } catch (...) {
        VLOG(1, "CServerDb::GetFileIds parent==" << folderId << ": " << CaughtException());
    }
}

// --- upload marks -----------------------------------------------------------------------------

void CServerDb::SetUploadFinished(const CNodeFilePtr& file, const long& time) {
    // A file already marked returns at once, so its lastBackupTime is not renewed. To record a new
    // upload the mark has to be cleared first, as UpdateBasicData does when the content changes.
    if (file->flags & kFileUploaded) return;
    file->flags |= kFileUploaded;
    file->lastBackupTime = time;
    DbWrite(file);
    // The row must be written before the parent is examined, because the check of the siblings
    // reads the flags from the database and not from the nodes.
    CNodeFolderPtr parent = GetParent(file);
    if (parent) UpdateUploadFinished(parent);
}

// Carries the mark upwards: a folder is complete when its files and its direct subfolders are.
// Those subfolders carry the mark for their own contents, so one level is enough for each step. It
// works in both directions, setting the mark or clearing it.
void CServerDb::UpdateUploadFinished(CNodeFolderPtr folder) {
    for (int depth = 0; folder; ++depth) {
        if (depth > kMaxFolderDepth)
            throw DbError("UpdateUploadFinished - parent chain of folder=" + folder->Str() + " runs in a circle");
        bool all = AllSubfilesUploaded(folder) && AllSubfoldersUploaded(folder);
        // If the mark is already right, nothing changes for the folders above and the walk ends.
        // For the last file of one of two subfolders, for example, the parent stays unmarked and
        // the walk stops there.
        if (all == ((folder->flags & kFolderAllUploaded) != 0)) return;
        if (all) folder->flags |= kFolderAllUploaded;
        else folder->flags &= ~kFolderAllUploaded;
        // Written before moving on, since the parent's check counts this folder by the flags in
        // its row.
        DbWrite(folder);
        folder = GetParent(folder);
    }
}

bool CServerDb::AllSubfilesUploaded(const CNodeFolderPtr& folder) {
    // The first such file answers: counting them all read a folder's every row.
    sqlite3x::sqlite3_command& command =
        Prepared("select exists(select 1 from files where parentId=? and flags&1=0)");
    // A folder without files counts as complete, as exists then gives 0. In SQLite & binds tighter
    // than =, so the test reads (flags&1)=0; the bit has to be the one SetUploadFinished sets.
    command.bind(1, static_cast<long long>(folder->id));
    return command.executeint() == 0;
}

bool CServerDb::AllSubfoldersUploaded(const CNodeFolderPtr& folder) {
    sqlite3x::sqlite3_command& command =
        Prepared("select exists(select 1 from folders where parentId=? and flags&2=0)");
    // Asks only for direct subfolders, and having none counts as complete. The bit tested has to
    // be the one UpdateUploadFinished sets in the folder flags.
    command.bind(1, static_cast<long long>(folder->id));
    return command.executeint() == 0;
}

// --- totals -----------------------------------------------------------------------------------

void CServerDb::UpdateStat() {
    // Takes both totals from the tables. After that DbCreate counts up by one for a new row; the
    // deletes do not touch the counters, so a recount is needed to take them into account.
    m_FileCount = m_Connection.executeint("select count(*) from files");
    m_FolderCount = m_Connection.executeint("select count(*) from folders");
}

long long CServerDb::GetTotalSize() {
    // A failure is logged and gives 0, so the caller cannot tell it from a database without files.
    try {
        sqlite3x::sqlite3_command& command = Prepared("select sum(size) from files");
        sqlite3x::sqlite3_reader reader = command.executereader();
        return reader.read() ? reader.getint64(0) : 0;
    } catch (const sqlite3x::database_error& e) {
        VLOG(1, "CServerDb::GetTotalSize failed: " << e.what());
    } catch (...) {
        VLOG(1, "CServerDb::GetTotalSize failed:" << " " << CurrentExceptionText());
    }
    return 0;
}

// --- vacuum -----------------------------------------------------------------------------------

void CServerDb::CheckAndVacuumDb() {
    bool vacuum = false;
    try {
        long long pages = m_Connection.executeint64("pragma page_count");
        if (pages == 0) return;
        long long freePages = m_Connection.executeint64("pragma freelist_count");
        // The normal case: the share of unused pages decides, and below the limit the method ends
        // without touching the properties table.
        if (!FreePagesAboveVacuumLimit(pages, freePages)) return;
        vacuum = true;
    } catch (const sqlite3x::database_error&) {
        // If the page counts cannot be had, growth since the last vacuum serves as the measure.
        // Without a recorded size there is nothing to compare with, so a vacuum is due.
        long long lastSize = -1;
        sqlite3x::sqlite3_command command(m_Connection, "select value from properties where name='vacuum_dbsize'");
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (reader.read()) lastSize = reader.getint64(0);
        reader.close();
        if (lastSize < 0) {
            vacuum = true;
        } else {
            // With 10 MB recorded, a file of 15 MB gives exactly 1.5 and is left alone, while 16
            // MB gives 1.6 and goes on. A recorded size of 0 gives the ratio 0, which avoids the
            // division and means no vacuum.
            double ratio = lastSize > 0 ? static_cast<double>(m_ShareDb.DbFileSize()) / static_cast<double>(lastSize) : 0;
            if (ratio <= 1.5) return;
            vacuum = true;
        }
    }
    if (!vacuum) return;
    long long now = m_ShareDb.UnixNow();
    long long last = 0;
    {
        // A local command in its own block, so that it and its reader are gone before the vacuum
        // starts. Without a stored time last stays 0.
        sqlite3x::sqlite3_command command(m_Connection, "select value from properties where name='vacuum_timestamp'");
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (reader.read()) last = reader.getint64(0);
    }
    // At least half an hour must have passed: with last at 1000 the vacuum is still refused at
    // 2800 and allowed from 2801. This also limits how often a database that stays above the limit
    // is processed.
    if (!(last + 1800 < now)) return;
    VLOG(4, "Perform vacuuming");
    double started = m_ShareDb.Clock().Now();
    // Prepared statements would keep the vacuum from running.
    DestroyPreparedStatements();
    // SQLite refuses to vacuum inside an open transaction, so the caller must not have one under
    // way. An error is not caught here, and the time below is then not recorded.
    m_Connection.executenonquery("vacuum");
    {
        sqlite3x::sqlite3_command command(m_Connection, "insert or replace into properties values ('vacuum_timestamp', ?)");
        command.bind(1, now);
        command.executenonquery();
    }
    // Measured after the vacuum, as it is the base for the growth test in the fallback above. A
    // negative size is not stored, so the earlier value stays.
    long long size = m_ShareDb.DbFileSize();
    if (size >= 0) {
        sqlite3x::sqlite3_command command(m_Connection, "insert or replace into properties values ('vacuum_dbsize', ?)");
        command.bind(1, size);
        command.executenonquery();
    }
    VLOG(4, "Vacuuming finished, elapsed " << (m_ShareDb.Clock().Now() - started) * 1000.0 << " ms");
}

}  // namespace velko
