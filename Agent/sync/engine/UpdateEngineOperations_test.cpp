// The engine's agent operations and replies: what each checks, what it does through the tables
// and the components, and what the agent and the service hear.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Agent/sync/engine/ListCommands.h"
#include "Agent/sync/engine/TwoWaySyncCore.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "Agent/sync/store/SyncProject.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

// Also keeps what the recording agent leaves out: error parameters, denials, sync infos.
class COperationsAgent : public testing::CRecordingAgent {
public:
    // The parameters are stored before the base class records the call, so a test that already
    // sees the call in the base's list also finds its parameters here. The inner scope gives
    // m_SeenLock back first, so it is not held while the base's code runs.
    void ReportError(ESyncError error, const StringMap& params) override {
        {
            std::lock_guard<std::mutex> g(m_SeenLock);
            m_ErrorParams.push_back(params);
        }
        CRecordingAgent::ReportError(error, params);
    }
    void NotifyPermissionsDenied(EPermissionsDenied denied, int64_t itemId, EItemPermissions permissions,
                                 const std::string& path) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Seen.push_back("Denied(" + std::to_string(int(denied)) + "," + std::to_string(itemId) + "," +
                         std::to_string(int(permissions)) + "," + path + ")");
    }
    void NotifySyncInfo(const std::string& path, const StringMap&, const SSyncItemInfo& info) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Seen.push_back("SyncInfo(" + path + "," + info.m_ServerFileId + ")");
    }
    // The content of the answer is dropped and just the number kept: the browse check needs to
    // know that a request was answered, not what the answer said.
    void NotifyServerResponse(const std::string&, int, const std::string&) override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        ++m_Answers;
    }
    size_t Answers() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Answers;
    }
    void NotifyRequestLockedItemsEnd() override {
        std::lock_guard<std::mutex> g(m_SeenLock);
        m_Seen.push_back("LockedItemsEnd");
    }
    // Handed out as a copy taken under the lock, so a test can walk through it while further
    // callbacks append to the original. Answers and Seen work the same way.
    std::vector<StringMap> ErrorParams() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_ErrorParams;
    }
    Strings Seen() {
        std::lock_guard<std::mutex> g(m_SeenLock);
        return m_Seen;
    }

private:
    std::mutex m_SeenLock;
    std::vector<StringMap> m_ErrorParams;  // guarded by m_SeenLock
    Strings m_Seen;                        // guarded by m_SeenLock
    size_t m_Answers = 0;                  // guarded by m_SeenLock
};

class OperationsTest : public ::testing::Test, public CEngineFixture {
protected:
    // Each test begins with a started engine. A fatal failure here makes gtest skip the test body,
    // so the bodies need not check the status again before their first call.
    void SetUp() override {
        m_Core->Initialize(nullptr, &m_Seeing, &m_Seeing, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    }
    // A failed assertion leaves just this helper, not the calling test, which then runs on with
    // the failure recorded.
    void Stop() {
        OnEngine([this] { Engine().StopEngine(); });
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    }
    // A missing path and a plain file both give false. stat follows symbolic links, so a link to a
    // folder counts as a folder.
    static bool IsFolder(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // A master root at path with project "P" and, inside, the file "a.txt" (server id f1, md5 m1).
    long long AddProjectWithFile(const std::string& path) {
        const long long rootId = m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, path, true);
        OnEngine([&] {
            // An exception from the tables is turned into a test failure here rather than left to
            // escape from the closure into the engine. The failure is not fatal: the root id is
            // still returned, so a caller's check of that id says nothing about whether the rows
            // were written.
            try {
                CSyncProjectPtr project(new CSyncProject());
                project->set_root_id(rootId);
                project->set_name("P");
                CSyncItemPtr folder(new CSyncItem(ITEM_TYPE_FOLDER, "P"));
                // Parent 0 puts the folder at the top of the tree, which is why loading the parent
                // of a project folder later gives null.
                folder->set_parent_id(0);
                folder->set_mtime(10);
                folder->set_size(0);
                folder->set_status(InSync);
                folder->set_flags(0);
                folder->set_permissions(PERM_UPDATE);
                folder->set_srv_file_id("srv-P");
                Engine().ItemsDb().CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
                CSyncItemPtr file(new CSyncItem(ITEM_TYPE_FILE, "a.txt"));
                // The folder's id is read here, after CreateProject has stored the folder.
                // Building the file row any earlier would not give it the parent id under which
                // its path, P/a.txt, is found.
                file->set_parent_id(folder->id());
                file->set_status(InSync);
                file->set_flags(0);
                file->set_size(100);
                file->set_mtime(10);
                file->set_permissions(PERM_UPDATE);
                file->set_srv_file_id("f1");
                file->set_md5("m1");
                Engine().ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        return rootId;
    }

    COperationsAgent m_Seeing;
};

TEST_F(OperationsTest, MasterProjectFoldersAreCreatedOnDiskAndAsRoots) {
    // A regular file stands where a parent folder would be needed, so creating blocked/mpf must
    // fail on disk whatever the user's rights are.
    const std::string blocked = m_Folder.Write("file", "x");
    struct SCase {
        const char* name;
        std::string path;
        bool created;        // a root comes of it
        std::string folder;  // the folder that must then exist
    } cases[] = {
        {"empty path", "", false, ""},
        // Before any root exists: a root's project folder reports its own state once it starts,
        // which would hide which error this one reported last.
        {"below a file", blocked + "/mpf", false, ""},
        {"new folder, trailing slash", m_Folder.File("new") + "/", true, m_Folder.File("new")},
        {"existing folder", m_Folder.File("existing"), true, m_Folder.File("existing")},
    };
    ASSERT_EQ(::mkdir(m_Folder.File("existing").c_str(), 0700), 0);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the counts of 1 below belong to this case alone.
        m_Log.Clear();
        const long long root = m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, c.path, false);
        EXPECT_EQ(root > 0, c.created) << root;
        if (c.created) {
            // For the path with the trailing slash this looks at the name without it; the root
            // list further down must show the same trimmed name.
            EXPECT_TRUE(IsFolder(c.folder));
        } else if (!c.path.empty()) {
            // Reached by the path below a file alone. The empty path is just required to give no
            // root; its error and log lines are left unchecked.
            EXPECT_EQ(Read<int>([this] { return int(Engine().LastReportedError()); }), 7);
            EXPECT_EQ(m_Log.Count("Sync create MPF failed: path=" + blocked + "/mpf status=", 1), 1u);
            EXPECT_EQ(m_Log.Count("Sync create MPF ignored: path=" + blocked + "/mpf", 1), 1u);
        }
    }
    // The uncreatable one is reported with where, what and why, then given up. (The roots that
    // were made start their project folders, which report their own state: not counted here.)
    std::vector<StringMap> reports;
    for (const StringMap& p : m_Seeing.ErrorParams())
        if (p.count("path") && p.at("path") == blocked + "/mpf") reports.push_back(p);
    ASSERT_EQ(reports.size(), 1u);
    const StringMap params = reports[0];
    // The status code depends on the platform, so the expected map borrows it from the actual one.
    // The comparison thus fixes the set of keys and the other three values. If the code were
    // missing, the "?" entry would make the maps differ; that it is not 0 is checked separately.
    EXPECT_EQ(params, (StringMap{{"path", blocked + "/mpf"},
                                 {"fs", "1"},
                                 {"mpf", "1"},
                                 {"status-code", params.count("status-code") ? params.at("status-code") : "?"}}));
    EXPECT_NE(params.at("status-code"), "0");
    EXPECT_EQ(m_Seeing.CountCalls("ReportError(7)"), 1u);

    // Only master roots are listed, by id; an external root is not.
    OnEngine([this] {
        // Added straight through the path cache, so the list below has a root of another kind to
        // leave out. Three roots exist by then and two are expected.
        Engine().PathCache().CreateProjectRoot(m_Folder.File("ext"), FS_TYPE_REGULAR, EXTERNAL_PROJECT_FOLDER, false);
    });
    const std::vector<SSyncRootInfo> roots = m_Core->GetMasterProjectFolderList();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].m_Path, m_Folder.File("new"));
    EXPECT_EQ(roots[1].m_Path, m_Folder.File("existing"));
    // "new" was created one case before "existing", so its id is the lower one and it comes first
    // in the list.
    EXPECT_LT(roots[0].m_RootId, roots[1].m_RootId);

    // Not started: nothing is created.
    Stop();
    EXPECT_EQ(m_Core->CreateMasterProjectFolder(FS_TYPE_REGULAR, m_Folder.File("late"), false), 0);
    EXPECT_FALSE(IsFolder(m_Folder.File("late")));
}

TEST_F(OperationsTest, ACommandContextLoadsItemParentAndProjectFolderOnceAndHoldsTheSentinelsUntilThen) {
    const long long rootId = AddProjectWithFile(m_Folder.File("mpf"));
    ASSERT_GT(rootId, 0);
    // The project folder of a new root comes up in its own time. Without this wait the cases that
    // expect a folder could run while there is none yet.
    ASSERT_TRUE(WaitFor([&] { return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(rootId)); }); }));
    long long fileId = 0, projectId = 0, strayId = 0, goneId = 0;
    OnEngine([&] {
        CSyncItemPtr file = Engine().PathCache().FindItem(m_Folder.File("mpf") + "/P/a.txt");
        // Inside a closure a failed assertion leaves the closure and not the test. The ids then
        // stay 0, which the check of fileId after the closure catches before the cases run.
        ASSERT_TRUE(file);
        fileId = file->id();
        projectId = file->parent_id();
        // Below a parent that is no project folder of any root.
        CSyncItemPtr stray(new CSyncItem(ITEM_TYPE_FILE, "stray"));
        stray->set_parent_id(0);
        stray->set_status(InSync);
        stray->set_flags(0);
        stray->set_size(1);
        stray->set_mtime(10);
        stray->set_permissions(PERM_UPDATE);
        Engine().ItemsDb().Create(stray.Get(), NO_SYNC_OPERATION);
        strayId = stray->id();
        // Created and deleted again to get an id that was really given out but has no row any
        // more. This differs from -1000 in the table, which stands for a command without an item;
        // both must end in null pointers.
        CSyncItemPtr gone(new CSyncItem(ITEM_TYPE_FILE, "gone"));
        gone->set_parent_id(projectId);
        gone->set_status(InSync);
        gone->set_flags(0);
        gone->set_size(1);
        gone->set_mtime(10);
        gone->set_permissions(PERM_UPDATE);
        Engine().ItemsDb().Create(gone.Get(), NO_SYNC_OPERATION);
        goneId = gone->id();
        Engine().ItemsDb().Delete(gone.Get(), NO_SYNC_OPERATION);
    });
    ASSERT_GT(fileId, 0);
    struct SCase {
        const char* name;
        long long id;
        long long item;    // the id SafeItem gives, 0 for null
        long long parent;  // the id LoadParent gives, 0 for null
        bool inFolder;     // LoadProjectFolder gives the root's folder (else null)
    } cases[] = {
        {"file in a project", fileId, fileId, projectId, true},
        {"project folder", projectId, projectId, 0, true},
        {"outside every project", strayId, strayId, 0, false},
        {"row deleted", goneId, 0, 0, false},
        {"item-less", -1000, 0, 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        OnEngine([&] {
            CCommandContext context(&Engine(), c.id);
            EXPECT_FALSE(context.ItemLoaded());
            // The sentinels are distinct from null because null is a valid result: it means that a
            // load took place and found nothing. Testing a slot against null would mix up "not
            // loaded yet" with "has none".
            EXPECT_EQ(context.ParentSlot(), CCommandContext::InvalidSyncItem());
            EXPECT_EQ(context.ProjectFolderSlot(), CCommandContext::InvalidProjectFolder());
            // Called first on purpose: the folder cannot be found without the item, so this one
            // call must load the item as well. ItemLoaded goes from false to true across it, also
            // for the ids that have no row.
            CProjectFolder* folder = context.LoadProjectFolder();
            EXPECT_TRUE(context.ItemLoaded());
            CSyncItem* item = context.SafeItem();
            EXPECT_EQ(item ? item->id() : 0, c.item);
            CSyncItem* parent = context.LoadParent();
            // Null comes about in different ways: the project folder and the stray file have
            // parent id 0, while the deleted row and -1000 have no item to take a parent id from.
            EXPECT_EQ(parent ? parent->id() : 0, c.parent);
            CProjectFolderPtr expected = Engine().ProjectFolders().ProjectFolder(rootId);
            EXPECT_EQ(folder, c.inFolder ? expected.Get() : nullptr);
            // Loaded once: the slots keep what they got.
            EXPECT_EQ(context.ProjectFolderSlot(), folder);
            EXPECT_EQ(context.ParentSlot(), parent);
            // Storage comes from the item's folder, else from the engine's traits for none.
            EXPECT_EQ(&context.Traits(), c.inFolder ? &expected->Traits() : &Engine().FsTraits(FS_TYPE_NULL));
        });
    }
    // A context made on a loaded item starts with it; parent and folder are still to be loaded.
    OnEngine([&] {
        // Declared before the context, which gets the bare pointer, so the item is released after
        // the context is gone.
        CSyncItemPtr file = Engine().ItemsDb().Load(fileId);
        CCommandContext context(&Engine(), file.Get());
        EXPECT_TRUE(context.ItemLoaded());
        EXPECT_EQ(context.SafeItem(), file.Get());
        EXPECT_EQ(context.ParentSlot(), CCommandContext::InvalidSyncItem());
        EXPECT_EQ(context.ProjectFolderSlot(), CCommandContext::InvalidProjectFolder());
    });
}

TEST_F(OperationsTest, QueriesFindItemsByPathAndByServerIdAndAnswerDefaultsWhenStopped) {
    const std::string root = m_Folder.File("mpf");
    const long long rootId = AddProjectWithFile(root);
    ASSERT_GT(rootId, 0);
    const std::string file = root + "/P/a.txt";
    // The root's project folder starts on its own and reports to the error manager too: let it
    // start before the denials are counted.
    ASSERT_TRUE(WaitFor([&] { return Read<bool>([&] { return bool(Engine().ProjectFolders().ProjectFolder(rootId)); }); }));

    SSyncItemInfo info;
    bool found = false;
    OnEngine([&] { Engine().GetSyncInfo(file, info, found); });
    EXPECT_TRUE(found);
    EXPECT_EQ(info.m_Type, ITEM_TYPE_FILE);
    EXPECT_EQ(info.m_ServerFileId, "f1");
    EXPECT_EQ(m_Core->GetPathForFileId("f1", "m1"), file);
    // The server id alone is not enough: f1 exists, but with md5 m1, so another md5 gives an empty
    // path.
    EXPECT_EQ(m_Core->GetPathForFileId("f1", "other"), "");
    SUploadInfo upload;
    EXPECT_TRUE(m_Core->GetFolderUploadInfo(root + "/P", upload, true));
    EXPECT_FALSE(m_Core->GetFolderUploadInfo(root + "/nothing", upload, true));
    m_Core->RequestSyncInfo(file, {});
    // A path without an item gets no callback at all, not an empty one. The comparison with the
    // whole list below would show an extra entry.
    m_Core->RequestSyncInfo(root + "/nothing", {});
    Settle();
    EXPECT_EQ(m_Seeing.Seen(), Strings{"SyncInfo(" + file + ",f1)"});

    // Denials name the item by its path; only permission denials reach the error manager.
    ASSERT_FALSE(Read<bool>([this] { return Engine().ErrorManager().ViolationTimerArmed(); }));
    long long fileId = 0;
    OnEngine([&] {
        CSyncItemPtr item = Engine().PathCache().FindItem(file);
        fileId = item->id();
        // The item already has a server id, so a denied PERM_CREATE is reported as a denied
        // rename: kind 4 in the callback and RENAME_PERMISSIONS_DENIED in the log. DenialFor,
        // tested further down, makes this choice.
        Engine().NotifyPermissionsDenied(item.Get(), PERM_CREATE);
        Engine().NotifyAccessDenied(item.Get());
    });
    EXPECT_EQ(m_Seeing.Seen(), (Strings{"SyncInfo(" + file + ",f1)",
                                        "Denied(4," + std::to_string(fileId) + ",1064," + file + ")",
                                        "Denied(7," + std::to_string(fileId) + ",1064," + file + ")"}));
    // The error manager reports the violations' change 5 s later.
    EXPECT_TRUE(Read<bool>([this] { return Engine().ErrorManager().ViolationTimerArmed(); }));
    EXPECT_EQ(m_Log.Count("Sync: RENAME_PERMISSIONS_DENIED (PERM_CREATE) denied " + file, 4), 1u);
    EXPECT_EQ(m_Log.Count("Sync: ACCESS_DENIED access denied " + file, 4), 1u);

    Stop();
    // Set to true first, so that false afterwards proves that the stopped engine wrote the answer.
    // GetPathForFileId behaves the other way round: it leaves its output as it was, hence the
    // "kept" value.
    found = true;
    OnEngine([&] { Engine().GetSyncInfo(file, info, found); });
    EXPECT_FALSE(found);
    std::string unchanged = "kept";
    OnEngine([&] { Engine().GetPathForFileId("f1", "m1", unchanged); });
    EXPECT_EQ(unchanged, "kept");
    EXPECT_FALSE(m_Core->GetFolderUploadInfo(root + "/P", upload, true));
}

TEST_F(OperationsTest, OperationsNeedTheStartedEngineExceptBrowsingAndTheLockedItemsEndAlwaysComes) {
    const std::string refused = "ConnectStatus(p1," + std::to_string(int(PROJECT_CONNECT_FAILED)) + ",0)";
    struct SOp {
        const char* name;
        std::function<void()> call;
        // The counters run on through the whole test, including the stop, so they are compared
        // with the value taken just before the call and not with a fixed number.
        std::function<size_t()> reached;  // grows by one when the engine took the call
    } ops[] = {
        // A merge option the programs never send: the project manager refuses it at once.
        {"connect", [this] { m_Core->RequestConnectProject("/c/", "p1", 7, {}); },
         [&, this] { return m_Seeing.CountCalls(refused); }},
        // Held by the scheduler, or (started, without a connection) answered at once.
        {"browse",
         [this] { m_Core->RequestBrowseFolder(std::make_unique<rapidjson::Document>(rapidjson::kObjectType)); },
         [this] {
             // A request counts whether it still waits in the scheduler or has been answered. The
             // sum therefore grows by one per call in the started and in the stopped engine,
             // although the request ends up in different places.
             return m_Seeing.Answers() + Read<size_t>([this] {
                 size_t n = 0;
                 auto count = [&n](CCommand* command) {
                     n += std::string(command->Kind()) == CJsonRequest::JSON_REQUEST;
                     return true;
                 };
                 Engine().UpdateScheduler().Traverse(count);
                 return n;
             });
         }},
    };
    for (const SOp& op : ops) {
        SCOPED_TRACE(op.name);
        const size_t before = op.reached();
        op.call();
        // The call may reach its end through the engine's timers, which its loop runs only after
        // the calls it drains: waited for, not assumed after a few round trips.
        EXPECT_TRUE(WaitFor([&] { return op.reached() == before + 1; })) << op.reached() - before;
        // The wait ends as soon as the first effect shows. Settling and comparing again catches a
        // call that took effect twice.
        Settle();
        EXPECT_EQ(op.reached(), before + 1);
    }
    m_Core->RequestLockedItems();
    Settle();
    EXPECT_EQ(m_Seeing.Seen(), Strings{"LockedItemsEnd"});

    Stop();
    for (const SOp& op : ops) {
        SCOPED_TRACE(op.name);
        const size_t before = op.reached();
        op.call();
        // A refused call gives nothing to wait for, so the engine is settled before checking that
        // the connect count has not moved.
        Settle();
        // Only browsing is queued while stopped.
        EXPECT_EQ(op.reached(), before + (std::string(op.name) == "browse" ? 1u : 0u));
    }
}

TEST_F(OperationsTest, AnExternalProjectPathIsRememberedUntilTheProjectComesAndOnlyWhileStarted) {
    // "none" is the default handed to Get, so it stands for a property that was not stored, as
    // opposed to one stored empty.
    auto stored = [this](const std::string& name) {
        return Read<std::string>([&] { return Engine().PropertiesDb().Get(name, "none"); });
    };
    m_Core->SetExternalProjectPath("p1", FS_TYPE_VIRTUAL, "/v");
    Settle();
    EXPECT_EQ(stored("project-root-path-p1"), "/v");
    EXPECT_EQ(stored("project-root-fs-p1"), "0");
    // No root id is written by this call; just the path and the file system type are kept under
    // the project's id.
    EXPECT_EQ(stored("project-root-id-p1"), "none");

    Stop();
    m_Core->SetExternalProjectPath("p2", FS_TYPE_REGULAR, "/r");
    Settle();
    // Started again before reading, which shows two things at once: the path given while stopped
    // was not kept for later, and the one stored for p1 outlived the stop and the start.
    OnEngine([this] { Engine().StartEngine(); });
    EXPECT_EQ(stored("project-root-path-p2"), "none");
    EXPECT_EQ(stored("project-root-path-p1"), "/v");
}

TEST_F(OperationsTest, PendingUploadsAreCountedPerContent) {
    struct SCase {
        const char* name;
        Strings adds;
        Strings removes;
        bool pending;  // for "m"
    } cases[] = {
        {"none", {}, {}, false},
        {"one added", {"m"}, {}, true},
        {"added and removed", {"m"}, {"m"}, false},
        {"twice added, once removed", {"m", "m"}, {"m"}, true},
        {"twice each", {"m", "m"}, {"m", "m"}, false},
        {"another removed", {"m"}, {"x", "x"}, true},
        {"removed before added", {}, {"m"}, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All adds run before the removes, so each case comes down to a count per content. Two
        // adds and one remove of "m" leave 1, still pending; two removes of "x" leave the count of
        // "m" at 1.
        OnEngine([&] {
            for (const std::string& m : c.adds) Engine().AddPendingMD5Upload(m);
            for (const std::string& m : c.removes) Engine().RemovePendingMD5Upload(m);
        });
        EXPECT_EQ(m_Core->HasPendingUpload("m"), c.pending);
        OnEngine([&] {  // clean up for the next case
            // No case adds "m" more than twice, so four removes are enough. They also go past
            // zero: the next case must still see a single add as pending, so surplus removes may
            // not be carried over as a debt.
            for (int i = 0; i < 4; ++i) Engine().RemovePendingMD5Upload("m");
        });
    }
}

TEST_F(OperationsTest, ARestartWithRebuildWhileStoppedMovesTheDatabaseAsideASecondLater) {
    Stop();
    m_Core->RequestRestart(true);
    Settle();
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 15);
    // The moved database gets the suffix .core. It must not exist yet: the request itself just
    // sets the error state, and the move waits for the timer.
    EXPECT_NE(::access((DbPath() + ".core").c_str(), F_OK), 0);
    // Half a second is too early and the second half completes the delay, so the two steps pin the
    // restart between 0.5 and 1 second.
    Advance(0.5);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    Advance(0.5);
    ASSERT_TRUE(WaitFor([this] { return Status() == CUpdateEngine::ENGINE_STARTED; }));
    EXPECT_EQ(::access((DbPath() + ".core").c_str(), F_OK), 0);
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 0);
}

TEST_F(OperationsTest, TransferResultsReachTheSchedulerByKindOnlyWhileStarted) {
    auto all = [this] {
        m_Core->OnUploadRequestFinished(7, os::kSuccess, {{"cached-path", "/c/7"}});
        m_Core->OnUploadRequestFinished(8, os::kIoError, {});
        m_Core->OnUploadRequestAborted(9);
        m_Core->OnCopyRequestFinished(10, os::kSuccess, {{"a", "1"}, {"b", "2"}});
        m_Core->OnDownloadRequestFinished(11, os::kFailure, "x", "y", "z");
        // Settling inside the helper lets both passes look at the log after the engine has handled
        // all five calls. In the stopped pass this is what gives a count of 0 its meaning.
        Settle();
    };
    // No command waits for these ids: the scheduler and the download cache each say so once.
    const Strings seen = {"Update command not found for file response: RID 7 rt CACHE_RESPONSE status SUCCESS params cached-path=/c/7",
                          "Update command not found for file response: RID 8 rt UPLOAD_RESPONSE status IO_ERROR params",
                          "Update command not found for file response: RID 9 rt UPLOAD_ABORTED status",
                          "Update command not found for file response: RID 10 rt COPY_RESPONSE status SUCCESS params a=1 b=2",
                          "Sync download request not found: fileid 11"};
    m_Log.Clear();
    all();
    for (const std::string& line : seen) EXPECT_EQ(m_Log.Count(line, 4), 1u) << line;
    Stop();
    m_Log.Clear();
    all();
    for (const std::string& line : seen) EXPECT_EQ(m_Log.Count(line, 4), 0u) << line;
}

// A batch operation that keeps the results handed to it.
class CRecordingBatch : public CBatchOperationRequest {
public:
    // m_Results has no lock. The test clears it and reads it on the engine through OnEngine and
    // Read, and further uses must keep to that.
    void NotifyFileCompleted(CUpdateEngine*, const std::string& json) override { m_Results.push_back(json); }
    Strings m_Results;
};

TEST_F(OperationsTest, RepliesGoToARegisteredBatchOrOutPlain) {
    CRecordingBatch batch;
    bool registeredZero = true;
    OnEngine([&] {
        // Id 0 must be refused, while id 30 is used by the cases below. The manager is given a
        // pointer to a local object, so the batch is unregistered at the end, before it goes out
        // of scope.
        registeredZero = Engine().BatchOperationsManager().Register(0, &batch);
        Engine().BatchOperationsManager().Register(30, &batch);
    });
    EXPECT_FALSE(registeredZero);
    struct SCase {
        const char* name;
        uint32_t id;
        int64_t fspid;
        bool ok;
        std::string batchJson;  // "" when the batch hears nothing
        std::string sent;       // "" when nothing goes to the service
    } cases[] = {
        {"batch error", 30, 42, false, R"({"result":"error","fspid":42,"message":"FAILURE"})", ""},
        {"batch ok", 30, 42, true, R"({"result":"ok","fspid":42})", ""},
        {"no batch under the id", 31, 42, false, "", "SendClientMessage(4,31,FAILURE)"},
        {"no batch, ok", 31, 43, true, "", "SendClientMessage(32,31,)"},
        {"not in a batch", 30, -1, false, "", "SendClientMessage(4,30,FAILURE)"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Log.Clear();
        // The agent's list of calls keeps growing over the cases. Its length before the reply
        // marks where this case's own messages begin.
        const size_t before = m_Seeing.Calls().size();
        OnEngine([&] {
            batch.m_Results.clear();
            if (c.ok) Engine().SendOk(c.id, c.fspid);
            else Engine().SendError(c.id, c.fspid, RESPONSE_FAILURE, 0);
        });
        const Strings calls = m_Seeing.Calls();
        const Strings sent(calls.begin() + long(before), calls.end());
        EXPECT_EQ(sent, c.sent.empty() ? Strings{} : Strings{c.sent});
        EXPECT_EQ(Read<Strings>([&] { return batch.m_Results; }), c.batchJson.empty() ? Strings{} : Strings{c.batchJson});
        // A batch result that found no batch is worth a warning.
        EXPECT_EQ(m_Log.Count("Sync batch result without a batch", 2), c.fspid != -1 && c.batchJson.empty() ? 1u : 0u);
    }
    OnEngine([&] { Engine().BatchOperationsManager().Unregister(30); });
}

// DenialFor needs no engine, just an item and a level. Position comes before level: a folder with
// parent 0 gives the project denial even with PERM_CREATE and a server id, which deeper down would
// mean a rename. A file with parent 0 is no project and follows its level.
TEST(UpdateEngineDenials, TheDeniedRightFollowsTheItemAndTheLevel) {
    struct SCase {
        const char* name;
        ESyncItemType type;
        long long parent;
        bool serverId;
        EItemPermissions level;
        EPermissionsDenied denial;
    } cases[] = {
        {"project root folder", ITEM_TYPE_FOLDER, 0, true, PERM_CREATE, CREATE_PROJECT_PERMISSIONS_DENIED},
        {"view", ITEM_TYPE_FILE, 5, true, PERM_VIEW, UPDATE_PERMISSIONS_DENIED},
        {"update", ITEM_TYPE_FILE, 5, true, PERM_UPDATE, UPDATE_PERMISSIONS_DENIED},
        {"create, new", ITEM_TYPE_FILE, 5, false, PERM_CREATE, CREATE_PERMISSIONS_DENIED},
        {"create, on the service", ITEM_TYPE_FILE, 5, true, PERM_CREATE, RENAME_PERMISSIONS_DENIED},
        {"delete", ITEM_TYPE_FOLDER, 5, true, PERM_DELETE, DELETE_PERMISSIONS_DENIED},
        {"a file at the top", ITEM_TYPE_FILE, 0, false, PERM_DELETE_PROJECT, DELETE_PERMISSIONS_DENIED},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSyncItemPtr item(new CSyncItem(c.type, "x"));
        item->set_parent_id(c.parent);
        if (c.serverId) item->set_srv_file_id("s1");
        EXPECT_EQ(CUpdateEngine::DenialFor(*item, c.level), c.denial);
    }
}

TEST(UpdateEngineNames, CopyNamesOfFoldersAndFiles) {
    EXPECT_EQ(CUpdateEngine::FolderName("Docs", 0, 2, "shared copy"), "Docs 2 (shared copy)");
    // A negative number means no suffix at all: the label is dropped together with the number.
    EXPECT_EQ(CUpdateEngine::FolderName("Docs", 0, -1, "shared copy"), "Docs");
    // The suffix goes before the last dot, so "report.final" keeps its inner dot and ".docx" stays
    // the extension. In ".profile" the leading dot starts the name and not an extension, so the
    // suffix goes to the end.
    EXPECT_EQ(CUpdateEngine::FileName("report.final.docx", 0, 2, "x"), "report.final 2 (x).docx");
    EXPECT_EQ(CUpdateEngine::FileName(".profile", 0, 2, "x"), ".profile 2 (x)");
    // An empty label leaves out the brackets too, and a name without a dot simply gets the number
    // appended.
    EXPECT_EQ(CUpdateEngine::FileName("notes", 0, 1, ""), "notes 1");
}

}  // namespace
}  // namespace velko::sync
