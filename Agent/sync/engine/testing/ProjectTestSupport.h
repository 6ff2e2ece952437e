/*
 * Captures what the engine reports to its agent so that a test can read it back, and seeds the
 * engine's tables directly. The recording overrides and the readers of CProjectAgent share one
 * mutex, so a test may poll from a different thread than the one that notifies. The free functions
 * link up through ids: AddRoot returns the id that AddProject takes as rootId. MakeProject and
 * NewItem only fill objects in memory, while the Add functions write rows.
 */
#pragma once
// Test support of the project side of the engine: an agent that also records the project
// notifications, and roots, projects and project_info rows made in the engine's tables.
// The table helpers run on the engine thread (inside CEngineFixture::OnEngine).
#include <mutex>
#include <string>
#include <vector>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"

namespace velko::sync::testing {

// None of the overrides forwards to CRecordingAgent, so the base class does not see these calls.
// Lists and counters only grow; a test interested in one step compares with the values it read
// before it.
class CProjectAgent : public CRecordingAgent {
public:
    struct SList {
        EProjectListResult result;
        SProjectListResponse response;
    };

    void NotifyProjectList(EProjectListResult result, const SProjectListResponse& response) override {
        std::lock_guard<std::mutex> g(m_Lock);
        // The entry holds the response by value, so it outlives the caller's reference.
        m_Lists.push_back({result, response});
    }
    void NotifySubscribedFolderListChanged() override {
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_FolderListChanges;
    }
    void NotifyProjectQuotaStatusChanged(const std::string& id, const std::string& name, bool outOfQuota) override {
        std::lock_guard<std::mutex> g(m_Lock);
        // Id "P1", name "Docs" and outOfQuota true are kept as "P1:Docs:1".
        m_QuotaChanges.push_back(id + ":" + name + ":" + (outOfQuota ? "1" : "0"));
    }
    void NotifyUpdateProcessed(int64_t parentId, int64_t itemId, const std::string& path,
                               os::EStatusCode status) override {
        std::lock_guard<std::mutex> g(m_Lock);
        // Parent 5, item 7, path "a/b.txt" and status 0 give "5,7,a/b.txt,0". Commas in the path
        // are not escaped.
        m_UpdatesProcessed.push_back(std::to_string(parentId) + "," + std::to_string(itemId) + "," + path + "," +
                                     std::to_string(int(status)));
    }
    void ReportEncryptionDetected(const StringMap&) override {
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_EncryptionReports;
    }
    void NotifyDroppedChange(EDropModificationReason reason, const std::string& path) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_DroppedChanges.push_back(std::to_string(int(reason)) + ":" + path);
    }

    std::vector<SList> Lists() {
        std::lock_guard<std::mutex> g(m_Lock);
        // The copy is made before the guard releases the lock, so the caller can walk it while new
        // notifications arrive.
        return m_Lists;
    }
    int FolderListChanges() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_FolderListChanges;
    }
    std::vector<std::string> QuotaChanges() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_QuotaChanges;
    }
    std::vector<std::string> UpdatesProcessed() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_UpdatesProcessed;
    }
    int EncryptionReports() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_EncryptionReports;
    }
    // "<reason>:<path>" of each dropped-change notice.
    std::vector<std::string> DroppedChanges() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_DroppedChanges;
    }

private:
    // Not recursive: a method holding it must not call another method of this class that locks.
    std::mutex m_Lock;
    std::vector<SList> m_Lists;                  // guarded by m_Lock
    int m_FolderListChanges = 0;                 // guarded by m_Lock
    std::vector<std::string> m_QuotaChanges;     // guarded by m_Lock
    std::vector<std::string> m_UpdatesProcessed;  // guarded by m_Lock
    int m_EncryptionReports = 0;                 // guarded by m_Lock
    std::vector<std::string> m_DroppedChanges;   // guarded by m_Lock
};

inline SProjectInfo MakeProject(const std::string& id, const std::string& name, bool subscribed, bool known = true) {
    SProjectInfo info;
    info.ProjectId = id;
    info.Name = name;
    info.Subscribed = subscribed;
    info.Known = known;
    // An unsubscribed project still gets PERM_PROJECT_UPDATE; only PERM_SUBSCRIBED depends on the
    // argument.
    info.Permissions = subscribed ? EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE) : PERM_PROJECT_UPDATE;
    return info;
}

inline int64_t AddRoot(CUpdateEngine& engine, const std::string& path, ESyncRootType type = MASTER_PROJECT_FOLDER,
                       EFsType fs = FS_TYPE_REGULAR) {
    CSyncRootPtr root(new CSyncRoot(fs, type, path, false));
    engine.ProjectsDb().Create(root.Get());
    // Read after Create, because the root was constructed without an id.
    return root->id();
}

// The item is not stored; the caller passes it to the database. Every item starts InSync with the
// same mtime and size, so a test that needs a difference sets it afterwards.
inline CSyncItemPtr NewItem(int64_t parentId, ESyncItemType type, const std::string& name, EItemPermissions perms) {
    CSyncItemPtr item(new CSyncItem(type, name));
    item->set_parent_id(parentId);
    item->set_mtime(10);
    item->set_size(0);
    item->set_status(InSync);
    item->set_flags(0);
    item->set_permissions(perms);
    item->set_content_flags(0);
    return item;
}

// A project of the root with its root folder item (server id srvId).
inline CSyncItemPtr AddProject(CUpdateEngine& engine, int64_t rootId, const std::string& name,
                               const std::string& srvId,
                               EItemPermissions perms = EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE)) {
    CSyncProjectPtr project(new CSyncProject());
    project->set_root_id(rootId);
    project->set_name(name);
    // Parent id 0 marks the top of a project: CCommandContext::LoadParent looks up no parent for
    // it.
    CSyncItemPtr folder = NewItem(0, ITEM_TYPE_FOLDER, name, perms);
    folder->set_srv_file_id(srvId);
    engine.ItemsDb().CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
    return folder;
}

inline void AddProjectInfoRow(CUpdateEngine& engine, const SProjectInfo& info) {
    CProjectInfoPtr row(new CProjectInfo());
    row->set_fileid(info.ProjectId);
    row->UpdateData(info);
    // Set after UpdateData, so the row ends up with info.Known whatever UpdateData did to that
    // field.
    row->set_known(info.Known);
    row->Create(engine.ProjectsDb().Connection());
}

}  // namespace velko::sync::testing
