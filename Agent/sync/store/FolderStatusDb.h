#pragma once
// folder_status: per synced folder, the pending downloads counted for it and the files and bytes
// its subtree holds locally and waits to upload. Rows are made on first use; download counts
// climb and fall along the parents; local and upload figures are kept by differences climbing the
// tree, and a figure that would turn negative makes the subtree be recomputed from the items.
// Observers hear before and after each row is written.
//
// Engine thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/sync/store/ItemsDb.h"

namespace velko::sync {

class CFolderStatus : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn { COL_FOLDER_ID, COL_PARENT_ID, COL_DOWNLOAD_COUNT, COL_UPLOAD_COUNT, COL_UPLOAD_SIZE,
                   COL_COUNT_SET_TIME, COL_LOCAL_COUNT, COL_LOCAL_SIZE };

    CFolderStatus() = default;
    explicit CFolderStatus(const sqlite3x::sqlite3_reader& reader) { Load(reader); }

    template <class V>
    void Visit(V& v) {
        v(*this, COL_FOLDER_ID, "folder_id", m_FolderId);
        v(*this, COL_PARENT_ID, "parent_id", m_ParentId);
        v(*this, COL_DOWNLOAD_COUNT, "download_count", m_DownloadCount);
        v(*this, COL_UPLOAD_COUNT, "upload_count", m_UploadCount);
        v(*this, COL_UPLOAD_SIZE, "upload_size", m_UploadSize);
        v(*this, COL_COUNT_SET_TIME, "count_set_time", m_CountSetTime);
        v(*this, COL_LOCAL_COUNT, "local_count", m_LocalCount);
        v(*this, COL_LOCAL_SIZE, "local_size", m_LocalSize);
    }

    void Load(const sqlite3x::sqlite3_reader& reader);
    void Create(sqlite3x::sqlite3_connection& connection);
    // Throws CConsistencyError "update of non-existent folder_status" when the row vanished.
    void Update(sqlite3x::sqlite3_connection& connection);
    bool IsValid() const;
    std::string Dump() const;

    template <class T>
    void Set(int column, T& field, T value) {
        field = value;
        MarkAssigned(column);
    }

    long long m_FolderId = 0;
    long long m_ParentId = 0;
    long m_DownloadCount = 0;
    long m_UploadCount = 0;
    long long m_UploadSize = 0;
    long m_CountSetTime = 0;
    long m_LocalCount = 0;
    long long m_LocalSize = 0;
    // As loaded from the row (0 for a new record), for the observers' before/after comparison.
    long m_LoadedDownloadCount = 0;
    long m_LoadedUploadCount = 0;
};

using CFolderStatusPtr = CSmartPtr<CFolderStatus*>;

class CFolderStatusDbClient {
public:
    virtual void OnFolderStatusPreUpdate(CFolderStatus* status) = 0;
    virtual void OnFolderStatusPostUpdate(CFolderStatus*) {}

protected:
    ~CFolderStatusDbClient() = default;
};

// The four figures of a folder: its files (and, where summed, its subfolders' rows).
struct SFolderFigures {
    long long m_LocalCount = 0;
    long long m_LocalSize = 0;
    long long m_UploadCount = 0;
    long long m_UploadSize = 0;
    bool operator==(const SFolderFigures&) const = default;
};

class CFolderStatusDb {
public:
    CFolderStatusDb(sqlite3x::sqlite3_connection& connection, CItemsDb* items)
        : m_Connection(connection), m_Items(items) {}
    CFolderStatusDb(const CFolderStatusDb&) = delete;
    CFolderStatusDb& operator=(const CFolderStatusDb&) = delete;

    void AddClient(CFolderStatusDbClient* client) { m_Clients.push_back(client); }
    void RemoveClient(CFolderStatusDbClient* client);

    void Initialize() {}
    // The row, created (counters 0) when missing; throws when the folder has no item.
    CFolderStatusPtr Load(long long folderId);
    CFolderStatusPtr TryLoad(long long folderId);
    void Update(CFolderStatus* status);

    // --- download counters ---
    void UpdateDownloadCount(long long folderId, long count, long time);
    long GetDownloadCount(long long folderId);
    bool UpdateParentDownloadCountUp(long long folderId);
    bool UpdateParentDownloadCountDown(long long folderId);
    void UpdatesComplete();
    void ResetDownloadCounters(long time);
    void ExecuteResetCountersCommand(sqlite3x::sqlite3_command& select);

    // --- local and upload figures ---
    void GetLocalSize(long long folderId, long long& count, long long& size);
    void GetLocalSize(long long& count, long long& size);
    void GetSubFoldersUploadSize(long long folderId, long long& count, long long& size);
    void GetUploadSize(long long folderId, long long& count, long long& size, bool wholeSubtree);
    void GetUploadSize(long long& count, long long& size);
    void ComputeLocalFolderSize(long long folderId, SFolderFigures& figures);
    // The size operations swallow their errors, so a failed status write never breaks the item
    // change that caused it; only a parent cycle (CConsistencyError) goes on to the engine.
    void RecalculateLocalSize(long long folderId);
    void UpdateLocalFolderSize(long long folderId, const SFolderFigures& figures);
    void UpdateLocalFolderSizeDiff(long long folderId, const SFolderFigures& diff);
    void RecalculateLocalSizePreUpdate(CFolderStatus* status);
    void RecalculateLocalSizeTree(long long folderId);

private:
    SFolderFigures Compute(long long folderId);
    static bool Apply(CFolderStatus& status, const SFolderFigures& figures);
    void UpdateLocalFolderSizeClimb(long long folderId, const SFolderFigures& figures);
    void UpdateLocalFolderSizeDiffClimb(long long folderId, const SFolderFigures& diff);

    std::vector<CFolderStatusDbClient*> m_Clients;
    sqlite3x::sqlite3_connection& m_Connection;
    CItemsDb* m_Items;
};

}  // namespace velko::sync
