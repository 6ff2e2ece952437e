// Projects from the service: where a subscribed project is to live, its creation with its root
// folder, and the service announcing an existing project again.
#include <gtest/gtest.h>

#include "Agent/sync/store/FolderStatusDb.h"
#include "Agent/sync/update/testing/ServerUpdateRows.h"
#include "common/os/FileSystem.h"

namespace velko::sync {
namespace {

using testing::CServerUpdateRowsTest;

// The helpers run RetrieveProjectRoot in a transaction and show the three properties a stored
// location may use, so that a test can check both the record and what is made of it.
class ProjectRootTest : public CServerUpdateRowsTest {
protected:
    // The defaults are values that a successful lookup does not produce, so a test can see which
    // outputs were left alone. RetrieveProjectRoot sets the folder name just for a stored path,
    // after its root was made; for a stored root id it stays "<unchanged>".
    struct SFound {
        bool found = false;
        long long rootId = -1;
        std::string folderName = "<unchanged>";
        int rootType = -1;
    };
    SFound Retrieve(const std::string& projectId) {
        SFound out;
        EXPECT_EQ(InTransaction([&](CServerUpdate& u) {
                      CSyncRootPtr root;
                      out.found = u.RetrieveProjectRoot(projectId, root, out.folderName);
                      // A refused lookup leaves the root null, also when a root was loaded but had
                      // the wrong type, so rootId stays -1 in the result.
                      if (root) {
                          out.rootId = root->id();
                          out.rootType = root->root_type();
                      }
                  }),
                  "");
        return out;
    }
    std::vector<std::string> RootProperties(const std::string& projectId) {
        return {Property("project-root-path-" + projectId), Property("project-root-fs-" + projectId),
                Property("project-root-id-" + projectId)};
    }
};

// Both forms of SetProjectRoot clear all three properties before they write, so a path and a root
// id are not left side by side. That matters because RetrieveProjectRoot looks for the id first,
// and a stale id would hide a newer path. Root id 0 clears the record and writes nothing, after
// which the lookup reports false and leaves the choice of the default root to its caller.
TEST_F(ProjectRootTest, EachFormReplacesTheOtherAndRootIdZeroStoresNothing) {
    const std::string none = "<none>";
    ASSERT_EQ(InTransaction([](CServerUpdate& u) { u.SetProjectRoot("7", FS_TYPE_VIRTUAL, "/home/u/Shared"); }), "");
    EXPECT_EQ(RootProperties("7"), (std::vector<std::string>{"/home/u/Shared", "0", none}));
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.SetProjectRoot("7", m_RootId); }), "");
    EXPECT_EQ(RootProperties("7"), (std::vector<std::string>{none, none, std::to_string(m_RootId)}));
    ASSERT_EQ(InTransaction([](CServerUpdate& u) { u.SetProjectRoot("7", FS_TYPE_REGULAR, "/home/u/Other"); }), "");
    EXPECT_EQ(RootProperties("7"), (std::vector<std::string>{"/home/u/Other", "1", none}));
    ASSERT_EQ(InTransaction([](CServerUpdate& u) { u.SetProjectRoot("7", 0LL); }), "");
    EXPECT_EQ(RootProperties("7"), (std::vector<std::string>{none, none, none}));
    EXPECT_FALSE(Retrieve("7").found);
}

// Project 1 names a master root, 2 an external one, 3 a root that does not exist, and 4 has a
// stored 0. The two refusals differ in their log line but look the same to the caller: false and a
// null root.
TEST_F(ProjectRootTest, AStoredRootIdFindsAMasterRootOnly) {
    long long external = 0, defaultRoot = 0;
    OnEngine([&] {
        external = testing::AddRoot(Engine(), m_Folder.File("epf"), EXTERNAL_PROJECT_FOLDER);
        CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, m_Folder.File("default"), true));
        Engine().ProjectsDb().Create(root.Get());
        defaultRoot = root->id();
        // The property is written directly because SetProjectRoot stores nothing for 0, so this
        // branch of the lookup could not be reached through it.
        Engine().PropertiesDb().Set("project-root-id-4", 0LL);
    });
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  u.SetProjectRoot("1", m_RootId);
                  u.SetProjectRoot("2", external);
                  u.SetProjectRoot("3", 999LL);
              }),
              "");
    struct SCase {
        const char* project;
        bool found;
        long long rootId;
        // A null entry means that the case makes no check of the log.
        const char* log;
    } cases[] = {
        {"1", true, m_RootId, nullptr},
        {"2", false, -1, "Sync subscribe ID 2: root ID "},
        {"3", false, -1, "Sync subscribe ID 3: root ID 999 not found"},
        // A stored 0 is the default master root.
        {"4", true, defaultRoot, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.project);
        const SFound found = Retrieve(c.project);
        EXPECT_EQ(found.found, c.found);
        EXPECT_EQ(found.rootId, c.rootId);
        EXPECT_EQ(found.folderName, "<unchanged>");
        if (c.log) {
            EXPECT_EQ(m_Log.Count(c.log, 1), 1u);
        }
    }
    // The external root's id is known just at run time, so the table holds the beginning of the
    // line and the full text is checked here.
    EXPECT_EQ(m_Log.Count("Sync subscribe ID 2: root ID " + std::to_string(external) + " is not MPF", 1), 1u);
}

// Project 2 asks for ".../ext/Mine/inner", which lies inside a project folder that is already
// there. RetrieveProjectRoot answers false whether the path cache throws or returns no root,
// except that a database error is passed on.
TEST_F(ProjectRootTest, AStoredPathBecomesAnExternalRootUnlessItLiesInsideAnother) {
    // An external project folder ".../ext/Mine", known to the path cache.
    const std::string epf = m_Folder.File("ext/Mine");
    OnEngine([&] {
        const long long root = testing::AddRoot(Engine(), m_Folder.File("ext"), EXTERNAL_PROJECT_FOLDER);
        CSyncItemPtr folder = testing::AddProject(Engine(), root, "Mine", "ext1");
        // The refusal below depends on this exact path, so it is confirmed before any location is
        // stored.
        ASSERT_EQ(Engine().PathCache().Path(folder.Get()), epf);
    });
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  u.SetProjectRoot("1", FS_TYPE_REGULAR, m_Folder.File("Team Share"));
                  u.SetProjectRoot("2", FS_TYPE_REGULAR, epf + "/inner");
              }),
              "");
    // The lookup creates the external root but leaves the stored properties in place. They go when
    // CreateProject calls ResetProjectRoot.
    const SFound made = Retrieve("1");
    EXPECT_TRUE(made.found);
    // The folder's name is the last component of the stored path.
    EXPECT_EQ(made.folderName, "Team Share");
    EXPECT_EQ(made.rootType, EXTERNAL_PROJECT_FOLDER);

    const SFound refused = Retrieve("2");
    EXPECT_FALSE(refused.found);
    EXPECT_EQ(refused.rootId, -1);
    EXPECT_EQ(m_Log.Count("Sync subscribe ID 2: cannot create EPF for path=" + epf + "/inner fs=1", 1), 1u);
}

class CreateProjectTest : public CServerUpdateRowsTest {
protected:
    // The entry stands for the folder on disk, from which CreateProject takes the local name,
    // time, size and inode. The inode is not 0 because 0 would be stored as a null node id.
    static CDirectoryEntry Entry(const std::string& name) {
        CDirectoryEntry entry;
        entry.m_Name = name;
        entry.m_ModificationTime = 1700000000;
        entry.m_Size = 0;
        entry.m_Inode = 77;
        return entry;
    }
};

// The order inside CreateProject is what counts here. The filter can be applied only once the root
// folder has its row, and the stored location is dropped last, when the project has its place. All
// calls share one transaction, so the properties are both written and used up before it ends.
TEST_F(CreateProjectTest, TheRootFolderComesFirstThenThePendingFilterAndTheRootPropertiesGo) {
    const std::string spec = "D";
    CSyncItemPtr made;
    // The counts at the end must cover this creation alone, without lines logged while the fixture
    // was set up.
    m_Log.Clear();
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  u.SetProjectRoot("55", m_RootId);
                  u.SetProjectFilter("55", &spec);
                  CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
                  made = u.CreateProject(root.Get(), Entry("Plans"), "55", "Plans", 9, PERM_UPDATE, false, 3);
              }),
              "");
    ASSERT_TRUE(made);
    CSyncItemPtr row = Row(made->id());
    EXPECT_EQ(row->status(), InSync);
    EXPECT_EQ(row->flags(), 0u);
    EXPECT_EQ(row->parent_id(), 0);
    EXPECT_EQ(row->name(), "Plans");
    EXPECT_EQ(row->srv_file_id(), "55");
    EXPECT_EQ(row->node_id(), 77);
    EXPECT_EQ(row->srv_last_mod_user_id(), 9);
    // The service's name and the folder's name are equal, so there is no separate original name to
    // remember.
    EXPECT_FALSE(row->has_original_name());
    EXPECT_EQ(row->signature(), "D");  // the filter stored at subscription
    EXPECT_EQ(Property("content-filter-55"), "<none>");
    EXPECT_EQ(Property("project-root-id-55"), "<none>");
    // The count is kept in the folder status store under the item's id, not in the item's row.
    EXPECT_EQ(Read<long>([&] { return Engine().FolderStatusDb().GetDownloadCount(made->id()); }), 3);
    // FindForRoot may return null, so the pointer is tested first and a missing project fails the
    // check below instead of crashing the read.
    const bool project = Read<bool>([&] {
        CSyncProjectPtr p = Engine().ProjectsDb().FindForRoot(made->id());
        return p && p->name() == "Plans" && p->owner_id() == 9 && p->root_id() == m_RootId;
    });
    EXPECT_TRUE(project);
    EXPECT_EQ(m_Log.Count("Create root folder: ", 3), 1u);
    EXPECT_EQ(m_Log.Count("Create project: ", 3), 1u);
}

// With merge set, the local name "plans local" stays and "Plans" becomes the server name, which
// makes the row ServerDirty with a rename requested. The original name stays unset because the
// service's name is compared with the server-side name, "Plans", and not with the local one.
TEST_F(CreateProjectTest, AMergedLocalFolderKeepsItsNameAndWaitsToBeRenamed) {
    CSyncItemPtr made;
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
                  made = u.CreateProject(root.Get(), Entry("plans local"), "56", "Plans", 9, PERM_UPDATE, true, 0);
              }),
              "");
    CSyncItemPtr row = Row(made->id());
    EXPECT_EQ(row->status(), ServerDirty);
    EXPECT_EQ(row->flags(), uint32_t(FLAG_REQ_RENAME));
    EXPECT_EQ(row->name(), "plans local");
    EXPECT_EQ(row->server_name(), "Plans");
    EXPECT_FALSE(row->has_original_name());
}

// The comparison ignores case, so "PLANS" against "plans" counts as equal and stores nothing.
// "a/b" against "a:b" differs, so the service's spelling is kept as the original name beside the
// local one.
TEST_F(CreateProjectTest, ANameThatDiffersOnlyInCaseIsNoNewOriginalButOtherNamesAre) {
    CSyncItemPtr same, other;
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
                  same = u.CreateProject(root.Get(), Entry("plans"), "57", "PLANS", 9, PERM_UPDATE, false, 0);
                  other = u.CreateProject(root.Get(), Entry("a:b"), "58", "a/b", 9, PERM_UPDATE, false, 0);
              }),
              "");
    EXPECT_FALSE(Row(same->id())->has_original_name());
    EXPECT_EQ(Row(other->id())->original_name(), "a/b");
}

class UpdateProjectTest : public CServerUpdateRowsTest {};

// The statuses fall into three groups. A local change or pending delete is overruled: the status
// starts again at InSync and the old flags are replaced, so FLAG_NOTIFY_DIRTY disappears. InSync,
// ServerDirty and PendingUpdate keep their status and flags and gain FLAG_MERGE, which is why
// FLAG_REQ_RENAME survives in the ServerDirty case. The remaining two return false and leave the
// project record alone; of these, an AgentObsolete row is deleted if it carries the announced id,
// and kept if it carries another.
TEST_F(UpdateProjectTest, TheRootFolderIsBroughtBackByItsStatus) {
    struct SCase {
        ESyncItemStatus status;
        uint32_t flags;
        const char* srvFileId;  // "id": the project's, "other": another one, "": none
        const char* localName;
        bool result;
        bool rowKept;
        ESyncItemStatus endStatus;
        uint32_t endFlags;
        bool projectUpdated;
    } cases[] = {
        {PendingDelete, FLAG_UNSUBSCRIBE, "id", "P", true, true, InSync, FLAG_MERGE, true},
        {AgentDirty, FLAG_NOTIFY_DIRTY, "id", "P", true, true, InSync, FLAG_MERGE, true},
        {DirtyRejected, FLAG_NOTIFY_DIRTY, "", "P", true, true, InSync, FLAG_MERGE, true},
        // A local name other than the project's keeps the service's name to rename to.
        {AgentDirty, FLAG_NOTIFY_DIRTY, "id", "P renamed", true, true, ServerDirty, FLAG_MERGE | FLAG_REQ_RENAME,
         true},
        {InSync, 0, "id", "P", true, true, InSync, FLAG_MERGE, true},
        {ServerDirty, FLAG_REQ_RENAME, "id", "P", true, true, ServerDirty, FLAG_REQ_RENAME | FLAG_MERGE, true},
        {PendingUpdate, 0, "id", "P", true, true, PendingUpdate, FLAG_MERGE, true},
        {AgentObsolete, 0, "id", "P", false, false, AgentObsolete, 0, false},
        {AgentObsolete, 0, "other", "P", false, true, AgentObsolete, 0, false},
        {NewPlaceholder, 0, "id", "P", false, true, NewPlaceholder, 0, false},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(n);
        CSyncItemPtr root;
        const std::string projectId = "p" + std::to_string(n);
        OnEngine([&] {
            // The project starts with a name such as "Q0", so finding "P" afterwards proves that
            // UpdateProject wrote the record.
            root = testing::AddProject(Engine(), m_RootId, "Q" + std::to_string(n), projectId);
            root->set_status(c.status);
            root->set_flags(c.flags);
            root->set_name(c.localName);
            if (std::string(c.srvFileId) == "other") root->set_srv_file_id("o" + std::to_string(n));
            else if (!*c.srvFileId) root->set_srv_file_id_null();
            Engine().ItemsDb().Update(root.Get(), NO_SYNC_OPERATION);
        });
        ++n;
        // Starting from the opposite value makes the check fail if the call's result is not
        // assigned.
        bool result = !c.result;
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                      CSyncItemPtr row = Engine().ItemsDb().Load(root->id());
                      result = u.UpdateProject(row.Get(), projectId, "P", 5, PERM_UPDATE);
                  }),
                  "");
        EXPECT_EQ(result, c.result);
        CSyncItemPtr row = Row(root->id());
        ASSERT_EQ(bool(row), c.rowKept);
        // For a row that was rightly deleted there is nothing left to compare, and the checks
        // below would dereference null.
        if (!row) continue;
        EXPECT_EQ(row->status(), c.endStatus);
        EXPECT_EQ(row->flags(), c.endFlags);
        const long long owner = Read<long long>([&] { return Engine().ProjectsDb().FindForRoot(root->id())->owner_id(); });
        const std::string name = Read<std::string>([&] { return Engine().ProjectsDb().FindForRoot(root->id())->name(); });
        // Owner and name must both be changed or both be untouched, so each is compared with the
        // same expectation.
        EXPECT_EQ(owner == 5, c.projectUpdated);
        EXPECT_EQ(name == "P", c.projectUpdated);
        if (c.projectUpdated) {
            EXPECT_EQ(row->srv_file_id(), projectId);
            EXPECT_EQ(row->srv_last_mod_user_id(), 5);
        }
    }
}

// The folder has no parent, as a project's root folder would, but no project record points to it.
// UpdateProject looks for the record before it considers the status, so it throws before it
// changes the row. InTransaction returns the error's text, which ends in an empty path because the
// exception is given an empty string.
TEST_F(UpdateProjectTest, ARootFolderWithoutProjectIsAConsistencyError) {
    CSyncItemPtr loose = AddOnEngine(0, ITEM_TYPE_FOLDER, "loose", InSync, 0, "901");
    const std::string error = InTransaction([&](CServerUpdate& u) {
        u.UpdateProject(loose.Get(), "901", "loose", 5, PERM_UPDATE);
    });
    EXPECT_EQ(error, "Project not found for root item [itemId=" + std::to_string(loose->id()) + " path=]");
}

}  // namespace
}  // namespace velko::sync
