/*
 * Tests single project folders without the manager: the fixture starts an engine, detaches the
 * manager and lets each test add root rows and build the folder itself. A start is judged by its
 * answer, by the error reports the watcher received and by what it left on disk. Further tests
 * cover detaching, reloading the commands of a root's projects, a vanished root whose project
 * awaits deletion, and virtual roots. Folders are built, used and released on the engine thread.
 */
#include "Agent/sync/roots/ProjectFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/roots/RegularProjectFolder.h"
#include "Agent/sync/roots/VfsProjectFolder.h"
#include "Agent/sync/roots/testing/RootsTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CRootsFixture;
using testing::MakeConfig;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
using velko::testing::Exists;
// A missing file reads as an empty string, so comparing with a non-empty text proves existence as
// well.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProjectFolderTest : public ::testing::Test, public CRootsFixture {
protected:
    // The manager is detached before any test adds a root; otherwise it would make a folder of its
    // own for the same row. The reports of the engine's start are dropped last, so that tests
    // count just their own.
    void SetUp() override {
        StartWith(MakeConfig(m_Folder.Path()));
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        DetachManager();
        m_Watcher.ClearReports();
    }
    void TearDown() override {
        // Halting and releasing happen on the engine thread, where the folder was made. Tests that
        // never started a regular folder arrive here with a null pointer.
        OnEngine([this] {
            if (m_Regular) m_Regular->Halt();
            m_Regular = nullptr;
        });
    }
    // Makes and starts a regular folder on the engine thread; its Initialize answer.
    bool StartRegular(long long rootId, const std::string& path, ESyncRootType type) {
        bool ok = false;
        OnEngine([&] {
            // Tests with a table call this once per case, so the previous case's folder is halted
            // before the pointer lets go of it. The new one is kept even if its start fails.
            if (m_Regular) m_Regular->Halt();
            m_Regular = new CRegularProjectFolder(&Engine(), rootId, path, type);
            ok = m_Regular->Initialize();
        });
        return ok;
    }
    CSmartPtr<CRegularProjectFolder*> m_Regular;
};

// Each start-up check of a root as a case: what is on disk, what the start answers and reports.
TEST_F(ProjectFolderTest, StartUpChecksAndTheirErrorParameters) {
    // Permission bits do not stop the root user, so the read-only case at the end of the table
    // could not fail as expected.
    const bool isRoot = ::geteuid() == 0;
    struct SCase {
        const char* label;
        ESyncRootType type;
        // Prepares the disk for the root path; may add projects (engine thread).
        std::function<void(const std::string& path, long long rootId)> prepare;
        ESyncError error;  // SYNC_ERROR_NONE: the folder starts
        StringMap params;  // expected among the report's parameters ("" as value: absent)
        bool adopted;      // ".FileCache", ".Trash" and the list file made by this start
    };
    const std::string base = m_Folder.MakeFolder("cases");
    auto mk = [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; };
    auto write = [](const std::string& p, const std::string& text) { std::ofstream(p) << text; };
    std::vector<SCase> cases = {
        {"missing master without projects is created", MASTER_PROJECT_FOLDER, [](auto&, long long) {},
         SYNC_ERROR_NONE, {{"mpf", "1"}}, true},
        {"empty master is adopted", MASTER_PROJECT_FOLDER, [&](auto& p, long long) { mk(p); }, SYNC_ERROR_NONE, {},
         true},
        {"master with only hidden entries is adopted", MASTER_PROJECT_FOLDER,
         [&](auto& p, long long) {
             mk(p);
             write(p + "/.hidden", "x");
         },
         SYNC_ERROR_NONE, {}, true},
        {"master with visible entries is refused", MASTER_PROJECT_FOLDER,
         [&](auto& p, long long) {
             mk(p);
             write(p + "/doc.txt", "x");
         },
         SYNC_ERROR_NEW_ROOT_NOT_EMPTY, {{"path", ""}, {"mpf", "1"}, {"owner", ""}}, false},
        // The service made a project's folder before the root started: only the agent's own.
        {"master holding only the folders of its own projects is adopted", MASTER_PROJECT_FOLDER,
         [&](auto& p, long long rootId) {
             mk(p);
             mk(p + "/Plans");
             // The row is what makes the folder the agent's own. The same visible entry without a
             // project would have the root refused, as the case with doc.txt shows.
             OnEngine([&] { AddProject(rootId, "Plans", "srv-Plans"); });
         },
         SYNC_ERROR_NONE, {}, true},
        {"master with its own project and a stranger's entry is refused", MASTER_PROJECT_FOLDER,
         [&](auto& p, long long rootId) {
             mk(p);
             mk(p + "/Plans");
             write(p + "/doc.txt", "x");
             OnEngine([&] { AddProject(rootId, "Plans", "srv-Plans"); });
         },
         SYNC_ERROR_NEW_ROOT_NOT_EMPTY, {{"mpf", "1"}}, false},
        {"external with visible entries is adopted", EXTERNAL_PROJECT_FOLDER,
         [&](auto& p, long long) {
             mk(p);
             write(p + "/doc.txt", "x");
         },
         SYNC_ERROR_NONE, {{"mpf", "0"}}, true},
        {"master owned by another account", MASTER_PROJECT_FOLDER,
         [&](auto& p, long long) {
             mk(p);
             mk(p + "/.FileCache");
             write(p + "/.FileCache/project_list_r2", "");
         },
         SYNC_ERROR_ROOT_NOT_OWNED, {{"owner", "r2"}, {"mpf", "1"}}, false},
        {"master inside another account's folder", MASTER_PROJECT_FOLDER,
         [&](auto& p, long long) {
             // p is <base>/outerN/inner: the outer folder carries the foreign marker.
             const std::string outer = p.substr(0, p.rfind('/'));
             // The loop leaves the parent out for this case, so it is made here, marked as the
             // other account's. The root itself stays unmarked: the refusal has to come from
             // looking upward.
             mk(outer);
             mk(outer + "/.FileCache");
             write(outer + "/.FileCache/project_list_r2", "");
             mk(p);
         },
         SYNC_ERROR_ROOT_NOT_OWNED, {{"owner", "<recursion>"}}, false},
        {"missing master with projects", MASTER_PROJECT_FOLDER,
         [this](auto&, long long rootId) { OnEngine([&] { AddProject(rootId, "P", "srv-P"); }); },
         SYNC_ERROR_ROOT_MISSING, {{"mpf", "1"}, {"id", ""}}, false},
        {"missing external names its project", EXTERNAL_PROJECT_FOLDER, [](auto&, long long) {},
         SYNC_ERROR_ROOT_MISSING, {{"mpf", "0"}, {"id", "$id"}, {"name", "$name"}}, false},
        {"missing below a regular file", MASTER_PROJECT_FOLDER,
         [&](auto& p, long long) { write(p.substr(0, p.rfind('/')), "file"); }, SYNC_ERROR_CANNOT_CREATE_ROOT,
         {{"status-code", std::to_string(int(os::StatusCodeForErrno(ENOTDIR)))}}, false},
    };
    if (isRoot) {
        GTEST_LOG_(INFO) << "running as root: the read-only parent case cannot fail and is left out";
    } else {
        cases.push_back({"missing below a read-only folder", MASTER_PROJECT_FOLDER,
                         [&](auto& p, long long) {
                             // The parent exists but allows no new entries, so creating the root
                             // in it fails. The loop gives it back its write permission at the
                             // end.
                             const std::string parent = p.substr(0, p.rfind('/'));
                             mk(parent);
                             ::chmod(parent.c_str(), 0555);
                         },
                         SYNC_ERROR_CANNOT_CREATE_ROOT, {{"status-code", "4"}}, false});
    }

    int n = 0;
    for (SCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string parent = base + "/p" + std::to_string(++n);
        // The label is more than text here: one containing "inside" or "below" tells the loop that
        // the case prepares the parent itself. Rewording a label can therefore break its set-up,
        // for instance by making the parent twice.
        const bool nested = std::string(c.label).find("inside") != std::string::npos ||
                            std::string(c.label).find("below") != std::string::npos;
        if (!nested) mk(parent);
        // External roots are project folders: each has a name and a server id of its own.
        const std::string name = "E" + std::to_string(n);
        const std::string srvId = "srv-" + name;
        // An external root's path ends in its project's name, while a master root may be called
        // anything.
        const std::string path = parent + (c.type == EXTERNAL_PROJECT_FOLDER ? "/" + name : "/root");
        const long long rootId = AddRoot(c.type, path, c.type == EXTERNAL_PROJECT_FOLDER ? srvId : "");
        // Runs after the root's row exists, because some cases add projects to its id. Reports
        // caused by this preparation are cleared before the start that is being tested.
        c.prepare(path, rootId);
        m_Watcher.ClearReports();

        const bool started = StartRegular(rootId, path, c.type);
        EXPECT_EQ(started, c.error == SYNC_ERROR_NONE);
        // A successful start is reported too, through the same channel as the errors, so every
        // case expects exactly one report of its kind.
        const ESyncError reported = c.error == SYNC_ERROR_NONE ? SYNC_ERROR_WATCHER_STARTED : c.error;
        auto reports = m_Watcher.Reports(reported);
        ASSERT_EQ(reports.size(), 1u) << m_Log.All();
        // Works on a copy because looking up a missing key with [] inserts it. The absence checks
        // below therefore ask the untouched report.
        StringMap params = reports[0].params;
        EXPECT_EQ(params["path"], path);
        for (auto& [key, value] : c.params) {
            // The table cannot know the path, which is made up per case and compared above. $id
            // and $name likewise stand for values that exist only inside this loop.
            if (key == "path") continue;
            if (value.empty()) {
                EXPECT_EQ(reports[0].params.count(key), 0u) << key;
            } else {
                EXPECT_EQ(params[key], value == "$id" ? srvId : value == "$name" ? name : value) << key;
            }
        }
        // Checked one way only: the case of a root owned by another account has a .FileCache of
        // its own although the start refused it.
        if (c.adopted) {
            EXPECT_TRUE(IsFolder(path + "/.FileCache"));
        }
        EXPECT_EQ(IsFolder(path + "/.Trash"), c.adopted);
        EXPECT_EQ(Exists(path + "/.FileCache/project_list_r1"), c.adopted);
        if (c.error == SYNC_ERROR_NONE && c.type == EXTERNAL_PROJECT_FOLDER) {
            // The external case is the seventh, so its name is E7, its id srv-E7, and the list
            // holds the single line RE:srv-E7: followed by the path ending in /p7/E7.
            EXPECT_EQ(ReadAll(path + "/.FileCache/project_list_r1"), "RE:" + srvId + ":" + path + "\n");
        }
        ::chmod(parent.c_str(), 0755);
    }
}

TEST_F(ProjectFolderTest, AFolderOfThisAccountIsTakenAsItIs) {
    const std::string path = m_Folder.MakeFolder("mine");
    ASSERT_EQ(::mkdir((path + "/.FileCache").c_str(), 0755), 0);
    // The presence of this account's list file is what marks the root as its own. The text is no
    // valid entry, so any rewriting would show.
    std::ofstream(path + "/.FileCache/project_list_r1") << "sentinel";
    const long long rootId = AddRoot(MASTER_PROJECT_FOLDER, path);
    ASSERT_TRUE(StartRegular(rootId, path, MASTER_PROJECT_FOLDER));
    // No trash either: the set-up done for a newly adopted root is skipped as a whole.
    EXPECT_FALSE(Exists(path + "/.Trash"));
    EXPECT_EQ(ReadAll(path + "/.FileCache/project_list_r1"), "sentinel");
}

TEST_F(ProjectFolderTest, DetachForgetsOnlyAnExternalRootsOwnFolders) {
    struct SCase {
        ESyncRootType type;
        bool detached;
    } cases[] = {{MASTER_PROJECT_FOLDER, false}, {EXTERNAL_PROJECT_FOLDER, true}};
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(int(c.type));
        // The two cases use separate parents, d1 and d2, with a root named E in each.
        const std::string path = m_Folder.MakeFolder("d" + std::to_string(++n)) + "/E";
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        const long long rootId = AddRoot(c.type, path, "srv-D" + std::to_string(n));
        ASSERT_TRUE(StartRegular(rootId, path, c.type));
        std::ofstream(path + "/user.txt") << "keep";
        ASSERT_TRUE(Exists(path + "/.FileCache/project_list_r1"));
        // Starts as the opposite of the expected answer, so the comparison cannot pass unless the
        // call sets it.
        bool result = !c.detached;
        OnEngine([&] { result = m_Regular->Detach(); });
        EXPECT_EQ(result, c.detached);
        EXPECT_EQ(IsFolder(path + "/.FileCache"), !c.detached);
        EXPECT_EQ(IsFolder(path + "/.Trash"), !c.detached);
        // Whatever happens to the agent's own folders, the user's file in the root has to survive.
        EXPECT_EQ(ReadAll(path + "/user.txt"), "keep");
    }
}

TEST_F(ProjectFolderTest, LoadCommandsReloadsTheProjectsOfTheRoot) {
    const std::string master = m_Folder.MakeFolder("m");
    const long long masterId = AddRoot(MASTER_PROJECT_FOLDER, master);
    long long p1 = 0, p2 = 0;
    OnEngine([&] {
        p1 = AddProject(masterId, "P1", "srv-1");
        p2 = AddProject(masterId, "P2", "srv-2");
    });
    const std::string external = m_Folder.MakeFolder("x") + "/E";
    const long long externalId = AddRoot(EXTERNAL_PROJECT_FOLDER, external, "srv-E");
    // The external root is itself a project, so its item is looked up by the root's path. An
    // absent item becomes 0, which the next check turns into a failure.
    const long long externalItem = Read<long long>(
        [&] { return Engine().PathCache().FindItem(external) ? Engine().PathCache().FindItem(external)->id() : 0; });
    ASSERT_NE(externalItem, 0);

    // A master root reloads the projects below it, an external one the item at its own path. A
    // root whose path the cache does not know reloads nothing.
    struct SCase {
        const char* label;
        long long rootId;
        std::string path;
        ESyncRootType type;
        std::vector<long long> reloaded;
    } cases[] = {
        {"master", masterId, master, MASTER_PROJECT_FOLDER, {p1, p2}},
        {"external", externalId, external, EXTERNAL_PROJECT_FOLDER, {externalItem}},
        {"master not in the path cache", 99, m_Folder.Path() + "/nowhere", MASTER_PROJECT_FOLDER, {}},
    };
    // Every project's folder waits for work, so a reload of it asks the command kinds whether
    // it needs one; a kind of the test keeps who was asked.
    OnEngine([&] {
        for (long long id : {p1, p2, externalItem}) {
            CSyncItemPtr item = Engine().ItemsDb().Load(id);
            item->set_status(AgentDirty);
            Engine().ItemsDb().Update(item.Get(), NO_SYNC_OPERATION);
        }
    });
    // Lets the work caused by the status changes finish before the recording kind exists, so that
    // it is not mistaken for a reload.
    Settle();
    // Static because the callback registered below captures nothing, and the registered kind
    // outlives this test's local variables.
    static std::vector<long long> asked;  // engine thread only
    static constexpr char kAsking[] = "TestReloadAsking";
    ASSERT_GE(CCommandFactory::Register(
                  kAsking,
                  [](CCommandContext& context) {
                      asked.push_back(context.Item()->id());
                      return false;
                  },
                  nullptr),
              0);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<long long> reloaded = Read<std::vector<long long>>([&] {
            // Cleared, filled and copied within one engine call, so no other engine work can add
            // an id in between.
            asked.clear();
            CSmartPtr<CRegularProjectFolder*> folder(new CRegularProjectFolder(&Engine(), c.rootId, c.path, c.type));
            folder->LoadCommands();
            std::vector<long long> out = asked;
            // The order of reloading is not part of the check; sorting makes the ids comparable
            // with the ascending p1, p2.
            std::sort(out.begin(), out.end());
            return out;
        });
        EXPECT_EQ(reloaded, c.reloaded);
    }
    // The kind stays registered for the rest of the binary: it asks nothing of anyone else.
    CCommandFactory::Register(kAsking, nullptr, nullptr);
}

TEST_F(ProjectFolderTest, AMissingExternalRootPendingDeletionIsDeletedWithoutAReport) {
    const std::string path = m_Folder.MakeFolder("gone") + "/E";
    long long rootId = 0, item = 0;
    OnEngine([&] {
        // The row holds the parent folder while the started folder gets the path with the
        // project's name. Neither this test nor the row creates that last folder, so the root
        // counts as missing.
        CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, m_Folder.Path() + "/gone", false));
        Engine().ProjectsDb().Create(root.Get());
        rootId = root->id();
        item = AddProject(rootId, "E", "srv-E", PendingDelete);
    });
    // The start still answers false, because there is nothing left to sync; the difference from an
    // ordinary missing root is the silence of the next check.
    EXPECT_FALSE(StartRegular(rootId, path, EXTERNAL_PROJECT_FOLDER));
    EXPECT_TRUE(m_Watcher.Reports().empty());
    // The vanished project's pending delete completes: its row goes.
    EXPECT_FALSE(Read<bool>([&] { return bool(Engine().ItemsDb().Load(item)); }));
    EXPECT_EQ(m_Log.Count("External project emulate delete: " + path, 1), 1u);
    EXPECT_EQ(m_Watcher.m_Starts.load(), 0);
}

TEST_F(ProjectFolderTest, ReportRemovedNamesTheRoot) {
    const std::string path = m_Folder.MakeFolder("r");
    const long long rootId = AddRoot(MASTER_PROJECT_FOLDER, path);
    ASSERT_TRUE(StartRegular(rootId, path, MASTER_PROJECT_FOLDER));
    OnEngine([&] { m_Regular->ReportRemoved(); });
    auto reports = m_Watcher.Reports(SYNC_ERROR_ROOT_REMOVED);
    ASSERT_EQ(reports.size(), 1u);
    // Compares the whole map, so an additional parameter would fail as well as a missing one.
    EXPECT_EQ(reports[0].params, (StringMap{{"mpf", "1"}, {"path", path}}));
}

// The same start rules apply as for a regular root: a missing master without projects is created,
// a missing root with projects is an error.
TEST_F(ProjectFolderTest, AVirtualRootStartsWithoutAWatcher) {
    struct SCase {
        const char* label;
        ESyncRootType type;
        bool withProject;
        ESyncError error;
    } cases[] = {
        {"missing master without projects is created", MASTER_PROJECT_FOLDER, false, SYNC_ERROR_WATCHER_STARTED},
        {"missing external with projects", EXTERNAL_PROJECT_FOLDER, true, SYNC_ERROR_ROOT_MISSING},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string parent = m_Folder.MakeFolder("v" + std::to_string(++n));
        const std::string path = parent + "/V";
        long long rootId = 0;
        OnEngine([&] {
            CSyncRootPtr root(new CSyncRoot(FS_TYPE_VIRTUAL, c.type, path, false));
            Engine().ProjectsDb().Create(root.Get());
            rootId = root->id();
            if (c.withProject) AddProject(rootId, "V", "srv-V");
        });
        m_Watcher.ClearReports();
        bool started = false;
        OnEngine([&] {
            // Created and released within one engine call, since only the start's answer, its
            // report and the folders on disk are looked at.
            CSmartPtr<CVfsProjectFolder*> folder(new CVfsProjectFolder(&Engine(), rootId, path, c.type));
            started = folder->Initialize();
        });
        EXPECT_EQ(started, c.error == SYNC_ERROR_WATCHER_STARTED);
        EXPECT_EQ(m_Watcher.Reports(c.error).size(), 1u);
        // Together with the line above this means that the expected report came once and no other
        // kind came with it.
        EXPECT_EQ(m_Watcher.Reports().size(), 1u);
        EXPECT_EQ(IsFolder(path + "/.FileCache") && IsFolder(path + "/.Trash"), started);
        // The successful case reports SYNC_ERROR_WATCHER_STARTED like a regular root, yet no
        // watcher was started: that report alone does not prove one is running.
        EXPECT_EQ(m_Watcher.m_Starts.load(), 0);
    }
}

}  // namespace
}  // namespace velko::sync
