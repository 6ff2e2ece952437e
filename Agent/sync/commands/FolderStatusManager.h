#pragma once
// The sync status the user sees for every file and folder of the synced projects, and its
// reports ("sync_item", "sync_status_list") whenever it changes. A file shows its own status; a
// folder shows dirty (1) while downloads or uploads are pending below it or while an item below
// it may not be synced for lack of permission; the master project folder shows the combined state
// of its projects.
//
// Two small maps stay in memory: the folders holding items with a denied permission (each entry
// with its parent and the children that put it there; every entry's parent is an entry too unless
// it is 0), and per master root the state of its projects. Folders' local sizes are recalculated
// lazily: only the folder named last waits, a change in another folder flushes it at once, a 1 s
// timer does the rest, and bulk work pauses the mechanism.
//
// "folder-status-mounted" is "Y" while the engine runs: found at start, the last run did not stop
// cleanly and every local size is recomputed.
//
// Engine thread only. Database errors are not caught here: they go to the engine call that made
// the change. Walks up the parent chain are bounded and end a cycle with CConsistencyError.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/store/FolderStatusDb.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/SyncRoot.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CFolderStatusManager : public CTarget,
                             public CItemsDbClient,
                             public CFolderStatusDbClient,
                             public CUpdateEngineClient,
                             private CNoncopyable {
public:
    struct SPermissionsFolder {
        long long m_ParentId = 0;
        EPermissionsDenied m_Denied = NO_PERMISSIONS_DENIED;
        std::set<long long> m_Children;
    };
    struct SRootStatusItem {
        int m_Denied = 0;
        int m_Status = 0;
    };
    using RootStatusMap = std::map<long long, std::map<long long, SRootStatusItem>>;

    static constexpr const char* kMountedProperty = "folder-status-mounted";

    CFolderStatusManager();
    ~CFolderStatusManager();

    void OnNotifyEngineStarted() override;
    void OnNotifyEngineStopped() override;

    // --- items table ---
    void OnItemCreated(CSyncItem* item, ESyncOperation op) override;
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation op) override;
    void OnItemPostUpdate(CSyncItem* item, ESyncOperation op) override;
    void OnItemDeleted(CSyncItem* item, ESyncOperation op) override;
    // --- folder-status table ---
    void OnFolderStatusPreUpdate(CFolderStatus* status) override;
    void OnFolderStatusPostUpdate(CFolderStatus* status) override;

    void NotifyItemChanged(CSyncItem* item, ESyncOperation op);
    void NotifySyncStatus(CSyncItem* item, int status, int denied, ESyncOperation op);
    int GetItemStatus(CSyncItem* item);
    int GetFolderStatus(CSyncItem* item, int status);
    int CalculateDeniedPermission(CSyncItem* item);
    void GetItemInfo(CSyncItem* item, SSyncItemNotification& info);
    // False when the path names a file (the list then stays empty).
    bool GetStatusList(const std::string& path, SSyncStatusNotificationList& list);
    void NotifySyncStatusList(const std::string& path);
    void NotifyLockedItems();
    void GetLocalSize(long long folderId, long long& count, long long& size);
    void PauseStatusUpdate();
    void ResumeStatusUpdate();
    // Recounts the folder waiting for the next tick now, so that a question about pending
    // uploads is answered from current figures (nothing while paused).
    void FlushCalcLocalSize();

    // For tests (engine thread).
    const std::map<long long, SPermissionsFolder>& PermissionsFolders() const { return m_PermissionsFolders; }
    const RootStatusMap& RootStatus() const { return m_RootStatus; }
    long long CalcLocalSizeFolder() const { return m_CalcLocalSizeFolder; }
    bool CalcLocalSizeTimerArmed() const { return m_CalcLocalSizeTimer.IsRegistered(); }
    bool Bound() const { return m_Bound; }

private:
    void NotifyItemChanged(CSyncItem* item, ESyncOperation op, bool withLock);
    void NotifySyncStatus(CSyncItem* item, int status, int denied, ESyncOperation op, bool withLock);
    void LoadItemInfo(CSyncItem* item, SSyncItemNotification& info, bool withLock);
    void FillStatusEntry(CSyncItem* item, SSyncStatusNotification& entry);
    bool HasLockRow(long long itemId);
    EPermissionsDenied OwnDenied(CSyncItem* item);
    bool HasDeniedChildren(long long folderId) const;
    EPermissionsDenied UpdateDeniedPermissions(CSyncItem* item);
    void AddPermissionsItem(CSyncItem* item, EPermissionsDenied denied);
    void RemovePermissionsItem(CSyncItem* item, bool removeSelf);
    void RemoveSubfolders(long long folderId);
    void AddRootStatusItem(CSyncRoot* root, long long itemId, int status, int denied);
    void RemoveRootStatusItem(CSyncRoot* root, long long itemId);
    void GetRootStatus(long long rootId, int& status, int& denied) const;
    void NotifyRootStatus(CSyncRoot* root);
    void UpdateCalcLocalSizeFolder(long long folderId);
    void OnCalcLocalSizeTimer(CTimer*);
    void Load(bool unclean);

    bool m_Bound = false;
    std::map<long long, SPermissionsFolder> m_PermissionsFolders;
    RootStatusMap m_RootStatus;
    long long m_CalcLocalSizeFolder = 0;  // 0 none pending, -1 paused
    CTimer m_CalcLocalSizeTimer;
    bool m_NotifyOnPostUpdate = false;
};

}  // namespace velko::sync
