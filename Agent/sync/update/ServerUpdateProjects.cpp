// The server update's projects: where a project the user subscribed to is to live (a sync root,
// or a local folder that becomes an external project folder), remembered as "project-root-"
// properties until the service creates the project, and the project record with its root folder
// item created or brought up to date from the service's data.
#include <cmath>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/FolderStatusDb.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/PropertiesDb.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/data/Sqlite3x.h"
#include "common/os/FileSystem.h"
#include "common/os/Paths.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

const char kRootPathPrefix[] = "project-root-path-";
const char kRootFsPrefix[] = "project-root-fs-";
const char kRootIdPrefix[] = "project-root-id-";

}  // namespace

void CServerUpdate::ResetProjectRoot(const std::string& projectId) {
    CPropertiesDb& properties = Engine()->PropertiesDb();
    properties.Delete(kRootPathPrefix + projectId);
    properties.Delete(kRootFsPrefix + projectId);
    properties.Delete(kRootIdPrefix + projectId);
}

void CServerUpdate::SetProjectRoot(const std::string& projectId, long long rootId) {
    ResetProjectRoot(projectId);
    // The default root needs no record: without one the caller places the project there.
    if (rootId != 0) Engine()->PropertiesDb().Set(kRootIdPrefix + projectId, rootId);
}

void CServerUpdate::SetProjectRoot(const std::string& projectId, EFsType fsType, const std::string& path) {
    ResetProjectRoot(projectId);
    CPropertiesDb& properties = Engine()->PropertiesDb();
    properties.Set(kRootPathPrefix + projectId, path);
    properties.Set(kRootFsPrefix + projectId, static_cast<long long>(fsType));
}

bool CServerUpdate::RetrieveProjectRoot(const std::string& projectId, CSyncRootPtr& root, std::string& folderName) {
    CPropertiesDb& properties = Engine()->PropertiesDb();
    long long rootId = 0;
    if (properties.TryGet(kRootIdPrefix + projectId, rootId)) {
        root = rootId == 0 ? ProjectsDb().DefaultRoot() : ProjectsDb().LoadRoot(rootId);
        if (!root) {
            VLOG(1, "Sync subscribe ID " << projectId << ": root ID " << rootId << " not found");
            return false;
        }
        if (root->root_type() != MASTER_PROJECT_FOLDER) {
            VLOG(1, "Sync subscribe ID " << projectId << ": root ID " << rootId << " is not MPF");
            root = CSyncRootPtr();
            return false;
        }
        return true;
    }
    std::string path;
    int fsType = 0;
    if (!properties.TryGet(kRootPathPrefix + projectId, path) || !properties.TryGet(kRootFsPrefix + projectId, fsType))
        return false;
    root = CSyncRootPtr();
    try {
        root = PathCache().CreateProjectRootForProjectPath(path, static_cast<EFsType>(fsType),
                                                           EXTERNAL_PROJECT_FOLDER, false);
    } catch (const sqlite3x::database_error&) {
        throw;
    } catch (const std::exception& e) {
        // A root inside another root is refused; the line below says which path it was.
        VLOG(3, "Sync subscribe ID " << projectId << ": root refused: " << e.what());
    }
    if (!root) {
        VLOG(1, "Sync subscribe ID " << projectId << ": cannot create EPF for path=" << path << " fs=" << fsType);
        return false;
    }
    folderName = GetLastPathComponent(path);
    return true;
}

CSyncItemPtr CServerUpdate::CreateProject(CSyncRoot* root, const CDirectoryEntry& entry, const std::string& projectId,
                                          const std::string& name, long long ownerId, EItemPermissions permissions,
                                          bool merge, long downloadCount) {
    CSyncItemPtr item(new CSyncItem());
    item->set_item_type(ITEM_TYPE_FOLDER);
    item->set_parent_id(0);
    item->set_status(InSync);
    item->set_flags(0);
    item->set_content_flags(0);
    item->set_name(entry.m_Name);
    item->set_mtime(static_cast<long>(entry.m_ModificationTime));
    item->set_size(entry.m_Size);
    item->set_srv_file_id(projectId);
    item->set_permissions(permissions);
    if (entry.m_Inode != 0) item->set_node_id(static_cast<long long>(entry.m_Inode));
    else item->set_node_id_null();
    item->set_srv_last_mod_user_id(ownerId);
    // An existing local folder joined to the project keeps its name; the service's name waits as
    // the server name.
    if (merge) item->UpdateMergedName(os::ValidFilename(name));
    if (Utf8CaseInsensitiveCompare(name, item->ServerSideName()) != 0) item->set_original_name(name);

    CSyncProjectPtr project(new CSyncProject());
    project->set_root_id(root->id());
    project->set_name(name);
    project->set_owner_id(ownerId);
    ItemsDb().CreateProject(project.Get(), item.Get(), SRV_PROJECT_CREATE);
    // The folder is the agent's own change: a scan of the projects folder listed before it was
    // made must not take it for a folder the user removed (and unsubscribe the project).
    Engine()->UpdatedItems().AddItem(item->id(), item->mtime(), item->size());
    Engine()->FolderStatusDb().UpdateDownloadCount(item->id(), downloadCount, platform::UnixNow());
    // The project's own line ("Create project: ") comes from its insertion.
    VLOG(3, "Create root folder: " << item->Dump());

    ApplyPendingFilter(item.Get());
    ResetProjectRoot(projectId);
    return item;
}

bool CServerUpdate::UpdateProject(CSyncItem* rootItem, const std::string& projectId, const std::string& name,
                                  long long ownerId, EItemPermissions permissions) {
    CSyncProjectPtr project = ProjectsDb().FindForRoot(rootItem->id());
    if (!project) throw CConsistencyError("Project not found for root item", rootItem->id(), std::string());
    switch (rootItem->status()) {
        case AgentDirty:
        case DirtyRejected:
        case PendingDelete:
            // The service's announcement overrides a local change or a pending delete of the
            // root folder.
            rootItem->set_status(InSync);
            rootItem->set_flags(FLAG_MERGE);
            rootItem->set_srv_file_id(projectId);
            rootItem->UpdateMergedName(os::ValidFilename(name));
            rootItem->UpdateOriginalName(name);
            [[fallthrough]];
        case InSync:
        case ServerDirty:
        case PendingUpdate:
            rootItem->SetFlag(FLAG_MERGE);
            project->set_owner_id(ownerId);
            project->set_owner_null();
            if (project->name() != name) project->set_name(name);
            rootItem->set_srv_last_mod_user_id(ownerId);
            ProjectsDb().Update(project.Get());
            ItemsDb().Update(rootItem, SRV_PROJECT_CREATE);
            ItemsDb().UpdateFolderPermissions(rootItem, permissions);
            ApplyPendingFilter(rootItem);
            return true;
        case AgentObsolete:
            if (!rootItem->has_srv_file_id() || rootItem->srv_file_id() == projectId)
                ItemsDb().Delete(rootItem, NO_SYNC_OPERATION);
            return false;
        default:
            return false;
    }
}

}  // namespace velko::sync
