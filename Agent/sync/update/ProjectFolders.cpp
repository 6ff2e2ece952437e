// The sync roots and the projects found on disk: master project folders, external project
// folders, and a project's folder found at another path.
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko::sync {

namespace {

const char kEncryptedMessage[] = "encrypted-message";

// The top four mode bits give the kind of entry: 0x41ED (a folder) masks to 0x4000, 0x81A4 (a
// regular file) to 0x8000.
bool IsDirectory(const CDirectoryEntry& entry) { return (entry.m_Mode & 0xF000) == 0x4000; }

// Whether inner is path itself or lies below it.
bool IsAtOrBelow(const std::string& inner, const std::string& path) {
    // An empty path on either side matches nothing, so a root whose path comes back empty does not
    // block a folder.
    if (inner.empty() || path.empty()) return false;
    if (path == "/") return true;
    // The slash after the prefix keeps siblings apart: "/a/b/c" lies below "/a/b", "/a/bc" does
    // not. The root "/" is answered before this, because there the character after the prefix is
    // no slash.
    return inner == path || (inner.size() > path.size() && inner.compare(0, path.size(), path) == 0 &&
                             inner[path.size()] == '/');
}

}  // namespace

// A project folder that held a root (the master project folder, another project's external
// folder) or the account's configuration folder would sync them as its own content: projects
// inside a project, and the agent's database and settings uploaded.
bool CLocalUpdate::HoldsRoot(const std::string& path, long long ownRootId, std::string& what) {
    // The test looks only downwards from path. A root above path is found by the callers' own
    // FindItem lookup. Callers pass 0 as ownRootId when no root is to be left out.
    bool found = false;
    m_ProjectsDb.TraverseRoots([&](CSyncRoot* root) {
        // The traversal is not stopped at a match; the remaining roots are passed over, so what
        // names the first one found.
        if (found || root->id() == ownRootId || root->fs_type() == FS_TYPE_NULL) return;
        const std::string held = m_PathCache.Path(root);
        if (IsAtOrBelow(held, path)) {
            found = true;
            what = root->Dump();
        }
    });
    if (!found && m_Config && IsAtOrBelow(m_Config->ConfigurationFolder(), path)) {
        found = true;
        what = "configuration folder " + m_Config->ConfigurationFolder();
    }
    return found;
}

CSyncRootPtr CLocalUpdate::CreateMasterProjectFolder(EFsType type, const std::string& path, bool makeDefault) {
    VLOG(3, "Sync create MPF: fs=" << int(type) << " path=" << path);
    // Asking again for the same folder with the same type gives back the stored root instead of
    // adding a second row. Any other root found for the path, such as one of another type or with
    // a different path, is a collision.
    if (CSyncRootPtr existing = m_PathCache.FindProjectRootForPath(path)) {
        if (existing->root_type() == MASTER_PROJECT_FOLDER && existing->fs_type() == type && existing->path() == path)
            return existing;
        VLOG(1, "Cannot create MPF, collision with " << existing->Dump());
        return CSyncRootPtr();
    }
    // A root inside it would have its files under two roots, each syncing them its own way.
    CSyncRootPtr held;
    m_ProjectsDb.TraverseRoots([&](CSyncRoot* root) {
        // Assigning to the smart pointer keeps the root alive after the traversal, for the log
        // line below.
        if (!held && root->fs_type() != FS_TYPE_NULL && IsAtOrBelow(m_PathCache.Path(root), path)) held = root;
    });
    if (held) {
        VLOG(1, "Cannot create MPF, collision with " << held->Dump());
        return CSyncRootPtr();
    }
    CSyncRootPtr root(new CSyncRoot(type, MASTER_PROJECT_FOLDER, path, false));
    // The row must be stored before it is made the default, because SetDefaultProjectFolder loads
    // the root by its id.
    m_ProjectsDb.Create(root.Get());
    if (makeDefault) SetDefaultProjectFolder(root->id());
    return root;
}

bool CLocalUpdate::SetDefaultProjectFolder(long long rootId) {
    VLOG(3, "Sync set default MPF to " << rootId);
    CSyncRootPtr current = m_ProjectsDb.DefaultRoot();
    // Already the default: nothing is written. The checks that follow also come before the first
    // write, so a refused call leaves the current default in place.
    if (current && current->id() == rootId) return true;
    CSyncRootPtr root = m_ProjectsDb.LoadRoot(rootId);
    if (!root) {
        VLOG(1, "Cannot set new default MPF to " << rootId << ": root not found");
        return false;
    }
    if (root->root_type() != MASTER_PROJECT_FOLDER) {
        VLOG(1, "Cannot set new default MPF to " << rootId << ": root is not MPF");
        return false;
    }
    // The old default is cleared before the new one is set, so two roots are not marked at once.
    // In between there is none, which is why both updates belong in the caller's one transaction.
    if (current) {
        current->set_is_default(false);
        m_ProjectsDb.Update(current.Get());
    }
    root->set_is_default(true);
    m_ProjectsDb.Update(root.Get());
    return true;
}

bool CLocalUpdate::UpdateProjectFolderPath(long long rootId, const std::string& path) {
    VLOG(3, "Sync update root path: ID " << rootId << " path=" << path);
    CSyncRootPtr other = m_PathCache.FindProjectRootForPath(path);
    // Finding the root itself is no collision: it may be given its present path again, or one that
    // still resolves to it.
    if (other && other->id() != rootId) {
        VLOG(1, "Sync root collides with " << other->Dump());
        return false;
    }
    CSyncRootPtr root = m_ProjectsDb.LoadRoot(rootId);
    if (!root) {
        VLOG(1, "Sync root " << rootId << " not found");
        return false;
    }
    // A master root's path is the project folder itself, so one column is the whole change; the
    // projects in it refer to the root by id and need no update.
    if (root->root_type() == MASTER_PROJECT_FOLDER) {
        root->set_path(path);
        m_ProjectsDb.Update(root.Get());
        return true;
    }
    // An external project's path is split over two rows: the root holds the parent folder, the top
    // folder item holds the last component. Moving "/a/Docs" to "/b/Work" sets the root's path to
    // "/b" and the item's name to "Work".
    CSyncItemPtr folder = m_ItemsDb.GetRootFolder(*root);
    if (!folder) {
        VLOG(1, "Cannot find project root folder for rootID=" << rootId);
        if (m_Engine) m_Engine->ErrorManager().RemoveRootError(root->path());
        return false;
    }
    if (m_Engine) m_Engine->ErrorManager().RemoveRootErrorById(folder->srv_file_id());
    std::string parent, name;
    // Both parts are needed, since each goes into a row of its own; a path that yields only one of
    // them is refused before either row is written.
    if (!SplitPath(path, parent, name) || parent.empty() || name.empty()) {
        VLOG(1, "Invalid EPF path for rootID=" << rootId << " path=" << path);
        return false;
    }
    // Each row is written only if its part differs: a rename within the same parent touches just
    // the item, a move under the same name just the root.
    if (root->path() != parent) {
        root->set_path(parent);
        m_ProjectsDb.Update(root.Get());
    }
    if (folder->LocalName() != name) {
        folder->set_name(name);
        m_ItemsDb.Update(folder.Get(), NO_SYNC_OPERATION);
    }
    return true;
}

CSyncItemPtr CLocalUpdate::CreateExternalProject(EFsType type, const std::string& path,
                                                 const CDirectoryEntry& directory, const std::string& name,
                                                 const std::string& message, EItemPermissions permissions) {
    // This check has to come before the root is created below: UpdateProject also refuses an entry
    // that is no folder, but by then the root's row would be stored without a project.
    if (!IsDirectory(directory)) {
        VLOG(1, "Sync create external project failed, invalid path " << path);
        return CSyncItemPtr();
    }
    // Works on a copy, because the name is taken from the path and the caller's entry is const.
    CDirectoryEntry entry = directory;
    entry.m_Name = GetLastPathComponent(path);
    const CParsedPath parsed(path, 1);
    CPathCache::SFindInfo info = m_PathCache.FindItem(parsed, static_cast<long long>(entry.m_Inode));
    // A path that already belongs to a root is refused here; the opposite nesting, a root inside
    // the new folder, is what HoldsRoot looks for next.
    if (info.m_Root) {
        VLOG(1, "CreateExternalProject called for path belonging to root " << info.m_Root->Dump());
        return CSyncItemPtr();
    }
    std::string held;
    if (HoldsRoot(path, 0, held)) {
        VLOG(1, "Sync create external project failed, path " << path << " holds " << held);
        return CSyncItemPtr();
    }
    CSyncRootPtr root = m_PathCache.CreateProjectRootForProjectPath(path, type, EXTERNAL_PROJECT_FOLDER, false);
    // UpdateProject takes the item by reference as input and result, so a null variable is needed
    // to choose its creating branch.
    CSyncItemPtr none;
    return UpdateProject(root.Get(), none, entry, name, message, permissions);
}

CSyncItemPtr CLocalUpdate::UpdateProject(CSyncRoot* root, CSyncItemPtr& item, const CDirectoryEntry& entry,
                                         const std::string& name, const std::string& message,
                                         EItemPermissions permissions) {
    if (!IsDirectory(entry)) return CSyncItemPtr();
    if (item) {
        // Only an item in this state has its server-side name changed here. With no name given, a
        // folder renamed from "A" to "B" before its creation on the service will be created there
        // as "B".
        if (item->status() == AgentDirty && item->HasFlag(FLAG_NOTIFY_DIRTY)) {
            // Never created on the service: the name it is to get there follows.
            if (!name.empty())
                item->set_server_name(name);
            else if (entry.m_Name != item->ServerSideName())
                item->set_server_name(entry.m_Name);
            // An empty name maps nothing: no original name of "".
            if (!name.empty()) item->UpdateOriginalNameFromLocal(name);
        }
        // This may return null, for a conflict-flagged item whose own path cannot be read; hence
        // the test of item before the message is stored.
        item = UpdateItem(item.Get(), entry);
    } else {
        // A new project starts as AgentDirty with the notify flag, the same state the branch above
        // recognizes when the folder is reported again before the service knows it.
        item = new CSyncItem(0, entry);
        item->set_status(AgentDirty);
        item->set_flags(FLAG_NOTIFY_DIRTY);
        item->set_permissions(permissions);
        item->set_name(entry.m_Name);
        item->set_srv_last_mod_user_id(UserId());
        CSyncProjectPtr project(new CSyncProject());
        // The project row refers to its root by id, so the root must have been stored before this
        // call.
        project->set_root_id(root->id());
        project->set_owner_id(UserId());
        project->set_name(entry.m_Name);
        // A folder "Docs" with the given name "Team" keeps "Docs" as the item's local name, while
        // server name, original name and project name become "Team". If both are equal, the item
        // gets no separate names.
        if (!name.empty() && name != entry.m_Name) {
            item->set_server_name(name);
            item->set_original_name(name);
            project->set_name(name);
        }
        VLOG(3, "Create project: " << project->Dump());
        // The item's row has to exist before the message can be attached to it as an attribute, so
        // this comes first.
        m_ItemsDb.CreateProject(project.Get(), item.Get(), NO_SYNC_OPERATION);
    }
    // Only a message given is stored: the callers that pass none (a change seen in the folder,
    // the folder found at another path) know nothing of it, and the note is what the project is
    // to be created with on the service.
    if (item && !message.empty()) m_ItemsDb.SetAttribute(*item, kEncryptedMessage, message);
    return item;
}

CSyncItemPtr CLocalUpdate::UpdateProject(CSyncRoot* root, const CDirectoryEntry& entry, const std::string& name,
                                         const std::string& message, EItemPermissions permissions) {
    if (!IsDirectory(entry)) {
        VLOG(1, "Sync update local project, entry is not folder");
        return CSyncItemPtr();
    }
    const std::string path = root->path() + "/" + entry.m_Name;
    const CParsedPath parsed(path, 1);
    // A null item is no failure here: the overload called next then creates the project in this
    // root.
    CSyncItemPtr item = m_PathCache.FindItem(parsed, static_cast<long long>(entry.m_Inode)).m_Item;
    return UpdateProject(root, item, entry, name, message, permissions);
}

CSyncItemPtr CLocalUpdate::CreateSubscribedProject(const CDirectoryEntry& entry, CSyncRoot* root,
                                                   const std::string& projectId, const std::string& projectName,
                                                   long long ownerId, EItemPermissions permissions) {
    // Unlike the project built in UpdateProject, this one already has a server id, so it starts
    // InSync and without flags. The entry's mode is not examined: the caller must pass a folder's
    // entry.
    CSyncItemPtr item(new CSyncItem());
    item->set_parent_id(0);
    item->set_item_type(ITEM_TYPE_FOLDER);
    item->set_status(InSync);
    item->set_flags(0);
    item->set_name(entry.m_Name);
    item->set_mtime(static_cast<long>(entry.m_ModificationTime));
    item->set_size(entry.m_Size);
    item->set_srv_file_id(projectId);
    item->set_permissions(permissions);
    item->set_content_flags(0);
    // Inode 0 stands for unknown and is stored as null, so that items without an inode do not all
    // appear to share node 0.
    if (entry.m_Inode != 0)
        item->set_node_id(static_cast<long long>(entry.m_Inode));
    else
        item->set_node_id_null();
    item->set_srv_last_mod_user_id(ownerId);
    // The original name is kept only when the names differ by more than case: project "Docs" in
    // folder "docs" stores none, in folder "Docs 2" it stores "Docs".
    if (Utf8CaseInsensitiveCompare(projectName, item->name()) != 0) item->set_original_name(projectName);
    CSyncProjectPtr project(new CSyncProject());
    project->set_root_id(root->id());
    project->set_name(projectName);
    project->set_owner_id(ownerId);
    m_ItemsDb.CreateProject(project.Get(), item.Get(), CL_PROJECT_CREATE);
    return item;
}

CSyncItemPtr CLocalUpdate::UpdateProjectPath(const std::string& projectId, const std::string& path,
                                             const CDirectoryEntry& directory) {
    if (!IsDirectory(directory)) {
        VLOG(1, "Sync update local project, invalid path " << path);
        return CSyncItemPtr();
    }
    CDirectoryEntry entry = directory;
    entry.m_Name = GetLastPathComponent(path);
    CSyncItemPtr item = m_ItemsDb.FindItemWithFileId(projectId, std::string());
    // The id must be that of a project's top folder; an id that belongs to a subfolder or a file
    // is refused as not found.
    if (!item || item->parent_id() != 0 || !item->IsFolder()) {
        VLOG(1, "Sync update project failed, project ID " << projectId << " not found");
        return CSyncItemPtr();
    }
    CSyncRootPtr root = m_ProjectsDb.RootForFolderId(item->id());
    CSyncProjectPtr project = m_ProjectsDb.FindForRoot(item->id());
    if (!root || !project) {
        VLOG(1, "Sync update project path failed, project ID " << projectId << " not found");
        return CSyncItemPtr();
    }
    if (root->fs_type() != FS_TYPE_REGULAR) {
        VLOG(1, "Sync update project path failed, project ID " << projectId << " is not real FS project");
        return CSyncItemPtr();
    }
    const std::string parent = RemoveLastPathComponent(path);
    // With the parent unchanged, at most the folder's name differs, and the root and project rows
    // stay as they are; UpdateProject at the end handles that case alone.
    if (parent != root->path()) {
        VLOG(3, "Sync move project ID " << projectId << " " << m_PathCache.Path(item.Get()) << " to " << path);
        std::string held;
        // An external root moves along with its project, so it is left out of the test. A master
        // root stays where it is and must count: a project in "/m/Projects" cannot move to "/m",
        // which holds that root.
        if (HoldsRoot(path, root->root_type() == EXTERNAL_PROJECT_FOLDER ? root->id() : 0, held)) {
            VLOG(1, "Sync update project path failed, new path " << path << " holds " << held);
            return CSyncItemPtr();
        }
        const CParsedPath parsed(path, 1);
        CPathCache::SFindInfo info = m_PathCache.FindItem(parsed, static_cast<long long>(entry.m_Inode));
        // A parent item other than the project itself means the new path lies inside another
        // synced folder, where a project cannot be placed.
        if (info.m_Parent && info.m_Parent->id() != item->id()) {
            VLOG(1, "Sync update project path failed, new path cannot be embedded");
            return CSyncItemPtr();
        }
        CSyncRootPtr target = info.m_Root;
        // If the lookup finds the project's own external root, that is no destination: it is
        // dropped, so that the root is moved below instead of being refused as not a master
        // folder.
        if (target && target->id() == root->id() && root->root_type() == EXTERNAL_PROJECT_FOLDER) target.Reset();
        if (!target) {
            // An external root serves this project, so its path is simply changed. A master root
            // remains for its other projects, so a project leaving it gets a new external root and
            // its row is pointed there.
            if (root->root_type() == EXTERNAL_PROJECT_FOLDER) {
                root->set_path(parent);
                m_ProjectsDb.Update(root.Get());
            } else {
                CSyncRootPtr created =
                    m_PathCache.CreateProjectRootForProjectPath(path, FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false);
                project->set_root_id(created->id());
                m_ProjectsDb.Update(project.Get());
                root = created;
            }
        } else {
            // Both checks on the destination come before the project row is changed, so a refusal
            // leaves the project under its old root.
            if (target->fs_type() != FS_TYPE_REGULAR) {
                VLOG(1, "Sync update project path failed, new path is not real FS root");
                return CSyncItemPtr();
            }
            if (target->root_type() != MASTER_PROJECT_FOLDER) {
                VLOG(1, "Sync update project path failed, new path is not MPF");
                return CSyncItemPtr();
            }
            project->set_root_id(target->id());
            m_ProjectsDb.Update(project.Get());
            // The project already points to the new root at this stage; deleting the old external
            // root first would leave its row naming a root that is gone. A master root is kept
            // even when its project leaves.
            if (root->root_type() == EXTERNAL_PROJECT_FOLDER) m_ProjectsDb.Delete(root.Get());
            root = target;
        }
    }
    // The item exists here, so UpdateProject takes its updating branch, and the root and
    // PERM_DELETE, used only for a new project, have no effect. The empty name lets the
    // server-side name follow the folder's if the project was not yet created there, and the empty
    // message leaves a stored one untouched.
    return UpdateProject(root.Get(), item, entry, std::string(), std::string(), PERM_DELETE);
}

}  // namespace velko::sync
