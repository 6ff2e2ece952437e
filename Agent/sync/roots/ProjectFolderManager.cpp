/*
 * Keeps a map from root id to running folder object in step with the roots table. Table, filter
 * and recovery events mostly just record what changed and pull the timer forward; a reconcile pass
 * then compares map and table, halts folders that no longer fit, starts the missing ones, and
 * republishes the stored-path tree and the list files. At engine start, recovery must read the
 * configuration folder's list before the first pass, because that pass may overwrite it. Stopping
 * detaches the observers, then halts every folder. Only the two configuration pointers are shared
 * with the scanner thread, swapped under a lock.
 */
#include "Agent/sync/roots/ProjectFolderManager.h"

#include <sys/stat.h>

#include "Agent/sync/commands/ProjectImportCommand.h"
#include "Agent/sync/commands/RebuildProjectCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/roots/MpfUtil.h"
#include "Agent/sync/roots/ProjectListRecords.h"
#include "Agent/sync/roots/RegularProjectFolder.h"
#include "Agent/sync/roots/VfsProjectFolder.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko::sync {

namespace {
// Whether path is prefix or lies below it, by whole components.
bool StartsWithPath(const std::string& path, const std::string& prefix) {
    // A path shorter than the prefix fails here too, since the compared substring is then shorter.
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // The character after the prefix decides: "/a/bc" is not below "/a/b", while "/a/b/c" is. A
    // prefix ending in a slash, such as "/", has already consumed its separator.
    return path.size() == prefix.size() || path[prefix.size()] == '/' || (!prefix.empty() && prefix.back() == '/');
}
}  // namespace

// Both configurations start empty but non-null, so the look-ups can dereference them before any
// configuration arrives.
CProjectFolderManager::CProjectFolderManager()
    : m_FilterConfiguration(new CFilterConfiguration()),
      m_FolderConfiguration(new CFolderConfiguration()),
      m_ReconcileTimer(this, &CProjectFolderManager::OnReconcileTimer) {}

// The timer holds a pointer to this object and must not fire after it is gone.
CProjectFolderManager::~CProjectFolderManager() { m_ReconcileTimer.Unregister(); }

void CProjectFolderManager::OnNotifyEngineStarted() {
    const CSyncConfigPtr config = m_Engine->Config();
    if (config && config->FilterConfiguration()) SetFilter(config->FilterConfiguration());
    // A second start without a stop in between must not register the observers twice.
    if (!m_Attached) {
        m_Engine->ItemsDb().AddClient(this);
        m_Engine->ProjectsDb().AddClient(this);
        m_Attached = true;
    }
    // Makes the first pass write the list files even if no root or project changes, unless a
    // rebuild is under way.
    m_ProjectListChanged = true;
    m_ReconcileTimer.Unregister();
    CRunLoop loop = m_Engine->Thread().GetLoop();
    // Armed before the queued start call runs: RequestReconcile drops requests while the timer is
    // unregistered, and holding unfinished connects makes such requests.
    m_ReconcileTimer.RegisterAsTimer(loop, kReconcileInterval, kReconcileInterval);
    // The start clears the engine's rebuild reason before this call runs: keep it for recovery.
    const std::string reason = m_Engine->Reason();
    m_Engine->CallQueue().PriorityCall([this, reason] { InitializeRoots(reason); });
}

void CProjectFolderManager::InitializeRoots(const std::string& reason) {
    // The call was queued, so the engine may have stopped before it ran.
    if (!m_Engine || m_Engine->Status() != CUpdateEngine::ENGINE_STARTED) return;
    // The order matters. HandleRecovery reads the list file that the reconcile may rewrite from
    // the database, which would lose the entries to recover. Unfinished connects must be marked
    // before the reconcile too, or their roots would be started.
    VELKO_SYNC_GUARD(m_Engine, "InitializeRoots", 0, false, {
        HandleRecovery(reason);
        HoldUnfinishedConnects();
        m_Engine->ReportError(SYNC_ERROR_NONE, StringMap(), "");
        ReconcileRoots(true);
    })
}

void CProjectFolderManager::OnNotifyEngineStopped() {
    if (m_Attached) {
        m_Engine->ItemsDb().RemoveClient(this);
        m_Engine->ProjectsDb().RemoveClient(this);
        m_Attached = false;
    }
    // Runs after the observers are detached, so table changes made while folders halt no longer
    // request a reconcile.
    RemoveAllRoots();
    m_ReconcileTimer.Unregister();
    CProjectImportCommand::DropAll(m_Engine);
}

void CProjectFolderManager::OnNotifyConfig(CSyncConfig* oldConfig, CSyncConfig* newConfig) {
    if (!newConfig) return;
    CFilterConfigurationPtr newFilter = newConfig->FilterConfiguration();
    // No filter in the new configuration means an empty one, so an earlier filter does not linger.
    // The start notification, in contrast, leaves the current filter in place.
    if (!newFilter) newFilter = new CFilterConfiguration();
    SetFilter(newFilter);
    if (!m_Engine || m_Engine->Status() != CUpdateEngine::ENGINE_STARTED) return;
    // Run directly rather than through the timer, so that a rescan below also reaches folders
    // added by this pass.
    ReconcileRoots(false);
    // Only the step from off to on counts; without an old configuration there is nothing to
    // compare and this stays false.
    const bool autoSyncOn = newConfig->AutoSyncNewProjects() && oldConfig && !oldConfig->AutoSyncNewProjects();
    CFilterConfigurationPtr oldFilter = oldConfig ? oldConfig->FilterConfiguration() : CFilterConfigurationPtr();
    // Compared by value, so an equal filter in a new object causes no rescan. The test reads the
    // configuration's own filter because newFilter is never null after the substitution above.
    const bool filterChanged = !oldFilter ? newConfig->FilterConfiguration().Get() != nullptr
                                          : !newConfig->FilterConfiguration() || *oldFilter != *newFilter;
    if (autoSyncOn || filterChanged) RescanProjects();
}

// --- change notifications ---

void CProjectFolderManager::ReconcileNow(bool listChanged) {
    // The flag is only raised here, so a later call with false cannot cancel a pending list write;
    // the reconcile lowers it after writing.
    if (listChanged) m_ProjectListChanged = true;
    RequestReconcile();
}

void CProjectFolderManager::OnItemCreated(CSyncItem* item, ESyncOperation) {
    if (item->parent_id() != 0) return;
    // An item without a server id still triggers a reconcile but no list write. When the id is
    // assigned, OnItemPreUpdate sees the column change and asks for the write.
    ReconcileNow(item->has_srv_file_id());
}

void CProjectFolderManager::OnItemPreUpdate(CSyncItem* item, ESyncOperation) {
    if (item->parent_id() != 0) return;
    if (item->IsChanged(CSyncItem::COL_NAME) || item->IsChanged(CSyncItem::COL_FLAGS) ||
        item->IsChanged(CSyncItem::COL_SRV_FILE_ID))
        ReconcileNow(true);
}

void CProjectFolderManager::OnItemDeleted(CSyncItem* item, ESyncOperation) {
    if (item->parent_id() == 0) ReconcileNow(true);
}

void CProjectFolderManager::OnRootFolderCreated(CSyncRoot*) { ReconcileNow(true); }
void CProjectFolderManager::OnRootFolderUpdated(CSyncRoot*) { ReconcileNow(true); }
void CProjectFolderManager::OnRootFolderDeleted(CSyncRoot*) { ReconcileNow(true); }
void CProjectFolderManager::OnProjectUpdated(CSyncProject*) { ReconcileNow(true); }

// --- queries ---

CProjectFolderPtr CProjectFolderManager::ProjectFolder(long long rootId) const {
    // Null also for a root that exists in the table but has no running folder, for example while
    // it is recovering or after Initialize failed.
    auto it = m_ProjectFolders.find(rootId);
    return it == m_ProjectFolders.end() ? CProjectFolderPtr() : it->second;
}

CProjectFolderPtr CProjectFolderManager::ProjectFolderForItem(CSyncItem* item) {
    const SProjectNode* node = m_Engine->PathCache().FindProjectForItem(item);
    if (!node || !node->m_Root) return CProjectFolderPtr();
    return ProjectFolder(node->m_Root->id());
}

void CProjectFolderManager::UpdateItem(const std::string& path) {
    CSyncRootPtr root = m_Engine->PathCache().FindProjectRootForPath(path);
    if (!root) return;
    CProjectFolderPtr folder = ProjectFolder(root->id());
    if (folder) folder->UpdateItem(path);
}

void CProjectFolderManager::RescanProjects() {
    ++m_RescanCount;
    for (auto& [id, folder] : m_ProjectFolders) folder->Rescan();
}

// The scanner's thread asks these too: each call holds its own reference to the configurations
// current when it began.
CFilterConfigurationPtr CProjectFolderManager::Filter() const {
    // The lock covers only the copying of the pointer; the look-up itself runs outside it on the
    // caller's own reference.
    std::lock_guard<std::mutex> g(m_ConfigLock);
    return m_FilterConfiguration;
}
CFolderConfiguration::Ptr CProjectFolderManager::StoredFolders() const {
    std::lock_guard<std::mutex> g(m_ConfigLock);
    return m_FolderConfiguration;
}
void CProjectFolderManager::SetFilter(const CFilterConfigurationPtr& filter) {
    std::lock_guard<std::mutex> g(m_ConfigLock);
    m_FilterConfiguration = filter;
}
void CProjectFolderManager::SetStoredFolders(const CFolderConfiguration::Ptr& folders) {
    std::lock_guard<std::mutex> g(m_ConfigLock);
    m_FolderConfiguration = folders;
}

bool CProjectFolderManager::IsFolderNameStored(const std::string& name) const {
    return Filter()->IsFolderNameStored(name);
}
bool CProjectFolderManager::IsFileNameStored(const std::string& name) const { return Filter()->IsFileNameStored(name); }
bool CProjectFolderManager::IsPathStored(const CParsedPath& path) const {
    // GetLast below needs at least one component.
    if (path.ComponentCount() == 0) return false;
    // Only the last component is checked against the name filter; excluded parent names are not
    // detected here.
    return IsFolderNameStored(path.GetLast()) && StoredFolders()->IsPathStored(path);
}
bool CProjectFolderManager::IsPathSubtreeStored(const CParsedPath& path) const {
    return StoredFolders()->IsPathSubtreeStored(path);
}

// --- recovery ---

void CProjectFolderManager::SetRecovery(const std::string& projectId, const std::string& path) {
    VLOG(4, "Sync set recovery prj ID " << projectId << " path " << path);
    m_RecoveryProjects[projectId] = path;
    RequestReconcile();
}

void CProjectFolderManager::ResetRecovery(const std::string& projectId, const std::string& path) {
    VLOG(4, "Sync reset recovery prj ID " << projectId << " path " << path);
    // Both marks go together: a leftover held mark would make a later rebuild of the same project
    // look like a mere hold, and IsRebuilding would let incomplete lists be written.
    m_RecoveryProjects.erase(projectId);
    m_HeldConnects.erase(projectId);
    RequestReconcile();
}

bool CProjectFolderManager::IsRebuilding() const {
    // With A and B recovering and only A held, B makes this true; once B is reset, A alone gives
    // false.
    for (const auto& [id, path] : m_RecoveryProjects)
        if (!m_HeldConnects.count(id)) return true;
    return false;
}

void CProjectFolderManager::HoldUnfinishedConnects() {
    // A connect's merge that stopped with the agent left part of the folder paired and the rest
    // unknown: synced now, the folder's files the service lacks would be uploaded although the
    // merge may have been told to drop them. The project waits for the connect to be asked again.
    std::vector<std::pair<std::string, long long>> held;
    // Only collects here; paths are resolved after the traversal has ended. The server id is
    // required because it is the key of the recovery map.
    m_Engine->ItemsDb().TraverseFolder(0, [&held](CSyncItem* item) {
        if (item->HasFlag(FLAG_REQ_CONNECT) && item->has_srv_file_id())
            held.emplace_back(item->srv_file_id(), item->id());
    });
    for (const auto& [projectId, itemId] : held) {
        const std::string path = m_Engine->PathCache().PathIdToPath(itemId);
        if (path.empty()) continue;
        VLOG(3, "Project connect not finished, held until it is asked again: ID " << projectId << " path " << path);
        m_HeldConnects.insert(projectId);
        SetRecovery(projectId, path);
    }
}

bool CProjectFolderManager::IsRecovering(const std::string& path) const {
    // The argument is the prefix, so this asks whether a recovering project is at or below the
    // path. With "/v/P" recovering, "/v" gives true and "/v/P/sub" gives false: one project holds
    // back its whole root.
    for (const auto& [id, recovering] : m_RecoveryProjects)
        if (StartsWithPath(recovering, path)) return true;
    return false;
}

void CProjectFolderManager::RequestReconcile() {
    // Without a registered timer the request is dropped, but the flag and recovery maps keep their
    // state for the next pass. Repeated requests set the same firing time and so collapse into
    // one.
    if (m_ReconcileTimer.IsRegistered()) m_ReconcileTimer.SetNextFire(0.0);
}

void CProjectFolderManager::OnReconcileTimer(CTimer*) { ReconcileRoots(false); }

void CProjectFolderManager::HandleRecovery() { HandleRecovery(m_Engine->Reason()); }

void CProjectFolderManager::HandleRecovery(const std::string& lastReason) {
    VELKO_SYNC_GUARD(m_Engine, "HandleRecovery", 0, false, HandleRecoveryUnguarded(lastReason))
}

void CProjectFolderManager::HandleRecoveryUnguarded(const std::string& lastReason) {
    {
        const CSyncConfigPtr config = m_Engine->Config();
        contract::CProjectListFile file(config->Rcid(), config->ConfigurationFolder(), config->MasterProjectFolder());
        // Without a readable list there is nothing to recover from.
        if (!file.Load()) return;
        const std::string reason = lastReason.empty() ? std::string("Sync DB rebuild") : lastReason;
        for (const contract::SProjectListRecord& record : file.m_Entries) {
            const SProjectListEntry entry = FromProjectListRecord(record);
            if (!entry.ServerId.empty()) {
                // The database still knows this project, so it was not lost.
                if (m_Engine->ItemsDb().FindItemWithFileId(entry.ServerId, std::string())) continue;
                struct stat st {};
                // stat follows symbolic links, so a link to a directory counts. A regular project
                // whose folder is absent is not rebuilt; virtual ones are exempt from the check.
                const bool isDir = ::stat(entry.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                if (!isDir && entry.FsType != FS_TYPE_VIRTUAL) continue;
                VLOG(1, "Sync DB recovery prj ID=" << entry.ServerId << " type=" << EnumString(entry.FsType)
                                                   << " path=" << entry.Path);
                CRebuildProjectCommand::Start(m_Engine, entry.ServerId, entry.Path, false, entry.FsType,
                                              entry.RootType, entry.IsDefault, reason);
            } else {
                // An entry without a server id names a root rather than a project, and is handed
                // on without a look-up first.
                m_Engine->PathCache().CreateProjectRoot(entry.Path, entry.FsType, entry.RootType, entry.IsDefault);
            }
        }
    }
}

// --- reconcile ---

void CProjectFolderManager::ReconcileRoots(bool initial) {
    ++m_ReconcileCount;
    VELKO_SYNC_GUARD(m_Engine, "ReconcileRoots", 0, false, ReconcileRootsUnguarded(initial))
}

void CProjectFolderManager::ReconcileRootsUnguarded(bool initial) {
    {
        // Begins as all roots in the table; the first loop strikes out those needing no new
        // folder, and the second adds what remains.
        std::map<long long, CSyncRootPtr> work;
        m_Engine->ProjectsDb().TraverseRoots([&work](CSyncRoot* root) { work[root->id()] = root; });
        bool changed = false;
        for (auto it = m_ProjectFolders.begin(); it != m_ProjectFolders.end();) {
            // Advanced before the body because RemoveRoot erases the current entry, which
            // invalidates only that iterator.
            auto current = it++;
            CProjectFolderPtr folder = current->second;
            auto root = work.find(current->first);
            const std::string path =
                root == work.end() ? std::string() : m_Engine->PathCache().Path(root->second.Get());
            // A moved root stays in work: if root 7 goes from "/a" to "/b", the folder for "/a" is
            // reported and halted, and the second loop starts one for "/b".
            if (root == work.end() || path != folder->RootPath()) {
                folder->ReportRemoved();
                RemoveRoot(current);
                changed = true;
            } else if (IsRecovering(path)) {
                // Not reported as removed, since the root still exists. Striking it from work
                // keeps it down until ResetRecovery asks for another pass.
                RemoveRoot(current);
                work.erase(root);
                changed = true;
            } else if (!folder->IsValid()) {
                // Left in work on purpose, so the same pass builds a new folder and runs
                // Initialize again.
                RemoveRoot(current);
                changed = true;
            } else {
                work.erase(root);
            }
        }
        for (auto& [id, root] : work) {
            // Roots that had no folder were not tested in the first loop.
            if (IsRecovering(m_Engine->PathCache().Path(root.Get()))) continue;
            AddRoot(root.Get(), !initial);
            // Set even if AddRoot failed. Such a root gets no map entry, so each later pass tries
            // it again.
            changed = true;
        }
        if (changed) RebuildFolderConfiguration();
        // A project held for its unfinished connect may stay so for long: its entry (and every
        // other change) still reaches the list files. Only a rebuild's missing rows wait.
        if (m_ProjectListChanged && !IsRebuilding()) {
            WriteProjectLists();
            // Lowered only after the write, so an exception from it leaves the request pending for
            // the next pass.
            m_ProjectListChanged = false;
        }
        if (initial) m_Engine->UpdateScheduler().Load();
    }
}

void CProjectFolderManager::RebuildFolderConfiguration() {
    // Filled completely before being published, so the scanner sees either the old tree or the new
    // one. For a root "/v", "/v" is stored and "/v/.FileCache" is not.
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    for (auto& [id, folder] : m_ProjectFolders) {
        const std::string& root = folder->RootPath();
        folders->SetTopLevelPathStored(root, true);
        folders->SetPathStored(root + "/" + FILE_CACHE_FOLDER_NAME, false);
        folders->SetPathStored(root + "/" + TRASH_FOLDER_NAME, false);
        folders->SetPathStored(folder->ImportPath(), false);
    }
    SetStoredFolders(folders);
}

void CProjectFolderManager::WriteProjectLists() {
    const CSyncConfigPtr config = m_Engine->Config();
    contract::CProjectListFile file(config->Rcid(), config->ConfigurationFolder(), config->MasterProjectFolder());
    file.m_Entries = ToProjectListRecords(m_Engine->ProjectsDb().ProjectsInSyncRoot(nullptr, true));
    // The entries come from the database instead of Load(), so the loaded mark is set by hand.
    file.m_Loaded = true;
    file.Store();
    for (auto& [id, folder] : m_ProjectFolders) folder->StoreProjectList();
}

void CProjectFolderManager::AddRoot(CSyncRoot* root, bool loadCommands) {
    const std::string path = m_Engine->PathCache().Path(root);
    VLOG(4, "Sync add project folder: ID=" << root->id() << " path=" << path << " fs=" << EnumString(root->fs_type())
                                           << " root-type=" << EnumString(root->root_type()));
    CProjectFolderPtr folder;
    switch (root->fs_type()) {
        case FS_TYPE_REGULAR:
            folder = new CRegularProjectFolder(m_Engine, root->id(), path, root->root_type());
            break;
        case FS_TYPE_VIRTUAL:
            folder = new CVfsProjectFolder(m_Engine, root->id(), root->path(), root->root_type());
            break;
        default:
            VLOG(4, "Sync unknown project folder fs: " << EnumString(root->fs_type()));
            return;
    }
    // Initialize has reported the failure itself; the folder is released without entering the map.
    if (!folder->Initialize()) return;
    VLOG(4, "Sync initialized folder ID " << root->id() << " path " << path << " fs "
                                          << EnumString(folder->Traits().Kind()));
    // Entered before LoadCommands, so that look-ups by root id made while loading find the folder.
    m_ProjectFolders[root->id()] = folder;
    // The root is back: its projects suspended for a full disk resume now rather than at the next
    // disk check, and a "root not found" stops being reported.
    m_Engine->OutOfDiskManager().ResumeSync(root->id());
    m_Engine->ErrorManager().RemoveRootError(path);
    if (loadCommands) folder->LoadCommands();
}

void CProjectFolderManager::RemoveRoot(std::map<long long, CProjectFolderPtr>::iterator entry) {
    // This reference keeps the folder alive once the map's own is erased; Halt then runs on a
    // folder that look-ups no longer return.
    CProjectFolderPtr folder = entry->second;
    VLOG(4, "Sync remove project folder: id=" << entry->first << " path=" << folder->RootPath()
                                              << " mpf=" << (folder->RootType() == MASTER_PROJECT_FOLDER ? 1 : 0));
    m_ProjectFolders.erase(entry);
    folder->Halt();
}

void CProjectFolderManager::RemoveAllRoots() {
    for (auto& [id, folder] : m_ProjectFolders) folder->Halt();
    m_ProjectFolders.clear();
    // With no roots left, the scanner must not go on seeing their paths as stored.
    SetStoredFolders(new CFolderConfiguration());
}

// --- trash queries ---

CProjectFolder* CProjectFolderManager::FolderForTrashEntry(const std::string& path, std::string& name) {
    // Matches direct children of a trash only: "/v/.Trash/a.txt" gives parent "/v/.Trash" and name
    // "a.txt". The returned raw pointer is backed by the map's reference, and name is set even
    // when no folder matches.
    const std::string parent = RemoveLastPathComponent(path);
    name = GetLastPathComponent(path);
    for (auto& [id, folder] : m_ProjectFolders)
        if (folder->Trash().Path() == parent) return folder.Get();
    return nullptr;
}

void CProjectFolderManager::UpdateDeletedFile(const std::string& path, long mtime, int64_t size) {
    std::string name;
    CProjectFolder* folder = FolderForTrashEntry(path, name);
    if (!folder) {
        VLOG(3, "Sync update deleted file ignored: " << path);
        return;
    }
    folder->Trash().UpdateDeletedFile(name, mtime, size);
}

bool CProjectFolderManager::UndeleteFile(const std::string& path) {
    std::string name;
    CProjectFolder* folder = FolderForTrashEntry(path, name);
    if (!folder) {
        VLOG(3, "Sync undelete file ignored: " << path);
        return false;
    }
    return folder->Trash().UndeleteFile(name);
}

std::string CProjectFolderManager::FindDeletedItem(long long& id, std::string& signature, bool& originalPathNull,
                                                   long long rootId, const std::string& md5, int64_t size) {
    CProjectFolderPtr folder = ProjectFolder(rootId);
    // Without a folder no search is made, so a hit implies a non-null folder below. The incoming
    // id is an input to the search and is replaced by the found row's id.
    CDeletedFilePtr found =
        folder ? CDeletedFile::FindByMd5(m_Engine->ItemsDb().Connection(), rootId, md5, size, id) : CDeletedFilePtr();
    if (found) {
        id = found->id();
        signature = found->has_signature() ? found->signature() : std::string();
        originalPathNull = !found->IsPresent(CDeletedFile::COL_ORIGINAL_PATH);
        return folder->Trash().Path() + "/" + found->name();
    }
    // On a miss the id is 0 and the returned path empty; originalPathNull is left untouched and
    // must not be read.
    id = 0;
    signature.clear();
    return std::string();
}

bool CProjectFolderManager::IsInTrash(CSyncItem* item) {
    if (item->item_type() != ITEM_TYPE_FILE) return false;
    CProjectFolderPtr folder = ProjectFolderForItem(item);
    if (!folder) return false;
    const std::string path = m_Engine->PathCache().Path(item);
    if (CDeletedFile::FindByPath(m_Engine->ItemsDb().Connection(), folder->RootId(), path)) return true;
    CDirectoryEntry entry;
    // Reached when the trash has no record for the path. A nonzero Load result also answers true,
    // so true does not prove that a trash record exists.
    return entry.Load(path) != 0;
}

}  // namespace velko::sync
