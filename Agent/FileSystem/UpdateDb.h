#pragma once
// The pending-update store: local changes of the backed-up storages that the service has not yet
// accepted, in the tables upstorages, upfolders and upfiles beside the server mirror. The tables
// are dropped and created again at every opening, so pending changes never outlive the process;
// after a start the storages are rescanned and compared with the mirror.
//
// This unit holds the records, the tables, the caches, the obsolete-id maps and the storage-level
// operations, plus the row readers and the lookups the mirror's commit needs (UpdateDbFolders.cpp,
// UpdateDbFiles.cpp).
//
// Threads: no lock of its own; callers hold the share database's mutex (the share-info worker,
// under the share storage's mutex as well). Failures: sqlite3x::database_error passes through,
// bad stored data throws DbError, inconsistencies throw UpdateLogicException after CHECK_LOGIC
// logged them; the in-memory members stay as far as they got.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Agent/FileSystem/Nodes.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ValueCache.h"
#include "common/base/RefCounted.h"
#include "common/data/Sqlite3x.h"

namespace velko {

enum EUpNodeState : int32_t {
    UpNodeStateNull = 0,      // no change of its own: a path to changed descendants or rename bookkeeping
    UpNodeStateNew = 1,       // the service does not know the node
    UpNodeStateModified = 2,  // the service knows it; its data changed
    UpNodeStateObsolete = 3,  // the service knows it; it is gone locally
};
// "UpNodeStateNull" … "UpNodeStateObsolete"; "" for other values.
const char* Str(EUpNodeState state);

// What is pending for a storage against what the service believes.
enum EUpStorageStatus : int32_t {
    UpStorageNew = 0,              // the service does not know it
    UpStorageNewGone = 1,          // new, then deleted or renamed before the service learnt of it
    UpStorageOnline = 2,           // known, on line, nothing pending at storage level
    UpStorageOffline = 3,          // known as off line, off line
    UpStorageBackOnline = 4,       // on line again while the service has it off line
    UpStorageWentOffline = 5,      // off line while the service has it on line
    UpStorageDeletedOnline = 6,    // deleted while the service has it on line
    UpStorageDeletedOffline = 7,   // deleted while the service has it off line
    UpStorageRenamed = 8,          // its root moved (new root set)
};

class UpStorage : public CReferenceCounted {
public:
    int64_t id = 0;
    std::string root;
    std::string name;
    EUpStorageStatus status = UpStorageNew;
    std::string newRoot;  // memory only: the root it was renamed to (status 8)
};

class UpFolder : public CReferenceCounted {
public:
    int64_t id = 0;
    CSerial serial;
    int64_t parentId = 0;  // 0 for a storage's root folder
    int64_t storageId = 0;
    int64_t mtime = 0;
    std::string name;
    std::string path;  // memory only; the caches' key
    const void* nodeId = nullptr;
    EUpNodeState state = UpNodeStateNew;
    std::string nameOnServer;  // stored as NULL when empty
    int32_t seq = 0;
    bool rfrom = false;
    bool exist = false;
    std::string metaInfo;
    int64_t flags = 0;  // bit 0: package
};

class UpFile : public CReferenceCounted {
public:
    int64_t id = 0;
    CSerial serial;
    int64_t parentId = 0;
    int64_t storageId = 0;
    int64_t mtime = 0;
    std::string name;
    std::string path;
    int64_t size = 0;
    const void* nodeId = nullptr;
    EUpNodeState state = UpNodeStateNew;
    std::string nameOnServer;
    int32_t seq = 0;
    bool rfrom = false;
    bool exist = false;
    std::string metaInfo;
};

using UpStoragePtr = CSmartPtr<UpStorage*>;
using UpFolderPtr = CSmartPtr<UpFolder*>;
using UpFilePtr = CSmartPtr<UpFile*>;

// Server node ids or serials that must no longer be matched, per server storage id.
template <class T>
class CObsoleteServerIds {
public:
    void Add(int64_t storageId, T value) {
        if (value == T()) return;
        m_Ids[storageId].insert(value);
    }
    bool Has(int64_t storageId, T value) const {
        auto it = m_Ids.find(storageId);
        return it != m_Ids.end() && it->second.count(value) != 0;
    }
    void Clear() { m_Ids.clear(); }

private:
    std::map<int64_t, std::set<T>> m_Ids;
};

class CUpdateDb {
public:
    CUpdateDb(sqlite3x::sqlite3_connection& connection, CShareDb& shareDb, CJournalDb& journal, bool cacheOn);

    // Drops and re-creates the tables empty.
    void Init();
    // Drops the tables; never throws.
    void Halt();
    void DropTables();
    void CreateTables();
    // Empties the tables and every piece of in-memory pending state.
    void Clear();
    // A pending storage with a status other than 1 exists.
    bool HaveChanges() const;

    std::vector<UpStoragePtr>& GetAllStorages() { return m_Storages; }
    // The storage whose root contains the path (by components), the longest root; read from the
    // table, not the vector.
    UpStoragePtr GetStorageForPath(const std::string& path);
    // The storage of that name: from the vector, else from the table (then appended).
    UpStoragePtr GetStorageByName(const std::string& name);

    void DbCreate(const UpStoragePtr& storage);
    void DbWrite(const UpStoragePtr& storage);
    void DbCreate(const UpFolderPtr& folder);
    void DbWrite(const UpFolderPtr& folder);
    void DbCreate(const UpFilePtr& file);
    void DbWrite(const UpFilePtr& file);

    void DeleteSubfiles(int64_t folderId);
    void DeleteFiles(const std::vector<int64_t>& ids);
    void GetSubfolders(int64_t folderId, std::vector<int64_t>& ids);
    void DeleteSubfolders(int64_t folderId);
    void DeleteFolder(int64_t folderId);
    void DeleteFolders(const std::vector<int64_t>& ids);

    // Cache evictions. DeletePathFromCache compares characters (/a/b also evicts /a/bc): it only
    // ever evicts too much, which costs a read.
    void DeletePathFromCache(const std::string& path);
    void DeleteFromCache(const UpFolderPtr& folder);
    void DeleteFromCache(const UpFilePtr& file);
    void DeleteFileFromCacheWithParent(const UpFolderPtr& folder);
    void DeleteFolderFromCacheWithParent(const UpFolderPtr& folder);

    // Rows.
    static UpStoragePtr DbReadStorage(sqlite3x::sqlite3_reader& reader);
    static UpFolderPtr DbReadFolder(sqlite3x::sqlite3_reader& reader);
    static UpFilePtr DbReadFile(sqlite3x::sqlite3_reader& reader);
    UpFolderPtr DbReadFolder(int64_t id);
    UpFolderPtr DbReadFolder(const UpFolderPtr& parent, const std::string& name);
    UpFolderPtr DbReadRootFolder(const UpStoragePtr& storage);
    UpFilePtr DbReadFile(const UpFolderPtr& folder, const std::string& name);

    // Lookups, path fixed.
    UpFolderPtr GetFolder(const UpStoragePtr& storage, const std::string& path);
    UpFolderPtr GetFolder(const UpFolderPtr& parent, const std::string& name);
    UpFilePtr GetFile(const UpStoragePtr& storage, const std::string& path);
    UpFilePtr GetFile(const UpFolderPtr& folder, const std::string& name);

    // Up to limit files of the folder from offset (advanced by the number read), paths fixed,
    // not cached; false when none was read.
    bool GetSubfiles(const UpFolderPtr& folder, int64_t& offset, int limit, std::vector<UpFilePtr>& out);
    // The index-th child folder in table order, path fixed, not cached; none past the end.
    UpFolderPtr GetSubfolder(const UpFolderPtr& folder, int64_t index);
    // The renamed children in rename order; the command lives in the holder while the reader is
    // used.
    sqlite3x::sqlite3_reader GetAllRtoSubfolders(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                                 const UpFolderPtr& parent);
    // The next row (path empty, not cached), none at the end.
    UpFolderPtr GetNextSubfolder(sqlite3x::sqlite3_reader& reader);

    // The store's own rescan request: folders the processing wants rescanned; the mirror's commit
    // takes it over.
    CScanRequest& ScanRequest() { return m_ScanRequest; }
    int32_t NextRenameSeq() { return ++m_RenameCounter; }

    CObsoleteServerIds<const void*>& ObsoleteNodeIds() { return m_ObsoleteNodeIds; }
    CObsoleteServerIds<long long>& ObsoleteSerials() { return m_ObsoleteSerials; }
    const CValueCache<UpFolderPtr>& FolderCache() const { return m_FolderCache; }
    const CValueCache<UpFilePtr>& FileCache() const { return m_FileCache; }

private:
    bool TableExists(const char* name) const;
    void ResetMemory();
    void FixPath(const UpFolderPtr& parent, const UpFolderPtr& child) const;

    sqlite3x::sqlite3_connection& m_Connection;
    CShareDb& m_ShareDb;
    CJournalDb& m_Journal;
    std::vector<UpStoragePtr> m_Storages;
    CValueCache<UpFolderPtr> m_FolderCache;
    CValueCache<UpFilePtr> m_FileCache;
    int32_t m_RenameCounter = 0;
    CObsoleteServerIds<const void*> m_ObsoleteNodeIds;
    CObsoleteServerIds<long long> m_ObsoleteSerials;
    // The scan being applied (filled by the scan and journal processing).
    std::string m_ScanStorageName, m_ScanStorageRoot;
    bool m_ScanRecursive = false;
    CScanRequest m_ScanContextRequest;
    CScanRequest m_ScanRequest;
    bool m_NodeIdsSeen = false;
};

}  // namespace velko
