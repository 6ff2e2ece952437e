// Pending folders: rows, lookups by path and name, and the iteration the mirror's commit uses.
#include "Agent/FileSystem/UpdateDb.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

[[maybe_unused]] const char kCheckLogicSource[] = "Agent/FileSystem/UpdateDbFolders";

void BindNameOnServer(sqlite3x::sqlite3_command& command, int index, const std::string& name) {
    if (name.empty()) command.bind(index);
    else command.bind(index, name);
}

}  // namespace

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

UpFolderPtr CUpdateDb::DbReadFolder(int64_t id) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders  where id=?");
    command.bind(1, static_cast<long long>(id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFolder(reader) : nullptr;
}

UpFolderPtr CUpdateDb::DbReadFolder(const UpFolderPtr& parent, const std::string& name) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders where parentId=? and name=?");
    command.bind(1, static_cast<long long>(parent->id));
    command.bind(2, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFolder(reader) : nullptr;
}

UpFolderPtr CUpdateDb::DbReadRootFolder(const UpStoragePtr& storage) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders where storageId=? and parentId=0");
    command.bind(1, static_cast<long long>(storage->id));
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) throw DbError("DbReadRootFolder for storage=" + storage->name + " failed, not found in db");
    return DbReadFolder(reader);
}

void CUpdateDb::DbCreate(const UpFolderPtr& folder) {
    sqlite3x::sqlite3_command command(m_Connection, "insert into upfolders values(NULL,?,?,?,?,?,?,?,?,?,?,?,?,?)");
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
    command.executenonquery();
    folder->id = m_Connection.insertid();
}

void CUpdateDb::DbWrite(const UpFolderPtr& folder) {
    sqlite3x::sqlite3_command command(
        m_Connection,
        "update upfolders set serial=?, name=?, storageId=?, parentId=?, state=?, mtime=?, nodeId=?, nameOnServer=?, "
        "seq=?, rfrom=?, exist=?, metaInfo=?, flags=? where id=?");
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
    command.bind(14, static_cast<long long>(folder->id));
    command.executenonquery();
    DeleteFromCache(folder);
}

UpFolderPtr CUpdateDb::GetFolder(const UpStoragePtr& storage, const std::string& path) {
    UpFolderPtr folder = m_FolderCache.Find(
        [&](const UpFolderPtr& f) { return f->path == path && f->storageId == storage->id; });
    if (folder) return folder;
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
    folder->path = path;
    m_FolderCache.Add(folder);
    return folder;
}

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

UpFolderPtr CUpdateDb::GetSubfolder(const UpFolderPtr& folder, int64_t index) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfolders where parentId=? limit 1 offset ?");
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, static_cast<long long>(index));
    sqlite3x::sqlite3_reader reader = command.executereader();
    if (!reader.read()) return nullptr;
    UpFolderPtr child = DbReadFolder(reader);
    child->path = CreatePath(folder->path, child->name);
    return child;
}

sqlite3x::sqlite3_reader CUpdateDb::GetAllRtoSubfolders(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                                        const UpFolderPtr& parent) {
    holder = std::make_unique<sqlite3x::sqlite3_command>(
        m_Connection, "select * from upfolders where parentId=? and not nameOnServer is null order by seq");
    holder->bind(1, static_cast<long long>(parent->id));
    return holder->executereader();
}

UpFolderPtr CUpdateDb::GetNextSubfolder(sqlite3x::sqlite3_reader& reader) {
    if (!reader.read()) return nullptr;
    return DbReadFolder(reader);
}

void CUpdateDb::FixPath(const UpFolderPtr& parent, const UpFolderPtr& child) const {
    child->path = CreatePath(parent->path, child->name);
}

}  // namespace velko
