// Pending folders and storages: rows, lookups, creation from what the mirror knows, and the
// translation of paths between the local tree and the service's while renames are pending.
#include <sys/stat.h>

#include <cerrno>

#include "common/os/PathContainment.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko {

// Columns are read by position, so the indexes 0 to 13 must follow the table's column order, which
// "select *" yields. The path is not stored in a row: the record comes back without one, and the
// caller has to set it before the record is cached or used as a parent.
UpFolderPtr CUpdateDb::DbReadFolder(sqlite3x::sqlite3_reader& reader) {
    UpFolderPtr folder(new UpFolder);
    folder->id = reader.getint64(0);
    folder->serial = CSerial(static_cast<uint64_t>(reader.getint64(1)));
    folder->name = reader.getstring(2);
    folder->storageId = reader.getint64(3);
    folder->parentId = reader.getint64(4);
    folder->state = static_cast<EUpNodeState>(reader.getint(5));
    // Whole 64 bits: a time after 2038 must come back as it was written.
    folder->mtime = reader.getint64(6);
    folder->nodeId = NodeIdFromInt(reader.getint64(7));
    folder->nameOnServer = reader.getstring(8);
    folder->seq = reader.getint(9);
    folder->rfrom = reader.getint(10) != 0;
    folder->exist = reader.getint(11) != 0;
    folder->metaInfo = reader.getstring(12);
    folder->flags = reader.getint64(13);
    return folder;
}

// Gives null when there is no such row. The path is still unset; FixPathById supplies it.
UpFolderPtr CUpdateDb::DbReadFolder(int64_t id) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders  where id=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFolder(reader) : nullptr;
}

// The parent must already have been stored, since its id is the search key.
UpFolderPtr CUpdateDb::DbReadFolder(const UpFolderPtr& parent, const std::string& name) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders where parentId=? and name=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(parent->id));
    command.bind(2, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFolder(reader) : nullptr;
}

// Parent id 0 marks a storage's root folder. CreateStorage writes that row together with the
// storage, so its absence is treated as a broken database and thrown, where other lookups answer
// null.
UpFolderPtr CUpdateDb::DbReadRootFolder(const UpStoragePtr& storage) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders where storageId=? and parentId=0", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(storage->id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) throw DbError("DbReadRootFolder for storage=" + storage->name + " failed, not found in db");
    return DbReadFolder(reader);
}

// The row's columns after its id, in the table's order: an insert and an update bind the same.
static void BindRow(sqlite3x::sqlite3_command& command, const UpFolderPtr& folder) {
    // Thirteen values are bound here. A new column needs a change in this function, in both
    // statements that use it, in the index of the id in DbWrite and in the positions read by
    // DbReadFolder.
    command.bind(1, static_cast<long long>(folder->serial.Value()));
    command.bind(2, folder->name);
    command.bind(3, static_cast<long long>(folder->storageId));
    command.bind(4, static_cast<long long>(folder->parentId));
    command.bind(5, static_cast<int>(folder->state));
    command.bind(6, static_cast<long long>(folder->mtime));
    command.bind(7, static_cast<long long>(NodeIdToInt(folder->nodeId)));
    BindNameOnServer(command, 8, folder->nameOnServer);
    command.bind(9, folder->seq);
    command.bind(10, folder->rfrom ? 1 : 0);
    command.bind(11, folder->exist ? 1 : 0);
    command.bind(12, folder->metaInfo);
    command.bind(13, static_cast<long long>(folder->flags));
}

// The NULL in the first column lets SQLite choose the id. It is copied back into the record
// because children store it as their parentId. The record is not cached here; callers do that once
// its path is set.
void CUpdateDb::DbCreate(const UpFolderPtr& folder) {
    sqlite3x::sqlite3_command command(m_Connection, "insert into upfolders values(NULL,?,?,?,?,?,?,?,?,?,?,?,?,?)", sqlite3x::kept_statement);
    BindRow(command, folder);
    command.executenonquery();
    // Reads the id of the connection's latest insert, so no other insert may come between the
    // statement and this line.
    folder->id = m_Connection.insertid();
}

// Writes the whole record by id, then evicts it. The next lookup builds a new object from the row,
// so a pointer the caller still holds is no longer the one that others get.
void CUpdateDb::DbWrite(const UpFolderPtr& folder) {
    sqlite3x::sqlite3_command command(
        m_Connection,
        "update upfolders set serial=?, name=?, storageId=?, parentId=?, state=?, mtime=?, nodeId=?, nameOnServer=?, "
        "seq=?, rfrom=?, exist=?, metaInfo=?, flags=? where id=?", sqlite3x::kept_statement);
    BindRow(command, folder);
    // The id follows the thirteen values of BindRow.
    command.bind(14, static_cast<long long>(folder->id));
    command.executenonquery();
    DeleteFromCache(folder);
}

// Resolves a path from the top down by recursion: for /r/a/b it first gets /r/a, which first gets
// /r, and then reads one row per name. Each level found is cached, so siblings need just their own
// read. A missing row at any level gives null, while a missing root row throws.
UpFolderPtr CUpdateDb::GetFolder(const UpStoragePtr& storage, const std::string& path) {
    UpFolderPtr folder = m_FolderCache.Find(
        [&](const UpFolderPtr& f) { return f->path == path && f->storageId == storage->id; });
    if (folder) return folder;
    // The root must be tested before splitting, because its row is found by storage and has no
    // parent to descend from.
    if (path == storage->root) {
        folder = DbReadRootFolder(storage);
    } else {
        std::string parentPath, name;
        if (!SplitPath(path, parentPath, name) || name.empty()) return nullptr;
        UpFolderPtr parent = GetFolder(storage, parentPath);
        if (!parent) return nullptr;
        folder = DbReadFolder(parent, name);
        if (!folder) return nullptr;
    }
    // The cache search compares paths, so the path has to be set before the record is added.
    folder->path = path;
    m_FolderCache.Add(folder);
    return folder;
}

// The parent's path must be set, as the child's is built from it.
UpFolderPtr CUpdateDb::GetFolder(const UpFolderPtr& parent, const std::string& name) {
    UpFolderPtr folder =
        m_FolderCache.Find([&](const UpFolderPtr& f) { return f->parentId == parent->id && f->name == name; });
    if (folder) return folder;
    folder = DbReadFolder(parent, name);
    if (!folder) return nullptr;
    folder->path = CreatePath(parent->path, folder->name);
    m_FolderCache.Add(folder);
    return folder;
}

// The index counts from zero in the order in which the statement yields rows, so adding or
// removing children between calls shifts what it refers to. Past the end the answer is null. The
// record is built afresh and not cached.
UpFolderPtr CUpdateDb::GetSubfolder(const UpFolderPtr& folder, int64_t index) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders where parentId=? limit 1 offset ?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, static_cast<long long>(index));
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return nullptr;
    UpFolderPtr child = DbReadFolder(reader);
    child->path = CreatePath(folder->path, child->name);
    return child;
}

// Yields the children that carry a nameOnServer, that is the renamed ones, by ascending seq. The
// command is handed to the caller through holder and must stay alive as long as the reader. Fetch
// the records with GetNextSubfolder and complete them with FixPath.
sqlite3x::sqlite3_reader CUpdateDb::GetAllRtoSubfolders(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                                        const UpFolderPtr& parent) {
    holder = std::make_unique<sqlite3x::sqlite3_command>(
        m_Connection, "select * from upfolders where parentId=? and not nameOnServer is null order by seq", sqlite3x::kept_statement);
    holder->bind(1, static_cast<long long>(parent->id));
    return holder->executereader();
}

// Null means the end of the rows. The record has no path yet, since a row alone does not tell its
// parent's path.
UpFolderPtr CUpdateDb::GetNextSubfolder(sqlite3x::sqlite3_reader& reader) {
    if (!reader.read()) return nullptr;
    return DbReadFolder(reader);
}

void CUpdateDb::FixPath(const UpFolderPtr& parent, const UpFolderPtr& child) const {
    child->path = CreatePath(parent->path, child->name);
}

// Searches by the service's name, not the local one: a folder now called B with nameOnServer "A"
// is found under "A".
UpFolderPtr CUpdateDb::DbReadRtoFolder(const UpFolderPtr& parent, const std::string& serverName) {
    sqlite3x::sqlite3_command command(
        m_Connection, "select * from upfolders where parentId=? and not nameOnServer is null and nameOnServer=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(parent->id));
    command.bind(2, serverName);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFolder(reader) : nullptr;
}

// Builds the path upwards: the parent is fetched by id, which calls back here for its own parent
// until parentId 0 supplies the storage's root. With root /r, a folder c under x becomes /r/x/c.
// False means that some ancestor has no row, and the folder's path is then left unset.
bool CUpdateDb::FixPathById(const UpStoragePtr& storage, const UpFolderPtr& folder) {
    if (folder->parentId == 0) {
        folder->path = storage->root;
        return true;
    }
    UpFolderPtr parent = GetFolder(storage, folder->parentId);
    if (!parent) return false;
    FixPath(parent, folder);
    return true;
}

// The id alone selects the record; the storage only supplies the root path. It must therefore be
// the storage the folder belongs to.
UpFolderPtr CUpdateDb::GetFolder(const UpStoragePtr& storage, int64_t id) {
    UpFolderPtr folder = m_FolderCache.Find([&](const UpFolderPtr& f) { return f->id == id; });
    if (folder) return folder;
    folder = DbReadFolder(id);
    // A folder whose chain of parents is broken is answered as none and kept out of the cache,
    // where it would sit without a path.
    if (!folder || !FixPathById(storage, folder)) return nullptr;
    m_FolderCache.Add(folder);
    return folder;
}

// Needs a real node id. Folders without one hold null in the record and 0 in the row, so a null
// argument would match one of those.
UpFolderPtr CUpdateDb::GetFolderByNodeId(const UpStoragePtr& storage, const void* nodeId) {
    UpFolderPtr folder = m_FolderCache.Find(
        [&](const UpFolderPtr& f) { return f->nodeId == nodeId && f->storageId == storage->id; });
    if (folder) return folder;
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders  where nodeId=? and storageId=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(NodeIdToInt(nodeId)));
    command.bind(2, static_cast<long long>(storage->id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return nullptr;
    folder = DbReadFolder(reader);
    // The row has been copied into the record by now. Closing the reader ends this query before
    // FixPathById runs queries of its own for the parents.
    reader.close();
    if (!FixPathById(storage, folder)) return nullptr;
    m_FolderCache.Add(folder);
    return folder;
}

// Works as the lookup by node id does and likewise needs a serial that is set. The signed casts
// here and in BindRow keep all 64 bits, so high values still compare equal.
UpFolderPtr CUpdateDb::GetFolderBySerial(const UpStoragePtr& storage, const CSerial& serial) {
    UpFolderPtr folder = m_FolderCache.Find(
        [&](const UpFolderPtr& f) { return f->serial == serial && f->storageId == storage->id; });
    if (folder) return folder;
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders  where serial=? and storageId=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(serial.Value()));
    command.bind(2, static_cast<long long>(storage->id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return nullptr;
    folder = DbReadFolder(reader);
    reader.close();
    if (!FixPathById(storage, folder)) return nullptr;
    m_FolderCache.Add(folder);
    return folder;
}

// The name must not be empty: folders that were not renamed have an empty nameOnServer, and a
// cached one would match. A placeholder is not found under its own name, because that name stands
// in name and not in nameOnServer.
UpFolderPtr CUpdateDb::GetRtoFolder(const UpFolderPtr& parent, const std::string& serverName) {
    UpFolderPtr folder = m_FolderCache.Find(
        [&](const UpFolderPtr& f) { return f->parentId == parent->id && f->nameOnServer == serverName; });
    if (folder) return folder;
    folder = DbReadRtoFolder(parent, serverName);
    if (!folder) return nullptr;
    FixPath(parent, folder);
    m_FolderCache.Add(folder);
    return folder;
}

// Unlike the renamed-only variant this sets no order and includes placeholders. The same rule
// holds for keeping the command alive.
sqlite3x::sqlite3_reader CUpdateDb::GetAllSubfolders(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                                     const UpFolderPtr& parent) {
    holder = std::make_unique<sqlite3x::sqlite3_command>(m_Connection, "select * from upfolders where parentId=?", sqlite3x::kept_statement);
    holder->bind(1, static_cast<long long>(parent->id));
    return holder->executereader();
}

// Reads the complete list before returning, so the caller can change rows while going through it.
// The records are separate from cached ones; a change to them is seen by others only after
// DbWrite.
std::vector<UpFolderPtr> CUpdateDb::GetSubfolders(const UpFolderPtr& folder) {
    std::vector<UpFolderPtr> children;
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders where parentId=?", sqlite3x::kept_statement);
    command.bind(1, static_cast<long long>(folder->id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        UpFolderPtr child = DbReadFolder(reader);
        FixPath(folder, child);
        children.push_back(child);
    }
    return children;
}

// Adds a pending row for a path that has none, making missing ancestors first. Date 0, a null node
// id and a null serial each mean "not known" and are filled from the mirror's folder if there is
// one. Without a counterpart the folder is New and keeps the given values.
UpFolderPtr CUpdateDb::CreateFolder(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                    const std::string& path, const long& mtime, const void* nodeId,
                                    const CSerial& serial) {
    CHECK_LOGIC_PATH(!GetFolder(storage, path), path);
    std::string parentPath, name;
    CHECK_LOGIC_PATH(SplitPath(path, parentPath, name) && !name.empty(), path);
    UpFolderPtr parent = GetFolder(storage, parentPath);
    // Ancestors are created with nothing known, so they adopt the mirror's date and identity, or
    // become New with date 0. The recursion stops at the latest at the root, whose row GetFolder
    // finds or throws for.
    if (!parent) parent = CreateFolder(serverStorage, storage, parentPath, 0, nullptr, CSerial());

    UpFolderPtr folder(new UpFolder);
    folder->name = name;
    folder->path = path;
    folder->serial = serial;
    folder->nodeId = nodeId;
    folder->mtime = mtime;
    folder->parentId = parent->id;
    folder->storageId = storage->id;
    folder->state = UpNodeStateNew;
    if (serverStorage) {
        // The path is translated through the pending rows of its ancestors: for /r/B/x, with B
        // renamed from A, the mirror is asked for /r/A/x. Below a folder that is New and not
        // renamed there is no counterpart.
        if (CNodeFolderPtr counterpart = GetServerFolder(serverStorage, storage, path)) {
            folder->flags = counterpart->flags;
            if (!nodeId) folder->nodeId = counterpart->nodeId;
            // Only the date decides the state. Against a mirror date of 100, a given 200 makes the
            // folder Modified, while 100, or 0 for unknown, leaves it Null with date 100.
            bool changed = false;
            if (mtime == 0) folder->mtime = counterpart->mtime;
            else changed = mtime != counterpart->mtime;
            if (serial.IsNull()) folder->serial = counterpart->serial;
            folder->state = changed ? UpNodeStateModified : UpNodeStateNull;
            // A serial given by the caller must be the mirror's. The check stands before the
            // insert, so a mismatch leaves no row for this folder.
            CHECK_LOGIC(folder->serial == counterpart->serial);
        }
    }
    DbCreate(folder);
    m_FolderCache.Add(folder);
    return folder;
}

// Names are unique here: a second call with a known name returns the first storage and ignores the
// root and mirror storage passed in. Otherwise the storage row and its root folder row are written
// together, since lookups throw for a storage without a root folder.
UpStoragePtr CUpdateDb::CreateStorage(const std::string& name, const std::string& root,
                                      const CNodeStoragePtr& serverStorage) {
    if (UpStoragePtr existing = GetStorageByName(name)) return existing;
    UpStoragePtr storage(new UpStorage);
    storage->name = name;
    storage->root = root;
    storage->status = UpStorageNew;
    if (serverStorage) {
        // A mirror status other than online or offline leaves the new storage at UpStorageNew.
        if (serverStorage->status == kStorageOnline) storage->status = UpStorageOnline;
        else if (serverStorage->status == kStorageOffline) storage->status = UpStorageOffline;
    }
    // The insert assigns the storage id that the root folder's row needs.
    DbCreate(storage);

    CNodeFolderPtr counterpart;
    if (serverStorage) counterpart = m_ShareDb.ServerDb().GetFolder(serverStorage, serverStorage->root);
    UpFolderPtr rootFolder(new UpFolder);
    // The name comes from the service's root where there is one, because local root and service
    // root may end differently. The local root is used for the path.
    rootFolder->name = GetLastPathComponent(serverStorage ? serverStorage->root : root);
    rootFolder->path = root;
    rootFolder->storageId = storage->id;
    if (counterpart) {
        rootFolder->nodeId = counterpart->nodeId;
        rootFolder->serial = counterpart->serial;
        rootFolder->mtime = counterpart->mtime;
        rootFolder->flags = counterpart->flags;
        rootFolder->state = UpNodeStateNull;
    } else {
        rootFolder->state = UpNodeStateNew;
    }
    DbCreate(rootFolder);
    m_FolderCache.Add(rootFolder);
    m_Storages.push_back(storage);
    return storage;
}

// Brings the pending row of a scanned folder in line with its date on disk, and creates the row,
// and if need be the storage of the current scan, when missing. The scan's storage name and root
// must have been set before.
UpFolderPtr CUpdateDb::CreateUpdateFolder(const CNodeStoragePtr& serverStorage, const std::string& path) {
    UpStoragePtr storage = GetStorageByName(m_ScanStorageName);
    if (!storage) storage = CreateStorage(m_ScanStorageName, m_ScanStorageRoot, serverStorage);
    UpFolderPtr folder = GetFolder(storage, path);
    // An obsolete folder is returned before the disk is consulted, so its date and state stay
    // untouched.
    if (folder && folder->state == UpNodeStateObsolete) return folder;
    struct stat info {};
    // If the folder can't be examined, the existing record comes back unchanged, or null if there
    // was none.
    if (::stat(path.c_str(), &info) != 0) {
        VLOG(1, "Unable to stat path: " << path << " error: " << errno);
        return folder;
    }
    const long mtime = static_cast<long>(info.st_mtime);
    if (folder) {
        if (mtime != folder->mtime) {
            // Only Null moves to Modified. A New folder stays New, because a changed date does not
            // make it known to the service.
            if (folder->state == UpNodeStateNull) folder->state = UpNodeStateModified;
            folder->mtime = mtime;
            // This evicts the record, so the pointer returned below is current but no longer the
            // cached object. With an equal date nothing is written and the cached record stays.
            DbWrite(folder);
        }
        return folder;
    }
    return CreateFolder(serverStorage, storage, path, mtime, nullptr, CSerial());
}

// The folder argument is not used; the mirror storage is found by the name of the current scan.
UpFolderPtr CUpdateDb::CreateUpdateFolder(const CNodeFolderPtr&, const std::string& path) {
    return CreateUpdateFolder(m_ShareDb.ServerDb().GetStorageByName(m_ScanStorageName), path);
}

// Copies the date, node id and serial that the entry really carries; 0 or null means "not given"
// and never erases a known value. The change is made in memory only and the state is left alone,
// so on true the caller still has to write the record.
bool CUpdateDb::UpdateBasicInfo(const UpFolderPtr& folder, const CJournalDb::Entry& entry) {
    bool changed = false;
    if (entry.mtime != 0 && entry.mtime != folder->mtime) {
        folder->mtime = entry.mtime;
        changed = true;
    }
    if (entry.nodeId && entry.nodeId != folder->nodeId) {
        folder->nodeId = entry.nodeId;
        changed = true;
    }
    if (!entry.serial.IsNull() && !(entry.serial == folder->serial)) {
        folder->serial = entry.serial;
        changed = true;
    }
    return changed;
}

std::string CUpdateDb::TranslatePath(const UpStoragePtr& storage, const std::string& path, bool toServer) {
    // A path outside the storage has no counterpart to translate; walking it from the root would
    // answer the root for a sibling of equal length.
    if (!storage || !StartsWithPath(path, storage->root)) return path;
    // Walks the local tree one component at a time while building the result in the other side's
    // names. To the service, /r/B/x with B renamed from A gives /r/A, and x, which has no row, is
    // appended: /r/A/x. Back again, A is found as a placeholder, its renamed sibling B is looked
    // up, and /r/B/x results.
    UpFolderPtr current = GetFolder(storage, storage->root);
    std::string result = storage->root;
    std::vector<std::string> components = SplitPath(path.substr(storage->root.size()));
    // What follows the root starts with a slash, which can leave an empty first component. Without
    // removing it the walk would look for a nameless child and stop at once.
    if (!components.empty() && components.front().empty()) components.erase(components.begin());
    size_t i = 0;
    for (; i < components.size(); ++i) {
        UpFolderPtr child = GetFolder(current, components[i]);
        // No row here means no pending change is recorded for this component, so it and the rest
        // keep their names.
        if (!child) break;
        if (toServer) {
            // Empty means that the service has nothing at this path: a placeholder only marks the
            // old name of a renamed folder, and a New folder without nameOnServer was never there.
            if (child->rfrom || (child->nameOnServer.empty() && child->state == UpNodeStateNew)) return "";
            result = CreatePath(result, child->nameOnServer.empty() ? child->name : child->nameOnServer);
        } else {
            if (child->rfrom) {
                child = GetRtoFolder(current, child->name);
                // No sibling carries the old name, so this component and those after it are
                // appended as the service names them.
                if (!child) break;
            }
            result = CreatePath(result, child->name);
        }
        // In the reverse direction this is the renamed folder and not its placeholder, so the walk
        // goes on among the children under the new name.
        current = child;
    }
    // The index still points at the component that stopped the walk, so that one is appended as
    // well.
    for (; i < components.size(); ++i) result = CreatePath(result, components[i]);
    return result;
}

std::string CUpdateDb::GetServerPath(const UpStoragePtr& storage, const std::string& path) {
    return TranslatePath(storage, path, true);
}

// Has no empty answer, unlike GetServerPath: a part that can't be translated keeps the service's
// name.
std::string CUpdateDb::GetUpdatePath(const UpStoragePtr& storage, const std::string& serverPath) {
    return TranslatePath(storage, serverPath, false);
}

// An empty translated path ends the search before the mirror is asked. The folder comes back as
// the mirror hands it out, with the service's path, unlike in the two lookups by identity below,
// which set the local one.
CNodeFolderPtr CUpdateDb::GetServerFolder(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                          const std::string& path) {
    if (!serverStorage) return nullptr;
    std::string serverPath = GetServerPath(storage, path);
    if (serverPath.empty()) return nullptr;
    return m_ShareDb.ServerDb().GetFolder(serverStorage, serverPath);
}

namespace {

// The mirror caches its records; a copy keeps the local path out of its cache.
CNodeFolderPtr WithPath(const CNodeFolderPtr& folder, const std::string& path) {
    CNodeFolderPtr copy(new CNodeFolder(*folder));
    copy->path = path;
    return copy;
}

}  // namespace

CNodeFolderPtr CUpdateDb::GetServerFolderByNodeId(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                                  const void* nodeId) {
    // An id marked obsolete for this storage no longer identifies a folder for the pending side,
    // even if the mirror still has it, so the mirror is not asked.
    if (!nodeId || !serverStorage || m_ObsoleteNodeIds.Has(serverStorage->id, nodeId)) return nullptr;
    CNodeFolderPtr folder = m_ShareDb.ServerDb().GetFolderByNodeId(serverStorage, nodeId);
    if (!folder) return nullptr;
    return WithPath(folder, GetUpdatePath(storage, folder->path));
}

CNodeFolderPtr CUpdateDb::GetServerFolderBySerial(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                                  const CSerial& serial) {
    // The set of obsolete serials holds signed numbers, hence the same cast as for the database
    // column.
    if (serial.IsNull() || !serverStorage ||
        m_ObsoleteSerials.Has(serverStorage->id, static_cast<long long>(serial.Value())))
        return nullptr;
    CNodeFolderPtr folder = m_ShareDb.ServerDb().GetFolderBySerial(serverStorage, serial);
    if (!folder) return nullptr;
    return WithPath(folder, GetUpdatePath(storage, folder->path));
}

}  // namespace velko
