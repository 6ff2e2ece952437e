#pragma once
// The items table (sync_items) with its side tables sync_attributes and conflict_records. Every
// item creation, update and deletion of the engine goes through CItemsDb, so that its observers
// see each change with its cause; the look-ups, traversals and lock queries of the change
// processing live here too.
//
// Engine thread only; observers are called synchronously, in registration order, and the list
// must not change during a pass.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

enum ESyncOperation : int32_t {
    NO_SYNC_OPERATION = 0,
    SRV_FILE_RENAME = 1,
    CL_FILE_RENAME = 2,
    SRV_FILE_DELETE = 3,
    CL_FILE_DELETE = 4,
    SRV_FOLDER_CREATE = 5,
    CL_FOLDER_CREATE = 6,
    SRV_FOLDER_RENAME = 7,
    CL_FOLDER_RENAME = 8,
    SRV_FOLDER_DELETE = 9,
    CL_FOLDER_DELETE = 10,
    SRV_PROJECT_CREATE = 11,
    CL_PROJECT_CREATE = 12,
    SRV_PROJECT_RENAME = 13,
    CL_PROJECT_RENAME = 14,
    SRV_PROJECT_DELETE = 15,
    CL_PROJECT_DELETE = 16,
    CL_FILE_LOCKED = 17,
    SRV_FILE_LOCKED = 18,
    CL_FILE_UNLOCKED = 19,
    SRV_FILE_UNLOCKED = 20,
    CL_FILE_UPLOADED = 21,
    SRV_FILE_UPDATED = 22,
    SRV_FILE_COPIED = 23,
    CL_FILE_MERGED = 24,
    CL_FILE_NOT_MODIFIED = 25,
    CL_FILE_IMPORTED = 26,
    CL_FOLDER_IMPORTED = 27,
};
const char* EnumString(ESyncOperation value);

class CItemsDbClient {
public:
    virtual void OnItemPreCreate(CSyncItem*, ESyncOperation) {}
    virtual void OnItemCreated(CSyncItem*, ESyncOperation) {}
    virtual void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) = 0;
    virtual void OnItemPostUpdate(CSyncItem*, ESyncOperation) {}
    virtual void OnItemDeleted(CSyncItem*, ESyncOperation) {}
    virtual void OnItemPostDeleted(long long, CSyncItem*) {}

protected:
    ~CItemsDbClient() = default;
};

// An ordered list of items, linked through the items' m_Next; an item is in one set at a time.
class CChangeSet {
public:
    CChangeSet() = default;
    CChangeSet(const CChangeSet&) = delete;
    CChangeSet& operator=(const CChangeSet&) = delete;
    CChangeSet(CChangeSet&&) = default;
    CChangeSet& operator=(CChangeSet&&) = default;

    CSyncItem* Add(CSyncItem* item);
    void RemoveFirst();
    void AcquireFirst(CChangeSet& other);
    CSyncItem* First() const { return m_First.Get(); }
    bool Empty() const { return !m_First; }
    size_t Size() const;

private:
    CSyncItemPtr m_First;
    CSyncItemPtr m_Last;
};

// conflict_records: the server file a local conflict copy competed with, told to the service
// with the copy's first upload or folder creation. One row per item (the item id is the key); the
// database's triggers drop it when the item goes or becomes InSync.
class CConflictRecord;
using CConflictRecordPtr = CSmartPtr<CConflictRecord*>;

class CConflictRecord : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn { COL_SYNC_ITEM_ID, COL_FILE_ID, COL_CREATED };
    // A new record: item and file id set and changed, created unset.
    CConflictRecord(long long itemId, const std::string& fileId);
    // The reader's current row.
    explicit CConflictRecord(const sqlite3x::sqlite3_reader& reader) { Load(reader); }

    template <class V>
    void Visit(V& v) {
        v(*this, COL_SYNC_ITEM_ID, "sync_item_id", m_SyncItemId);
        v(*this, COL_FILE_ID, "file_id", m_FileId);
        v(*this, COL_CREATED, "created", m_Created);
    }
    // Every column of the row; a NULL one stays unset. Clears the changed bits.
    void Load(const sqlite3x::sqlite3_reader& reader);
    // The item's record, null when it has none.
    static CConflictRecordPtr Find(sqlite3x::sqlite3_connection& connection, long long itemId);
    // Stamps created with the current time (seconds since 1970) unless it is set, then inserts or
    // replaces the item's row with the set columns.
    void Create(sqlite3x::sqlite3_connection& connection);
    // " sync_item_id=<id> file_id=<id> created=<seconds>", "<n/a>" for an unset column.
    std::string Dump() const;

    long long m_SyncItemId = 0;
    std::string m_FileId;
    long m_Created = 0;
};

class CItemsDb {
public:
    CItemsDb(sqlite3x::sqlite3_connection& connection, CProjectsDb* projects)
        : m_Connection(connection), m_Projects(projects) {}
    CItemsDb(const CItemsDb&) = delete;
    CItemsDb& operator=(const CItemsDb&) = delete;

    void AddClient(CItemsDbClient* client) { m_Clients.push_back(client); }
    void RemoveClient(CItemsDbClient* client);

    // --- single items ---
    CSyncItemPtr Load(long long id);
    // Throws CConsistencyError when the row is missing.
    CSyncItemPtr StrictLoad(long long id);
    CSyncItemPtr FindLocalItem(long long parentId, const std::string& name);
    CSyncItemPtr FindLocalItem(ESyncItemType type, long long parentId, const std::string& name);
    CSyncItemPtr FindServerItemWithName(long long parentId, const std::string& name);
    CSyncItemPtr FindItemWithWatcherId(long long watcherId);
    CSyncItemPtr FindItemWithNodeId(long long parentId, long long nodeId);
    CSyncItemPtr FindItemWithFileId(const std::string& srvFileId, const std::string& md5);
    std::string SrvParentId(const CSyncItem& item);
    CSyncItemPtr GetRootFolder(const CSyncRoot& root);

    // --- traversals (the item is valid during the call) ---
    template <class Op>
    void TraverseFolder(long long folderId, Op&& op) {
        sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where parent_id=?");
        command.bind(1, folderId);
        Each(command, op);
    }
    template <class Op>
    void TraverseDirtyFiles(Op&& op) {
        sqlite3x::sqlite3_command command(m_Connection,
                                          "select * from sync_items where item_type=? and status in (?,?,?,?)");
        command.bind(1, static_cast<int>(ITEM_TYPE_FILE));
        command.bind(2, static_cast<int>(AgentDirty));
        command.bind(3, static_cast<int>(ServerDirty));
        command.bind(4, static_cast<int>(DirtyRejected));
        command.bind(5, static_cast<int>(PendingUpdate));
        Each(command, op);
    }
    template <class Fn>
    void TraverseLockedFiles(Fn&& fn) {
        sqlite3x::sqlite3_command command(m_Connection,
                                          "select si.* from file_locks fl, sync_items si where si.id=fl.item_id");
        Each(command, [&](CSyncItem* item) {
            LogTraverseLocked(item->id());
            fn(item);
        });
    }

    CChangeSet GetFolderList(long long folderId);
    CChangeSet GetProjectFolderList(const CSyncRoot& root);

    // --- changes ---
    void Create(CSyncItem* item, ESyncOperation operation);
    void CreateProject(CSyncProject* project, CSyncItem* rootFolder, ESyncOperation operation);
    void Update(CSyncItem* item, ESyncOperation operation);
    void Delete(CSyncItem* item, ESyncOperation operation);
    // Throws CConsistencyError "Sync item parent cycle" when a folder turns up inside itself.
    void DeleteSubitems(long long folderId);
    void MakeUniqueNodeId(CSyncItem* item);
    bool UpdateNodeId(CSyncItem* item, long long nodeId);

    // --- conflicts, rejections, permissions ---
    CSyncItemPtr FindItemWithMd5(long long skipId, const std::string& md5, long long size, long long lowestId);
    CChangeSet FindItemsWithName(const CSyncItem& item, const std::string& name);
    CChangeSet FindItemsWithName(long long folderId, const std::string& name);
    CChangeSet GetWaitingUpdateItems(const CSyncItem& item);
    CSyncItemPtr FindConflictItem(const CSyncItem& item);
    CSyncItemPtr FindLocalConflictItem(const CSyncItem& item, const std::string& name);
    CSyncItemPtr GetConflictItem(const CSyncItem& item);
    CSyncItemPtr GetConflictItem(const CSyncItem& item, const std::string& name);
    bool WaitConflictResolution(CSyncItem* item);
    bool HandleNameCollision(CSyncItem* item);
    void CreateConflictRecord(const CSyncItem& item, const std::string& srvFileId);
    // Throws CConsistencyError "Sync item cannot make unique name" after 100 taken candidates.
    void MakeUniqueInFolder(CSyncItem* item);
    CSyncItemPtr GetWaitsForItem(const CSyncItem& item);
    // "<server-side name> <tag> <random number>" that no item of the folder has as server name;
    // empty (logged) when kTempServerNameAttempts candidates were all taken.
    static constexpr int kTempServerNameAttempts = 100;
    std::string GenerateTempServerName(const CSyncItem& item, const std::string& tag);
    void MarkFileUploading(CSyncItem* item);
    void MarkFileNotUploading(CSyncItem* item);
    void MarkRejected(CSyncItem* item);
    void MarkSoftRejected(CSyncItem* item);
    void ClearRejected(const CSyncItem& folder);
    bool IsParentValid(const CSyncItem& item);
    bool IsObsoleteSubitem(const CSyncItem& item);
    bool IsAnyParentObsolete(const CSyncItem& item);
    bool IsFolderDirty(const CSyncItem& folder);
    EItemPermissions GetPermissions(const CSyncItem& item) const { return item.permissions(); }
    EPermissionsDenied DeniedPermissions(const CSyncItem& item, EItemPermissions level);
    void UpdateFolderPermissions(CSyncItem* folder, EItemPermissions permissions);
    void UpdateFilesPermissions(const CSyncItem& folder);

    // Adds the folder's direct files (not obsolete, placeholders or filtered) to the counts, and
    // those waiting for upload to the upload counts.
    void ComputeLocalFileSize(long long folderId, long long& count, long long& size, long long& uploadCount,
                              long long& uploadSize);

    // --- attributes ---
    int Attribute(const CSyncItem& item, const std::string& name, int defaultValue);
    std::string Attribute(const CSyncItem& item, const std::string& name, const std::string& defaultValue);
    bool LoadAttribute(const CSyncItem& item, const std::string& name, std::string& value);
    void SetAttribute(const CSyncItem& item, const std::string& name, const std::string& value);
    void SetAttribute(const CSyncItem& item, const std::string& name, int value);
    void ResetAttribute(const CSyncItem& item, const std::string& name);
    void ResetAttributes(const CSyncItem& item, const std::string& name1, const std::string& name2);

    // --- locks (an item without a lock id reads no row) ---
    // The item's lock row; false when it has no lock id or its row is gone (old upgrades left
    // such ids): no lock either way.
    bool FindLock(const CSyncItem& item, CFileLock& lock);
    bool IsFileLocked(const CSyncItem& item);
    // The lock row is this user's (status 0 or the own bit 0x80); a waiting unlock of ours (bit
    // 0x100) does not change whose lock it is.
    bool IsLockedByMe(const CSyncItem& item);
    void LoadLockInfo(const CSyncItem& item, SSyncLockInfo& info);

    sqlite3x::sqlite3_connection& Connection() { return m_Connection; }
    CProjectsDb* Projects() { return m_Projects; }

private:
    template <class Op>
    void Each(sqlite3x::sqlite3_command& command, Op&& op) {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            CSyncItemPtr item(new CSyncItem(reader));
            op(item.Get());
        }
    }
    template <class F>
    void Notify(F f) {
        for (CItemsDbClient* client : m_Clients) f(client);
    }
    CSyncItemPtr LoadOne(sqlite3x::sqlite3_command& command);
    void AddAll(CChangeSet& set, sqlite3x::sqlite3_command& command);
    // Walks up from the item's parent; returns the status at which stop() said yes, or -1 at the
    // top; missing(id) decides what a missing ancestor row means.
    template <class Stop, class Missing>
    bool WalkUp(const CSyncItem& item, Stop stop, Missing missing);
    static void LogTraverseLocked(long long id);

    std::vector<CItemsDbClient*> m_Clients;
    sqlite3x::sqlite3_connection& m_Connection;
    CProjectsDb* m_Projects;
};

}  // namespace velko::sync
