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

#include "Agent/FileSystem/JournalDb.h"
#include "Agent/FileSystem/Nodes.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ValueCache.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "common/base/RefCounted.h"
#include "common/data/Sqlite3x.h"

namespace velko {

class CScan;
class CDirectoryScannerResult;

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

    // One line for the log: "UpFolder id=… parent=… name=…".
    std::string Str() const;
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
    void Forget(int64_t storageId) { m_Ids.erase(storageId); }
    void Clear() { m_Ids.clear(); }

private:
    std::map<int64_t, std::set<T>> m_Ids;
};

// Binds the name a row has on the service, NULL when it has none.
void BindNameOnServer(sqlite3x::sqlite3_command& command, int index, const std::string& name);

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
    // The row of that id, path empty, not cached; none when there is no such row.
    UpFilePtr DbReadFileById(int64_t id);

    UpFolderPtr DbReadRtoFolder(const UpFolderPtr& parent, const std::string& serverName);
    UpFilePtr DbReadRtoFile(const UpFolderPtr& folder, const std::string& serverName);
    // Evicts, deletes the row and releases the caller's pointer.
    void Delete(UpFilePtr& file);

    // Lookups, path fixed; each caches what it reads.
    UpFolderPtr GetFolder(const UpStoragePtr& storage, const std::string& path);
    UpFolderPtr GetFolder(const UpStoragePtr& storage, int64_t id);
    UpFolderPtr GetFolderByNodeId(const UpStoragePtr& storage, const void* nodeId);
    UpFolderPtr GetFolderBySerial(const UpStoragePtr& storage, const CSerial& serial);
    UpFolderPtr GetFolder(const UpFolderPtr& parent, const std::string& name);
    // The renamed record the service knows under serverName.
    UpFolderPtr GetRtoFolder(const UpFolderPtr& parent, const std::string& serverName);
    UpFilePtr GetFile(const UpStoragePtr& storage, const std::string& path);
    UpFilePtr GetFile(const std::string& path);
    UpFilePtr GetFile(const UpFolderPtr& folder, const std::string& name);
    UpFilePtr GetRtoFile(const UpFolderPtr& folder, const std::string& serverName);
    UpFilePtr GetFileBySerial(const UpStoragePtr& storage, const CSerial& serial);
    UpFilePtr GetFileByNodeId(const UpStoragePtr& storage, const void* nodeId);

    // Creation. CreateFolder makes missing ancestors and takes identity and state from the mirror;
    // CreateStorage makes the storage with its root folder unless one of that name exists.
    UpFolderPtr CreateFolder(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                             const std::string& path, const long& mtime, const void* nodeId, const CSerial& serial);
    UpStoragePtr CreateStorage(const std::string& name, const std::string& root,
                               const CNodeStoragePtr& serverStorage);
    // The pending folder of a scanned folder of the scan context's storage.
    UpFolderPtr CreateUpdateFolder(const CNodeStoragePtr& serverStorage, const std::string& path);
    UpFolderPtr CreateUpdateFolder(const CNodeFolderPtr& serverFolder, const std::string& path);
    UpFilePtr CreateFile(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage, const std::string& path,
                         const long& mtime, long long size, const void* nodeId, const CSerial& serial);
    // A renamed-from placeholder at the server file's place; none when its path cannot be split.
    UpFilePtr CreateRfFrom(const CNodeFilePtr& serverFile, const UpStoragePtr& storage,
                           const CNodeStoragePtr& serverStorage);
    // Copy what differs and is set; nothing is written.
    bool UpdateBasicInfo(const UpFolderPtr& folder, const CJournalDb::Entry& entry);
    bool UpdateBasicInfo(const UpFilePtr& file, const CJournalDb::Entry& entry);
    bool UpdateBasicInfo(const UpFilePtr& file, const UpFilePtr& other);
    bool UpdateBasicInfo(const UpFilePtr& file, const CJournalDb::Entry& entry, const UpFilePtr& other);

    // Path translation while renames are pending. GetServerPath answers "" for a node the service
    // does not have.
    std::string GetServerPath(const UpStoragePtr& storage, const std::string& path);
    std::string GetUpdatePath(const UpStoragePtr& storage, const std::string& serverPath);
    CNodeFolderPtr GetServerFolder(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                   const std::string& path);
    // Copies of the mirror's records carrying the local path; none for ids in the obsolete maps.
    CNodeFolderPtr GetServerFolderByNodeId(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                           const void* nodeId);
    CNodeFolderPtr GetServerFolderBySerial(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                           const CSerial& serial);
    CNodeFilePtr GetServerFile(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                               const std::string& path);
    CNodeFilePtr GetServerFileByNodeId(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                       const void* nodeId);
    CNodeFilePtr GetServerFileBySerial(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                                       const CSerial& serial);

    // One reported change of a single node. A change the mirror already holds leaves no row.
    void NotifyFileUpdated(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                           const CNodeStoragePtr& serverStorage, UpFilePtr file);
    void NotifyFolderUpdated(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                             const CNodeStoragePtr& serverStorage, UpFolderPtr folder);
    void NotifyFileDeleted(const std::string& path, const UpStoragePtr& storage, const CNodeStoragePtr& serverStorage,
                           UpFilePtr file, const CNodeFilePtr& serverFile);

    // Removal and obsoleting of pending subtrees.
    void DeleteSubtree(const UpFolderPtr& folder);
    void DeleteRecursively(UpFolderPtr& folder);
    void DeleteRecursively(const UpStoragePtr& storage);
    bool CleanupFolderTree(int64_t folderId, bool removable);
    void CleanupTree();
    void ObsoleteFolder(const UpStoragePtr& storage, const CNodeStoragePtr& serverStorage, const std::string& path);
    void ObsoleteSubnodesRecursively(const CNodeFolderPtr& serverFolder, const UpFolderPtr& folder);
    void NotifyFolderDeleted(const std::string& path, const UpStoragePtr& storage,
                             const CNodeStoragePtr& serverStorage, UpFolderPtr folder,
                             const CNodeFolderPtr& serverFolder);

    // One rename entry: the entry's path is the folder holding both names.
    void NotifyFileRenamed(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                           const CNodeStoragePtr& serverStorage);
    void NotifyFolderRenamed(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                             const CNodeStoragePtr& serverStorage);

    // State Obsolete, identity moved into the obsolete-id maps under the server storage's id.
    template <class Record>
    void MakeObsolete(Record& record, int64_t serverStorageId) {
        record.state = UpNodeStateObsolete;
        DropIdentity(record, serverStorageId);
    }
    template <class Record>
    void DropIdentity(Record& record, int64_t serverStorageId) {
        m_ObsoleteNodeIds.Add(serverStorageId, record.nodeId);
        m_ObsoleteSerials.Add(serverStorageId, static_cast<long long>(record.serial.Value()));
        record.nodeId = nullptr;
        record.serial = CSerial();
    }

    // The scan being applied; journal replay and scan reconciliation set it.
    void SetScanContext(const std::string& storageName, const std::string& storageRoot, bool recursive) {
        m_ScanStorageName = storageName;
        m_ScanStorageRoot = storageRoot;
        m_ScanRecursive = recursive;
    }
    CScanRequest& ScanContextRequest() { return m_ScanContextRequest; }

    // Up to limit files of the folder in id order after the id `after` (0 to start; set to the
    // last id read), paths fixed, not cached; false when none was read.
    bool GetSubfiles(const UpFolderPtr& folder, int64_t& after, int limit, std::vector<UpFilePtr>& out);
    // The same for the files renamed while pending (a name on the service) or obsolete only.
    bool GetRenamedOrObsoleteSubfiles(const UpFolderPtr& folder, int64_t& after, int limit,
                                      std::vector<UpFilePtr>& out);
    // One page of either: pageSql selects the folder's files by parentId=?, id>? and limit ?, in id order.
    bool PageSubfiles(const char* pageSql, const UpFolderPtr& folder, int64_t& after, int limit,
                      std::vector<UpFilePtr>& out);
    // The index-th child folder in table order, path fixed, not cached; none past the end.
    UpFolderPtr GetSubfolder(const UpFolderPtr& folder, int64_t index);
    // The renamed children in rename order; the command lives in the holder while the reader is
    // used.
    sqlite3x::sqlite3_reader GetAllRtoSubfolders(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                                 const UpFolderPtr& parent);
    // The next row (path empty, not cached), none at the end.
    UpFolderPtr GetNextSubfolder(sqlite3x::sqlite3_reader& reader);
    sqlite3x::sqlite3_reader GetAllSubfolders(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                              const UpFolderPtr& parent);
    // Every child folder in table order, paths fixed, not cached.
    std::vector<UpFolderPtr> GetSubfolders(const UpFolderPtr& folder);
    // The index-th file in table order, path fixed, not cached; none past the end or without a folder.
    UpFilePtr GetSubfile(const UpFolderPtr& folder, int64_t index);
    sqlite3x::sqlite3_reader GetAllSubfiles(std::unique_ptr<sqlite3x::sqlite3_command>& holder,
                                            const UpFolderPtr& folder);
    UpFilePtr GetNextSubfile(sqlite3x::sqlite3_reader& reader);

    // The store's own rescan request: folders the processing wants rescanned; the mirror's commit
    // takes it over.
    CScanRequest& ScanRequest() { return m_ScanRequest; }
    int32_t NextRenameSeq() { return ++m_RenameCounter; }

    CObsoleteServerIds<const void*>& ObsoleteNodeIds() { return m_ObsoleteNodeIds; }
    CObsoleteServerIds<long long>& ObsoleteSerials() { return m_ObsoleteSerials; }
    const CValueCache<UpFolderPtr>& FolderCache() const { return m_FolderCache; }
    const CValueCache<UpFilePtr>& FileCache() const { return m_FileCache; }

    // --- Folder scans and the change journal (UpdateDbScan.cpp, UpdateDbJournal.cpp) ---
    //
    // Entry points of every local change. While an update is with the service (the share
    // database's update-in-flight mark) the two Proc forms only append to the journal; after the
    // commit ProcJournal replays it in order. A scan and a replay each run in one transaction: on
    // an exception the pending tables, the journal and this object's memory (storages, caches,
    // obsolete ids, rename counter, rescan requests) are as they were, and the exception reaches
    // the caller, who records it with CShareDb::SetDbError.

    // One folder listing. Its rescans go to `request`, or to the store's own without one.
    void Proc(const std::string& storageName, const std::string& storageRoot, CDirectoryScannerResult& result,
              CScanRequest* request);
    // Only these files of folder changed since it was last listed (a watcher's report, each
    // file as the scanner would list it): reconciled as a listing of the folder would reconcile
    // them, in one transaction. False, with nothing recorded, when that cannot be exact: an update
    // is in flight (the journal takes listings), neither the mirror nor the pending store knows
    // the folder, the folder is renamed, obsolete or a renamed-from placeholder, or a name
    // stands for a folder or for a row that a pending rename links to another. The folder must
    // then be listed.
    bool ProcFiles(const std::string& storageName, const std::string& storageRoot, const std::string& folder,
                   const std::vector<SChangedFile>& files);
    // One change.
    void Proc(const CJournalDb::Entry& entry);
    // Replays and empties the journal; the replay's rescans go to `request` (dropped without).
    void ProcJournal(CScanRequest* request);

    // Reconciles one scanned folder's children (see CScan); the caller holds the transaction.
    void UpScan(CScan& scan);
    // Applies the file entries a new folder's scan gathered so far (the first call also takes the
    // steps UpScan takes before the children) and drops them from the scan; UpScan does the rest.
    // Nothing for a folder the service has.
    void UpScanPart(CScan& scan);
    // The mirror's child of each folder (file) entry's name, in entry order; missing ones skipped.
    std::vector<CNodeFolderPtr> GetServerFolders(CScan& scan);
    std::vector<CNodeFilePtr> GetServerFiles(CScan& scan);

    // Storage events: the status moves by its table and the row is written when it changed.
    void NotifyStorageOnline(const UpStoragePtr& storage, long rootMtime);
    void NotifyStorageOffline(const UpStoragePtr& storage);
    void NotifyStorageDeleted(const UpStoragePtr& storage);
    void NotifyStorageRenamed(const UpStoragePtr& storage, const std::string& newRoot);
    // A rename of a node of unknown kind; a deletion by path, or by node id when the path is empty.
    void NotifyRename(const CJournalDb::Entry& entry, const UpStoragePtr& storage, const CNodeStoragePtr& serverStorage);
    void NotifyDelete(const CJournalDb::Entry& entry, const UpStoragePtr& storage, const CNodeStoragePtr& serverStorage);
    // True when the update was applied as a rename in place. A node found elsewhere is deleted at
    // its old place and false returned with both out-nodes empty; a node found at the entry's
    // own path stays in the out-nodes. Both must be empty on entry.
    bool CheckFileUpdateOnRename(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                 const CNodeStoragePtr& serverStorage, UpFilePtr& file, CNodeFilePtr& serverFile);
    bool CheckFolderUpdateOnRename(const CJournalDb::Entry& entry, const UpStoragePtr& storage,
                                   const CNodeStoragePtr& serverStorage, UpFolderPtr& folder,
                                   CNodeFolderPtr& serverFolder);
    bool NodeIdsSeen() const { return m_NodeIdsSeen; }

private:
    // The reconciliation passes, in the order UpScan runs them.
    // The scanned folder's own state, before its children: false when the scan ends there.
    bool UpScanFolderState(CScan& scan);
    void CheckForMoveBackFolderScenario(CScan& scan);
    void UpdateScanWithNodeIds(CScan& scan);
    void UpScanNew(CScan& scan);
    void UpScanModFiles(CScan& scan);
    void DetectFileRenames(CScan& scan, const std::vector<CNodeFilePtr>& serverFiles);
    bool UpScanModFilesNoRenames(CScan& scan, const std::vector<CNodeFilePtr>& serverFiles,
                                 std::vector<UpFilePtr>& passFiles);
    void UpScanModFolders(CScan& scan);
    void RevertLocalFolderChanges(CScan& scan, std::vector<UpFolderPtr>& subfolders);
    void DetectFolderRenames(CScan& scan, const std::vector<CNodeFolderPtr>& serverFolders);
    void UpScanModFoldersRenames(CScan& scan, const std::vector<CNodeFolderPtr>& serverFolders,
                                 std::vector<UpFolderPtr>& subfolders);
    void UpScanModFoldersNoRenames(CScan& scan, const std::vector<CNodeFolderPtr>& serverFolders,
                                   std::vector<UpFolderPtr>& subfolders);
    // The scanned folder's pending row, made when missing; none when it cannot be.
    bool EnsureScanFolder(CScan& scan);

    // Whether the named files of a folder can be reconciled alone (ProcFiles).
    bool FilesAloneAreExact(const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                            const CNodeFolderPtr& serverFolder, const UpFolderPtr& folder, const std::string& path,
                            const std::vector<std::string>& names);
    // Journal replay helpers.
    void ApplyEntry(const CJournalDb::Entry& entry);
    void ApplyStorageColumn(const UpStoragePtr& storage, const EUpStorageStatus* column);
    void ClearScanContext();
    // Builds and reconciles one scan; false when neither the mirror nor the pending store has the
    // folder (the scan is dropped).
    template <class Feed>
    bool ApplyScan(const std::string& path, const CNodeStoragePtr& serverStorage, const UpStoragePtr& storage,
                   Feed&& feed);

    // What a failed transaction must not leave changed in memory.
    struct SMemory;
    std::unique_ptr<SMemory> SaveMemory();
    void RestoreMemory(SMemory& memory);

    bool TableExists(const char* name) const;
    void ResetMemory();
    void FixPath(const UpFolderPtr& parent, const UpFolderPtr& child) const;
    // Gives a folder read by id or identity its path through its parents; false when one is missing.
    bool FixPathById(const UpStoragePtr& storage, const UpFolderPtr& folder);
    // The service's and the local path walks share everything but the per-component rule.
    // The local path of a mirror file, through renamed folders and a renamed-from placeholder.
    std::string LocalPathOf(const UpStoragePtr& storage, const CNodeFilePtr& file);
    std::string TranslatePath(const UpStoragePtr& storage, const std::string& path, bool toServer);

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
