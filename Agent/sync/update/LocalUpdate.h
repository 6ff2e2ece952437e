#pragma once
// The local update: where a change seen on the local disk becomes a change of a sync item, and
// where the service's answers to the agent's commands are written back into the items. It only
// rewrites statuses, flags and columns of rows (and of roots and projects for the project folder
// operations); the scheduler's predicates then decide which command follows.
//
// A small value object built on the stack for one call chain from the engine's parts; it owns
// nothing. Engine thread only, inside the caller's transaction unless a member says otherwise.
// Database errors (sqlite3x::database_error) and missing rows (CConsistencyError) propagate.
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/SyncRoot.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncConfig;
class CItemsDb;
class CProjectsDb;
class CFileEntropy;

// Items whose modification time was recorded less than 2 s after that time: a second write in
// the same second with the same size would leave mtime and size as they were, so their next
// equal report cannot be trusted to mean "unchanged". Kept in memory only (an engine restart
// rescans anyway). Engine thread only.
class CRacyItems {
public:
    static constexpr long kRacyWindow = 2;

    // The item's mtime as just recorded, now (wall-clock seconds since 1970): remembered when it
    // lies within the racy window of now (or in the future), forgotten otherwise.
    void Record(long long itemId, long mtime, long now);
    // Record at the current time of the process clock.
    void Record(long long itemId, long mtime);
    // Whether the item's snapshot with this mtime was recorded racy.
    bool IsRacy(long long itemId, long mtime) const;
    void Forget(long long itemId) { m_Items.erase(itemId); }
    size_t Size() const { return m_Items.size(); }

    // The process clock's wall time in seconds since 1970.
    static long WallNow();

private:
    std::map<long long, long> m_Items;
};

// The function object behind CLocalUpdate::ResubmitItems: sends an item and its subtree to the
// service again. The forget-file-ids flag, once set for a folder, stays set for the rest of the
// walk.
class ResubmitItemsOp {
public:
    ResubmitItemsOp(CItemsDb& items, bool forgetFileIds) : m_Items(items), m_ForgetFileIds(forgetFileIds) {}
    void operator()(CSyncItem* item);
    bool ForgetFileIds() const { return m_ForgetFileIds; }

private:
    CItemsDb& m_Items;
    bool m_ForgetFileIds;
};

// The value of key in an entropy parameter text: the text from 9 characters after the key's end
// up to the next double quote; empty when the key is absent or no value fits.
std::string ParseEntropy(const std::string& text, const std::string& key);
// The entropy parameter text of a stored row, element by element in the fixed order.
std::string EntropyText(const CFileEntropy& row);
// The same from the figures themselves.
std::string EntropyText(double average, double entropy, double entropyLow, double entropyAvg, double hlProp,
                        double piAprox, const std::string& type, bool encrypted);

class CLocalUpdate {
public:
    CLocalUpdate(CUpdateEngine* engine, CSyncConfig* config, CPathCache& pathCache, CItemsDb& itemsDb,
                 CProjectsDb& projectsDb)
        : m_Engine(engine), m_Config(config), m_PathCache(pathCache), m_ItemsDb(itemsDb), m_ProjectsDb(projectsDb) {}

    // --- changes of existing items ---
    // The item, or null when a conflict-flagged item's own path cannot be read.
    CSyncItemPtr UpdateItem(CSyncItem* item, const CDirectoryEntry& entry);
    // The file content manager's path: new content that lies elsewhere. Null for a folder.
    CSyncItemPtr UpdateItem(CSyncItem* item, const CDirectoryEntry& entry, const std::string& expectedLut,
                            const std::string& contentPath);
    bool HandleLocalProjectRename(CSyncItem* item, const std::string& newName);
    // True when the change met a pending change of the service and was handled here.
    bool HandleUpdateConflict(CSyncItem* item, const CDirectoryEntry& entry);
    // The item, or the conflict item created for it; the caller writes it.
    CSyncItemPtr HandleModification(CSyncItem* item, const CDirectoryEntry& entry, const std::string& expectedLut);
    // inodeAtName: the inode of the entry now at the item's name (0 when unknown).
    void CheckConflictFlags(CSyncItem* item, uint64_t inodeAtName = 0);
    CSyncItemPtr CreateConflictItem(CSyncItem* item, const CDirectoryEntry& entry);
    // The top-most revived item, or null when the item was not PendingDelete.
    CSyncItemPtr ResetDeleteRequest(CSyncItem* item);
    std::string EncryptedMessage(CSyncItem* item);
    void ResubmitItems(CSyncItem* item, bool forgetFileIds);

    // --- new, vanished and renamed items ---
    // The new or updated item, or null when refused.
    CSyncItemPtr CreateItem(CSyncItem* parent, const CDirectoryEntry& entry);
    // Content put in through the file content manager: the new item's content lies elsewhere.
    CSyncItemPtr CreateItem(CSyncItem* parent, const CDirectoryEntry& entry, const std::string& contentPath);
    CSyncItemPtr CreateItemNoCheck(CSyncItem* parent, const CDirectoryEntry& entry);
    // A new item, not yet stored.
    CSyncItemPtr BuildNewItem(CSyncItem* parent, const CDirectoryEntry& entry);
    bool CanCreateItem(CSyncItem* parent, CSyncItem* item);
    // The item that now stands for the entry at a changed path; existing may be null.
    CSyncItemPtr UpdateItem(CSyncItem* parent, CSyncItemPtr& existing, const CDirectoryEntry& entry);
    // The item, or null when its row was deleted.
    CSyncItemPtr ObsoleteItem(CSyncItem* item);
    CSyncItemPtr RenameItem(CSyncItem* item, const std::string& newName);
    bool IsAfterConflictRename(CSyncItem* item, CSyncItem* other);

    // --- commits of the service's answers ---
    // Whether the cached content needs uploading; null stands for "not given".
    bool CheckShouldUpload(CSyncItem* item, const std::string* signature, const std::string* md5);
    void CommitFileNotModified(CSyncItem* item);
    // Opens its own transaction on the engine's connection.
    void CommitFileUploaded(CSyncItem* item, const std::string& fileId, const std::string& lut,
                            const std::string& md5, const std::string& signature, const std::string& entropy,
                            const std::string& name, long mtime, long long size, const std::string& fileKey);
    // False when a clash was resolved instead of committing.
    bool CommitFolderCreated(CSyncItem* item, const std::string& fileId, const std::string& name, bool merged);
    // True when another item with the same server file id was found and dealt with.
    bool HandleFalseMerge(CSyncItem* item);
    void CommitItemRenamed(CSyncItem* item, const std::string& name);
    void CommitItemDeleted(CSyncItem* item);
    void RequestUpload(CSyncItem* item);
    void UpdateFileEntropy(CSyncItem* item, const std::string& text);

    // --- project folders and project paths ---
    // The master root, or null on a collision.
    CSyncRootPtr CreateMasterProjectFolder(EFsType type, const std::string& path, bool makeDefault);
    bool SetDefaultProjectFolder(long long rootId);
    bool UpdateProjectFolderPath(long long rootId, const std::string& path);
    // The project's top-level folder item, or null when refused.
    CSyncItemPtr CreateExternalProject(EFsType type, const std::string& path, const CDirectoryEntry& entry,
                                       const std::string& name, const std::string& message,
                                       EItemPermissions permissions);
    // item is in/out: the existing top-level folder item (may be null), then the result.
    CSyncItemPtr UpdateProject(CSyncRoot* root, CSyncItemPtr& item, const CDirectoryEntry& entry,
                               const std::string& name, const std::string& message, EItemPermissions permissions);
    // For a folder directly in the root's path.
    CSyncItemPtr UpdateProject(CSyncRoot* root, const CDirectoryEntry& entry, const std::string& name,
                               const std::string& message, EItemPermissions permissions);
    CSyncItemPtr CreateSubscribedProject(const CDirectoryEntry& entry, CSyncRoot* root, const std::string& projectId,
                                         const std::string& projectName, long long ownerId,
                                         EItemPermissions permissions);
    CSyncItemPtr UpdateProjectPath(const std::string& projectId, const std::string& path, const CDirectoryEntry& entry);
    // Whether a project folder at path would hold a sync root (other than ownRootId) or the
    // account's configuration folder; what names it.
    bool HoldsRoot(const std::string& path, long long ownRootId, std::string& what);

    // --- unsubscribing (LocalUnsubscribe.cpp) ---
    // The project at the local path of its folder; unknown paths and paths of anything but a
    // project's top folder are logged and ignored.
    void UnsubscribeProject(const std::string& path);
    // By the project's server id, or a folder of it by the folder's; either may be empty. A
    // project the service lists but that is not on disk gets an obsolete placeholder top folder
    // (unsubscribe flag, permissions 1029), which its unsubscribe command reports at once.
    void UnsubscribeProjectId(const std::string& projectId, const std::string& folderId);
    // Marks the folder's subtree in a slow update (UnsubscribeFolderUpdater); an unsubscription
    // of the folder already under way is kept instead.
    void UnsubscribeFolder(CSyncItem* item);
    // Deletes the row of an external project's top folder whose unsubscription was reported (the
    // folder stays on disk); true when it did.
    bool DetachProject(CSyncItem* item);

private:
    // The rescan of a folder whose name or node changed, on its project folder's traits.
    void AddScanRequest(CSyncItem* folder);
    // The traits' new content path for an item put in through the file content manager.
    void SetNewContentPath(CSyncItem* item, const std::string& contentPath);
    long long UserId() const;

    CUpdateEngine* m_Engine;
    CSyncConfig* m_Config;
    CPathCache& m_PathCache;
    CItemsDb& m_ItemsDb;
    CProjectsDb& m_ProjectsDb;

    // --- local entries: kinds that never become items, racy snapshots ---
    // Only regular files and folders are synced (an entry without a known type counts as a
    // file). For anything else (a link, FIFO, socket or device) a level 2 line and a
    // dropped-change notice, and true: the caller makes no item of it.
    bool SkipSpecialEntry(CSyncItem* parent, const CDirectoryEntry& entry);
    // UpdateData, or, when mtime and size are unchanged but the item's snapshot was recorded
    // racy, the same marks as a change: the upload's content check decides. True on either.
    bool UpdateDataOrRacy(CSyncItem* item, const CDirectoryEntry& entry);
    // The file's mtime as now written, for the racy memory.
    void RecordSnapshot(const CSyncItem& item);
};

// Operations passed to the items table by the kind of an item.
ESyncOperation ClientRenameOperation(const CSyncItem& item);
ESyncOperation ClientDeleteOperation(const CSyncItem& item);
ESyncOperation ServerRenameOperation(const CSyncItem& item);
ESyncOperation ServerDeleteOperation(const CSyncItem& item);

}  // namespace velko::sync
