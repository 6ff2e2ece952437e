#include "Agent/sync/roots/ProjectFolderManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Agent/sync/roots/testing/RootsTestSupport.h"

namespace velko::sync {
namespace {

using testing::CRootsFixture;
using testing::MakeConfig;

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool InJournal(const std::string& entry) {
    for (const std::string& e : StandinJournal())
        if (e == entry) return true;
    return false;
}

class ManagerTest : public ::testing::Test, public CRootsFixture {
protected:
    void SetUp() override { ClearStandinJournal(); }
    void TearDown() override { SetRootServicesHookForTests(nullptr); }

    void StartEngine(CSyncConfigPtr config = {}) {
        if (!config) config = MakeConfig(m_Folder.Path());
        StartWith(config);
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    }
    CProjectFolderManager& Manager() { return Engine().ProjectFolders(); }
    // Root id → root path of the manager's folders.
    std::map<long long, std::string> Folders() {
        return Read<std::map<long long, std::string>>([this] {
            std::map<long long, std::string> out;
            for (auto& [id, folder] : Manager().Folders()) out[id] = folder->RootPath();
            return out;
        });
    }
    size_t Reconciles() {
        return Read<size_t>([this] { return Manager().ReconcileCount(); });
    }
    // Lets a "reconcile now" run: the timer fires at the loop's next pass.
    void WaitReconcile(size_t before) {
        EXPECT_TRUE(WaitFor([&] { return Reconciles() > before; }));
        Settle();
    }
    std::string ListPath() const { return m_Folder.Path() + "/project_list_r1"; }
    size_t ListWrites() { return m_Log.Count("Store project list " + ListPath(), 4); }
    long long AddMaster(const std::string& path) {
        return Read<long long>([&] {
            CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, path, false));
            Engine().ProjectsDb().Create(root.Get());
            return root->id();
        });
    }
};

TEST_F(ManagerTest, EveryRootGetsAFolderAndTheStoredPathsFollow) {
    StartEngine();
    EXPECT_TRUE(Read<bool>([this] { return Manager().ReconcileTimerArmed(); }));
    const std::string a = m_Folder.MakeFolder("a");
    const size_t before = Reconciles();
    const long long idA = AddMaster(a);
    WaitReconcile(before);
    EXPECT_EQ(Folders(), (std::map<long long, std::string>{{idA, a}}));
    EXPECT_TRUE(IsDir(a + "/.FileCache"));
    EXPECT_TRUE(InJournal("OutOfDiskManager.ResumeSync(" + std::to_string(idA) + ")"));
    EXPECT_TRUE(InJournal("ErrorManager.RemoveRootError(" + a + ")"));
    EXPECT_TRUE(InJournal("UpdateScheduler.Load"));

    struct SPath {
        std::string path;
        bool stored;
        bool subtree;
    } paths[] = {{a, true, true},           {a + "/P/x.txt", true, true}, {a + "/.FileCache", false, false},
                 {a + "/.Trash/f", false, false}, {a + "/.Import", false, false}, {m_Folder.Path() + "/b", false, false}};
    for (const SPath& p : paths) {
        SCOPED_TRACE(p.path);
        EXPECT_EQ(Read<bool>([&] { return Manager().IsPathStored(CParsedPath(p.path, 1)); }), p.stored);
        EXPECT_EQ(Read<bool>([&] { return Manager().IsPathSubtreeStored(CParsedPath(p.path, 1)); }), p.subtree);
    }
    // The parent of a root leads to something stored.
    EXPECT_TRUE(Read<bool>([&] { return Manager().IsPathSubtreeStored(CParsedPath(m_Folder.Path(), 1)); }));
}

TEST_F(ManagerTest, ReconcileReplacesMovedAndInvalidRootsAndWaitsForRecoveries) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    const std::string moved = m_Folder.MakeFolder("moved");
    size_t before = Reconciles();
    const long long id = AddMaster(a);
    WaitReconcile(before);
    ASSERT_EQ(Folders().size(), 1u);

    struct SStep {
        const char* label;
        std::function<void()> change;
        std::map<long long, std::string> folders;
        std::function<void()> check;
    } steps[] = {
        {"the root's path changed",
         [&] {
             OnEngine([&] {
                 CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(id);
                 root->set_path(moved);
                 Engine().ProjectsDb().Update(root.Get());
             });
         },
         {{id, moved}},
         [&] {
             auto removed = m_Watcher.Reports(SYNC_ERROR_ROOT_REMOVED);
             ASSERT_EQ(removed.size(), 1u);
             EXPECT_EQ(removed[0].params["path"], a);
             EXPECT_TRUE(IsDir(moved + "/.FileCache"));
         }},
        {"the folder became invalid",
         [&] {
             ASSERT_EQ(::unlink((moved + "/.FileCache/project_list_r1").c_str()), 0);
             ASSERT_EQ(::rmdir((moved + "/.FileCache").c_str()), 0);
             OnEngine([&] { Manager().RequestReconcile(); });
         },
         {{id, moved}},
         [&] {
             EXPECT_TRUE(IsDir(moved + "/.FileCache"));
             EXPECT_EQ(m_Watcher.Reports(SYNC_ERROR_ROOT_REMOVED).size(), 1u);
         }},
        {"a project below the root is recovering",
         [&] { OnEngine([&] { Manager().SetRecovery("srv-P", moved + "/P"); }); }, {},
         [&] { EXPECT_TRUE(Read<bool>([&] { return Manager().IsRecovering(moved); })); }},
        {"its recovery ended", [&] { OnEngine([&] { Manager().ResetRecovery("srv-P", moved + "/P"); }); },
         {{id, moved}}, [] {}},
        {"the root was deleted",
         [&] {
             OnEngine([&] {
                 CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(id);
                 Engine().ProjectsDb().Delete(root.Get());
             });
         },
         {},
         [&] { EXPECT_EQ(m_Watcher.Reports(SYNC_ERROR_ROOT_REMOVED).size(), 2u); }},
    };
    for (SStep& s : steps) {
        SCOPED_TRACE(s.label);
        before = Reconciles();
        s.change();
        WaitReconcile(before);
        EXPECT_EQ(Folders(), s.folders);
        s.check();
    }
}

TEST_F(ManagerTest, ListFilesAreWrittenOncePerBurstAndNotWhileRecovering) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    size_t before = Reconciles();
    const long long id = AddMaster(a);
    WaitReconcile(before);
    long long folderItem = 0;
    before = Reconciles();
    OnEngine([&] { folderItem = AddProject(id, "P", "srv-P"); });
    WaitReconcile(before);
    EXPECT_EQ(Reconciles(), before + 1);

    // Three renames of a project's folder in one go: one reconcile, one write.
    size_t writes = ListWrites();
    before = Reconciles();
    OnEngine([&] {
        for (const char* name : {"Q", "R", "S"}) {
            CSyncItemPtr item = Engine().ItemsDb().Load(folderItem);
            item->set_name(name);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        }
    });
    WaitReconcile(before);
    Advance(1, 1);
    EXPECT_EQ(Reconciles(), before + 1);
    EXPECT_EQ(ListWrites(), writes + 1);
    std::ifstream list(ListPath());
    std::string all((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(":srv-P:" + a + "/S\n"), std::string::npos) << all;

    // A change below the top level causes nothing.
    before = Reconciles();
    OnEngine([&] {
        CSyncItemPtr file(new CSyncItem(ITEM_TYPE_FILE, "f.txt"));
        file->set_parent_id(folderItem);
        file->set_mtime(1);
        file->set_size(0);
        file->set_status(InSync);
        file->set_flags(0);
        file->set_permissions(PERM_UPDATE);
        Engine().ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
    });
    Advance(1, 1);
    EXPECT_EQ(Reconciles(), before);

    // While a project recovers the lists stay as they are, and are written once it ends.
    writes = ListWrites();
    before = Reconciles();
    OnEngine([&] { Manager().SetRecovery("srv-X", m_Folder.Path() + "/elsewhere/X"); });
    WaitReconcile(before);
    before = Reconciles();
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(folderItem);
        item->set_name("T");
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    WaitReconcile(before);
    EXPECT_EQ(ListWrites(), writes);
    EXPECT_TRUE(Read<bool>([this] { return Manager().ProjectListChanged(); }));
    before = Reconciles();
    OnEngine([&] { Manager().ResetRecovery("srv-X", m_Folder.Path() + "/elsewhere/X"); });
    WaitReconcile(before);
    EXPECT_EQ(ListWrites(), writes + 1);
    EXPECT_FALSE(Read<bool>([this] { return Manager().ProjectListChanged(); }));

    // The 300 s timer reconciles without any change.
    before = Reconciles();
    Advance(310, 100);
    EXPECT_TRUE(WaitFor([&] { return Reconciles() == before + 1; }));
}

TEST_F(ManagerTest, RecoveryRebuildsProjectsTheDatabaseLost) {
    const std::string existing = m_Folder.MakeFolder("ext/D");
    const std::string master = m_Folder.MakeFolder("mpf");
    // A project the database knows.
    {
        CSyncDb db;
        db.Open(DbPath());
        CProjectsDb projects(db);
        CItemsDb items(db, &projects);
        projects.Initialize();
        CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, master, false));
        projects.Create(root.Get());
        CSyncProjectPtr project(new CSyncProject());
        project->set_root_id(root->id());
        project->set_name("K");
        CSyncItemPtr folder(new CSyncItem(ITEM_TYPE_FOLDER, "K"));
        folder->set_parent_id(0);
        folder->set_mtime(1);
        folder->set_size(0);
        folder->set_status(InSync);
        folder->set_flags(0);
        folder->set_permissions(PERM_UPDATE);
        folder->set_srv_file_id("srv-known");
        items.CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
    }
    const std::string newRoot = m_Folder.Path() + "/newroot";
    std::ofstream(ListPath()) << "RM:srv-known:" << master << "/K\n"
                              << "VE:srv-virtual:" << m_Folder.Path() << "/nowhere/V\n"
                              << "RE:srv-missing:" << m_Folder.Path() << "/nowhere/R\n"
                              << "RE:srv-dir:" << existing << "\n"
                              << "RM::" << newRoot << "\n";
    StartEngine();
    Settle();
    const std::vector<std::string> journal = StandinJournal();
    std::vector<std::string> rebuilds;
    for (const std::string& e : journal)
        if (e.rfind("RebuildProjectCommand.Start(", 0) == 0) rebuilds.push_back(e);
    EXPECT_EQ(rebuilds, (std::vector<std::string>{
                            "RebuildProjectCommand.Start(srv-virtual," + m_Folder.Path() +
                                "/nowhere/V,0,FS_TYPE_VIRTUAL,EXTERNAL_PROJECT_FOLDER,0,Sync DB rebuild)",
                            "RebuildProjectCommand.Start(srv-dir," + existing +
                                ",0,FS_TYPE_REGULAR,EXTERNAL_PROJECT_FOLDER,0,Sync DB rebuild)"}))
        << m_Log.All();
    EXPECT_TRUE(Read<bool>([&] { return Manager().IsRecovering(existing); }));
    EXPECT_EQ(m_Log.Count("Sync DB recovery prj ID=srv-dir", 1), 1u);
    // The root entry became a root with a folder.
    const auto folders = Folders();
    bool hasNewRoot = false;
    for (auto& [id, path] : folders) hasNewRoot |= path == newRoot;
    EXPECT_TRUE(hasNewRoot);
    EXPECT_TRUE(IsDir(newRoot + "/.FileCache"));
    // Recovering: the configuration folder's list is not rewritten.
    EXPECT_EQ(ListWrites(), 0u);
}

TEST_F(ManagerTest, AConfigurationChangeReconcilesAndRescansOnlyForFiltersOrAutoSync) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    size_t before = Reconciles();
    AddMaster(a);
    WaitReconcile(before);

    auto config = [&](bool autoSync, std::vector<std::string> excludes) {
        CSyncConfigPtr c = MakeConfig(m_Folder.Path());
        c->SetAutoSyncNewProjects(autoSync);
        c->SetFilterConfiguration(new CFilterConfiguration({}, excludes, true, 0));
        return c;
    };
    m_Core->UpdateConfiguration(config(true, {"*.tmp"}));
    Settle();
    struct SCase {
        const char* label;
        CSyncConfigPtr next;
        bool rescan;
    } cases[] = {
        {"same filter", config(true, {"*.tmp"}), false},
        {"auto-sync switched off", config(false, {"*.tmp"}), false},
        {"auto-sync switched on", config(true, {"*.tmp"}), true},
        {"another filter", config(true, {"*.bak"}), true},
    };
    for (SCase& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t rescans = Read<size_t>([this] { return Manager().RescanCount(); });
        const size_t reconciles = Reconciles();
        m_Core->UpdateConfiguration(c.next);
        Settle();
        EXPECT_EQ(Reconciles(), reconciles + 1);
        EXPECT_EQ(Read<size_t>([this] { return Manager().RescanCount(); }), rescans + (c.rescan ? 1 : 0));
    }
    EXPECT_FALSE(Read<bool>([this] { return Manager().IsFileNameStored("x.bak"); }));
    EXPECT_TRUE(Read<bool>([this] { return Manager().IsFileNameStored("x.tmp"); }));
}

TEST_F(ManagerTest, TrashQueriesGoToTheTrashOfTheRightRoot) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    size_t before = Reconciles();
    const long long id = AddMaster(a);
    WaitReconcile(before);
    ClearStandinJournal();
    OnEngine([&] {
        Manager().UpdateDeletedFile(a + "/.Trash/f.txt", 5, 6);
        Manager().UpdateDeletedFile(a + "/P/f.txt", 5, 6);
        EXPECT_FALSE(Manager().UndeleteFile(a + "/elsewhere/f.txt"));
        long long fileId = 3;
        std::string signature = "old";
        bool nullPath = false;
        EXPECT_EQ(Manager().FindDeletedItem(fileId, signature, nullPath, id, "md5", 1), "");
        EXPECT_EQ(fileId, 0);
        EXPECT_EQ(signature, "");
    });
    EXPECT_EQ(StandinJournal(), std::vector<std::string>{"TrashFolder.UpdateDeletedFile(f.txt,5,6)"});
    EXPECT_EQ(m_Log.Count("Sync update deleted file ignored: " + a + "/P/f.txt", 3), 1u);
    EXPECT_EQ(m_Log.Count("Sync undelete file ignored: " + a + "/elsewhere/f.txt", 3), 1u);
}

}  // namespace
}  // namespace velko::sync
