/*
 * Drives a folder against a real engine with a fake watcher and a clock moved by hand, and reads
 * the outcome from watcher counters, log lines, database rows and the alive flag. Tests begin with
 * StartRoot, which leaves a started folder whose first full rescan is already counted. Calls into
 * the folder are posted to the engine thread through OnEngine or Read, while the test thread moves
 * time with Advance. Because a due timer runs some time after the clock has moved, expected
 * effects are mostly awaited with WaitFor before exact counts are compared.
 */
#include "Agent/sync/roots/RegularProjectFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/commands/ProjectImportCommand.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/files/DeletedFile.h"
#include "Agent/sync/roots/testing/RootsTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CRootsFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

using velko::testing::Exists;

// Holds the engine fixture and one folder under test. The folder belongs to the engine thread, so
// it is created, called, halted and released there, and the test thread only touches it through
// OnEngine and Read.
class RegularFolderTest : public ::testing::Test, public CRootsFixture {
protected:
    void TearDown() override {
        // Without a core there is no engine thread to post to. The folder must be halted and its
        // reference dropped on that thread before the fixture goes down, as its timers and watcher
        // run there.
        if (m_Core) OnEngine([this] {
                if (m_Folder1) m_Folder1->Halt();
                m_Folder1 = nullptr;
            });
    }
    // A started engine (detached manager) and a started master root "root" under it.
    void StartRoot(double fullRescan = 86400.0, double invalidRescan = 1800.0) {
        // The two intervals must be set before StartWith, as the folder takes its rescan periods
        // from the engine's configuration. The default of 86400 s keeps the periodic rescan out of
        // tests that advance less than a day.
        CSyncConfigPtr config = MakeConfig(m_Folder.Path());
        config->SetFullRescanInterval(fullRescan);
        config->SetInvalidWatcherRescanInterval(invalidRescan);
        StartWith(config);
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        DetachManager();
        m_Root = m_Folder.MakeFolder("root");
        m_RootId = AddRoot(MASTER_PROJECT_FOLDER, m_Root);
        // The result is carried out of the lambda and asserted on the test thread, because a
        // failing ASSERT only returns from the function it stands in.
        bool ok = false;
        OnEngine([&] {
            m_Folder1 = new CRegularProjectFolder(&Engine(), m_RootId, m_Root, MASTER_PROJECT_FOLDER);
            ok = m_Folder1->Initialize();
        });
        ASSERT_TRUE(ok);
        // The full rescan's first firing is at once: the loop reaches it after the calls above.
        ASSERT_TRUE(WaitFor([this] { return FullRescans() == 1; }));
        // The firing logs that line before it asks for the scan: let it end.
        Settle();
    }
    // Counts the lines of the periodic timer only; an explicit Rescan logs a different text and
    // does not add to this number.
    size_t FullRescans() { return m_Log.Count("Sync full rescan: " + m_Root, 3); }
    // Read on the engine thread, so the answer reflects every call posted there before it.
    bool Alive() {
        return Read<bool>([this] { return m_Folder1->IsAlive(); });
    }
    // Stands in for a watcher event on a path below the root. The path matches no synced item, yet
    // the event still sets the alive flag, which is what the self-test looks at.
    void Notify(const std::string& relative) {
        OnEngine([&] {
            CDirectoryEntry entry;
            entry.m_Name = relative;
            m_Folder1->OnWatcherNotifyItemChanged(m_Root + "/" + relative, 5, entry);
        });
    }
    // On the engine thread: an InSync file of the folder, known to the service; its id.
    long long AddFile(long long folder, const std::string& name) {
        // The row starts clean: InSync and without flags. A later AgentDirty status or rename flag
        // can therefore only come from the notification under test.
        CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, name));
        item->set_parent_id(folder);
        item->set_mtime(1);
        item->set_size(0);
        item->set_status(InSync);
        item->set_flags(0);
        item->set_permissions(PERM_DELETE);
        item->set_srv_file_id("srv-" + name);
        Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        return item->id();
    }

    std::string m_Root;
    long long m_RootId = 0;
    // Tests that halt the folder themselves leave this set, so TearDown halts it a second time;
    // Halt has to tolerate that.
    CSmartPtr<CRegularProjectFolder*> m_Folder1;
};

TEST_F(RegularFolderTest, StartAdoptsTheRootStartsTheWatcherImportsAndRescansAtOnce) {
    StartRoot();
    EXPECT_EQ(m_Watcher.m_Starts.load(), 1);
    EXPECT_EQ(m_Watcher.Reports(SYNC_ERROR_WATCHER_STARTED).size(), 1u);
    EXPECT_EQ(m_Log.Count("Sync scan request " + m_Root + " recursive=1"), 1u);
    // The import command that resumes a stored import was handed to the scheduler.
    EXPECT_EQ(m_Log.Count("Insert sync command ProjectImportCommand", 4), 1u);
    // The root's trash runs: registered for the open-files results, its rescan armed.
    EXPECT_TRUE(CTrashFolder::IsRegistered(m_Root + "/.Trash"));
    EXPECT_TRUE(Read<bool>([this] { return m_Folder1->Trash().RescanTimerArmed(); }));
    // The self-test file was written and removed at once.
    EXPECT_FALSE(Exists(m_Root + "/.FileCache/" + WATCHER_DETECTION_FILE));
    // Starting the watcher is no proof of life. The fake reports nothing for the detection file,
    // so the flag stays clear until a notification is delivered.
    EXPECT_FALSE(Alive());

    // A second folder on the same root while an import is queued does not queue another (the
    // first one has already ended: there is no import.db).
    OnEngine([&] {
        // Puts an import in the queue by hand, which gives the second insert line. The folder
        // initialized next must find it and add none, so the total stays at two instead of three.
        CProjectImportCommand::Start(&Engine(), m_Root, true);
        CSmartPtr<CRegularProjectFolder*> again(
            new CRegularProjectFolder(&Engine(), m_RootId, m_Root, MASTER_PROJECT_FOLDER));
        EXPECT_TRUE(again->Initialize());
        // Halted inside the same engine call, before the smart pointer lets go of it, so that its
        // watcher and timers do not outlive the block.
        again->Halt();
    });
    EXPECT_EQ(m_Log.Count("Detected ongoing import - import not started.", 4), 1u);
    EXPECT_EQ(m_Log.Count("Insert sync command ProjectImportCommand", 4), 2u);
}

TEST_F(RegularFolderTest, NineHundredSecondsOfSilenceRestartTheWatcherAndAnEventKeepsIt) {
    StartRoot();
    // One second short of the self-test period, so a restart seen here would mean the timer fired
    // early; the next single second reaches 900.
    Advance(899, 100);
    EXPECT_EQ(m_Watcher.m_Starts.load(), 1);
    Advance(1, 1);
    // A timer due at the clock's new time runs once the loop has drained the calls: wait for it.
    EXPECT_TRUE(WaitFor([this] { return m_Watcher.Reports(SYNC_ERROR_WATCHER_STARTED).size() == 2; }));
    // One stop against two starts, with one live watcher left: the silent watcher is ended and not
    // merely joined by a new one.
    EXPECT_EQ(m_Watcher.m_Stops.load(), 1);
    EXPECT_EQ(m_Watcher.m_Starts.load(), 2);
    EXPECT_EQ(m_Log.Count("Sync detected broken watcher: " + m_Root, 2), 1u);
    EXPECT_EQ(m_Watcher.m_LiveWatchers.load(), 1);

    // The restart armed a fresh 900 s period. The event comes 100 s into it, and the 800 s that
    // follow complete it.
    Advance(100, 100);
    Notify("a.txt");
    EXPECT_TRUE(Alive());
    Advance(800, 100);  // the self-test fires: alive, so only a new detection file
    // The self-test clears the flag when it writes its next file, so the flag going down is the
    // sign that the timer has run. Only then does an unchanged start count prove that no restart
    // took place.
    EXPECT_TRUE(WaitFor([this] { return !Alive(); }));
    EXPECT_EQ(m_Watcher.m_Starts.load(), 2);
    EXPECT_FALSE(Exists(m_Root + "/.FileCache/" + WATCHER_DETECTION_FILE));

    Advance(900, 100);  // silent again
    EXPECT_TRUE(WaitFor([this] { return m_Watcher.Reports(SYNC_ERROR_WATCHER_STARTED).size() == 3; }));
    EXPECT_EQ(m_Watcher.m_Starts.load(), 3);
    EXPECT_EQ(m_Log.Count("Sync detected broken watcher: " + m_Root, 2), 2u);
}

TEST_F(RegularFolderTest, WithoutItsFileCacheTheSelfTestOnlyWritesAgain) {
    StartRoot();
    // rmdir only removes an empty folder, so the project list has to go first. Its success also
    // shows that the self-test left no file of its own behind.
    ASSERT_EQ(::unlink((m_Root + "/.FileCache/project_list_r1").c_str()), 0);
    ASSERT_EQ(::rmdir((m_Root + "/.FileCache").c_str()), 0);
    // Covers two self-test periods. With no folder to write the detection file into, silence says
    // nothing about the watcher, so neither firing may restart it.
    Advance(1800, 100);
    EXPECT_EQ(m_Watcher.m_Starts.load(), 1);
    EXPECT_EQ(m_Log.Count("Sync detected broken watcher"), 0u);
}

TEST_F(RegularFolderTest, AFailedStartReportsAtEveryRetryAndRescansAtTheInvalidWatcherInterval) {
    // Has to be set before StartRoot, since Initialize already tries to start the watcher.
    // StartRoot's own checks still hold: a failed start does not fail Initialize, and the first
    // rescan still comes at once.
    m_Watcher.m_StartFails = true;
    StartRoot(86400.0, 1000.0);
    EXPECT_EQ(m_Watcher.Reports(SYNC_ERROR_INVALID_WATCHER).size(), 1u);
    EXPECT_EQ(FullRescans(), 1u);
    EXPECT_EQ(Read<int>([this] { return int(m_Folder1->WatcherTimerRole()); }),
              int(CRegularProjectFolder::WATCHER_TIMER_RETRY));

    for (int retry = 1; retry <= 4; ++retry) {  // retries at 300, 600, 900, 1200; the rescan at 1000
        Advance(300, 100);
        // Each retry reports its failure again, so after retry 1 there are two reports and after
        // retry 4 there are five, the first being the one from Initialize.
        EXPECT_TRUE(WaitFor([&] { return m_Watcher.Reports(SYNC_ERROR_INVALID_WATCHER).size() == size_t(1 + retry); }))
            << "after " << retry * 300 << " s";
    }
    EXPECT_EQ(m_Watcher.m_Starts.load(), 5);
    // The start gave one rescan and the 1000 s interval gave the second; the four failed retries
    // added none.
    EXPECT_EQ(FullRescans(), 2u);

    // The clock stands at 1200 s, so the next retry at 1500 s succeeds. The same timer then
    // changes from the start retry to the self-test.
    m_Watcher.m_StartFails = false;
    Advance(300, 100);
    EXPECT_TRUE(WaitFor([this] { return m_Watcher.Reports(SYNC_ERROR_WATCHER_STARTED).size() == 1; }));
    EXPECT_EQ(m_Watcher.m_Starts.load(), 6);
    EXPECT_EQ(Read<int>([this] { return int(m_Folder1->WatcherTimerRole()); }),
              int(CRegularProjectFolder::WATCHER_TIMER_DETECTION));
    EXPECT_TRUE(WaitFor([this] { return FullRescans() == 3; }));  // restarted with its first firing at once
    // Goes from 1500 to 2300 s. If the 1000 s interval were still in force, a rescan would fall at
    // 2500 s at the latest, and one left on its old schedule at 2000 s would show here; the
    // self-test is not due before 2400 s.
    Advance(800, 100);  // the full interval holds now (and the self-test has not fired yet)
    EXPECT_EQ(FullRescans(), 3u);
    EXPECT_EQ(m_Watcher.Reports(SYNC_ERROR_INVALID_WATCHER).size(), 5u);
}

TEST_F(RegularFolderTest, AnExplicitRescanPostponesTheFullRescan) {
    // Intervals below the 900 s self-test, whose watcher restart would rescan at once.
    StartRoot(400.0);
    Advance(300, 100);
    OnEngine([this] { m_Folder1->Rescan(); });
    EXPECT_EQ(m_Log.Count("Sync rescan request: " + m_Root, 3), 1u);
    Advance(200, 100);  // 500: the periodic one would have run at 400
    // Still only the rescan from the start. The firing planned for 400 s was moved when the
    // request came at 300 s.
    EXPECT_EQ(FullRescans(), 1u);
    Advance(200, 100);  // 700: one full interval after the request
    EXPECT_TRUE(WaitFor([this] { return FullRescans() == 2; }));
}

TEST_F(RegularFolderTest, APendingBadSyncSequenceNumberSuppressesTheFullRescan) {
    StartRoot(400.0);
    // While this number is pending, a firing of the rescan timer does no scan and logs no line,
    // but the timer keeps its rhythm: the next firing is due at 800 s.
    OnEngine([this] { Engine().BadSyncSequenceNumber(7); });
    Advance(450, 150);
    // The firing at 400 must have run before the number is cleared, or it would scan.
    ASSERT_TRUE(WaitForDueTimers());
    EXPECT_EQ(FullRescans(), 1u);
    OnEngine([this] { Engine().ClearSyncSequenceNumber(); });
    Advance(400, 100);  // 850: the firing at 800 scans again
    ASSERT_TRUE(WaitForDueTimers());
    // The rescan at the start and the one at 800 s. A third would mean that the firing at 400 s
    // had not been held back.
    EXPECT_EQ(FullRescans(), 2u);
}

TEST_F(RegularFolderTest, NotificationsGoToTheChangeProcessingOrTheTrash) {
    StartRoot();
    const std::string r = m_Root;
    // Time 9 and size 5 differ from the 1 and 1 stored in the trash row below, which is what makes
    // the change notification count as a modification.
    CDirectoryEntry entry;
    entry.m_Name = "x";
    entry.m_ModificationTime = 9;
    entry.m_Size = 5;
    // The trash holds "x" (its file already gone), recorded with another time and size.
    OnEngine([&] {
        CDeletedFile row;
        row.set_root_id(m_RootId);
        row.set_original_path(r + "/P/x");
        row.set_name("x");
        row.set_mtime(1);
        row.set_size(1);
        row.Create(Engine().ItemsDb().Connection());
    });
    // Adds up three kinds of trash line, so a notification that wrongly reaches the trash raises
    // the sum whichever of them it causes.
    const auto trashLines = [this, &r] {
        return m_Log.Count("Sync trash modification detected: ") + m_Log.Count("Sync trash delete file: ") +
               m_Log.Count("Request rescan trash folder " + r);
    };
    // The paths probe how the trash is told apart: ".Trashy" only shares its beginning, "P/.Trash"
    // is not directly below the root, and the root itself has no component to compare. All three
    // must go to the change processing. The cases share one folder and one trash row and run in
    // this order.
    struct SCase {
        const char* label;
        std::function<void(CRegularProjectFolder&)> call;
        // The alive flag expected after the call. The path change reported by id is the one case
        // here that leaves it cleared.
        bool alive;
        // What the root's trash logs when the notification reached it.
        std::string trashLine = std::string();
        // What the change processing logs when the notification reached it.
        std::string processed = std::string();
    } cases[] = {
        {"created in the trash", [&](auto& f) { f.OnWatcherNotifyItemCreated(r + "/.Trash/x", 5, entry); }, true},
        {"changed in the trash", [&](auto& f) { f.OnWatcherNotifyItemChanged(r + "/.Trash/x", 5, entry); }, true,
         "Sync trash modification detected: x [" + r + "/P/x]"},
        {"deleted in the trash", [&](auto& f) { f.OnWatcherNotifyItemDeleted(r + "/.Trash/sub/x", 5, entry); },
         true, "Sync trash delete file: x [" + r + "/P/x]"},
        {"created", [&](auto& f) { f.OnWatcherNotifyItemCreated(r + "/P/a", 5, entry); }, true, "", "Sync: change outside the synced folders ignored: " + r + "/P/a"},
        {"changed in a folder named like the trash", [&](auto& f) { f.OnWatcherNotifyItemChanged(r + "/.Trashy", 5, entry); }, true, "", "Sync: change outside the synced folders ignored: " + r + "/.Trashy"},
        {"changed in a project's .Trash", [&](auto& f) { f.OnWatcherNotifyItemChanged(r + "/P/.Trash/x", 5, entry); }, true, "", "Sync: change outside the synced folders ignored: " + r + "/P/.Trash/x"},
        {"the root itself", [&](auto& f) { f.OnWatcherNotifyItemChanged(r, 5, entry); }, true, "", "Sync: change outside the synced folders ignored: " + r},
        {"deleted", [&](auto& f) { f.OnWatcherNotifyItemDeleted(r + "/P/a", 5, entry); }, true, "", "Sync delete item notification: path=" + r + "/P/a nodeID=0"},
        {"renamed", [&](auto& f) { f.OnWatcherNotifyItemRenamed(r + "/P/a", 5, r + "/P/b"); }, true, "", "Rename of " + r + "/P/a to b not found"},
        {"created by parent id", [&](auto& f) { f.OnWatcherNotifyItemCreated(3LL, 5, entry); }, true, "", "Sync: ignore new item, invalid parent ID: "},
        {"changed by id", [&](auto& f) { f.OnWatcherNotifyItemChanged(4LL, 5, entry); }, true},
        {"deleted by id", [&](auto& f) { f.OnWatcherNotifyItemDeleted(4LL, 5, entry); }, true, "", "Sync delete item notification: itemId=4 nodeID=0"},
        {"renamed by id", [&](auto& f) { f.OnWatcherNotifyItemRenamed(4LL, 5, std::string("n")); }, true, "", "Rename of 4 to n ignored, item not found"},
        {"the trash folder changed", [&](auto& f) { f.OnWatcherNotifyPathChanged(r + "/.Trash", true); }, true,
         "Request rescan trash folder " + r + "/.Trash"},
        {"a path changed", [&](auto& f) { f.OnWatcherNotifyPathChanged(r + "/P", false); }, true},
        {"a path changed by id", [&](auto& f) { f.OnWatcherNotifyPathChanged(4LL, true); }, false},
    };
    for (SCase& c : cases) {
        SCOPED_TRACE(c.label);
        OnEngine([this] { m_Folder1->WriteDetectionFile(); });  // clears the alive flag
        // The log keeps growing through the loop, so each case is judged by the difference to the
        // counts taken just before its call.
        const size_t trashBefore = trashLines();
        // An empty expectation means there is no line to look for; the count is skipped here and
        // its comparison is skipped below.
        const size_t lineBefore = c.trashLine.empty() ? 0 : m_Log.Count(c.trashLine);
        const size_t processedBefore = c.processed.empty() ? 0 : m_Log.Count(c.processed);
        OnEngine([&] { c.call(*m_Folder1); });
        EXPECT_EQ(Alive(), c.alive);
        // Checked for every case: exactly one trash line where one is expected, and none where the
        // notification belongs to the change processing or logs nothing in the trash.
        EXPECT_EQ(trashLines(), trashBefore + (c.trashLine.empty() ? 0 : 1));
        if (!c.trashLine.empty()) {
            EXPECT_EQ(m_Log.Count(c.trashLine), lineBefore + 1);
        }
        if (!c.processed.empty()) {
            EXPECT_EQ(m_Log.Count(c.processed), processedBefore + 1) << m_Log.All();
        }
    }
    EXPECT_EQ(m_Log.Count("Sync scan request " + r + "/P recursive=0"), 1u);

    // A failing notification (the database refuses the rename's write) goes to the exception
    // policy, which asks for a rebuild of the database (here refused as well, so the database
    // goes as a whole).
    Read<long long>([&] {
        // Added only after the table has run, because its cases rely on P being unknown, such as
        // the ignored change and the rename that finds no row. The failure test needs a real row,
        // or the rename would end before it writes.
        const long long folder = AddProject(m_RootId, "P", "srv-P");
        return AddFile(folder, "a");
    });
    // Clears the flag first, so that the check below shows a failed notification not counting as a
    // sign of life.
    OnEngine([this] { m_Folder1->WriteDetectionFile(); });
    const int errors = Read<int>([this] { return Engine().Errors(); });
    OnEngine([&] {
        Engine().ItemsDb().Connection().executenonquery("PRAGMA query_only=1");
        m_Folder1->OnWatcherNotifyItemRenamed(r + "/P/a", 5, r + "/P/b");
        Engine().ItemsDb().Connection().executenonquery("PRAGMA query_only=0");
    });
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), errors + 1);
    EXPECT_EQ(m_Log.Count("rebuild req: full=1 fileid  reason OnWatcherNotifyItemRenamed (0) [rebuild]: db error", 1), 1u)
        << m_Log.All();
    EXPECT_FALSE(Alive());

    // After Halt nothing is passed on.
    OnEngine([this] { m_Folder1->Halt(); });
    EXPECT_EQ(m_Watcher.m_LiveWatchers.load(), 0);
    const std::string deleted = "Sync delete item notification: path=" + r + "/P/a";
    // The table's "deleted" case has already logged this very line, so the check needs a baseline
    // and not zero.
    const size_t deletesBefore = m_Log.Count(deleted);
    OnEngine([&] { m_Folder1->OnWatcherNotifyItemDeleted(r + "/P/a", 5, entry); });
    EXPECT_EQ(m_Log.Count(deleted), deletesBefore);
    // A halted folder does not object to a deletion; it answers true without standing in the way.
    EXPECT_TRUE(Read<bool>([&] { return m_Folder1->OnWatcherHasDeletePermissions(r + "/P/a"); }));
}

TEST_F(RegularFolderTest, AWatcherRenameRenamesTheRowAndMakesItsCommandDue) {
    StartRoot();
    OfferCommandKinds();
    const std::string r = m_Root;
    // P and P/sub exist on disk as well as P in the database; the move case names P/sub as its
    // target, and that folder is then scanned.
    ASSERT_EQ(::mkdir((r + "/P").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((r + "/P/sub").c_str(), 0700), 0);
    long long folder = 0;
    OnEngine([&] { folder = AddProject(m_RootId, "P", "srv-P"); });
    // A rename within the folder changes the row, whether the new name comes as a full path or as
    // a bare name. A name such as ".." leaves the row as it was, and a move to another folder
    // leaves it too but asks for a scan of the target folder.
    struct SCase {
        const char* label;
        std::string from;  // the file's name before
        std::function<void(CRegularProjectFolder&, long long id)> call;
        std::string name;  // the row's local name after
        bool renamed;      // AgentDirty with notify-rename, and the rename command held
        std::string rescan = std::string();
    } cases[] = {
        {"by path", "a", [&](auto& f, long long) { f.OnWatcherNotifyItemRenamed(r + "/P/a", 5, r + "/P/a2"); }, "a2", true},
        {"by path, a bare new name", "b", [&](auto& f, long long) { f.OnWatcherNotifyItemRenamed(r + "/P/b", 5, std::string("b2")); }, "b2", true},
        {"by id", "c", [&](auto& f, long long id) { f.OnWatcherNotifyItemRenamed(id, 5, std::string("c2")); }, "c2", true},
        {"to a name leading out of the folder", "d", [&](auto& f, long long id) { f.OnWatcherNotifyItemRenamed(id, 5, std::string("..")); }, "d", false},
        {"moved to another folder", "e", [&](auto& f, long long) { f.OnWatcherNotifyItemRenamed(r + "/P/e", 5, r + "/P/sub/e"); },
         "e", false, "Sync scan request " + r + "/P/sub recursive=0"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own row, so the status, flag and held command belong to this case
        // alone.
        const long long id = Read<long long>([&] { return AddFile(folder, c.from); });
        // Puts a file on disk under the name the row should end with, since a watcher reports a
        // rename after it has happened.
        std::ofstream(r + "/P/" + c.name) << "x";
        OnEngine([&] { c.call(*m_Folder1, id); });
        Settle();
        CSyncItemPtr row = Read<CSyncItemPtr>([&] { return Engine().ItemsDb().Load(id); });
        ASSERT_TRUE(row);
        EXPECT_EQ(row->name(), c.name);
        EXPECT_EQ(row->status(), c.renamed ? AgentDirty : InSync);
        EXPECT_EQ(row->HasFlag(FLAG_NOTIFY_RENAME), c.renamed);
        if (c.renamed) {
            // The row takes the new local name at once but keeps the old one as the server's name:
            // for the first case, name "a2" and server name "a".
            EXPECT_EQ(row->server_name(), c.from);
        }
        // The scheduler is searched by item id and command kind, so a command held for an earlier
        // case cannot satisfy this one.
        EXPECT_EQ(Read<bool>([&] {
                      return Engine().UpdateScheduler().FindCommand(id, RENAME_ITEM_NOTIFICATION) != nullptr;
                  }),
                  c.renamed);
        if (!c.rescan.empty()) {
            EXPECT_EQ(m_Log.Count(c.rescan), 1u) << m_Log.All();
        }
    }
}

TEST_F(RegularFolderTest, DeletePermissionFollowsTheItemsRights) {
    StartRoot();
    OnEngine([this] {
        const long long folder = AddProject(m_RootId, "P", "srv-P");
        // 1083 and 1084 are neighbours on either side of the point where deletion becomes allowed;
        // 1094 checks a value further up.
        for (int perms : {1083, 1084, 1094}) {
            CSyncItemPtr item(new CSyncItem(ITEM_TYPE_FILE, "f" + std::to_string(perms)));
            item->set_parent_id(folder);
            item->set_mtime(1);
            item->set_size(0);
            item->set_status(InSync);
            item->set_flags(0);
            item->set_permissions(EItemPermissions(perms));
            Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
        }
    });
    // "unknown" has no row in the database, and without a row there is no right to deny, so the
    // deletion is allowed.
    struct SCase {
        std::string name;
        bool allowed;
    } cases[] = {{"f1083", false}, {"f1084", true}, {"f1094", true}, {"unknown", true}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read<bool>([&] { return m_Folder1->OnWatcherHasDeletePermissions(m_Root + "/P/" + c.name); }),
                  c.allowed);
    }
}

}  // namespace
}  // namespace velko::sync
