// Pending files: rows, lookups by path and name, and the paging the mirror's commit uses.
#include "Agent/FileSystem/UpdateDb.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

const char kCheckLogicSource[] = "Agent/FileSystem/UpdateDbFiles";

void BindNameOnServer(sqlite3x::sqlite3_command& command, int index, const std::string& name) {
    if (name.empty()) command.bind(index);
    else command.bind(index, name);
}

}  // namespace

UpFilePtr CUpdateDb::DbReadFile(sqlite3x::sqlite3_reader& reader) {
    UpFilePtr file(new UpFile);
    file->id = reader.getint64(0);
    file->serial = CSerial(static_cast<uint64_t>(reader.getint64(1)));
    file->name = reader.getstring(2);
    file->storageId = reader.getint64(3);
    file->parentId = reader.getint64(4);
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

UpFilePtr CUpdateDb::DbReadFile(const UpFolderPtr& folder, const std::string& name) {
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfiles where parentId=? and name=?");
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, name);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read() ? DbReadFile(reader) : nullptr;
}

void CUpdateDb::DbCreate(const UpFilePtr& file) {
    sqlite3x::sqlite3_command command(m_Connection, "insert into upfiles values(NULL,?,?,?,?,?,?,?,?,?,?,?,?,?)");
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
    command.executenonquery();
    file->id = m_Connection.insertid();
}

void CUpdateDb::DbWrite(const UpFilePtr& file) {
    sqlite3x::sqlite3_command command(
        m_Connection,
        "update upfiles set serial=?, name=?, parentId=?, storageId=?, state=?, mtime=?, size=?, nodeId=?, "
        "nameOnServer=?, seq=?, rfrom=?, exist=?, metaInfo=? where id=?");
    command.bind(1, static_cast<long long>(file->serial.Value()));
    command.bind(2, file->name);
    command.bind(3, static_cast<long long>(file->parentId));
    command.bind(4, static_cast<long long>(file->storageId));
    command.bind(5, static_cast<int>(file->state));
    command.bind(6, static_cast<long long>(file->mtime));
    command.bind(7, static_cast<long long>(file->size));
    command.bind(8, static_cast<long long>(NodeIdToInt(file->nodeId)));
    BindNameOnServer(command, 9, file->nameOnServer);
    command.bind(10, file->seq);
    command.bind(11, file->rfrom ? 1 : 0);
    command.bind(12, file->exist ? 1 : 0);
    command.bind(13, file->metaInfo);
    command.bind(14, static_cast<long long>(file->id));
    command.executenonquery();
    DeleteFromCache(file);
}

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

bool CUpdateDb::GetSubfiles(const UpFolderPtr& folder, int64_t& offset, int limit, std::vector<UpFilePtr>& out) {
    CHECK_LOGIC(folder && limit > 0 && offset >= 0);
    out.clear();
    sqlite3x::sqlite3_command command(m_Connection, "select * from upfiles where parentId=? limit ? offset ?");
    command.bind(1, static_cast<long long>(folder->id));
    command.bind(2, limit);
    command.bind(3, static_cast<long long>(offset));
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        UpFilePtr file = DbReadFile(reader);
        file->path = CreatePath(folder->path, file->name);
        out.push_back(file);
    }
    offset += static_cast<int64_t>(out.size());
    return !out.empty();
}

}  // namespace velko
