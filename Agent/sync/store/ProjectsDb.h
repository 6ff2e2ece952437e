#pragma once
// The roots and projects of the sync database (sync_roots, sync_projects) and the server's
// project list (project_info). Every root and project is cached: look-ups never read the
// database, writes go through to it and then refresh the cache's own copy, and the observers hear
// of every root and project created, updated or deleted, in registration order, with the object
// the caller passed in.
//
// Engine thread only; nothing is locked.
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/store/ProjectInfo.h"
#include "Agent/sync/store/SyncProject.h"
#include "Agent/sync/store/SyncRoot.h"

namespace velko::sync {

// One line of the project list file: a master root, or a project with its local folder.
struct SProjectListEntry {
    EFsType FsType = FS_TYPE_REGULAR;
    ESyncRootType RootType = MASTER_PROJECT_FOLDER;
    std::string ServerId;
    std::string Path;
    bool IsDefault = false;

    bool operator==(const SProjectListEntry&) const = default;
};

struct SProjectNode {
    CSyncRootPtr m_Root;
    CSyncProjectPtr m_Project;
};

class CProjectsDbClient {
public:
    virtual void OnRootFolderCreated(CSyncRoot*) {}
    virtual void OnRootFolderUpdated(CSyncRoot*) {}
    virtual void OnRootFolderDeleted(CSyncRoot*) {}
    virtual void OnProjectCreated(CSyncProject*) {}
    virtual void OnProjectUpdated(CSyncProject*) {}
    virtual void OnProjectDeleted(CSyncProject*) {}

protected:
    ~CProjectsDbClient() = default;
};

class CProjectsDb {
public:
    explicit CProjectsDb(sqlite3x::sqlite3_connection& connection) : m_Connection(connection) {}
    CProjectsDb(const CProjectsDb&) = delete;
    CProjectsDb& operator=(const CProjectsDb&) = delete;

    void AddClient(CProjectsDbClient* client) { m_Clients.push_back(client); }
    void RemoveClient(CProjectsDbClient* client);

    // The null root anew, then both caches from the tables.
    void Initialize();
    // Throws CConsistencyError "sync_roots item not found" for a project whose root row is missing.
    void LoadProjects();
    // The engine empties the projects cache when it closes the database.
    void ClearProjectsCache() { m_Projects.clear(); }

    CSyncRootPtr LoadRoot(long long rootId) const;
    CSyncRootPtr DefaultRoot() const;
    CSyncProjectPtr FindForRoot(long long rootFolderId) const;
    CSyncRootPtr RootForFolderId(long long rootFolderId) const;
    bool IsExternal(long long rootFolderId) const;
    bool HaveProjects(const std::string& path) const;
    // Master roots first (not for external ones), then the projects with a server id; unless
    // all, only projects whose root folder is InSync, AgentDirty, ServerDirty or PendingDelete.
    std::vector<SProjectListEntry> ProjectsInSyncRoot(const CSyncRoot* root, bool all);
    bool ProjectNameAvailable(const std::string& name);
    void UpdateProjectName(long long rootFolderId, const std::string& name);
    bool UpdateOwner(CSyncProject* project, long long ownerId);

    void Create(CSyncRoot* root);
    void Update(CSyncRoot* root);
    void Delete(CSyncRoot* root);
    void Create(CSyncProject* project);
    void Update(CSyncProject* project);
    void Delete(CSyncProject* project);

    void UpdateCache(CSyncRoot* root);
    void UpdateCache(CSyncProject* project);
    void DeleteCache(CSyncRoot* root);

    template <class Op>
    void Traverse(Op&& op) {
        for (auto& [id, node] : m_Projects) op(node);
    }
    template <class Op>
    void TraverseRoots(Op&& op) {
        for (auto& [id, root] : m_Roots) op(root.Get());
    }
    template <class Op>
    void TraverseSubscribedProjectInfo(Op&& op) {
        if (!m_Connection.isopen()) return;
        sqlite3x::sqlite3_command command(m_Connection, "select * from project_info where subscribed=1");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            CProjectInfoPtr info(new CProjectInfo(reader));
            op(info.Get());
        }
    }

    // Reconciles project_info with the server's list in one transaction; sets each entry's Known.
    void UpdateProjectInfoList(std::vector<SProjectInfo>& list);
    void CommitProjectInfoList();

    sqlite3x::sqlite3_connection& Connection() { return m_Connection; }

private:
    template <class F>
    void Notify(F f) {
        for (CProjectsDbClient* client : m_Clients) f(client);
    }

    std::vector<CProjectsDbClient*> m_Clients;
    sqlite3x::sqlite3_connection& m_Connection;
    std::map<long long, CSyncRootPtr> m_Roots;
    std::map<long long, SProjectNode> m_Projects;
    CSyncRootPtr m_NullRoot;
};

}  // namespace velko::sync
