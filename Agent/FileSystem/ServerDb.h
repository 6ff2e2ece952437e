#pragma once
// The server mirror: what the service has accepted, in the tables storages, folders and files.
// Rows come out as CNodeStorage/CNodeFolder/CNodeFile records with their full paths; two small
// value caches keep recently read folders and files. When the service accepts an update,
// CommitUpdates moves the pending tree into the mirror in one transaction. The mirror also keeps
// the uploaded marks (a file's content, and "everything below uploaded" on folders, propagated up
// the tree), the row counts, the total size, and writes the complete inventory as share-info XML.
//
// Threads: every operation runs with the share database's mutex held; the worker's commits also
// hold the share storage's mutex (taken first). A long commit releases both completely for 200 ms
// at most every 5 s so the main thread's short calls get through; its transaction and records stay
// valid meanwhile. The caches are only touched under the share database's mutex.
//
// Failures: statement failures throw sqlite3x::database_error, bad stored data (a status or
// thumbnail state out of range, a parent that must exist and does not, a parent chain that runs
// in a circle) throws DbError, except where noted (the id lists, GetTotalSize).
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Agent/FileSystem/Nodes.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "Agent/FileSystem/ValueCache.h"
#include "common/data/Sqlite3x.h"

namespace velko {

class CShareDb;
class CScanRequest;
class XmlWriter;

class CServerDb {
public:
    // A folder chain longer than this cannot come from a path of at most 4096 bytes: the walk
    // stops with DbError instead of following a damaged chain for ever.
    static constexpr int kMaxFolderDepth = 2048;
    // Pending files are committed in pages of this many rows.
    static constexpr int kCommitPageSize = 100;
    // Rows one statement of the set copy inserts at most: the database lock is given up between
    // batches, never for longer.
    static constexpr int kCommitBatchSize = 2000;

    CServerDb(sqlite3x::sqlite3_connection& connection, CShareDb& shareDb, bool cacheOn);
    ~CServerDb();

    // Storages.
    CNodeStoragePtr GetStorageByName(const std::string& name);
    std::vector<CNodeStoragePtr> SelectAllStorages();
    // The storage whose root contains the path (by components), the longest root; an empty root
    // contains everything; the earlier row on equal length.
    CNodeStoragePtr GetStorageForPath(const std::string& path);
    CNodeStoragePtr CreateStorage(const std::string& root, const std::string& name, long mtime);
    CNodeFolderPtr CreateRootFolder(const CNodeStoragePtr& storage, long mtime);
    void UpdateStorageUuid(const CNodeStoragePtr& storage, const std::string& uuid);
    void RenameStorage(const CNodeStoragePtr& storage, const std::string& newRoot);
    void Delete(CNodeStoragePtr& storage);
    void DbWrite(const CNodeStoragePtr& storage);

    // Folders.
    CNodeFolderPtr GetFolder(const CNodeStoragePtr& storage, const std::string& path);
    CNodeFolderPtr GetFolder(const std::string& path);
    CNodeFolderPtr GetFolder(const CNodeFolderPtr& parent, const std::string& name);
    CNodeFolderPtr GetFolder(const std::string& parentPath, long long id);
    CNodeFolderPtr GetFolderByNodeId(const CNodeStoragePtr& storage, const void* nodeId);
    CNodeFolderPtr GetFolderBySerial(const CNodeStoragePtr& storage, CSerial serial);
    CNodeFolderPtr GetSubfolder(const CNodeFolderPtr& folder, long long index);
    // The ids of the folder's subfolders (files), in the order of GetSubfolder (GetSubfile), and
    // the child of such an id as those give it: a walk over many children reads each row once
    // instead of stepping over all the rows before it. Failures throw.
    std::vector<long long> SubfolderIds(const CNodeFolderPtr& folder);
    std::vector<long long> SubfileIds(const CNodeFolderPtr& folder);
    CNodeFolderPtr GetSubfolderById(const CNodeFolderPtr& folder, long long id);
    CNodeFilePtr GetSubfileById(const CNodeFolderPtr& folder, long long id);
    CNodeFolderPtr GetParent(const CNodeFolderPtr& folder);
    CNodeFolderPtr GetParent(const CNodeFilePtr& file);
    std::string GetFolderPath(const CNodeFolderPtr& folder);
    CNodeFolderPtr DbReadRootFolder(const CNodeStoragePtr& storage);
    CNodeFolderPtr DbReadFolder(long long id);
    CNodeFolderPtr DbReadFolder(const CNodeFolderPtr& parent, const std::string& name);
    CNodeFolderPtr CreateFolder(const CNodeFolderPtr& parent, const UpFolderPtr& pending);
    void DbCreate(const CNodeFolderPtr& folder);
    void DbWrite(const CNodeFolderPtr& folder);
    void DeleteRecursively(CNodeFolderPtr& folder);
    void DeleteSubtree(const CNodeFolderPtr& folder);
    void DeleteFromCache(const CNodeFolderPtr& folder);
    void GetFolderIds(const CNodeFolderPtr& folder, std::list<long long>& ids);
    void GetFolderIdsForDoghouse(long long doghouseId, std::list<long long>& ids);

    // Files.
    CNodeFilePtr GetFile(const CNodeStoragePtr& storage, const std::string& path);
    CNodeFilePtr GetFile(const std::string& path);
    CNodeFilePtr GetFile(const CNodeFolderPtr& folder, const std::string& name);
    CNodeFilePtr GetFile(const std::string& folderPath, long long id);
    CNodeFilePtr GetFileByNodeId(const CNodeStoragePtr& storage, const void* nodeId);
    CNodeFilePtr GetFileBySerial(const CNodeStoragePtr& storage, CSerial serial);
    CNodeFilePtr GetFileById(long long id);
    CNodeFilePtr GetSubfile(const CNodeFolderPtr& folder, long long index);
    CNodeFilePtr DbReadFile(long long id);
    CNodeFilePtr DbReadFile(const CNodeFolderPtr& folder, const std::string& name);
    CNodeFilePtr CreateFile(const CNodeFolderPtr& folder, const UpFilePtr& pending);
    // Copies the pending file's data without writing; changed content clears the uploaded bit.
    void UpdateBasicData(const CNodeFilePtr& file, const UpFilePtr& pending);
    void DbCreate(const CNodeFilePtr& file);
    void DbWrite(const CNodeFilePtr& file);
    void Delete(CNodeFilePtr& file);
    void DeleteFromCache(const CNodeFilePtr& file);
    int InvalidateThumbs(const CNodeFolderPtr& folder, const std::list<std::string>& names);
    void GetFileIds(const CNodeFolderPtr& folder, std::list<long long>& ids);
    void GetFileIds(long long folderId, std::list<long long>& ids);

    // Upload marks.
    void SetUploadFinished(const CNodeFilePtr& file, const long& time);
    void UpdateUploadFinished(CNodeFolderPtr folder);
    bool AllSubfilesUploaded(const CNodeFolderPtr& folder);
    bool AllSubfoldersUploaded(const CNodeFolderPtr& folder);

    // Commit of an accepted update (request may be null). sequence, when given, is stored in the
    // same transaction: the file never says the service holds an update the mirror lacks.
    void CommitUpdates(CScanRequest* request, const std::string* sequence = nullptr);
    void CommitSubtree(const CNodeFolderPtr& mirror, const UpFolderPtr& pending);

    // Totals.
    void UpdateStat();
    // Never throws: 0 after logging a failure.
    long long GetTotalSize();
    int FileCount() const { return m_FileCount; }
    int FolderCount() const { return m_FolderCount; }

    // Complete inventory.
    void GenerateXml(const CNodeStoragePtr& storage, XmlWriter& writer);
    void GenerateXml(const CNodeFolderPtr& folder, XmlWriter& writer);
    void GenerateXml(const CNodeFilePtr& file, XmlWriter& writer);

    void DestroyPreparedStatements();
    void CheckAndVacuumDb();

    void ClearFolderCache() { m_FolderCache.Clear(); }
    void ClearFileCache() { m_FileCache.Clear(); }
    const CValueCache<CNodeFolderPtr>& FolderCache() const { return m_FolderCache; }
    const CValueCache<CNodeFilePtr>& FileCache() const { return m_FileCache; }

private:
    sqlite3x::sqlite3_command& Prepared(const char* sql);
    CNodeStoragePtr DbReadStorage(sqlite3x::sqlite3_reader& reader);
    CNodeFolderPtr DbReadFolder(sqlite3x::sqlite3_reader& reader);
    CNodeFilePtr DbReadFile(sqlite3x::sqlite3_reader& reader);
    CNodeStoragePtr ReadStorageById(long long id);
    CNodeFolderPtr ReadOneFolder(const char* sql, long long a, long long b, bool twoParameters);
    CNodeFolderPtr ReadFolderByParentAndName(long long parentId, const std::string& name);
    CNodeFilePtr ReadOneFile(const char* sql, long long a, long long b, bool twoParameters);
    CNodeFilePtr ReadFileByParentAndName(long long parentId, const std::string& name);
    void BindDoghouse(const CNodeFolderPtr& folder);
    CNodeFolderPtr Placed(const CNodeStoragePtr& storage, CNodeFolderPtr folder);
    void DeleteSubtree(const CNodeFolderPtr& folder, int depth);
    void CommitSubtree(const CNodeFolderPtr& mirror, const UpFolderPtr& pending, int depth);
    void CommitStorage(const UpStoragePtr& pending);
    void PauseIfDue();
    // The commit's file passes. Plain new files (no rename, no placeholder, not obsolete, a name
    // no other pending file of the folder has, no mirror row of that name) are copied by set in
    // bounded batches and listed in the temporary table commit_new; the rest go row by row.
    void CopyNewFilesBySet(const CNodeFolderPtr& mirror, const UpFolderPtr& pending);
    bool GetSubfilesNotCopied(const UpFolderPtr& pending, int64_t& after, std::vector<UpFilePtr>& out);
    void GenerateXml(const CNodeFolderPtr& folder, XmlWriter& writer, int depth);
    void IdList(const char* sql, long long key, std::list<long long>& ids);

    sqlite3x::sqlite3_connection& m_Connection;
    CShareDb& m_ShareDb;
    int m_FileCount = 0;
    int m_FolderCount = 0;
    double m_PauseTime = 0;  // monotonic seconds of the commit's last pause
    CValueCache<CNodeFolderPtr> m_FolderCache;
    CValueCache<CNodeFilePtr> m_FileCache;
    std::map<std::string, std::unique_ptr<sqlite3x::sqlite3_command>> m_Statements;
};

}  // namespace velko
