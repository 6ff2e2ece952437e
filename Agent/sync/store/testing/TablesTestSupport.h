/*
 * Gives store tests a working database and short ways to fill it. The fixture opens the file,
 * prepares the tables and then offers builders that go through the real stores, so the rows and
 * their side effects are those of normal use. Roots come first, then projects under a root, then
 * items under a project's folder, since each step needs the id of the one before. The observer
 * turns callbacks into text lines that a test can compare in order.
 */
#pragma once
// A sync database with its roots/projects and items tables, a recording observer of both, and
// small builders for roots, projects and items.
#include <string>
#include <vector>

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/testing/SyncDbTestSupport.h"

namespace velko::sync::testing {

// Writes one line per notification: "<callback> <id or name>[ <operation>]".
class CRecordingObserver : public CItemsDbClient, public CProjectsDbClient {
public:
    void OnItemPreCreate(CSyncItem* i, ESyncOperation op) override { Log("PreCreate", i->LocalName(), op); }
    void OnItemCreated(CSyncItem* i, ESyncOperation op) override { Log("Created", i->LocalName(), op); }
    void OnItemPreUpdate(CSyncItem* i, ESyncOperation op) override { Log("PreUpdate", i->LocalName(), op); }
    void OnItemPostUpdate(CSyncItem* i, ESyncOperation op) override { Log("PostUpdate", i->LocalName(), op); }
    void OnItemDeleted(CSyncItem* i, ESyncOperation op) override { Log("Deleted", i->LocalName(), op); }
    // The id argument is not logged; the name is taken from the item object, which is still at
    // hand after its row is gone.
    void OnItemPostDeleted(long long, CSyncItem* i) override { m_Log.push_back("PostDeleted " + i->LocalName()); }
    void OnRootFolderCreated(CSyncRoot* r) override { m_Log.push_back("RootCreated " + r->path()); }
    void OnRootFolderUpdated(CSyncRoot* r) override { m_Log.push_back("RootUpdated " + r->path()); }
    void OnRootFolderDeleted(CSyncRoot* r) override { m_Log.push_back("RootDeleted " + r->path()); }
    void OnProjectCreated(CSyncProject* p) override { m_Log.push_back("ProjectCreated " + p->name()); }
    void OnProjectUpdated(CSyncProject* p) override { m_Log.push_back("ProjectUpdated " + p->name()); }
    void OnProjectDeleted(CSyncProject* p) override { m_Log.push_back("ProjectDeleted " + p->name()); }

    std::vector<std::string> m_Log;

private:
    void Log(const char* what, const std::string& name, ESyncOperation op) {
        // An operation with the value zero adds nothing, so such a line is just "Created a.txt",
        // without a trailing space.
        m_Log.push_back(std::string(what) + " " + name + (op ? std::string(" ") + EnumString(op) : std::string()));
    }
};

class CTablesFixture {
public:
    // Both stores are built on m_Db while it is still closed, so the file must be opened before
    // Initialize. The observer is not registered here; a test that reads its log has to do that.
    CTablesFixture() : m_Projects(m_Db), m_Items(m_Db, &m_Projects) {
        m_Db.Open(m_Dir.File("sync_r1.db"));
        m_Projects.Initialize();
    }

    // Builds the item in memory only. A file gets size 100 and any other type 0; tests that need
    // other values can set them before storing it.
    static CSyncItemPtr NewItem(long long parentId, ESyncItemType type, const std::string& name) {
        CSyncItemPtr item(new CSyncItem(type, name));
        item->set_parent_id(parentId);
        item->set_mtime(10);
        item->set_size(type == ITEM_TYPE_FILE ? 100 : 0);
        item->set_status(InSync);
        item->set_flags(0);
        item->set_permissions(PERM_UPDATE);
        return item;
    }
    CSyncItemPtr Add(long long parentId, ESyncItemType type, const std::string& name) {
        CSyncItemPtr item = NewItem(parentId, type, name);
        m_Items.Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    // The returned root carries the id that AddProject puts into root_id, so a root has to be
    // stored before its projects.
    CSyncRootPtr AddRoot(const std::string& path, ESyncRootType type = MASTER_PROJECT_FOLDER, bool isDefault = false) {
        CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, type, path, isDefault));
        m_Projects.Create(root.Get());
        return root;
    }
    // A project and its root folder item (named like the project, with a server id).
    CSyncItemPtr AddProject(const CSyncRoot& root, const std::string& name, ESyncItemStatus status = InSync) {
        CSyncProjectPtr project(new CSyncProject());
        project->set_root_id(root.id());
        project->set_name(name);
        // Parent 0 makes this a top folder. The project's folder_id is not set here, as the folder
        // has no row yet; both records go to CreateProject together. For the name "Plans" the
        // server id is "srv-Plans".
        CSyncItemPtr folder = NewItem(0, ITEM_TYPE_FOLDER, name);
        folder->set_srv_file_id("srv-" + name);
        folder->set_status(status);
        m_Items.CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
        return folder;
    }

    // Order matters: the stores refer to m_Db and m_Items also to m_Projects, so each is destroyed
    // before what it uses, and the folder goes last.
    velko::testing::CTempDir m_Dir;
    CClockScope m_Clock;
    CSyncDb m_Db;
    CProjectsDb m_Projects;
    CItemsDb m_Items;
    CRecordingObserver m_Observer;
};

}  // namespace velko::sync::testing
