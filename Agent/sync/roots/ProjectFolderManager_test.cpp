/*
 * Runs the project folder manager inside a started engine and checks how its folders follow the
 * database, the disk and the configuration. Changes are made in engine calls through the fixture
 * and are answered by a later reconcile, so a test takes the reconcile count, makes its change and
 * waits for the count to grow. Results are then read from the manager's folder map, the files
 * under the roots, counted log lines and the calls recorded by the watcher. The later tests go
 * through the manager to a root's trash, download cache and copy-ahead of large files.
 */
#include "Agent/sync/roots/ProjectFolderManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/files/LocalOpsHost.h"
#include "Agent/sync/roots/RegularProjectFolder.h"
#include "Agent/sync/roots/testing/RootsTestSupport.h"

namespace velko::sync {
namespace {

using testing::CRootsFixture;
using testing::MakeConfig;

// Follows symbolic links, and answers false for a missing path as well as for one of another type,
// so one true answer proves both existence and type.
bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The manager builds and drops the folders itself here: tests change rows, recoveries or the
// configuration and watch what it makes of them.
class ManagerTest : public ::testing::Test, public CRootsFixture {
protected:
    // A fatal assertion ends just the function it stands in, so after a failed start the failure
    // is recorded here but the calling test goes on.
    void StartEngine(CSyncConfigPtr config = {}) {
        if (!config) config = MakeConfig(m_Folder.Path());
        StartWith(config);
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    }
    // This is the engine's live object, so its methods are called inside Read or OnEngine, not
    // directly from the test's thread.
    CProjectFolderManager& Manager() { return Engine().ProjectFolders(); }
    // Root id → root path of the manager's folders.
    std::map<long long, std::string> Folders() {
        // Copies ids and paths out within the engine call, so the test can compare them later
        // without holding on to folder objects that a reconcile may replace.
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
        // The count must be taken before the change; taken afterwards, the reconcile might already
        // be included and the wait would run out. This proves at least one reconcile, so tests
        // that need exactly one compare the count themselves.
        EXPECT_TRUE(WaitFor([&] { return Reconciles() > before; }));
        Settle();
    }
    // The list in the configuration folder, which is a different file from the project_list_r1
    // that a root keeps in its own .FileCache.
    std::string ListPath() const { return m_Folder.Path() + "/project_list_r1"; }
    // Writes are counted from the log because the file's content would not show a second write of
    // the same text.
    size_t ListWrites() { return m_Log.Count("Store project list " + ListPath(), 4); }
    // Creates just the root's row. The folder for it appears with the next reconcile, so callers
    // wait for that before they use the path as a synced root.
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
    // The timer is armed before there is any root, so an engine without folders still reconciles
    // periodically.
    EXPECT_TRUE(Read<bool>([this] { return Manager().ReconcileTimerArmed(); }));
    const std::string a = m_Folder.MakeFolder("a");
    const size_t before = Reconciles();
    // The root was missing before (its error stands) and its disk full (a project suspended):
    // once it has a folder again, neither waits for a restart or the next disk check.
    const long long idA = Read<long long>([&] {
        CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, a, false));
        Engine().ProjectsDb().Create(root.Get());
        const long long id = root->id();
        // The planted error carries the path of the new root. Starting the root's folder has to
        // remove it, which the empty error list further down proves.
        Engine().ErrorManager().ErrorsForTests().push_back(
            {CErrorManager::ErrorJson(SYNC_ERROR_ROOT_MISSING, {{"path", a}, {"id", "p1"}}), ""});
        Engine().OutOfDiskManager().NotifyOutOfDiskSpace(id, "p1");
        return id;
    });
    WaitReconcile(before);
    // Comparing the whole map also rules out a folder for any root besides the new one.
    EXPECT_EQ(Folders(), (std::map<long long, std::string>{{idA, a}}));
    EXPECT_TRUE(IsDir(a + "/.FileCache"));
    EXPECT_TRUE(Read<bool>([&] { return Engine().ErrorManager().Errors().empty(); }));
    EXPECT_TRUE(Read<bool>([&] {
        return Engine().OutOfDiskManager().SuspendedByRoot().empty() &&
               Engine().OutOfDiskManager().SuspendedProjects().empty();
    }));
    EXPECT_EQ(m_Log.Count("Sync scheduler load", 4), 1u);

    // One flag is for the path itself, the other for the path or something below it. They agree in
    // all these rows and part at the root's parent, checked after the loop. Nothing creates
    // a/P/x.txt, so the answer does not depend on the file being on disk. The agent's own folders
    // are excluded although they lie inside the root.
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
    // The steps below all work on this one root and start from the state the step before left, so
    // without its folder none of them would mean anything.
    ASSERT_EQ(Folders().size(), 1u);

    // Each step makes its change, names the complete folder map expected after the reconcile, and
    // checks side effects. In the recovery steps the recovering path is moved/P, yet the root
    // above it loses its folder and counts as recovering itself; when the recovery ends, the
    // folder comes back under the same id.
    struct SStep {
        const char* label;
        std::function<void()> change;
        std::map<long long, std::string> folders;
        std::function<void()> check;
    } steps[] = {
        {"the root's path changed",
         [&] {
             // The row alone changes, while the running folder still has the old path. The
             // reconcile has to notice the difference and replace the folder, keeping the id.
             OnEngine([&] {
                 CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(id);
                 root->set_path(moved);
                 Engine().ProjectsDb().Update(root.Get());
             });
         },
         {{id, moved}},
         [&] {
             // The report names the old path, since it is the folder there that went away.
             auto removed = m_Watcher.Reports(SYNC_ERROR_ROOT_REMOVED);
             ASSERT_EQ(removed.size(), 1u);
             EXPECT_EQ(removed[0].params["path"], a);
             EXPECT_TRUE(IsDir(moved + "/.FileCache"));
         }},
        {"the folder became invalid",
         [&] {
             // The list file goes first because rmdir removes only empty directories. The database
             // does not change in this step, so the reconcile is requested by hand.
             ASSERT_EQ(::unlink((moved + "/.FileCache/project_list_r1").c_str()), 0);
             ASSERT_EQ(::rmdir((moved + "/.FileCache").c_str()), 0);
             OnEngine([&] { Manager().RequestReconcile(); });
         },
         {{id, moved}},
         [&] {
             EXPECT_TRUE(IsDir(moved + "/.FileCache"));
             // The count stays at the 1 from the first step: a folder replaced at the same path is
             // not reported as a removed root.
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
    // The removal reports are never cleared between steps, so their counts add up: 1 after the
    // path change, still 1 after the invalid folder, and 2 once the root is deleted. Reordering
    // the steps would change these numbers.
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
    // Keeps the item id of the project's folder; the renames below load that item, and the file
    // created later hangs below it.
    OnEngine([&] { folderItem = AddProject(id, "P", "srv-P"); });
    WaitReconcile(before);
    // The wait proves at least one reconcile; this pins it to exactly one for a new project.
    EXPECT_EQ(Reconciles(), before + 1);

    // Three renames of a project's folder in one go: one reconcile, one write.
    size_t writes = ListWrites();
    before = Reconciles();
    OnEngine([&] {
        // The item is loaded anew for each name, so every rename starts from the row the previous
        // one stored. All three run in one engine call, which leaves no room for a reconcile
        // between them.
        for (const char* name : {"Q", "R", "S"}) {
            CSyncItemPtr item = Engine().ItemsDb().Load(folderItem);
            item->set_name(name);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        }
    });
    WaitReconcile(before);
    // Moves the clock on so that a surplus reconcile or a delayed second write would have had its
    // chance before the counts are compared.
    Advance(1, 1);
    EXPECT_EQ(Reconciles(), before + 1);
    EXPECT_EQ(ListWrites(), writes + 1);
    std::ifstream list(ListPath());
    std::string all((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    // Only the last of the three names may appear. The closing line break anchors the end of the
    // path, so a longer name beginning with S would not match.
    EXPECT_NE(all.find(":srv-P:" + a + "/S\n"), std::string::npos) << all;

    // A change below the top level causes nothing.
    before = Reconciles();
    // The file's parent is the project's folder, so it is an item inside a project and changes
    // nothing that the project list records.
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
    // There is no reconcile to wait for here. Advancing the clock gives an unwanted one time to
    // show before the count is compared.
    Advance(1, 1);
    EXPECT_EQ(Reconciles(), before);

    // While a project recovers the lists stay as they are, and are written once it ends.
    writes = ListWrites();
    before = Reconciles();
    // The recovering path lies outside the root, and still it holds back the list that names the
    // root's projects: one recovery of this kind stops the writing as a whole.
    OnEngine([&] { Manager().SetRecovery("srv-X", m_Folder.Path() + "/elsewhere/X"); });
    // Starting a recovery brings a reconcile of its own. It is waited out here so that the next
    // count belongs to the rename alone.
    WaitReconcile(before);
    before = Reconciles();
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(folderItem);
        item->set_name("T");
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    WaitReconcile(before);
    EXPECT_EQ(ListWrites(), writes);
    // The rename was reconciled but not written, and this flag remembers the owed write. If it
    // were cleared here, the end of the recovery would have nothing to write and the list would
    // keep the name S.
    EXPECT_TRUE(Read<bool>([this] { return Manager().ProjectListChanged(); }));
    before = Reconciles();
    OnEngine([&] { Manager().ResetRecovery("srv-X", m_Folder.Path() + "/elsewhere/X"); });
    WaitReconcile(before);
    // One write settles what was held back, and the flag drops with it.
    EXPECT_EQ(ListWrites(), writes + 1);
    EXPECT_FALSE(Read<bool>([this] { return Manager().ProjectListChanged(); }));

    // The 300 s timer reconciles without any change.
    before = Reconciles();
    // 310 s passes the 300 s period once but stays short of the second expiry at 600 s, so the
    // count has to grow by exactly one.
    Advance(310, 100);
    EXPECT_TRUE(WaitFor([&] { return Reconciles() == before + 1; }));
}

// A project whose connect stopped in the middle of its merge is held at the next start until the
// connect is asked again, which may take long: its rows are all there, so the list files are
// still written, with its entry.
TEST_F(ManagerTest, AProjectHeldForItsUnfinishedConnectStillHasItsEntryWrittenToTheListFile) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    size_t before = Reconciles();
    const long long id = AddMaster(a);
    WaitReconcile(before);
    long long other = 0;
    before = Reconciles();
    OnEngine([&] {
        CSyncItemPtr held = Engine().ItemsDb().Load(AddProject(id, "H", "srv-H"));
        // This flag on the stored row is what marks the connect as unfinished. It must be saved
        // before the restart, because the hold is decided when the engine starts.
        held->SetFlag(FLAG_REQ_CONNECT);
        Engine().ItemsDb().Update(held.Get(), NO_SYNC_OPERATION);
        // The second project is not held. Renaming it later gives the list file a reason to be
        // written while the first one still is.
        other = AddProject(id, "O", "srv-O");
    });
    WaitReconcile(before);
    before = Reconciles();
    OnEngine([&] { Engine().RestartEngine(); });
    WaitReconcile(before);
    // The reconcile the hold asked for, too.
    TimerFence();
    Settle();
    // Without the hold the rest would pass trivially, since an ordinary rename is written anyway.
    ASSERT_TRUE(Read<bool>([&] { return Manager().IsRecovering(a + "/H"); }));

    const size_t writes = ListWrites();
    before = Reconciles();
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(other);
        item->set_name("P");
        Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
    });
    WaitReconcile(before);
    // Here the hold does not delay the write, unlike the recovery set by hand in the test before,
    // which kept the count unchanged until it ended.
    EXPECT_EQ(ListWrites(), writes + 1);
    EXPECT_FALSE(Read<bool>([this] { return Manager().ProjectListChanged(); }));
    std::ifstream list(ListPath());
    const std::string all((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    // The held project keeps its entry under its unchanged path, next to the other project under
    // its new name. A list written without it would lose the project for a later recovery from
    // that file.
    EXPECT_NE(all.find(":srv-H:" + a + "/H\n"), std::string::npos) << all;
    EXPECT_NE(all.find(":srv-O:" + a + "/P\n"), std::string::npos) << all;
    // Still held: only asking for the connect again lets it go.
    EXPECT_TRUE(Read<bool>([&] { return Manager().IsRecovering(a + "/H"); }));
}

// The list file offers five entries and the database knows one of them. The start has to decide
// for each entry whether to rebuild a project, add a root or leave it alone.
TEST_F(ManagerTest, RecoveryRebuildsProjectsTheDatabaseLost) {
    const std::string existing = m_Folder.MakeFolder("ext/D");
    const std::string master = m_Folder.MakeFolder("mpf");
    // A project the database knows.
    {
        // Works on the engine's database file directly, before the engine runs. The enclosing
        // block ends ahead of StartEngine, so these objects are destroyed by the time the engine
        // opens the same file.
        CSyncDb db;
        db.Open(DbPath());
        CProjectsDb projects(db);
        CItemsDb items(db, &projects);
        projects.Initialize();
        CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, master, false));
        // The root is stored first because the project row below needs its id.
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
    // Deliberately not created on disk: the folder found there at the end must come from the
    // started root.
    const std::string newRoot = m_Folder.Path() + "/newroot";
    // An entry is a two-letter kind, a server id and a path, separated by colons. In order: one
    // the database has, one of a virtual root without a folder on disk, one whose folder is
    // missing, one whose folder exists, and one with an empty server id, which stands for a root.
    // The file has to be there before the start that reads it.
    std::ofstream(ListPath()) << "RM:srv-known:" << master << "/K\n"
                              << "VE:srv-virtual:" << m_Folder.Path() << "/nowhere/V\n"
                              << "RE:srv-missing:" << m_Folder.Path() << "/nowhere/R\n"
                              << "RE:srv-dir:" << existing << "\n"
                              << "RM::" << newRoot << "\n";
    StartEngine();
    // The work begins with the start itself, so there was no earlier reconcile count to wait from.
    Settle();
    // One project rebuild for each listed project the database lost whose folder is there (or
    // that lives in a virtual root), each project marked recovering until its rebuild ends.
    EXPECT_TRUE(Read<bool>([&] { return Manager().IsRecovering(m_Folder.Path() + "/nowhere/V"); })) << m_Log.All();
    // Neither a vanished folder nor a project that the database still has is rebuilt.
    EXPECT_FALSE(Read<bool>([&] { return Manager().IsRecovering(m_Folder.Path() + "/nowhere/R"); }));
    EXPECT_FALSE(Read<bool>([&] { return Manager().IsRecovering(master + "/K"); }));
    EXPECT_EQ(m_Log.Count("Sync DB recovery prj ID=srv-virtual", 1), 1u);
    EXPECT_TRUE(Read<bool>([&] { return Manager().IsRecovering(existing); }));
    EXPECT_EQ(m_Log.Count("Sync DB recovery prj ID=srv-dir", 1), 1u);
    // The root entry became a root with a folder.
    const auto folders = Folders();
    // The root's id is assigned during the recovery and unknown to the test, so the folder is
    // looked up by its path.
    bool hasNewRoot = false;
    for (auto& [id, path] : folders) hasNewRoot |= path == newRoot;
    EXPECT_TRUE(hasNewRoot);
    EXPECT_TRUE(IsDir(newRoot + "/.FileCache"));
    // Recovering: the configuration folder's list is not rewritten.
    EXPECT_EQ(ListWrites(), 0u);
}

// Every new configuration costs one reconcile, but a rescan is due only when files left out so far
// might now count.
TEST_F(ManagerTest, AConfigurationChangeReconcilesAndRescansOnlyForFiltersOrAutoSync) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    size_t before = Reconciles();
    AddMaster(a);
    WaitReconcile(before);

    auto config = [&](bool autoSync, std::vector<std::string> excludes) {
        // Each call builds a fresh object for the same folder, so two configurations differ in
        // nothing but auto-sync and the excludes.
        CSyncConfigPtr c = MakeConfig(m_Folder.Path());
        c->SetAutoSyncNewProjects(autoSync);
        c->SetFilterConfiguration(new CFilterConfiguration({}, excludes, true, 0));
        return c;
    };
    // Sets a known starting point. The first case is compared with this one, and without it would
    // be measured against the configuration of the start.
    m_Core->UpdateConfiguration(config(true, {"*.tmp"}));
    Settle();
    // The order matters, as each case is judged against the one before. Auto-sync goes on, on,
    // off, on, on, and the rescan comes with the step from off to on but not with the step from on
    // to off. The last case keeps auto-sync and changes the exclude alone.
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
        // Even an equal configuration is reconciled, and each case exactly once.
        EXPECT_EQ(Reconciles(), reconciles + 1);
        EXPECT_EQ(Read<size_t>([this] { return Manager().RescanCount(); }), rescans + (c.rescan ? 1 : 0));
    }
    // The filter of the last case is in force: its pattern replaced the earlier one instead of
    // adding to it, so *.tmp names are stored again.
    EXPECT_FALSE(Read<bool>([this] { return Manager().IsFileNameStored("x.bak"); }));
    EXPECT_TRUE(Read<bool>([this] { return Manager().IsFileNameStored("x.tmp"); }));
}

// The whole road of a service delete on a regular root: the engine's command context finds the
// root's folder through the manager, the folder's traits remove the item, and the file lands in
// that root's ".Trash" with its row, where the manager's trash queries find it.
TEST_F(ManagerTest, AServiceDeleteMovesTheFileIntoItsRootsTrash) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    const std::string b = m_Folder.MakeFolder("b");
    size_t before = Reconciles();
    long long idA = 0;
    long long idB = 0;
    // Both roots in one engine call: the reconcile they ask for runs after it.
    OnEngine([&] {
        // The pairs carry pointers to idA and idB, so the loop fills in both ids while it creates
        // the rows.
        for (auto [path, id] : {std::pair{a, &idA}, std::pair{b, &idB}}) {
            CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, path, false));
            Engine().ProjectsDb().Create(root.Get());
            *id = root->id();
        }
    });
    WaitReconcile(before);
    ASSERT_EQ(Folders().size(), 2u);
    // Written before its row, so that the row can take the modification time and size from the
    // real file and describe it as in sync.
    m_Folder.Write("a/P/f.txt", "A");
    CSyncItemPtr file = Read<CSyncItemPtr>([&] {
        const long long projectFolder = AddProject(idA, "P", "srv-p");
        struct stat st {};
        ::lstat((a + "/P/f.txt").c_str(), &st);
        CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, "f.txt"));
        item->set_parent_id(projectFolder);
        item->set_mtime(st.st_mtime);
        item->set_size(st.st_size);
        item->set_status(InSync);
        item->set_flags(0);
        item->set_permissions(PERM_UPDATE);
        item->set_srv_file_id("srv-f");
        item->set_md5("m1");
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    });

    // Starts as a failure, so a removal that never ran cannot pass as a success.
    os::EStatusCode status = os::kFailure;
    std::string path;
    OnEngine([&] {
        CCommandContext context(&Engine().LocalOpsHost().Services(), file->id());
        status = context.Traits().RemoveItem(context, false, path);
    });
    EXPECT_EQ(status, os::kSuccess);
    EXPECT_EQ(path, a + "/P/f.txt");
    EXPECT_FALSE(IsDir(path) || ::access(path.c_str(), F_OK) == 0);

    std::set<std::string> trashed;
    os::ListFolderEntries(trashed, a + "/.Trash", nullptr);
    ASSERT_EQ(trashed.size(), 1u);
    const std::string name = *trashed.begin();
    // The trash gives the file a new name of 20 characters, so it cannot be the original f.txt
    // with its five. From here on the name links the file on disk with its row.
    EXPECT_EQ(name.size(), 16u + 4u);
    std::ifstream in(a + "/.Trash/" + name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "A");
    std::set<std::string> other;
    // The second root is there for this check: a file sent to the wrong trash would turn up here.
    os::ListFolderEntries(other, b + "/.Trash", nullptr);
    EXPECT_TRUE(other.empty());

    OnEngine([&] {
        CDeletedFilePtr row = CDeletedFile::FindByName(Engine().ItemsDb().Connection(), name);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->root_id(), idA);
        EXPECT_EQ(row->original_path(), a + "/P/f.txt");
        EXPECT_EQ(row->md5(), "m1");
        EXPECT_TRUE(Manager().IsInTrash(file.Get()));
        long long fileId = 0;
        std::string signature;
        bool nullPath = true;
        // The id passed in is 0, so any row may match, and the size 1 is that of the content "A".
        // On a hit the call returns the path in the trash and puts the row's id into fileId.
        EXPECT_EQ(Manager().FindDeletedItem(fileId, signature, nullPath, idA, "m1", 1), a + "/.Trash/" + name);
        EXPECT_EQ(fileId, row->id());
        // fileId still holds the id found just before, and a search from a row's own id on
        // includes that row. So it is the other root that makes this query fail.
        EXPECT_EQ(Manager().FindDeletedItem(fileId, signature, nullPath, idB, "m1", 1), "");
        // The trash that holds it is the one the root's folder runs.
        EXPECT_TRUE(Manager().ProjectFolder(idA)->Trash().OpenFilesTimerArmed());
    });
    EXPECT_TRUE(CTrashFolder::IsRegistered(a + "/.Trash"));
    EXPECT_EQ(m_Log.Count("File moved to sync trash: " + a + "/P/f.txt [" + name + "]", 3), 1u);

    // A newer download of another file is placed from the root's download cache, the replaced
    // content kept in the same trash.
    m_Folder.Write("a/P/g.txt", "old");
    // Preset to a value other than the expected one, so that a placement that did not run is
    // noticed.
    EPlaceFileResult placed = PLACE_FILE_RETRY;
    OnEngine([&] {
        // The synced state is the one on disk: the replaced content is not the user's change.
        struct stat st {};
        ::lstat((a + "/P/g.txt").c_str(), &st);
        CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, "g.txt"));
        item->set_parent_id(file->parent_id());
        item->set_mtime(st.st_mtime);
        item->set_size(st.st_size);
        item->set_status(ServerDirty);
        item->set_flags(0);
        item->set_permissions(PERM_UPDATE);
        item->set_srv_file_id("123");
        item->set_srv_lut("456");
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        const std::string cached = Engine().FileCache().GetCachePath(item.Get(), REQ_TYPE_ORIGINAL);
        // A search that may match only at position 0 is a prefix test: the cache path has to lie
        // in the cache of the root that owns the file.
        ASSERT_EQ(cached.rfind(a + "/.FileCache/", 0), 0u) << cached;
        // Puts the content where a finished download would have left it, so the placement finds it
        // without any transfer.
        std::ofstream(cached) << "new";
        CCommandContext context(&Engine().LocalOpsHost().Services(), item->id());
        placed = context.Traits().PlaceFile(context, REQ_TYPE_ORIGINAL);
    });
    EXPECT_EQ(placed, PLACE_FILE_DONE);
    std::ifstream placedFile(a + "/P/g.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(placedFile), {}), "new");
    trashed.clear();
    os::ListFolderEntries(trashed, a + "/.Trash", nullptr);
    // One entry is the deleted f.txt, the other the old content of g.txt that the placement
    // replaced.
    EXPECT_EQ(trashed.size(), 2u);
    // The rows keep step with the files: two in the trash, two in the table.
    EXPECT_EQ(Read<long long>([this] {
                  return Engine().ItemsDb().Connection().executeint64("select count(*) from deleted_files");
              }),
              2);
}

TEST_F(ManagerTest, TrashQueriesGoToTheTrashOfTheRightRoot) {
    StartEngine();
    const std::string a = m_Folder.MakeFolder("a");
    size_t before = Reconciles();
    const long long id = AddMaster(a);
    WaitReconcile(before);
    // A file of the root waiting in its trash.
    const long long rowId = Read<long long>([&] {
        // Only a row is created and no file is put at its trash path, so the answers below come
        // from the table and not from the disk.
        CDeletedFile row;
        row.set_root_id(id);
        row.set_original_path(a + "/P/f.txt");
        row.set_name("f.txt");
        row.set_mtime(1);
        row.set_size(6);
        row.set_md5("m");
        row.set_signature("sig");
        row.Create(Engine().ItemsDb().Connection());
        return row.id();
    });
    OnEngine([&] {
        sqlite3x::sqlite3_connection& db = Engine().ItemsDb().Connection();
        // A path inside the trash reaches the row through its file name: mtime goes from 1 to 5.
        Manager().UpdateDeletedFile(a + "/.Trash/f.txt", 5, 6);
        EXPECT_EQ(CDeletedFile::FindByName(db, "f.txt")->mtime(), 5);
        // The name is the same, but the path is the original place and not the trash. The update
        // is ignored and mtime stays 5 instead of becoming 7.
        Manager().UpdateDeletedFile(a + "/P/f.txt", 7, 6);
        EXPECT_EQ(CDeletedFile::FindByName(db, "f.txt")->mtime(), 5);
        EXPECT_FALSE(Manager().UndeleteFile(a + "/elsewhere/f.txt"));

        // The first query is a hit, and each failing one changes a single condition of it: the
        // lowest id, the size, the content or the root. So a wrong answer points at the condition
        // that was not applied.
        struct SQuery {
            const char* label;
            long long minId;
            long long rootId;
            const char* md5;
            int64_t size;
            bool found;
        } queries[] = {
            {"that content in that root", 0, id, "m", 6, true},
            {"from its own id on", rowId, id, "m", 6, true},
            {"from a later id on", rowId + 1, id, "m", 6, false},
            {"another size", 0, id, "m", 5, false},
            {"another content", 0, id, "n", 6, false},
            {"a root without a folder", 0, id + 100, "m", 6, false},
        };
        for (const SQuery& q : queries) {
            SCOPED_TRACE(q.label);
            // This argument goes both ways: the lowest acceptable id in, the found id out. With
            // rowId + 1 the only row is too old, so the call misses and leaves 0.
            long long fileId = q.minId;
            // Filled beforehand, so that a miss has to clear it; a stale signature would otherwise
            // look like a result.
            std::string signature = "old";
            bool nullPath = true;
            const std::string path = Manager().FindDeletedItem(fileId, signature, nullPath, q.rootId, q.md5, q.size);
            EXPECT_EQ(path, q.found ? a + "/.Trash/f.txt" : "");
            EXPECT_EQ(fileId, q.found ? rowId : 0);
            EXPECT_EQ(signature, q.found ? "sig" : "");
            // The flag is checked on a hit alone; what it holds after a miss is left open.
            if (q.found) {
                EXPECT_FALSE(nullPath);
            }
        }
    });
    EXPECT_EQ(m_Log.Count("Update deleted file: name f.txt mtime 5 size 6", 3), 1u);
    EXPECT_EQ(m_Log.Count("Sync update deleted file ignored: " + a + "/P/f.txt", 3), 1u);
    EXPECT_EQ(m_Log.Count("Sync undelete file ignored: " + a + "/elsewhere/f.txt", 3), 1u);
}

// A large file that settled is copied ahead of its upload, unless the engine would not upload
// it: what it placed or knows as it is, what the filter leaves out, what lies in the file cache
// or the trash.
TEST_F(ManagerTest, ASettledLargeFileIsCopiedAheadUnlessItWillNotBeUploaded) {
    CSyncConfigPtr config = MakeConfig(m_Folder.Path());
    // The exclude must be in place from the start, since the .tmp file below is large enough and
    // differs from a copied one only by its name.
    config->SetFilterConfiguration(new CFilterConfiguration({}, {"*.tmp"}, true, 0));
    StartEngine(config);
    const std::string a = m_Folder.MakeFolder("a");
    const size_t before = Reconciles();
    const long long rootId = AddMaster(a);
    WaitReconcile(before);
    // Taken from the class, so the sizes keep straddling the limit if it changes: a file of
    // exactly this size is copied, one byte less is not.
    const long long big = CRegularProjectFolder::kCopyAheadFrom;
    const std::string p = a + "/P";
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    // Truncating an empty file upward gives it its size without writing any data. The fixed
    // modification time equals the one in the rows below, so size alone decides whether a file
    // differs from its row.
    auto sized = [](const std::string& path, long long size) {
        std::ofstream(path).close();
        EXPECT_EQ(truncate(path.c_str(), size), 0);
        const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    OnEngine([&] {
        const long long folder = AddProject(rootId, "P", "srv-P");
        // Both rows record the limit as size. On disk known.bin matches its row and is skipped,
        // while grown.bin is one byte larger, counts as changed and is copied.
        for (const char* name : {"known.bin", "grown.bin"}) {
            CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, name));
            item->set_parent_id(folder);
            item->set_mtime(1500000000);
            item->set_size(big);
            item->set_status(InSync);
            item->set_flags(0);
            item->set_permissions(PERM_DELETE);
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        }
    });
    sized(p + "/new.bin", big);
    sized(p + "/small.bin", big - 1);
    sized(p + "/known.bin", big);
    sized(p + "/grown.bin", big + 1);
    sized(p + "/left-out.tmp", big);
    sized(a + "/.FileCache/4-5", big);
    // The result is ignored because the folder's start may already have made the trash.
    mkdir((a + "/.Trash").c_str(), 0700);
    sized(a + "/.Trash/old.bin", big);
    // The link's target qualifies by itself, so a call for the link's path would mean that the
    // link was followed.
    ASSERT_EQ(symlink((p + "/new.bin").c_str(), (p + "/link.bin").c_str()), 0);
    struct SCase {
        std::string path;
        std::string expected;  // the call, empty for none
    } cases[] = {
        {p + "/new.bin", "WarmCacheFile(" + p + "/new.bin," + std::to_string(big) + ")"},
        {p + "/grown.bin", "WarmCacheFile(" + p + "/grown.bin," + std::to_string(big + 1) + ")"},
        {p + "/small.bin", ""},
        {p + "/known.bin", ""},
        {p + "/left-out.tmp", ""},
        {a + "/.FileCache/4-5", ""},
        {a + "/.Trash/old.bin", ""},
        {p + "/link.bin", ""},
        {p, ""},
        {p + "/gone.bin", ""},
    };
    // Delivers the notification by hand, through the watcher interface that the folder implements,
    // so the test need not wait for a real file to settle. The assertions inside leave just the
    // inner function.
    auto settle = [&](const std::string& path) {
        OnEngine([&] {
            auto found = Manager().Folders().find(rootId);
            ASSERT_NE(found, Manager().Folders().end());
            auto* client = dynamic_cast<CWatcherClient*>(found->second.Get());
            ASSERT_NE(client, nullptr);
            client->OnWatcherNotifyFileSettled(path);
        });
    };
    // Looks at calls recorded from the given position on and keeps the copy-ahead ones, so
    // unrelated watcher calls do not disturb the comparison.
    auto warmCalls = [&](size_t from) {
        std::vector<std::string> warm;
        const auto calls = m_Watcher.Calls();
        for (size_t i = from; i < calls.size(); ++i)
            if (calls[i].rfind("WarmCacheFile(", 0) == 0) warm.push_back(calls[i]);
        return warm;
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t from = m_Watcher.Calls().size();
        settle(c.path);
        // Compares the full list, so a second call for the same file fails too. Nothing is waited
        // for: the call has to be made while the notification is handled.
        EXPECT_EQ(warmCalls(from), c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected});
    }
}

}  // namespace
}  // namespace velko::sync
