// The file-system module with a session over a fake transport, its worker on the virtual clock:
// account properties, the upload cycle tick by tick, and the service's answers.
#include "Agent/FileSystem/FileSystemModule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <future>
#include <mutex>
#include <thread>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/FilesystemSpotlightWatcher.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/TestHooks.h"
#include "Agent/FileSystem/testing/FullDiskVfs.h"
#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/store/ChunkModule.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

class FileSystemModuleTest : public session_test::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        m_Tree = m_Tmp.Path() + "/tree";
        ASSERT_TRUE(CreateFolder(m_Tree + "/docs", true));
        velko::testing::WriteFile(m_Tree + "/a.txt", "a");
        velko::testing::WriteFile(m_Tree + "/docs/b.txt", "bb");
        CFolderConfiguration::Ptr selection(new CFolderConfiguration());
        selection->SetPathStored(m_Tree, true);
        m_Config->m_StorageConfiguration->SetFolderConfiguration(selection);
        // The query watcher: no inotify instance needed, the first walk is the initial scan.
        SelectQueryWatcherForTests(true);
        // The scanner's pause after each folder would wait for the virtual clock.
        m_Module.DirectoryScanner()->SetSleepFunction([](double) {});
        ASSERT_TRUE(m_Module.Initialize(m_Config.get(), m_Session.get()));
        ASSERT_TRUE(WaitUntil([&] { return m_Module.DatabaseRuns() >= 1 && m_Module.WorkerLoop(); }));
    }
    void TearDown() override {
        m_Module.Halt();
        SelectQueryWatcherForTests(false);
        SessionFixture::TearDown();
    }
    // One second of the worker's tick, then whatever it handed to the main loop.
    void Tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            const long before = m_Module.Ticks();
            // The tick timer may not be armed yet (the worker is still opening the database):
            // the clock moves on until a tick has run.
            for (int step = 0; step < 100 && m_Module.Ticks() == before; ++step) {
                m_Clock.Advance(1.0);
                if (CRunLoop worker = m_Module.WorkerLoop()) worker->ClockChanged();
                velko::testing::WaitUntil([&] { return m_Module.Ticks() > before; }, 0.5);
            }
            EXPECT_GT(m_Module.Ticks(), before);
            m_Module.OnWorker([] {});
            Run();
        }
    }
    // Ticks until a share-info upload went out; its message id.
    unsigned TickUntilSent(int limit = 200) {
        const int before = m_Transport.providers;
        for (int i = 0; i < limit && m_Transport.providers == before; ++i) Tick();
        EXPECT_GT(m_Transport.providers, before) << "no share info sent";
        return m_Module.ShareInfoMsgId();
    }
    // One tick on the worker only: what it hands to the main loop waits there.
    void TickWorkerOnly() {
        const long before = m_Module.Ticks();
        for (int step = 0; step < 100 && m_Module.Ticks() == before; ++step) {
            m_Clock.Advance(1.0);
            if (CRunLoop worker = m_Module.WorkerLoop()) worker->ClockChanged();
            velko::testing::WaitUntil([&] { return m_Module.Ticks() > before; }, 0.5);
        }
        m_Module.OnWorker([] {});
    }
    // Ticks until a share-info upload went out; how many it took (limit + 1 when none did).
    int TicksUntilSent(int limit) {
        const int before = m_Transport.providers;
        int ticks = 0;
        while (ticks <= limit && m_Transport.providers == before) {
            Tick();
            ++ticks;
        }
        return m_Transport.providers == before ? limit + 1 : ticks;
    }
    std::string Sequence() {
        std::string sequence;
        m_Module.OnWorker([&] { sequence = m_Module.ShareStorage()->GetSequence(); });
        return sequence;
    }
    static bool WaitUntil(const std::function<bool()>& done) { return velko::testing::WaitUntil(done); }

    std::string m_Tree;
    CFileSystemModule m_Module;
};

TEST_F(FileSystemModuleTest, ShareInfoIntervalTakesOnlyValuesFrom15To1200) {
    struct Case {
        const char* value;
        int interval;
    } cases[] = {{"14", 60}, {"15", 15}, {"1201", 15}, {"1200", 1200}, {"abc", 1200}, {"stop", 0}, {"30", 30}, {"0", 0}};
    for (const Case& c : cases) {
        m_Module.OnPropertiesChanged({{"shareinfo-interval", c.value}});
        EXPECT_EQ(m_Module.TimerInterval(), c.interval) << c.value;
        EXPECT_EQ(m_Session->PingAttributes().at("COM_SHR"), c.value);
    }
}

TEST_F(FileSystemModuleTest, BannedVolumeFlagsDefaultToAllowed) {
    m_Module.OnPropertiesChanged({{"account.backup_allownetw", "n"}});
    EXPECT_FALSE(m_Config->network_drive_share);
    EXPECT_TRUE(m_Config->readonly_drive_share);
    EXPECT_TRUE(m_Config->external_drive_share);
    TStringMap configuration;
    m_Module.OnRequestClientConfiguration(configuration);
    EXPECT_EQ(configuration["remote_access_enable"], "true");
}

TEST_F(FileSystemModuleTest, InitIsCommittedAndEmptyUpdatesSendNothing) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    unsigned id = TickUntilSent();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(m_Log.Contains("Generate full share_info"));
    EXPECT_FALSE(m_Module.ShareInfoFilename().empty());
    Deliver(msgtype::srv_ok, id, "x;5");
    EXPECT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    EXPECT_TRUE(m_Module.ShareInfoFilename().empty());

    // Nothing changed since: the periodic updates are empty and nothing goes out.
    const int sent = m_Transport.providers;
    Tick(40);
    EXPECT_EQ(m_Transport.providers, sent);
    EXPECT_EQ(Sequence(), "5");
    // A second answer to the same upload is not committed again.
    Deliver(msgtype::srv_ok, id, "x;9");
    Tick();
    EXPECT_EQ(Sequence(), "5");
}

TEST_F(FileSystemModuleTest, MalformedOrRefusedAnswersAndServiceRequestsResetToInit) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));

    struct Case {
        const char* how;
        unsigned type;
        const char* body;
        const char* line;
    } cases[] = {{"one field", msgtype::srv_ok, "5;", "Invalid srv_ok: wrong format"},
                 {"no separator", msgtype::srv_ok, "7", "Invalid srv_ok: wrong format"},
                 {"refused", msgtype::srv_error, "WRONG_SEQUENCE", "Server request error: wrong format"}};
    int n = 10;
    for (const Case& c : cases) {
        m_Log.Clear();
        Deliver(msgtype::srv_req_shareinfo, 900 + n);
        EXPECT_EQ(m_Transport.OfType(msgtype::cl_ok).back().id, unsigned(900 + n)) << c.how;
        unsigned id = TickUntilSent();
        EXPECT_TRUE(m_Log.Contains("Generate full share_info")) << c.how;
        // The complete inventory reset the sequence before it was written.
        EXPECT_EQ(Sequence(), "0") << c.how;
        Deliver(c.type, id, c.body);
        EXPECT_TRUE(WaitUntil([&] { return m_Log.Contains(c.line); })) << c.how;
        EXPECT_TRUE(WaitUntil([&] { return m_Module.ShareInfoRequest() == CFileSystemModule::kShareInfoInit; })) << c.how;
        // The next ticks send the complete inventory again; it is accepted.
        Deliver(msgtype::srv_ok, TickUntilSent(), "x;" + std::to_string(++n));
        EXPECT_TRUE(WaitUntil([&] { return Sequence() == std::to_string(n); })) << c.how;
    }
}

TEST_F(FileSystemModuleTest, UnansweredUploadPostponesAndReconnectsAfter180Ticks) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    TickUntilSent();
    m_Log.Clear();
    Tick(15 + 181);
    EXPECT_TRUE(m_Log.Contains("Postponing share info processing, sending share info..."));
    EXPECT_TRUE(m_Log.Contains("Share info update response timeout"));
    EXPECT_GE(m_Module.PostponedCount(), 181);
    // The login after the reconnect forgets the file: nothing stays on disk.
    std::string file = m_Module.ShareInfoFilename();
    ASSERT_FALSE(file.empty());
    m_Module.OnAuthenticated();
    EXPECT_TRUE(WaitUntil([&] { return m_Module.ShareInfoFilename().empty(); }));
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
}

// A dropped update takes its message id with it: its late answer neither deletes the complete
// inventory that came next nor commits the old update's sequence.
TEST_F(FileSystemModuleTest, AnswerToADroppedUpdateLeavesTheCompleteInventoryAlone) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    velko::testing::WriteFile(m_Tree + "/c.txt", "ccc");
    m_Module.OnWorker([&] { m_Module.Watcher()->StartFullRescan(); });
    m_Log.Clear();
    const unsigned update = TickUntilSent();
    ASSERT_TRUE(m_Log.Contains("Generate update share_info"));
    // A login to the same account forgets the update in flight.
    m_Module.OnAuthenticated();
    ASSERT_TRUE(WaitUntil([&] { return m_Module.ShareInfoFilename().empty(); }));
    EXPECT_EQ(m_Module.ShareInfoMsgId(), 0u);

    Deliver(msgtype::srv_req_shareinfo, 901);
    const int sent = m_Transport.providers;
    for (int i = 0; i < 40 && !m_Log.Contains("Generate full share_info"); ++i) TickWorkerOnly();
    ASSERT_TRUE(m_Log.Contains("Generate full share_info"));
    // The update's answer arrives before the complete inventory has gone out.
    Deliver(msgtype::srv_ok, update, "x;6");
    Tick();
    EXPECT_EQ(m_Transport.providers, sent + 1) << "the complete inventory was not sent";
    EXPECT_FALSE(m_Module.ShareInfoFilename().empty());
    EXPECT_EQ(Sequence(), "0");
    EXPECT_NE(m_Module.ShareInfoMsgId(), update);
}

TEST_F(FileSystemModuleTest, RefusedCompleteInventoriesBackOffUpTo15Minutes) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_req_shareinfo, 901);
    // Refused again and again: each next complete inventory waits twice as long, at most 900 s.
    const int waits[] = {15, 30, 60, 120, 240, 480, 900, 900};
    unsigned id = TickUntilSent();
    for (int expected : waits) {
        Deliver(msgtype::srv_error, id, "WRONG_SEQUENCE");
        const int ticks = TicksUntilSent(expected + 2);
        EXPECT_GE(ticks, expected - 1) << expected;
        EXPECT_LE(ticks, expected + 2) << expected;
        id = m_Module.ShareInfoMsgId();
    }
    // Accepted: the back-off ends, and a refused update is repaired at once.
    Deliver(msgtype::srv_ok, id, "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    velko::testing::WriteFile(m_Tree + "/c.txt", "ccc");
    m_Module.OnWorker([&] { m_Module.Watcher()->StartFullRescan(); });
    Deliver(msgtype::srv_error, TickUntilSent(), "WRONG_SEQUENCE");
    EXPECT_LE(TicksUntilSent(5), 3);
}

// The worker may owe a tick when an answer arrives: the tick runs before the answer's commit,
// and must not build a document on the sequence the answer is about to replace (after a complete
// inventory that is "0": a second complete inventory would go out, and a kill after the commit
// would leave the service a sequence ahead).
TEST_F(FileSystemModuleTest, ATickBeforeTheAnswersCommitGeneratesNothing) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    const unsigned id = TickUntilSent();
    ASSERT_TRUE(m_Log.Contains("Generate full share_info"));
    // Unanswered past an interval: an update is wanted as soon as nothing is in flight.
    Tick(16);
    m_Log.Clear();
    const int sent = m_Transport.providers;

    // The next tick stops at its start; the answer arrives meanwhile.
    struct SHold {
        std::promise<void> holding, release;
        std::atomic<bool> armed{true};
    };
    auto hold = std::make_shared<SHold>();
    std::shared_future<void> released = hold->release.get_future().share();
    m_Module.SetTickObserverForTests([hold, released] {
        if (!hold->armed.exchange(false)) return;
        hold->holding.set_value();
        released.wait();
    });
    m_Clock.Advance(1.0);
    if (CRunLoop worker = m_Module.WorkerLoop()) worker->ClockChanged();
    hold->holding.get_future().wait();
    Deliver(msgtype::srv_ok, id, "x;5");
    hold->release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    Tick(3);
    EXPECT_FALSE(m_Log.Contains("Generate full share_info"));
    EXPECT_EQ(m_Transport.providers, sent) << "a document went out on the replaced sequence";
    m_Module.SetTickObserverForTests(nullptr);
}

// A database run that ends while an update waits for its answer (as a kill would end the
// process) leaves the service possibly one update ahead of the mirror: the next run sends the
// complete inventory of itself, before any update.
TEST_F(FileSystemModuleTest, ARunAfterAnUnansweredUpdateSendsTheCompleteInventoryFirst) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    velko::testing::WriteFile(m_Tree + "/c.txt", "ccc");
    m_Module.OnWorker([&] { m_Module.Watcher()->StartFullRescan(); });
    ASSERT_TRUE(test_hooks::Configure("shareinfo-sent#1=act"));
    const int runs = m_Module.DatabaseRuns();
    m_Log.Clear();
    TickUntilSent();
    ASSERT_TRUE(m_Log.Contains("Generate update share_info"));
    ASSERT_TRUE(WaitUntil([&] { return m_Module.DatabaseRuns() > runs && m_Module.WorkerLoop(); }));
    test_hooks::Clear();
    m_Log.Clear();
    const unsigned id = TickUntilSent();
    EXPECT_TRUE(m_Log.Contains("Generate full share_info"));
    EXPECT_FALSE(m_Log.Contains("Generate update share_info"));
    EXPECT_EQ(Sequence(), "0");
    Deliver(msgtype::srv_ok, id, "x;7");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "7"; }));
}

// After its work the inventory gives its memory back once it has rested, and once only until it
// works again.
TEST_F(FileSystemModuleTest, MemoryIsGivenBackOnceAfterTheWorkHasRested) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    m_Log.Clear();
    Tick(CFileSystemModule::kRestTicks + 3);
    EXPECT_TRUE(m_Log.Contains("Share info at rest: memory given back"));
    int used = -1, highest = 0;
    m_Module.OnWorker([&] {
        sqlite3_db_status(m_Module.ShareStorage()->Db()->Connection().db(), SQLITE_DBSTATUS_CACHE_USED, &used,
                          &highest, 0);
    });
    EXPECT_GE(used, 0);
    EXPECT_LT(used, 64 * 1024);
    m_Log.Clear();
    Tick(CFileSystemModule::kRestTicks + 3);
    EXPECT_FALSE(m_Log.Contains("Share info at rest: memory given back"));
    // New work: a file committed with the next update, then rest again.
    velko::testing::WriteFile(m_Tree + "/c.txt", "ccc");
    m_Module.OnWorker([&] { m_Module.Watcher()->StartFullRescan(); });
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;6");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "6"; }));
    m_Log.Clear();
    Tick(CFileSystemModule::kRestTicks + 3);
    EXPECT_TRUE(m_Log.Contains("Share info at rest: memory given back"));
}

// The share-info database on a disk that fills up and empties again.
class FileSystemModuleFullDiskTest : public FileSystemModuleTest {
protected:
    void SetUp() override {
        CShareDb::SetVfsForTests(testing_sharedb::CFullDiskVfs::Register());
        FileSystemModuleTest::SetUp();
    }
    void TearDown() override {
        testing_sharedb::CFullDiskVfs::SetFull(false);
        FileSystemModuleTest::TearDown();
        CShareDb::SetVfsForTests(nullptr);
    }
    // The disk-full mark once the folders of the last retry were listed (the test's disk shows
    // room to statvfs, so each tick retries: the mark is clear until the first listing fails).
    bool DiskFullOnceSettled() {
        bool catchingUp = true, full = false;
        WaitUntil([&] {
            m_Module.OnWorker([&] { catchingUp = m_Module.DirectoryScanner()->IsCatchingUp(); });
            return !catchingUp;
        });
        m_Module.OnWorker([&] { full = m_Module.ShareStorage()->Db()->DiskFull(); });
        return full;
    }
    bool InMirror(const std::string& path) {
        bool found = false;
        m_Module.OnWorker([&] { found = m_Module.ShareStorage()->Db()->ServerDb().GetFile(path) != nullptr; });
        return found;
    }
};

TEST_F(FileSystemModuleFullDiskTest, ChangesMadeWhileTheDiskIsFullReachTheServiceWithinAnInterval) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));

    testing_sharedb::CFullDiskVfs::SetFull(true);
    for (int i = 0; i < 20; ++i) velko::testing::WriteFile(m_Tree + "/docs/n" + std::to_string(i), "n");
    m_Module.OnWorker([&] { m_Module.Watcher()->StartFullRescan(); });
    const int sent = m_Transport.providers;
    Tick(45);
    EXPECT_TRUE(DiskFullOnceSettled());
    bool error = true;
    m_Module.OnWorker([&] { error = m_Module.ShareStorage()->Db()->HasDbError(); });
    EXPECT_FALSE(error);
    EXPECT_EQ(m_Module.DatabaseRuns(), 1) << "the database was reopened or rebuilt";
    EXPECT_EQ(m_Transport.providers, sent);

    // Room again: the missed folders are listed and sent within one interval (and the few ticks
    // the retry waits for), without a restart.
    testing_sharedb::CFullDiskVfs::SetFull(false);
    const int ticks = TicksUntilSent(15 + CFileSystemModule::kDiskFullRetryTicks);
    EXPECT_LE(ticks, 15 + CFileSystemModule::kDiskFullRetryTicks);
    Deliver(msgtype::srv_ok, m_Module.ShareInfoMsgId(), "x;6");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "6"; }));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(InMirror(m_Tree + "/docs/n" + std::to_string(i))) << i;
    EXPECT_TRUE(InMirror(m_Tree + "/a.txt"));
    EXPECT_EQ(m_Module.DatabaseRuns(), 1);
}

// New folders made while the disk is full: once there is room they are listed again parents
// first (none is dropped as "Ignored scan": no parent row), and the update goes out once they
// were listed, carrying all of it, within the interval. (While the disk is full, the query
// watcher used here drops what is queued when it goes through the storage again for a new
// folder, so only what follows the room is looked at for dropped listings.)
TEST_F(FileSystemModuleFullDiskTest, FoldersKeptOutByAFullDiskGoOutTogetherRightAfterTheCatchUp) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    auto count = [&](const char* text) {
        int n = 0;
        for (const std::string& line : m_Log.Lines()) n += line.find(text) != std::string::npos;
        return n;
    };
    auto walks = [&] { return count("StartManualRescan: "); };
    const int walked = walks();
    const int requested = count("Request Full Rescan: ");

    testing_sharedb::CFullDiskVfs::SetFull(true);
    ASSERT_TRUE(CreateFolder(m_Tree + "/new/deep/er", true));
    ASSERT_TRUE(CreateFolder(m_Tree + "/new2", true));
    const std::vector<std::string> added = {"/top.txt", "/new/a.txt", "/new/deep/b.txt", "/new/deep/er/c.txt",
                                            "/new2/d.txt"};
    for (const std::string& file : added) ASSERT_TRUE(velko::testing::WriteFile(m_Tree + file, "n"));
    // The watcher goes through the storage again for the new folders (some seconds after it saw
    // them; asked for here when it did not see them as new); it cannot be stored. Meanwhile the
    // periodic update comes due.
    const int sent = m_Transport.providers;
    for (int i = 0; i < 60 && walks() == walked; ++i) {
        Tick();
        if (i == 10 && count("Request Full Rescan: ") == requested)
            m_Module.OnWorker([&] { m_Module.Watcher()->StartFullRescan(); });
    }
    ASSERT_GT(walks(), walked);
    Tick(20);
    EXPECT_TRUE(DiskFullOnceSettled());
    EXPECT_EQ(m_Transport.providers, sent);

    m_Log.Clear();
    testing_sharedb::CFullDiskVfs::SetFull(false);
    EXPECT_LE(TicksUntilSent(15), 15);
    EXPECT_TRUE(m_Log.Contains("Caught up with the folders the full disk kept out"));
    Deliver(msgtype::srv_ok, m_Module.ShareInfoMsgId(), "x;6");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "6"; }));
    for (const std::string& file : added) EXPECT_TRUE(InMirror(m_Tree + file)) << file;
    EXPECT_FALSE(m_Log.Contains("Ignored scan, parent folder not in share db"));
    EXPECT_EQ(m_Module.DatabaseRuns(), 1);
}

// The service accepts an update while the disk is full: the commit waits for room and goes
// through then, with nothing cleared meanwhile.
TEST_F(FileSystemModuleFullDiskTest, AnUpdateAcceptedWhileTheDiskIsFullIsCommittedOnceThereIsRoom) {
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    ASSERT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    velko::testing::WriteFile(m_Tree + "/c.txt", "ccc");
    m_Module.OnWorker([&] { m_Module.Watcher()->StartFullRescan(); });
    const unsigned update = TickUntilSent();
    testing_sharedb::CFullDiskVfs::SetFull(true);
    Deliver(msgtype::srv_ok, update, "x;6");
    Tick(3);
    EXPECT_EQ(Sequence(), "5");
    EXPECT_FALSE(InMirror(m_Tree + "/c.txt"));
    testing_sharedb::CFullDiskVfs::SetFull(false);
    for (int i = 0; i < 15 && Sequence() != "6"; ++i) Tick();
    EXPECT_EQ(Sequence(), "6");
    EXPECT_TRUE(InMirror(m_Tree + "/c.txt"));
    EXPECT_EQ(m_Module.DatabaseRuns(), 1);
}

// Backup-delay rules from the service reach the database the worker has open, also while the
// worker closes and reopens it (as it does after a database error): the main loop never calls
// into a database object the worker is replacing.
TEST_F(FileSystemModuleTest, DoghouseRulesArrivingWhileTheWorkerReopensItsDatabaseReachIt) {
    auto rules = [&](int id) {
        return "<rules><rule ID=\"" + std::to_string(id) + "\" maxAllowance=\"3\">" + m_Tree + "/docs</rule></rules>";
    };
    for (int i = 1; i <= 30; ++i) {
        const int runs = m_Module.DatabaseRuns();
        // Ends the worker's database run: it closes the database and opens it again, while the
        // rules arrive.
        ASSERT_TRUE(m_Module.OnWorker([] { CRunLoop::Current().Stop(); }));
        m_Config->NotifyDoghouseRulesReceived(rules(i));
        ASSERT_TRUE(WaitUntil([&] { return m_Module.DatabaseRuns() > runs; }));
        Run();
    }
    // The last rules are those of the open database.
    std::vector<long long> ids;
    EXPECT_TRUE(WaitUntil([&] {
        m_Module.OnWorker([&] {
            ids.clear();
            if (CShareDb* db = m_Module.ShareStorage()->Db())
                for (const DoghousePtr& rule : db->DoghouseDb().Rules()) ids.push_back(rule->id);
        });
        return ids == std::vector<long long>{30};
    }));
}

// An upload service that only records on which threads it was asked for the store status.
// A load monitor that always reports the system busy.
class CBusySystem final : public CLoadService {
public:
    bool IsSystemUnderLoad() override { return true; }
};

class FileSystemModuleUnderLoadTest : public FileSystemModuleTest {
protected:
    void SetUp() override {
        CAgentService<CLoadService>::s_Instance = &m_Load;
        CFileSystemModule::SetTimeScale(kScale);
        FileSystemModuleTest::SetUp();
    }
    void TearDown() override {
        FileSystemModuleTest::TearDown();
        CFileSystemModule::SetTimeScale(1.0);
        CAgentService<CLoadService>::s_Instance = nullptr;
    }
    static constexpr double kScale = 0.01;
    CBusySystem m_Load;
};

// Under the emulator's time scale the worker waits for a quiet system the scaled time too, not
// the full three minutes, before its first tick.
TEST_F(FileSystemModuleUnderLoadTest, TheWaitForLowLoadFollowsTheTimeScale) {
    const double limit = CFileSystemModule::kLowLoadWait * kScale;
    double waited = 0;
    while (m_Module.Ticks() == 0 && waited < 10 * limit) {
        m_Clock.Advance(0.25);
        waited += 0.25;
        if (CRunLoop worker = m_Module.WorkerLoop()) worker->ClockChanged();
        velko::testing::WaitUntil([&] { return m_Module.Ticks() > 0; }, 0.05);
    }
    EXPECT_GT(m_Module.Ticks(), 0);
    EXPECT_GE(waited, limit);
}

class CStatusRecordingChunks : public CChunkService {
public:
    void UpdateStoreStatus() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Threads.push_back(std::this_thread::get_id());
    }
    unsigned StartRequest(unsigned, const CChunkRequest&) override { return 0; }
    void RequestContinue(unsigned) override {}
    void AbortRequest(unsigned, const char*) override {}
    void AbortRequestByFilename(const std::string&, const char*) override {}
    void RemoveRequest(unsigned) override {}
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::thread::id> m_Threads;
};

// The upload service is published and withdrawn on the main thread (its module may halt while
// the share-info worker runs): when the inventory's totals change, the worker asks it for a new
// store status through the main loop, never from its own thread.
TEST_F(FileSystemModuleTest, StoreStatusIsAskedOnTheMainLoopWhereTheServiceIsPublished) {
    CStatusRecordingChunks chunks;
    CAgentService<CChunkService>::s_Instance = &chunks;
    LogIn();
    m_Module.OnPropertiesChanged({{"shareinfo-interval", "15"}});
    Deliver(msgtype::srv_ok, TickUntilSent(), "x;5");
    EXPECT_TRUE(WaitUntil([&] { return Sequence() == "5"; }));
    // The committed inventory changes the totals at the next tick.
    for (int i = 0; i < 5 && chunks.Threads().empty(); ++i) Tick();
    CAgentService<CChunkService>::s_Instance = nullptr;
    const std::vector<std::thread::id> threads = chunks.Threads();
    ASSERT_FALSE(threads.empty());
    for (const std::thread::id& thread : threads) EXPECT_EQ(std::this_thread::get_id(), thread);
}

TEST(GzipFile, CompressesTheWholeInputAsOneGzipStream) {
    velko::testing::CTempFolder folder;
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "<entry name=\"file-" + std::to_string(i) + "\"/>\n";
    std::string input = folder.Write("in.xml", text);
    EXPECT_EQ(GzipFile(folder / "out.gz", input), int64_t(text.size()));
    std::string compressed = velko::testing::ReadFile(folder / "out.gz");
    ASSERT_GT(compressed.size(), 10u);
    EXPECT_EQ((unsigned char)compressed[0], 0x1f);
    EXPECT_EQ((unsigned char)compressed[1], 0x8b);
    // It inflates back to the input.
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string back(text.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(compressed.data());
    z.avail_in = unsigned(compressed.size());
    z.next_out = reinterpret_cast<Bytef*>(back.data());
    z.avail_out = unsigned(back.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    back.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(back, text);
    // Missing input: nothing, and no output left behind.
    EXPECT_EQ(GzipFile(folder / "none.gz", folder / "missing.xml"), 0);
    struct stat st;
    EXPECT_NE(stat((folder / "none.gz").c_str(), &st), 0);
}

}  // namespace
}  // namespace velko
