#pragma once
// The service's item changes become rows of the sync database here: new folders and file
// versions (new row, update in place, merge with a local file of the same content, or conflict),
// projects and where they are to live, content filters, renames and deletes, and the commits
// after the disk work. The same object remembers a pending content change in the item attributes
// "file-download" and "local-copy" and picks a local source for a copy.
//
// CServerUpdate is a small value object built on the stack over the engine's parts for one call
// chain; it owns nothing, and everything it points to must outlive it. Engine thread only, no
// locks: every operation runs inside the caller's transaction unless its comment says it opens
// its own.
//
// Failures: an inconsistency of the rows throws CConsistencyError (a collision that cannot be
// resolved: CFileExistsError); the caller's transaction object then rolls back. Database errors
// (sqlite3x::database_error) pass through unchanged. Unreadable attributes count as absent.
#include <cstdint>
#include <memory>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/SyncRoot.h"

namespace velko {
class CDirectoryEntry;
}

namespace sqlite3x {
class sqlite3_connection;
}

namespace velko::sync {

// Attribute names of a file's pending server version and of its local copy source.
inline constexpr char kFileDownloadAttribute[] = "file-download";
inline constexpr char kLocalCopyAttribute[] = "local-copy";

class CCommandContext;
class CItemsDb;
class CPathCache;
class CProjectsDb;
class CServerUpdate;
class CSyncConfig;
class CUpdateEngine;
// The folder delete's step-by-step walk and the filter walks; each walk of a filter does its
// whole work in its constructor: (CServerUpdate&, CSyncItem* folder, the filter letters,
// bool recursive).
struct SDeleteFolderUpdater;
class RequestDeleteFolderOp;
class DeleteFilterOp;
class UpdateFilterOp;

// An item to create or rename collides with an existing one and the collision cannot be
// resolved; the service's request is answered "FILE_EXIST".
class CFileExistsError : public CConsistencyError {
public:
    using CConsistencyError::CConsistencyError;
};

// What a LAN peer or the LAN cache learns about a file's content this agent holds. The caller
// initialises it; GetFileContentInfo fills it when it answers true.
struct SContentInfo {
    uint32_t m_TransferId = 0;  // 0 when no transfer of the file is under way
    std::string m_CachePath;
    std::string m_LocalPath;
    bool m_InLanCache = false;
    long long m_Size = 0;
    long long m_Mtime = 0;  // 0 when unknown
};

// A file version the service announced (the download request fills it). Expected local mtime 0
// and size -1 when the request does not say against which local state the change was made.
struct SServerCreateFile {
    long long m_RootId = 0;  // the target project folder's sync root; 0 when unknown
    CSyncItemPtr m_Parent;
    std::string m_ServerFileId;
    std::string m_ServerLut;
    std::string m_Name;  // as sent
    long long m_Size = 0;
    long m_Mtime = 0;
    std::string m_Md5;
    long long m_LastModUserId = 0;
    long m_ExpectedMtime = 0;
    long long m_ExpectedSize = -1;
    std::string m_ExpectedMd5;
    std::string m_FileKey;  // empty unless this agent serves files on the LAN
};

// The pending server version of a file: attribute "file-download".
struct SFileDownloadAttr {
    bool m_Valid = false;  // read completely; not stored
    std::string m_Md5;
    std::string m_Lut;
    std::string m_Signature;  // known after a local copy
    long long m_Mtime = 0;
    long long m_Size = 0;
    long long m_RootId = 0;  // 0 when unknown
    std::string m_FileKey;
};

// The current local source candidate of a file: attribute "local-copy".
struct LocalCopyAttr {
    char m_Kind = 0;  // 'D' a deleted file in the trash, 'F' another synced file, 0 none yet
    long long m_SourceId = 0;
    std::string m_Md5;
    std::string m_Signature;
    long long m_Size = 0;
    bool m_TrashFallback = true;  // a switch back to the trash is still allowed
};

// Where a copy request takes a file's content from.
struct SLocalCopySource {
    bool m_Found = false;
    bool m_Ready = false;    // a trash file, or an InSync synced file
    bool m_Movable = false;  // a trash file without original path: it may be moved, not copied
    std::string m_Path;
    std::string m_Signature;  // trash files only
    long long m_Mtime = 0;    // of the server version
    long long m_Size = 0;
};

// The attribute texts (colon text encoding).
std::string Encode(const SFileDownloadAttr& attr);
std::string Encode(const LocalCopyAttr& attr);
// False for an empty or unreadable text (logged).
bool Decode(const std::string& text, LocalCopyAttr& attr);
// The item's "file-download"; not valid when absent or unreadable (logged).
SFileDownloadAttr FileDownloadParams(CItemsDb& items, const CSyncItem& item);

// Whether a filter text keeps the content of a file of that name.
bool MatchFilterSpec(const std::string& spec, const std::string& name);

// Predicates of the command kinds registry: a server change waits on the context's item.
bool IsFolderCreateRequest(CCommandContext& context);
bool IsFileDownloadRequest(CCommandContext& context);
bool IsRegularFileCopyRequest(CCommandContext& context);
bool IsVfsFileCopyRequest(CCommandContext& context);
bool IsFileDeleteRequest(CCommandContext& context);
bool IsFolderDeleteRequest(CCommandContext& context);
bool IsItemRenameRequest(CCommandContext& context);
bool IsMapLocalNameUpdate(CCommandContext& context);

class CServerUpdate {
public:
    CServerUpdate(CUpdateEngine* engine, CSyncConfig* config, CPathCache& pathCache, CItemsDb& itemsDb,
                  CProjectsDb& projectsDb, sqlite3x::sqlite3_connection& connection)
        : m_Engine(engine), m_Config(config), m_PathCache(&pathCache), m_ItemsDb(&itemsDb),
          m_ProjectsDb(&projectsDb), m_Connection(&connection) {}

    // --- new folders and file versions ---
    CSyncItemPtr CreateFolder(CSyncItem* parent, const std::string& srvFileId, long mtime, const std::string& name,
                              EItemPermissions permissions, long downloadCount);
    // Null when no row results.
    CSyncItemPtr CreateFile(const SServerCreateFile& request);
    // The row that now stands for the incoming item. Throws CConsistencyError "Item type
    // mismatch", "Update of item with different fileid", "Request create item which already
    // exists", and "Sync item parent cycle" for an item announced under itself.
    CSyncItemPtr CreateItem(CSyncItem* incoming, long expectedMtime, long long expectedSize,
                            const std::string& expectedMd5);
    // Throws CConsistencyError when the row existingId is parentId or one of its ancestors.
    void ThrowIfAncestor(long long existingId, long long parentId);
    bool MergeContentUpdate(CSyncItem* existing, CSyncItem* incoming);
    bool CanUpdateFile(CSyncItem* existing, CSyncItem* incoming, long expectedMtime, long long expectedSize,
                       const std::string& expectedMd5);
    CSyncItem* SetServerDirty(CSyncItem* existing, CSyncItem* incoming);
    CSyncItemPtr HandleFolderUpdate(CSyncItem* existing, CSyncItem* incoming);
    CSyncItemPtr CreateConflict(CSyncItem* existing, CSyncItem* incoming);
    // After the folder was created or the file content placed locally.
    void CommitItemCreated(CSyncItem* item);
    // A listed server item that already exists on disk (project import).
    void ImportItem(CSyncItem* item, const CDirectoryEntry& entry);
    // Whether the row SetServerDirty last rewrote carried the missing flag before.
    bool MissingContent() const { return m_MissingContent; }

    // --- projects and where they are to live ---
    void ResetProjectRoot(const std::string& projectId);
    void SetProjectRoot(const std::string& projectId, long long rootId);
    void SetProjectRoot(const std::string& projectId, EFsType fsType, const std::string& path);
    bool RetrieveProjectRoot(const std::string& projectId, CSyncRootPtr& root, std::string& folderName);
    CSyncItemPtr CreateProject(CSyncRoot* root, const CDirectoryEntry& entry, const std::string& projectId,
                               const std::string& name, long long ownerId, EItemPermissions permissions, bool merge,
                               long downloadCount);
    // Throws CConsistencyError "Project not found for root item".
    bool UpdateProject(CSyncItem* rootItem, const std::string& projectId, const std::string& name, long long ownerId,
                       EItemPermissions permissions);

    // --- content filters ---
    // Null filter text: the stored filter is removed.
    void SetProjectFilter(const std::string& projectId, const std::string* spec);
    void ApplyPendingFilter(CSyncItem* rootItem);
    void UpdateFilter(CSyncItem* folder, const std::string& spec);
    bool GetFilter(CSyncItem* item, std::string& spec);
    bool MatchFilter(CSyncItem* folder, const std::string& name);

    // --- content attributes and local copies ---
    SFileDownloadAttr FileDownloadParams(CSyncItem* item);
    // The content arrived locally and awaits placing.
    void SetItemPending(CSyncItem* item, const std::string* signature);
    // Switches a pending download to a local copy; its own transaction.
    bool ResolveLocalCopy(CSyncItem* item);
    SLocalCopySource LocalCopySource(CSyncItem* item, bool next);
    void RequestFileContent(CSyncItem* item, bool force);
    void PurgeFileContent(CSyncItem* item);
    bool IsRemotelyChanged(CSyncItem* item, const std::string* signature, const std::string* md5);
    bool ResolveWithLocalCacheItem(CSyncItem* item, const std::string* signature, const std::string* md5);
    bool MergeWithLocalFile(CSyncItem* item, const CDirectoryEntry& entry);
    bool GetFileContentInfo(const std::string& serverFileId, const std::string& md5, const std::string& fileKey,
                            SContentInfo& info, bool allowCache);

    // --- renames and deletes ---
    void RequestRename(CSyncItem* item, const std::string& newName);
    // Throws CFileExistsError "Invalid conflict item".
    void ResolveNameConflict(CSyncItem* item);
    void CommitItemRenamed(CSyncItem* item);
    void ResetMapLocalName(CSyncItem* item);
    // Null expectedMd5: the request carries none; deletedBy -1: it names nobody.
    void RequestDeleteFile(CSyncItem* item, const std::string& lut, long expectedMtime, long long expectedSize,
                           const std::string* expectedMd5, long long deletedBy);
    // Null when the work was done at once.
    std::unique_ptr<SDeleteFolderUpdater> RequestDeleteFolder(unsigned messageId, CSyncItem* folder);
    void CommitItemDeleted(CSyncItem* item);

    CUpdateEngine* Engine() const { return m_Engine; }
    CSyncConfig* Config() const { return m_Config; }
    CPathCache& PathCache() const { return *m_PathCache; }
    CItemsDb& ItemsDb() const { return *m_ItemsDb; }
    CProjectsDb& ProjectsDb() const { return *m_ProjectsDb; }
    sqlite3x::sqlite3_connection& Connection() const { return *m_Connection; }

private:
    CUpdateEngine* m_Engine;
    CSyncConfig* m_Config;
    CPathCache* m_PathCache;
    CItemsDb* m_ItemsDb;
    CProjectsDb* m_ProjectsDb;
    sqlite3x::sqlite3_connection* m_Connection;
    bool m_MissingContent = false;
};

}  // namespace velko::sync
