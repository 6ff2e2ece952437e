#pragma once
// One project folder per sync root of the projects table: a regular or a virtual folder by the
// root's storage kind. The set of folders is reconciled with the roots on a 300 s timer and,
// through "reconcile now" (the timer's next firing moved to the present), after every change of
// roots, projects or top-level project folders: a burst of changes gives one reconcile. It keeps
// the tree of stored paths (the roots, without their ".FileCache", ".Trash" and ".Import"),
// writes the project list files (configuration folder and every root) only while no project is
// being recovered, recovers at engine start the projects that the configuration folder's list
// names but the database lost, and routes trash queries to the right root's trash.
//
// Engine thread only: the timer and the start call run on the engine loop, the database
// observers on the thread that changes the tables. The stored-name and stored-path look-ups are
// also asked on the directory scanner's thread. Folders are counted references: one removed
// from the map stays valid for those still holding it.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "common/config/FilterConfiguration.h"
#include "common/config/StorageConfiguration.h"
#include "common/runtime/RunLoop.h"

namespace velko {
class CParsedPath;
}

namespace velko::sync {

class CPath;
class CSyncItem;

class CProjectFolderManager : public CUpdateEngineClient,
                              public CItemsDbClient,
                              public CProjectsDbClient,
                              public CTarget,
                              private CNoncopyable {
public:
    static constexpr double kReconcileInterval = 300.0;

    CProjectFolderManager();
    ~CProjectFolderManager();

    // CUpdateEngineClient
    void OnNotifyEngineStarted() override;
    void OnNotifyEngineStopped() override;
    void OnNotifyConfig(CSyncConfig* oldConfig, CSyncConfig* newConfig) override;
    // CItemsDbClient
    void OnItemCreated(CSyncItem* item, ESyncOperation operation) override;
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override;
    void OnItemDeleted(CSyncItem* item, ESyncOperation operation) override;
    // CProjectsDbClient
    void OnRootFolderCreated(CSyncRoot* root) override;
    void OnRootFolderUpdated(CSyncRoot* root) override;
    void OnRootFolderDeleted(CSyncRoot* root) override;
    void OnProjectUpdated(CSyncProject* project) override;

    CProjectFolderPtr ProjectFolder(long long rootId) const;
    CProjectFolderPtr ProjectFolderForItem(CSyncItem* item);
    void UpdateItem(const std::string& path);
    void RescanProjects();
    bool IsFolderNameStored(const std::string& name) const;
    bool IsFileNameStored(const std::string& name) const;
    bool IsPathStored(const CParsedPath& path) const;
    bool IsPathSubtreeStored(const CParsedPath& path) const;
    void SetRecovery(const std::string& projectId, const std::string& path);
    void ResetRecovery(const std::string& projectId, const std::string& path);
    bool IsRecovering(const std::string& path) const;
    // Start-up: every project whose connect merge has not ended is held as recovering.
    void HoldUnfinishedConnects();
    // Whether a project that is not merely held for its connect is recovering: the project list
    // files wait for it, as its rows may still be missing.
    bool IsRebuilding() const;
    void RequestReconcile();
    void ReconcileRoots(bool initial);
    void HandleRecovery();
    // With the engine's last rebuild reason, taken before the start cleared it.
    void HandleRecovery(const std::string& lastReason);

    void UpdateDeletedFile(const std::string& path, long mtime, int64_t size);
    bool UndeleteFile(const std::string& path);
    std::string FindDeletedItem(long long& id, std::string& signature, bool& originalPathNull, long long rootId,
                                const std::string& md5, int64_t size);
    bool IsInTrash(CSyncItem* item);

    // For tests and the dump.
    const std::map<long long, CProjectFolderPtr>& Folders() const { return m_ProjectFolders; }
    bool ProjectListChanged() const { return m_ProjectListChanged; }
    size_t ReconcileCount() const { return m_ReconcileCount; }
    size_t RescanCount() const { return m_RescanCount; }
    bool ReconcileTimerArmed() const { return m_ReconcileTimer.IsRegistered(); }
    const CFolderConfiguration::Ptr& FolderConfiguration() const { return m_FolderConfiguration; }

private:
    void InitializeRoots(const std::string& reason);
    void ReconcileRootsUnguarded(bool initial);
    void HandleRecoveryUnguarded(const std::string& lastReason);
    void AddRoot(CSyncRoot* root, bool loadCommands);
    void RemoveRoot(std::map<long long, CProjectFolderPtr>::iterator entry);
    void RemoveAllRoots();
    void RebuildFolderConfiguration();
    void WriteProjectLists();
    void OnReconcileTimer(CTimer*);
    void ReconcileNow(bool listChanged);
    CFilterConfigurationPtr Filter() const;
    CFolderConfiguration::Ptr StoredFolders() const;
    void SetFilter(const CFilterConfigurationPtr& filter);
    void SetStoredFolders(const CFolderConfiguration::Ptr& folders);
    // The folder whose trash folder is the path's parent folder.
    CProjectFolder* FolderForTrashEntry(const std::string& path, std::string& name);

    // Written on the engine thread, read on the scanner's too: both guarded by m_ConfigLock.
    mutable std::mutex m_ConfigLock;
    CFilterConfigurationPtr m_FilterConfiguration;
    CFolderConfiguration::Ptr m_FolderConfiguration;
    std::map<long long, CProjectFolderPtr> m_ProjectFolders;
    std::map<std::string, std::string> m_RecoveryProjects;
    // The recovering projects that are only held for a connect that has not ended: their rows
    // are all there, so they keep no list file from being written.
    std::set<std::string> m_HeldConnects;
    CTimer m_ReconcileTimer;
    bool m_ProjectListChanged = false;
    bool m_Attached = false;
    size_t m_ReconcileCount = 0;
    size_t m_RescanCount = 0;
};

}  // namespace velko::sync
