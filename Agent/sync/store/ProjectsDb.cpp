/*
 * Keeps roots and projects in two maps that mirror their tables, and builds the project list and
 * the project_info table from stored and server data. Roots are keyed by their own id, projects by
 * the id of their root folder, and each project node shares the root object that LoadRoot hands
 * out. Creates and updates go to the database, then the cache, then the observers; deletes tell
 * the observers first. Initialize comes first, since root id 0 is answered by the null root it
 * makes.
 */
#include "Agent/sync/store/ProjectsDb.h"

#include <algorithm>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

void CProjectsDb::RemoveClient(CProjectsDbClient* client) {
    m_Clients.erase(std::remove(m_Clients.begin(), m_Clients.end(), client), m_Clients.end());
}

void CProjectsDb::Initialize() {
    // The null root comes before the load because LoadProjects resolves root_id 0 through it; with
    // m_NullRoot still empty, a project with root_id 0 would stop the load as if its root were
    // missing. It stays out of m_Roots, so TraverseRoots and DefaultRoot do not meet it.
    m_NullRoot = new CSyncRoot(FS_TYPE_NULL, MASTER_PROJECT_FOLDER, std::string(), false);
    m_NullRoot->set_id(0);
    LoadProjects();
}

void CProjectsDb::LoadProjects() {
    m_Roots.clear();
    m_Projects.clear();
    {
        sqlite3x::sqlite3_command command(m_Connection, "select * from sync_roots");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            CSyncRootPtr root(new CSyncRoot(reader));
            m_Roots[root->id()] = root;
        }
    }
    sqlite3x::sqlite3_command command(m_Connection, "select * from sync_projects");
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        CSyncProjectPtr project(new CSyncProject(reader));
        CSyncRootPtr root = LoadRoot(project->root_id());
        // Every node needs a root, because HaveProjects and DeleteCache follow m_Root without a
        // null check.
        if (!root) throw CConsistencyError("sync_roots item not found", project->root_id(), std::string());
        m_Projects[project->folder_id()] = SProjectNode{root, project};
    }
}

CSyncRootPtr CProjectsDb::LoadRoot(long long rootId) const {
    if (rootId == 0) return m_NullRoot;
    auto it = m_Roots.find(rootId);
    return it == m_Roots.end() ? CSyncRootPtr() : it->second;
}

// The map runs in ascending id order, so if several master roots are flagged as default, the one
// with the lowest id wins.
CSyncRootPtr CProjectsDb::DefaultRoot() const {
    for (const auto& [id, root] : m_Roots) {
        if (root->root_type() == MASTER_PROJECT_FOLDER && root->is_default()) return root;
    }
    return CSyncRootPtr();
}

CSyncProjectPtr CProjectsDb::FindForRoot(long long rootFolderId) const {
    auto it = m_Projects.find(rootFolderId);
    return it == m_Projects.end() ? CSyncProjectPtr() : it->second.m_Project;
}

CSyncRootPtr CProjectsDb::RootForFolderId(long long rootFolderId) const {
    auto it = m_Projects.find(rootFolderId);
    return it == m_Projects.end() ? CSyncRootPtr() : it->second.m_Root;
}

bool CProjectsDb::IsExternal(long long rootFolderId) const {
    CSyncRootPtr root = RootForFolderId(rootFolderId);
    return root && root->root_type() == EXTERNAL_PROJECT_FOLDER;
}

bool CProjectsDb::HaveProjects(const std::string& path) const {
    for (const auto& [id, node] : m_Projects) {
        if (node.m_Root->path() == path) return true;
    }
    return false;
}

std::vector<SProjectListEntry> CProjectsDb::ProjectsInSyncRoot(const CSyncRoot* root, bool all) {
    std::vector<SProjectListEntry> entries;
    for (const auto& [id, cached] : m_Roots) {
        if (cached->root_type() != MASTER_PROJECT_FOLDER) continue;
        if (root && root->id() != cached->id()) continue;
        entries.push_back({cached->fs_type(), cached->root_type(), std::string(), cached->path(), cached->is_default()});
    }
    // The inner joins drop a project whose root has no row, such as one under the null root.
    // ifnull falls back to server_name only on NULL, so an empty name still arrives as empty and
    // is skipped below.
    sqlite3x::sqlite3_command command(
        m_Connection,
        "select f.status, r.id, r.fs_type, r.root_type, f.srv_file_id, r.path, ifnull(f.name,f.server_name) from "
        "sync_projects p join sync_items f on p.folder_id=f.id join sync_roots r on p.root_id=r.id where "
        "f.srv_file_id is not null");
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        const int status = reader.getint(0);
        if (!all && status != InSync && status != AgentDirty && status != ServerDirty && status != PendingDelete)
            continue;
        if (root && reader.getint64(1) != root->id()) continue;
        // The name comes from the service: joined as given, "../x" or "a/b" would point the
        // project list at a folder outside its root.
        const std::string name = reader.getstring(6);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            VLOG(1, "Project " << reader.getstring(4) << " left out of the project list: its name \""
                               << name << "\" cannot be a folder name");
            continue;
        }
        entries.push_back({static_cast<EFsType>(reader.getint(2)), static_cast<ESyncRootType>(reader.getint(3)),
                           reader.getstring(4), reader.getstring(5) + "/" + name, false});
    }
    return entries;
}

bool CProjectsDb::ProjectNameAvailable(const std::string& name) {
    sqlite3x::sqlite3_command command(m_Connection, "select count() from sync_projects where name=?");
    command.bind(1, name);
    return command.executeint() == 0;
}

void CProjectsDb::UpdateProjectName(long long rootFolderId, const std::string& name) {
    CSyncProjectPtr project = FindForRoot(rootFolderId);
    if (!project || project->name() == name) return;
    project->set_name(name);
    Update(project.Get());
}

bool CProjectsDb::UpdateOwner(CSyncProject* project, long long ownerId) {
    if (!project) return false;
    project->set_owner_id(ownerId);
    project->set_owner_null();
    Update(project);
    return true;
}

void CProjectsDb::Create(CSyncRoot* root) {
    root->Create(m_Connection);
    // UpdateCache reads the new row back by id, so the insert has to come first.
    UpdateCache(root);
    Notify([&](CProjectsDbClient* c) { c->OnRootFolderCreated(root); });
}

void CProjectsDb::Update(CSyncRoot* root) {
    if (root->id() == 0) return;
    if (!root->Update(m_Connection)) return;
    UpdateCache(root);
    Notify([&](CProjectsDbClient* c) { c->OnRootFolderUpdated(root); });
}

void CProjectsDb::Delete(CSyncRoot* root) {
    if (root->id() == 0) return;
    // Observers hear first, while the root and its projects can still be found; after DeleteCache
    // these look-ups come back empty.
    Notify([&](CProjectsDbClient* c) { c->OnRootFolderDeleted(root); });
    DeleteCache(root);
    root->Delete(m_Connection);
}

void CProjectsDb::Create(CSyncProject* project) {
    project->Create(m_Connection);
    UpdateCache(project);
    Notify([&](CProjectsDbClient* c) { c->OnProjectCreated(project); });
}

void CProjectsDb::Update(CSyncProject* project) {
    if (!project->Update(m_Connection)) return;
    UpdateCache(project);
    Notify([&](CProjectsDbClient* c) { c->OnProjectUpdated(project); });
}

void CProjectsDb::Delete(CSyncProject* project) {
    Notify([&](CProjectsDbClient* c) { c->OnProjectDeleted(project); });
    m_Projects.erase(project->folder_id());
    project->Delete(m_Connection);
}

// An existing entry is reloaded in place, not replaced, because project nodes and callers hold
// pointers to that same object; a new one would leave them with the old path. If root is the
// cached object itself, there is nothing to reload.
void CProjectsDb::UpdateCache(CSyncRoot* root) {
    auto it = m_Roots.find(root->id());
    if (it == m_Roots.end()) m_Roots[root->id()] = new CSyncRoot(m_Connection, root->id());
    else if (it->second.Get() != root) it->second->Load(m_Connection, root->id());
}

// Brings the cached node in line with the row just written. An unknown folder gets a fresh copy, a
// separate object makes the cached one reload, and the cached object itself is kept as it is; in
// the last two cases the link to the root is checked as well.
void CProjectsDb::UpdateCache(CSyncProject* project) {
    // A failed reload leaves no half-filled slot behind.
    const long long key = project->folder_id();
    auto it = m_Projects.find(key);
    if (it == m_Projects.end()) {
        CSyncProjectPtr loaded(new CSyncProject(m_Connection, project->id()));
        CSyncRootPtr root = LoadRoot(loaded->root_id());
        if (root) m_Projects[key] = SProjectNode{root, loaded};
        return;
    }
    if (it->second.m_Project.Get() != project) {
        try {
            it->second.m_Project->Load(m_Connection, project->id());
        } catch (...) {
            LogCurrentException("Projects db: project not kept; passing on", 4);
            m_Projects.erase(it);
            throw;
        }
    }
    // Also when the caller changed the cached object itself: a new root_id needs its root.
    if (!it->second.m_Root || it->second.m_Root->id() != it->second.m_Project->root_id())
        it->second.m_Root = LoadRoot(it->second.m_Project->root_id());
    // The new root_id may name a root that is not cached; dropping the node keeps the rule that
    // every node has a root.
    if (!it->second.m_Root) m_Projects.erase(it);
}

void CProjectsDb::DeleteCache(CSyncRoot* root) {
    const long long id = root->id();
    // The projects go with their root, since their nodes would otherwise keep the removed root
    // alive and HaveProjects would still report its path.
    std::erase_if(m_Projects, [id](const auto& entry) { return entry.second.m_Root->id() == id; });
    m_Roots.erase(id);
}

// Stored rows are matched to list by ProjectId: a match is updated and taken out of rows, an
// unmatched entry is inserted, and what remains in rows is deleted. Example: rows a and b against
// a list of a and c updates a, inserts c and deletes b.
void CProjectsDb::UpdateProjectInfoList(std::vector<SProjectInfo>& list) {
    std::map<std::string, CProjectInfoPtr> rows;
    {
        sqlite3x::sqlite3_command command(m_Connection, "select * from project_info");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            CProjectInfoPtr info(new CProjectInfo(reader));
            rows[info->fileid()] = info;
        }
    }
    const bool hadRows = !rows.empty();
    bool newSubscribed = false;
    sqlite3x::sqlite3_transaction transaction(m_Connection);
    for (SProjectInfo& entry : list) {
        auto it = rows.find(entry.ProjectId);
        if (it != rows.end()) {
            it->second->UpdateData(entry);
            it->second->Update(m_Connection);
            // UpdateData leaves known alone, so the entry receives the value stored before this
            // list arrived.
            entry.Known = it->second->known();
            rows.erase(it);
        } else {
            CProjectInfo info;
            info.UpdateData(entry);
            info.set_fileid(entry.ProjectId);
            info.set_known(entry.Subscribed);
            info.Create(m_Connection);
            if (entry.Subscribed) newSubscribed = true;
        }
    }
    for (auto& [fileId, info] : rows) info->Delete(m_Connection);
    // Only a list that meets an empty table and holds a subscribed project marks everything as
    // known; later lists leave new unsubscribed entries unknown.
    if (!hadRows && newSubscribed) {
        m_Connection.executenonquery("update project_info set known=1");
        for (SProjectInfo& entry : list) entry.Known = true;
    }
    transaction.commit();
}

void CProjectsDb::CommitProjectInfoList() { m_Connection.executenonquery("update project_info set known=1"); }

}  // namespace velko::sync
