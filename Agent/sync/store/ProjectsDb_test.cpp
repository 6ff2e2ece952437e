/*
 * Runs the projects database against SQLite tables and checks the answers of the cache, the rows
 * read with direct SQL and the events an observer logged. The fixture registers one observer with
 * both the projects and the items database, and helpers add roots and project folders. Several
 * tests change the tables behind the cache's back, which shows whether an answer came from the
 * cache or from a row. Others cover the project list and the reconciliation of project_info.
 */
#include "Agent/sync/store/ProjectsDb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"

namespace velko::sync {
namespace {

using ::testing::ElementsAre;

class ProjectsDbTest : public ::testing::Test, public testing::CTablesFixture {
protected:
    void SetUp() override {
        m_Projects.AddClient(&m_Observer);
        m_Items.AddClient(&m_Observer);
    }
};

// Root id 0 is answered by an object outside the root map, so LoadRoot(0) finds it but
// TraverseRoots does not count it. Update and Delete return at once for id 0, before any statement
// or event, even though the path was changed.
TEST_F(ProjectsDbTest, NullRootIsNeverStoredAndIgnoresWrites) {
    CSyncRootPtr null = m_Projects.LoadRoot(0);
    ASSERT_TRUE(null);
    EXPECT_EQ(null->fs_type(), FS_TYPE_NULL);
    EXPECT_EQ(null->root_type(), MASTER_PROJECT_FOLDER);
    EXPECT_EQ(null->path(), "");
    EXPECT_FALSE(m_Projects.LoadRoot(1));
    null->set_path("/x");
    m_Projects.Update(null.Get());
    m_Projects.Delete(null.Get());
    EXPECT_TRUE(m_Observer.m_Log.empty());
    EXPECT_EQ(m_Db.executeint("select count() from sync_roots"), 0);
    int roots = 0;
    m_Projects.TraverseRoots([&](CSyncRoot*) { ++roots; });
    EXPECT_EQ(roots, 0);
}

TEST_F(ProjectsDbTest, ProjectWithoutRootRowStopsTheLoad) {
    CSyncRootPtr root = AddRoot("/m");
    AddProject(*root, "P");
    // Direct SQL removes the root's row while the cache still has it. LoadProjects clears the
    // cache first, so the project finds no root and the error carries the missing root's id.
    m_Db.executenonquery("delete from sync_roots");
    try {
        m_Projects.LoadProjects();
        FAIL() << "no error";
    } catch (const CConsistencyError& e) {
        EXPECT_EQ(e.Message(), "sync_roots item not found");
        EXPECT_EQ(e.ItemId(), root->id());
    }
}

TEST_F(ProjectsDbTest, RootUpdateWritesOnlyChangesAndFailsOnAVanishedRow) {
    CSyncRootPtr root = AddRoot("/m");
    m_Observer.m_Log.clear();
    m_Projects.Update(root.Get());  // nothing changed
    EXPECT_TRUE(m_Observer.m_Log.empty());
    root->set_path("/n");
    m_Projects.Update(root.Get());
    EXPECT_THAT(m_Observer.m_Log, ElementsAre("RootUpdated /n"));
    // With the row gone, an update that has a changed column finds nothing to write and throws
    // instead of passing as a success.
    m_Db.executenonquery("delete from sync_roots");
    root->set_path("/o");
    try {
        m_Projects.Update(root.Get());
        FAIL() << "no error";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "update of non-existent root_folder");
    }
}

TEST_F(ProjectsDbTest, CacheKeepsItsOwnCopies) {
    CSyncRootPtr root = AddRoot("/m");
    CSyncRootPtr cached = m_Projects.LoadRoot(root->id());
    EXPECT_NE(cached.Get(), root.Get());  // the caller's object is never cached
    root->set_path("/renamed");
    m_Projects.Update(root.Get());
    // The pointer taken before the update still has to be the cached one, because project nodes
    // share it.
    EXPECT_EQ(m_Projects.LoadRoot(root->id()).Get(), cached.Get());
    EXPECT_EQ(cached->path(), "/renamed");  // reloaded in place

    CSyncItemPtr folder = AddProject(*root, "P");
    CSyncProjectPtr project = m_Projects.FindForRoot(folder->id());
    ASSERT_TRUE(project);
    m_Projects.UpdateProjectName(folder->id(), "Q");
    EXPECT_EQ(m_Projects.FindForRoot(folder->id())->name(), "Q");
    EXPECT_EQ(m_Db.executestring("select name from sync_projects"), "Q");
    // The pointer is the cached object, so UpdateCache has no reload to do here; the owner column
    // is emptied while owner_id becomes 77.
    EXPECT_TRUE(m_Projects.UpdateOwner(project.Get(), 77));
    EXPECT_FALSE(m_Projects.UpdateOwner(nullptr, 77));
    EXPECT_EQ(m_Db.executeint("select count() from sync_projects where owner is null and owner_id=77"), 1);
}

TEST_F(ProjectsDbTest, DeletedRootIsToldWhileStillCached) {
    CSyncRootPtr root = AddRoot("/e", EXTERNAL_PROJECT_FOLDER);
    CSyncItemPtr folder = AddProject(*root, "P");
    struct CCheck : CProjectsDbClient {
        CProjectsDb* m_Db;
        long long m_Folder;
        bool m_Seen = false;
        void OnRootFolderDeleted(CSyncRoot* r) override {
            // All three look-ups run inside the callback, so they succeed only if the observer is
            // told before DeleteCache has removed the root and its projects.
            m_Seen = m_Db->LoadRoot(r->id()) && m_Db->FindForRoot(m_Folder) && m_Db->IsExternal(m_Folder);
        }
    } check;
    check.m_Db = &m_Projects;
    check.m_Folder = folder->id();
    m_Projects.AddClient(&check);
    const long long rootId = root->id();
    m_Projects.Delete(root.Get());
    EXPECT_TRUE(check.m_Seen);
    EXPECT_FALSE(m_Projects.LoadRoot(rootId));
    EXPECT_FALSE(m_Projects.FindForRoot(folder->id()));
    EXPECT_FALSE(m_Projects.IsExternal(folder->id()));
    // The local check object goes away before the fixture's m_Projects does, so it must be
    // unregistered here.
    m_Projects.RemoveClient(&check);
}

TEST_F(ProjectsDbTest, LookupsAnswerFromTheCache) {
    CSyncRootPtr a = AddRoot("/a");
    CSyncRootPtr b = AddRoot("/b", MASTER_PROJECT_FOLDER, true);
    CSyncItemPtr pa = AddProject(*a, "PA");
    EXPECT_EQ(m_Projects.DefaultRoot()->id(), b->id());
    EXPECT_TRUE(m_Projects.HaveProjects("/a"));
    EXPECT_FALSE(m_Projects.HaveProjects("/b"));
    EXPECT_FALSE(m_Projects.HaveProjects("/A"));
    EXPECT_EQ(m_Projects.RootForFolderId(pa->id())->id(), a->id());
    // The tables can vanish: look-ups do not read them.
    m_Db.executenonquery("drop table sync_roots");
    EXPECT_EQ(m_Projects.LoadRoot(a->id())->path(), "/a");
    EXPECT_FALSE(m_Projects.IsExternal(pa->id()));
}

// The status number is part of each name, so the expected p0, p1, p2 and p6 are InSync,
// AgentDirty, ServerDirty and PendingDelete. The helper prints an entry as its path, a star for a
// default root, a bar and the server id.
TEST_F(ProjectsDbTest, ProjectsInSyncRootListsMasterRootsThenProjectsByStatus) {
    CSyncRootPtr m = AddRoot("/m", MASTER_PROJECT_FOLDER, true);
    CSyncRootPtr e = AddRoot("/e", EXTERNAL_PROJECT_FOLDER);
    const ESyncItemStatus statuses[] = {InSync,        AgentDirty,     ServerDirty,    AgentObsolete,
                                        DirtyRejected, NewPlaceholder, PendingDelete, PendingUpdate};
    for (ESyncItemStatus s : statuses) AddProject(*m, "p" + std::to_string(s), s);
    AddProject(*e, "ext");
    CSyncItemPtr local = NewItem(0, ITEM_TYPE_FOLDER, "nosrv");  // no server id yet: never listed
    CSyncProjectPtr project(new CSyncProject());
    project->set_root_id(m->id());
    project->set_name("nosrv");
    m_Items.CreateProject(project.Get(), local.Get(), CL_PROJECT_CREATE);

    auto paths = [](const std::vector<SProjectListEntry>& entries) {
        std::vector<std::string> out;
        for (const SProjectListEntry& x : entries) out.push_back(x.Path + (x.IsDefault ? "*" : "") + "|" + x.ServerId);
        return out;
    };
    EXPECT_THAT(paths(m_Projects.ProjectsInSyncRoot(nullptr, false)),
                ElementsAre("/m*|", "/m/p0|srv-p0", "/m/p1|srv-p1", "/m/p2|srv-p2", "/m/p6|srv-p6", "/e/ext|srv-ext"));
    // Ten entries: /m itself, its eight projects and /e/ext. The external root /e is not listed as
    // a root, and nosrv is missing because it has no server id.
    EXPECT_EQ(m_Projects.ProjectsInSyncRoot(nullptr, true).size(), 10u);
    EXPECT_THAT(paths(m_Projects.ProjectsInSyncRoot(e.Get(), false)), ElementsAre("/e/ext|srv-ext"));
    // With name set to NULL, ifnull takes server_name, so the path changes from /e/ext to
    // /e/SrvName.
    m_Db.executenonquery("update sync_items set name=null, server_name='SrvName' where srv_file_id='srv-ext'");
    EXPECT_THAT(paths(m_Projects.ProjectsInSyncRoot(e.Get(), false)), ElementsAre("/e/SrvName|srv-ext"));
}

// Moving a project to another root through the cached object kept the old root in the cache.
TEST_F(ProjectsDbTest, AProjectMovedToAnotherRootIsFoundUnderTheNewOne) {
    CSyncRootPtr a = AddRoot("/a");
    CSyncRootPtr b = AddRoot("/b");
    CSyncItemPtr folder = AddProject(*a, "P");
    // The first pass moves the project from /a to /b through the cached object, where UpdateCache
    // has no reload to do and must only renew the root link. The second moves it back through a
    // separately loaded copy, where the cached object is reloaded first.
    for (bool cachedObject : {true, false}) {
        SCOPED_TRACE(cachedObject ? "the cached object" : "a copy");
        CSyncRootPtr target = m_Projects.RootForFolderId(folder->id())->id() == a->id() ? b : a;
        CSyncProjectPtr project = cachedObject ? m_Projects.FindForRoot(folder->id())
                                               : CSyncProjectPtr(new CSyncProject(m_Db, m_Projects.FindForRoot(folder->id())->id()));
        project->set_root_id(target->id());
        m_Projects.Update(project.Get());
        EXPECT_EQ(m_Projects.RootForFolderId(folder->id())->id(), target->id());
    }
}

// The names come from the service; joined as given they pointed the project list outside the root.
TEST_F(ProjectsDbTest, ProjectsWhoseNamesCannotBeFolderNamesAreLeftOutOfTheList) {
    CSyncRootPtr m = AddRoot("/m", MASTER_PROJECT_FOLDER, true);
    AddProject(*m, "good");
    for (const char* bad : {"a/b", "..", "x/../../etc", ".", "z"}) AddProject(*m, bad);
    // The name z is usable, so its row is emptied afterwards: name becomes NULL and server_name an
    // empty string, which ifnull passes on and the check for empty names rejects.
    m_Db.executenonquery("update sync_items set name=null, server_name='' where srv_file_id='srv-z'");
    std::vector<std::string> listed;
    for (const SProjectListEntry& x : m_Projects.ProjectsInSyncRoot(nullptr, true)) listed.push_back(x.Path);
    EXPECT_THAT(listed, ElementsAre("/m", "/m/good"));
}

TEST_F(ProjectsDbTest, ProjectNamesAreTakenRegardlessOfLetterCase) {
    CSyncRootPtr m = AddRoot("/m");
    AddProject(*m, "Straße");
    EXPECT_FALSE(m_Projects.ProjectNameAvailable("Straße"));
    EXPECT_FALSE(m_Projects.ProjectNameAvailable("straße"));
    EXPECT_TRUE(m_Projects.ProjectNameAvailable("Strasse2"));
}

SProjectInfo Info(const std::string& id, bool subscribed, const std::string& message = std::string()) {
    SProjectInfo info;
    info.ProjectId = id;
    info.Name = "n" + id;
    info.Owner = "o";
    info.Subscribed = subscribed;
    info.EncryptedMessage = message;
    info.FullShare = true;
    return info;
}

TEST_F(ProjectsDbTest, ProjectInfoReconciliation) {
    // A first list with a subscribed project makes everything known.
    std::vector<SProjectInfo> list = {Info("a", false, "secret"), Info("b", true)};
    // The table is empty and b is subscribed, so both rows and both entries become known, although
    // a is not subscribed.
    m_Projects.UpdateProjectInfoList(list);
    EXPECT_TRUE(list[0].Known && list[1].Known);
    EXPECT_EQ(m_Db.executeint("select count() from project_info where known=1"), 2);

    // Later: "a" updated (message now empty -> NULL), "b" gone, "c" new and unknown.
    list = {Info("a", false), Info("c", false)};
    // The table has rows now, so the step that marks everything is skipped: a keeps its stored
    // known, c is stored as unknown because it is not subscribed, and b is deleted as a leftover.
    m_Projects.UpdateProjectInfoList(list);
    EXPECT_TRUE(list[0].Known);
    EXPECT_FALSE(list[1].Known);
    EXPECT_EQ(m_Db.executeint("select count() from project_info where fileid='a' and encrypted_message is null"), 1);
    EXPECT_EQ(m_Db.executeint("select count() from project_info where fileid='b'"), 0);
    int subscribed = 0;
    m_Projects.TraverseSubscribedProjectInfo([&](CProjectInfo*) { ++subscribed; });
    EXPECT_EQ(subscribed, 0);
    CProjectInfo::SetSubscribed(m_Db, "c", true);
    m_Projects.TraverseSubscribedProjectInfo([&](CProjectInfo* i) { EXPECT_EQ(i->fileid(), "c"); ++subscribed; });
    EXPECT_EQ(subscribed, 1);
    m_Projects.CommitProjectInfoList();
    EXPECT_EQ(m_Db.executeint("select count() from project_info where known=0"), 0);

    // A failure inside the transaction keeps the previous rows.
    m_Db.executenonquery("create trigger no_d before insert on project_info when new.fileid='d' begin "
                         "select raise(abort, 'refused'); end");
    list = {Info("d", true)};
    // The trigger aborts the insert of d, so the exception leaves before commit and the rows a and
    // c are still there.
    EXPECT_THROW(m_Projects.UpdateProjectInfoList(list), sqlite3x::database_error);
    EXPECT_EQ(m_Db.executeint("select count() from project_info"), 2);
}

TEST_F(ProjectsDbTest, ProjectInfoUpdateRewritesEveryServerColumn) {
    std::vector<SProjectInfo> list = {Info("a", true, "m")};
    m_Projects.UpdateProjectInfoList(list);
    CProjectInfoPtr row = CProjectInfo::Find(m_Db, "a");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->encrypted_message(), "m");
    EXPECT_FALSE(CProjectInfo::Find(m_Db, "zz"));
    row->UpdateData(list[0]);
    // The same entry is applied again, yet every bit but those of the file id and known is set:
    // UpdateData marks its columns without comparing values.
    EXPECT_EQ(row->m_ChangedColumns, 0xFFFFu & ~((1u << CProjectInfo::COL_FILEID) | (1u << CProjectInfo::COL_KNOWN)));
    m_Db.executenonquery("delete from project_info");
    try {
        row->Update(m_Db);
        FAIL() << "no error";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "update of non-existent project_info");
    }
    // On a closed connection the traversal returns before it prepares a statement, so the callback
    // count stays 0 and nothing throws.
    m_Db.Close();
    int calls = 0;
    m_Projects.TraverseSubscribedProjectInfo([&](CProjectInfo*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velko::sync
