#pragma once
// The storage of virtual sync roots: the folder tree exists only in the items table, and the root
// folder on disk holds nothing but content files named by id (VfsLayout.h). Names, moves and
// renames are database changes only; downloads, deletes and uploads touch files. New content to
// upload lies elsewhere on disk and is remembered as the item's "content-path" attribute (home
// folder written "~"); a finished cache snapshot becomes the item's content, its parameters kept
// as "cache-params". At engine start the older layout is migrated and every virtual root is
// scanned; the scan removes content files no item claims.
//
// Content paths are built from the item's root, its decimal id or its decimal server file id
// only. An item whose server id is anything else has no content path: the operation fails with
// INVALID_PATH and nothing on disk is touched. Every file written or removed lies at or below the
// root's "s" or "l" folder, checked component by component (no symbolic links on the way).
//
// Threads: engine thread, except OnDirectoryScanCompleted and IsDirectoryScanExcluded (the
// scanner's thread), which only post the result to the engine thread. The host (not owned) must
// outlive the traits; the engine's traits make their own host over the engine in Initialize.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/store/ItemsDb.h"
#include "common/base/Thread.h"

namespace velko::sync {

class CSyncItem;
class CVfsEngineHost;
class ILocalOpsHost;

class CVirtualFileSystemTraits : public CFileSystemTraits,
                                 public CItemsDbClient,
                                 public CUpdateEngineClient,
                                 public CDirectoryScannerClient {
public:
    // What the traits ask of the engine beyond the host; the engine's own by default.
    struct SHooks {
        // The item's commands are looked at again (a snapshot became its content).
        std::function<void(CSyncItem& item)> m_ReprocessItem;
        // The agent hears that new content was taken over (or failed to be).
        std::function<void(long long parentId, long long itemId, const std::string& path, os::EStatusCode status)>
            m_UpdateProcessed;
    };

    // host: null for the engine's instance, which works over the engine it is given.
    explicit CVirtualFileSystemTraits(ILocalOpsHost* host = nullptr);
    ~CVirtualFileSystemTraits() override;

    void SetHooks(SHooks hooks) { m_Hooks = std::move(hooks); }

    // --- engine client ---
    void Initialize(CUpdateEngine* engine) override;
    void OnNotifyWorkerStarted() override;
    // Migrates the older layout, then scans every virtual root.
    void OnNotifyEngineStarted() override;
    void OnNotifyWorkerStopped() override;

    // --- items table client ---
    // Keeps the content where the layout expects it when the server id changes, before the row
    // is written.
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override;

    // --- traits ---
    void AddScanRequest(const std::string& path, bool recursive) override;
    os::EStatusCode CreateFolder(CCommandContext& context, std::string& path) override;
    os::EStatusCode CreateProjectFolder(CSyncRoot* root, const std::string& name, const std::string& owner,
                                        bool mergeAllowed, bool ownerSuffixFromFirstAttempt, CDirectoryEntry& entry,
                                        bool& merged) override;
    os::EStatusCode RemoveItem(CCommandContext& context, bool force, std::string& path) override;
    bool ResolveLocalRenameConflict(CCommandContext& context, bool mayTakeFreeName) override;
    os::EStatusCode ResolveConflictItem(CCommandContext& context, const std::string& newName) override;
    os::EStatusCode RenameItem(CCommandContext& context) override;
    os::EStatusCode LockItem(CCommandContext& context, CFileLock* lock, ELockRequestType type) override;
    os::EStatusCode RevertItem(CCommandContext& context, const std::string& folderPath) override;
    os::EStatusCode MoveItem(CCommandContext& context, const std::string& folderPath, bool renameAllowed) override;
    os::EStatusCode DeleteItem(CCommandContext& context) override;
    os::EStatusCode MoveToSystemTrash(CCommandContext& context) override;
    void CommitItemDeleted(CCommandContext& context) override;
    EPlaceFileResult PlaceFile(CCommandContext& context, const SContentReqType* type) override;
    bool ResolveLocally(CCommandContext& context) override;
    std::string NewContentPath(CCommandContext& context) override;
    void SetNewContentPath(CCommandContext& context, const std::string& path) override;
    std::string ContentPath(CCommandContext& context, const SContentReqType* type) override;
    TParameterMap RequestCacheFile(CCommandContext& context) override;
    os::EStatusCode CommitItemCached(CCommandContext& context, TParameterMap& params,
                                     os::EStatusCode snapshotStatus) override;
    os::EStatusCode ListFolderEntries(CLinkedList<CDirectoryEntry>& entries, const std::string& folder) override;
    bool IsPathValid(CCommandContext& context, bool checkItem) override;
    // A recursive scan of every virtual root.
    void NotifyFilterChanged() override;

    // --- directory scanner client ---
    // Only the content trees are walked: a folder directly in a virtual root other than "s" and
    // "l" (the user's own, in an adopted root) is left out, unless it is a root itself.
    bool IsDirectoryScanExcluded(const std::string& path, const CDirectoryEntry& entry) override;
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override;

    // Engine thread: the older layout's numbered folders of every virtual root move into place.
    void MigrateVFS();
    // Engine thread: removes the content files of a scanned folder that no item claims.
    void DoDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result);

    // The path of the virtual root holding the item; empty when the item is in none.
    std::string VirtualRootPath(CSyncItem& item);
    // The item's content path with the request type's extension (none for the original);
    // empty when the item is in no virtual root or its server id is not decimal.
    std::string ItemContentPath(CSyncItem& item, const SContentReqType* type = nullptr);

private:
    ILocalOpsHost& Host() { return *m_Host; }
    // Unlinks the item's main content and, for server content, its renditions.
    os::EStatusCode RemoveItemFiles(CSyncItem& item);
    // The content files of a file, or of every file below a folder.
    void CleanupFilesystemOp(CSyncItem& item);
    // Moves a snapshot or a download onto the item's content, replacing the previous version.
    os::EStatusCode ReplaceContent(const std::string& root, const std::string& from, const std::string& to);

    ILocalOpsHost* m_Host;
    // The engine's instance makes its host over the engine it is given.
    std::unique_ptr<CVfsEngineHost> m_OwnHost;
    SHooks m_Hooks;
    bool m_ItemsClient = false;
    // The virtual roots last asked to be scanned, read by the scanner's thread.
    CMutex m_ScanRootsMutex{CMutex::Normal};
    std::set<std::string> m_ScanRoots;  // guarded by m_ScanRootsMutex
};

}  // namespace velko::sync
