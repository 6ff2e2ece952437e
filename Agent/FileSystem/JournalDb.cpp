#include "Agent/FileSystem/JournalDb.h"

#include <sys/stat.h>

#include <sstream>

#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "common/base/Logger.h"

namespace velko {

namespace {

const char* const kOperationNames[] = {
    "OpUpdateFile",     "OpRenameFile",     "OpUpdateFolder",   "OpRenameFolder",    "OpRename",
    "OpDelete",         "OpDeleteFile",     "OpDeleteFolder",   "OpStorageOnline",   "OpStorageOffline",
    "OpStorageDeleted", "OpFolderScanBegin", "OpFolderScanEnd", "OpStorageVolumeRenamed",
};

CJournalDb::Entry Base(int operation, const std::string& storageName, const std::string& storageRoot) {
    CJournalDb::Entry entry;
    entry.operation = operation;
    entry.storageName = storageName;
    entry.storageRoot = storageRoot;
    return entry;
}

}  // namespace

std::string CJournalDb::Entry::Str() const {
    std::ostringstream s;
    s << "storageName=" << storageName << " storageRoot=" << storageRoot << " "
      << (operation >= 0 && operation <= 13 ? kOperationNames[operation] : "") << " " << path << " t=" << mtime
      << " s=" << size << " nodeId=" << NodeIdText(nodeId) << " oldName=" << oldName << " newName=" << newName
      << " serial=" << serial.Str();
    return s.str();
}

CJournalDb::Entry CJournalDb::UpdateFile(const std::string& storageName, const std::string& storageRoot,
                                         const std::string& path, const long& mtime, const long long& size,
                                         const void* nodeId, CSerial serial) {
    Entry entry = Base(OpUpdateFile, storageName, storageRoot);
    entry.path = path;
    entry.mtime = mtime;
    entry.size = size;
    entry.nodeId = nodeId;
    entry.serial = serial;
    return entry;
}

CJournalDb::Entry CJournalDb::UpdateFolder(const std::string& storageName, const std::string& storageRoot,
                                           const std::string& path, const long& mtime, const void* nodeId,
                                           CSerial serial) {
    Entry entry = Base(OpUpdateFolder, storageName, storageRoot);
    entry.path = path;
    entry.mtime = mtime;
    entry.size = -1;
    entry.nodeId = nodeId;
    entry.serial = serial;
    return entry;
}

CJournalDb::Entry CJournalDb::Delete(const std::string& storageName, const std::string& storageRoot,
                                     const std::string& path, const void* nodeId) {
    Entry entry = Base(OpDelete, storageName, storageRoot);
    entry.path = path;
    entry.nodeId = nodeId;
    return entry;
}

CJournalDb::Entry CJournalDb::StorageOnline(const std::string& storageName, const std::string& storageRoot,
                                            const long& rootMtime) {
    Entry entry = Base(OpStorageOnline, storageName, storageRoot);
    entry.mtime = rootMtime;
    return entry;
}

CJournalDb::Entry CJournalDb::StorageOffline(const std::string& storageName, const std::string& storageRoot) {
    return Base(OpStorageOffline, storageName, storageRoot);
}

CJournalDb::Entry CJournalDb::StorageDeleted(const std::string& storageName, const std::string& storageRoot) {
    return Base(OpStorageDeleted, storageName, storageRoot);
}

CJournalDb::Entry CJournalDb::StorageRenamed(const std::string& storageName, const std::string& storageRoot,
                                             const std::string& newRoot) {
    Entry entry = Base(OpStorageVolumeRenamed, storageName, storageRoot);
    entry.newName = newRoot;
    return entry;
}

CJournalDb::Entry CJournalDb::FolderScanBegin(const std::string& storageName, const std::string& storageRoot,
                                              const std::string& folder) {
    Entry entry = Base(OpFolderScanBegin, storageName, storageRoot);
    entry.path = folder;
    return entry;
}

CJournalDb::Entry CJournalDb::FolderScanEnd(const std::string& storageName, const std::string& storageRoot,
                                            const std::string& folder) {
    Entry entry = Base(OpFolderScanEnd, storageName, storageRoot);
    entry.path = folder;
    return entry;
}

CJournalDb::CJournalDb(CShareDb& shareDb) : m_ShareDb(shareDb) {
    const std::string& t = m_Table;
    m_Create = "create table " + t +
               "(path        text,size        integer,mtime       integer,op          integer,nodeid      integer,"
               "oldName     text,newName     text,serial      integer,storageName text,storageRoot text)";
    m_Drop = "drop table " + t;
    m_Empty = "delete from " + t;
    m_Exists = "select count(*) from sqlite_master where name='" + t + "'";
    m_Insert = "insert into " + t + " values(?,?,?,?,?,?,?,?,?,?)";
    m_SelectAll =
        "select path, size, mtime, op, nodeid, oldName, newName, serial, storageName, storageRoot from " + t;
    m_Count = "select count(*) from " + t;
}

void CJournalDb::DropTable() {
    m_InsertCommand.reset();
    sqlite3x::sqlite3_connection& connection = m_ShareDb.Connection();
    if (connection.executeint(m_Exists) != 0) connection.executenonquery(m_Drop);
}

void CJournalDb::Init() {
    DropTable();
    m_ShareDb.Connection().executenonquery(m_Create);
    SetDbVer1Pragmas(m_ShareDb.Connection());
}

void CJournalDb::Halt() {
    try {
        DropTable();
    } catch (const std::exception& e) {
        VLOG(1, "CJournalDb::Halt: " << e.what());
    }
}

void CJournalDb::Append(const Entry& entry) {
    if (!m_InsertCommand) m_InsertCommand = std::make_unique<sqlite3x::sqlite3_command>(m_ShareDb.Connection(), m_Insert);
    sqlite3x::sqlite3_command& command = *m_InsertCommand;
    command.bind(1, entry.path);
    command.bind(2, static_cast<long long>(entry.size));
    command.bind(3, static_cast<long long>(entry.mtime));
    command.bind(4, entry.operation);
    command.bind(5, static_cast<long long>(NodeIdToInt(entry.nodeId)));
    command.bind(6, entry.oldName);
    command.bind(7, entry.newName);
    command.bind(8, static_cast<long long>(entry.serial.Value()));
    command.bind(9, entry.storageName);
    command.bind(10, entry.storageRoot);
    command.executenonquery();
}

bool CJournalDb::Append(const std::string& storageName, const std::string& storageRoot,
                        CDirectoryScannerResult& result) {
    CSqliteTransaction transaction(m_ShareDb.Connection());
    Append(FolderScanBegin(storageName, storageRoot, result.m_Path));
    const bool listed = result.ForEachEntry([&](CDirectoryEntry* item) {
        CSerial serial(item->m_Inode);
        long mtime = static_cast<long>(item->m_ModificationTime);
        if ((item->m_Mode & S_IFMT) == S_IFDIR) {
            Append(UpdateFolder(storageName, storageRoot, item->m_Name, mtime, nullptr, serial));
        } else {
            long long size = item->m_Size;
            Append(UpdateFile(storageName, storageRoot, item->m_Name, mtime, size, nullptr, serial));
        }
    });
    // A listing that broke off part-way is not journalled at all (the transaction rolls back).
    if (!listed) return false;
    Append(FolderScanEnd(storageName, storageRoot, result.m_Path));
    transaction.Commit();
    return true;
}

int CJournalDb::Size() {
    return m_ShareDb.Connection().executeint(m_Count);
}

sqlite3x::sqlite3_reader CJournalDb::SelectAll(std::unique_ptr<sqlite3x::sqlite3_command>& holder) {
    holder = std::make_unique<sqlite3x::sqlite3_command>(m_ShareDb.Connection(), m_SelectAll);
    return holder->executereader();
}

bool CJournalDb::GetNext(sqlite3x::sqlite3_reader& reader, Entry& entry) {
    if (!reader.read()) return false;
    entry.path = reader.getstring(0);
    entry.size = reader.getint64(1);
    entry.mtime = static_cast<long>(reader.getint64(2));
    entry.operation = reader.getint(3);
    entry.nodeId = NodeIdFromInt(reader.getint64(4));
    entry.oldName = reader.getstring(5);
    entry.newName = reader.getstring(6);
    entry.serial = CSerial(static_cast<uint64_t>(reader.getint64(7)));
    entry.storageName = reader.getstring(8);
    entry.storageRoot = reader.getstring(9);
    return true;
}

void CJournalDb::Clear() {
    m_ShareDb.Connection().executenonquery(m_Empty);
}

}  // namespace velko
