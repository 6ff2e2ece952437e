/*
 * Runs a real engine on a database in a temporary folder and checks how each kind of error ends:
 * in a rescan, a restart, a timed retry or a rebuild. Errors are raised on the engine thread
 * through OnEngine, and the engine's state is fetched with Read, while Advance moves virtual time
 * for the timers. The rebuild command is replaced by a recorder, so most tests see the request
 * without its effect; the last test puts the real one back. The second half checks what happens to
 * the database file, its log and its backups when an open fails or the file is moved aside.
 * Replaced file operations and the open hook belong to the process, so tests that set them also
 * reset them.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "Agent/sync/commands/RebuildProjectCommand.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;

// A database error with exactly the given (extended) result code, raised by SQLite itself.
sqlite3x::database_error DbError(int code) {
    // The error comes from a real query on an in-memory database: an SQL function named fail
    // returns its argument as the result code, and the wrapper turns that into its exception.
    sqlite3x::sqlite3_connection db;
    db.open(":memory:");
    // Without extended codes SQLite would cut 266 down to 10, and the masking in ProcessException
    // would go untested.
    sqlite3_extended_result_codes(db.db(), 1);
    sqlite3_create_function(
        db.db(), "fail", 1, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
            // The order matters: sqlite3_result_error sets the code to the generic 1, so the
            // wanted code has to be set after the message.
            sqlite3_result_error(ctx, "injected", -1);
            sqlite3_result_error_code(ctx, sqlite3_value_int(argv[0]));
        },
        nullptr, nullptr);
    try {
        db.executenonquery("select fail(" + std::to_string(code) + ")");
    } catch (const sqlite3x::database_error& e) {
        return e;
    }
    // Reached only if the query raised nothing. DatabaseErrorsByResultCode compares the code
    // before using it and would notice.
    return sqlite3x::database_error("not raised");
}

// One recorded rebuild request. An empty fileId stands for the whole database, a filled one for
// the project with that server id.
struct SRebuildCall {
    bool full;
    std::string fileId;
    std::string reason;
};

class PolicyTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        // Installed before any engine is started. A recorded request has no further effect, so the
        // database stays in place and the counters can be read as ProcessException left them.
        CRebuildProjectCommand::SetProcessForTests(
            [this](CUpdateEngine*, bool full, const std::string& fileId, const std::string& reason) {
                m_Rebuilds.push_back({full, fileId, reason});
            });
    }
    // A fresh started engine.
    void Restart() {
        // A new core starts with fresh counters but opens the same database file, so rows seeded
        // or left by an earlier start are still there.
        m_Core = std::make_unique<CTwoWaySyncCore>();
        Start();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        m_Rebuilds.clear();
        m_Log.Clear();
        // Rescans() subtracts this field, so it must be 0 while the new base is read. With 3
        // rescans so far, 3 - 0 is stored and the next one reads as 4 - 3 = 1.
        m_RescansBefore = 0;
        m_RescansBefore = Rescans();
    }
    // Rescans the project folder manager was asked for since the last Restart.
    size_t Rescans() { return Read<size_t>([this] { return Engine().ProjectFolders().RescanCount(); }) - m_RescansBefore; }
    // The engine restarted since the log was last cleared: it stopped and started again.
    bool Restarted() { return m_Log.Count("Stop sync engine", 4) > 0 && m_Log.Count("Sync start Engine", 3) > 0; }
    // A root, a project "P" with the server id "srv-P" and a file in it; the file's id.
    long long SeedProject() {
        // Writes through its own connection, which closes on return, so it has to run before the
        // engine is started. Each id is read after its row was created, because the next row
        // refers to it.
        CSyncDb db;
        db.Open(DbPath());
        CProjectsDb projects(db);
        CItemsDb items(db, &projects);
        projects.Initialize();
        CSyncRootPtr root(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, m_Folder.MakeFolder("root"), true));
        projects.Create(root.Get());
        CSyncProjectPtr project(new CSyncProject());
        project->set_root_id(root->id());
        project->set_name("P");
        auto make = [](long long parent, ESyncItemType type, const std::string& name) {
            CSyncItemPtr item(new CSyncItem(type, name));
            item->set_parent_id(parent);
            item->set_mtime(10);
            item->set_size(0);
            item->set_status(InSync);
            item->set_flags(0);
            item->set_permissions(PERM_UPDATE);
            return item;
        };
        CSyncItemPtr folder = make(0, ITEM_TYPE_FOLDER, "P");
        folder->set_srv_file_id("srv-P");
        items.CreateProject(project.Get(), folder.Get(), SRV_PROJECT_CREATE);
        CSyncItemPtr file = make(folder->id(), ITEM_TYPE_FILE, "a.txt");
        items.Create(file.Get(), NO_SYNC_OPERATION);
        return file->id();
    }

    // Filled by the recorder from SetUp.
    std::vector<SRebuildCall> m_Rebuilds;  // engine thread; read after a waited call
    size_t m_RescansBefore = 0;
};

// Each case gives the code, the caller's restart flag, the expected label, the action and the
// serious count. The last three show that the flag turns 5 and 19 into restarts but does not
// change the rebuild for 11.
TEST_F(PolicyTest, DatabaseErrorsByResultCode) {
    enum EAction { kRebuild, kRestart, kRescan };
    struct SCase {
        int code;
        bool restartFlag;
        const char* label;
        EAction action;
        int serious;
    } cases[] = {
        {3, false, "rebuild", kRebuild, 1},  {8, false, "rebuild", kRebuild, 1},   {11, false, "rebuild", kRebuild, 1},
        {17, false, "rebuild", kRebuild, 1}, {26, false, "rebuild", kRebuild, 1},  {2, false, "restart", kRestart, 0},
        {4, false, "restart", kRestart, 0},  {7, false, "restart", kRestart, 0},   {10, false, "restart", kRestart, 0},
        {266, false, "restart", kRestart, 0}, {1, false, "restart", kRestart, 1}, {13, false, "restart", kRestart, 0},
        {14, false, "restart", kRestart, 1}, {5, false, "", kRescan, 0},           {19, false, "", kRescan, 0},
        {6, false, "", kRescan, 0},          {27, false, "", kRescan, 0},          {5, true, "restart", kRestart, 0},
        {19, true, "restart", kRestart, 0},  {11, true, "rebuild", kRebuild, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.restartFlag ? " restart" : ""));
        Restart();
        const sqlite3x::database_error error = DbError(c.code);
        // Guards against DbError falling through to its "not raised" error, which would test the
        // wrong class.
        ASSERT_EQ(error.code(), c.code);
        OnEngine([&] { Engine().ProcessException("Op", 7, error, c.restartFlag); });
        // The label appears in the message, so one text checks both the classification and the
        // full, unmasked code.
        const std::string text = "Op (7) [" + std::string(c.label) + "]: db error (" + std::to_string(c.code) + ") ";
        EXPECT_EQ(m_Log.Count(text, 1), 1u) << m_Log.All();
        // A restart's good start empties the reason again.
        if (c.action != kRestart) {
            EXPECT_EQ(Read<std::string>([this] { return Engine().Reason(); }).rfind(text, 0), 0u);
        }
        EXPECT_EQ(Read<int>([this] { return Engine().SeriousErrors(); }), c.serious);
        switch (c.action) {
            case kRebuild:
                ASSERT_EQ(m_Rebuilds.size(), 1u);
                EXPECT_TRUE(m_Rebuilds[0].full);
                EXPECT_EQ(m_Rebuilds[0].fileId, "");
                EXPECT_EQ(m_Rebuilds[0].reason.rfind(text, 0), 0u);
                // A rebuild returns before m_Errors is changed further, so it shows just the one
                // increment.
                EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 1);
                break;
            case kRestart:
                EXPECT_TRUE(m_Rebuilds.empty());
                // The restart set the count from 1 to 10, and a good start does not clear it.
                // Later errors therefore restart at once.
                EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 10);
                EXPECT_TRUE(Restarted());
                EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
                break;
            case kRescan:
                EXPECT_TRUE(m_Rebuilds.empty());
                EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 1);
                // One error is far below 10, so a started engine just rescans its projects.
                EXPECT_EQ(Rescans(), 1u);
                EXPECT_FALSE(Restarted());
                break;
        }
    }
}

// The I/O error leaves the count at 10. The plain exception raises it to 11 and restarts the
// engine although its own flag is false.
TEST_F(PolicyTest, ErrorsWhileTheCountIsHighRestartInsteadOfRescanning) {
    Restart();
    OnEngine([this] { Engine().ProcessException("Op", 1, DbError(10), false); });
    // Cleared so that Restarted() sees the second restart and not the one caused by the first
    // error.
    m_Log.Clear();
    OnEngine([this] { Engine().ProcessException("Op", 2, std::runtime_error("x"), false); });
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 11);
    EXPECT_TRUE(Restarted());
    EXPECT_EQ(Rescans(), 0u);
}

TEST_F(PolicyTest, OtherExceptionsCountAndNameThemselves) {
    Restart();
    OnEngine([this] {
        // The guard passes its name and line arguments on, which is how 3 and 4 end up in the
        // messages. An int is no std::exception, so the second throw takes the overload for
        // unknown exceptions.
        VELKO_SYNC_GUARD((&Engine()), "Guarded", 3, false, throw std::logic_error("boom"))
        VELKO_SYNC_GUARD((&Engine()), "Guarded", 4, false, throw 42)
    });
    EXPECT_EQ(m_Log.Count("Guarded (3) [errors=1]: exception (", 1), 1u);
    // Just the end of the type name is compared, because compilers spell typeid names differently.
    EXPECT_NE(m_Log.Find("Guarded (3) [errors=1]").find("logic_error): boom"), std::string::npos) << m_Log.All();
    EXPECT_EQ(m_Log.Count("Guarded (4) [errors=2]: unknown exception", 1), 1u);
    EXPECT_EQ(Rescans(), 2u);
}

TEST_F(PolicyTest, AStandardExceptionWhileNotStartedArmsTheFiveSecondStart) {
    Restart();
    OnEngine([this] { Engine().StopEngine(); });
    // Checked first, so that the timer found armed below can only come from the exception.
    EXPECT_FALSE(Read<bool>([this] { return Engine().InitTimerArmed(); }));
    OnEngine([this] { Engine().ProcessException("Op", 1, std::runtime_error("x"), false); });
    EXPECT_TRUE(Read<bool>([this] { return Engine().InitTimerArmed(); }));
    EXPECT_EQ(Rescans(), 0u);
    // Without disk waits the delay is 5 s: at 4.5 s the engine must still be stopped, and at 5.5 s
    // the timer has fired.
    Advance(4.5, 0.5);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
    Advance(1.0, 0.5);
    EXPECT_TRUE(WaitFor([this] { return Status() == CUpdateEngine::ENGINE_STARTED; }));
}

TEST_F(PolicyTest, ConsistencyErrorsOfAKnownProjectAskForItsRecoveryTwiceThenForAFullRebuild) {
    m_Core = std::make_unique<CTwoWaySyncCore>();
    // Seeded before the engine runs, so its path cache can find the project of the item.
    const long long item = SeedProject();
    Restart();
    for (int i = 1; i <= 3; ++i) {
        OnEngine([&] {
            // The restart flag is true for the first error alone. The serious count goes 1, 2, 3,
            // and the third exceeds the limit of two project recoveries.
            Engine().ProcessException("Op", 9, CConsistencyError("Missing", item, "/p/a.txt"), i == 1);
        });
    }
    ASSERT_EQ(m_Rebuilds.size(), 3u);
    EXPECT_EQ(m_Rebuilds[0].fileId, "srv-P");
    EXPECT_EQ(m_Rebuilds[1].fileId, "srv-P");
    EXPECT_EQ(m_Rebuilds[2].fileId, "");
    // The exception adds the item id and path to its own text, so both appear twice in the
    // message.
    const std::string text = "Op (9): consistency error: item ID " + std::to_string(item) +
                             " path /p/a.txt project srv-P msg Missing [itemId=" + std::to_string(item) +
                             " path=/p/a.txt]";
    EXPECT_EQ(m_Rebuilds[0].reason, text);
    EXPECT_EQ(m_Log.Count("Sync request recovery: prj ID srv-P reason " + text, 1), 2u);
    // The restart flag of the first restarted the engine after the request.
    EXPECT_EQ(m_Log.Count("Stop sync engine"), 1u);
    // The count survived the restart after the first error, otherwise the third would have asked
    // for the project again.
    EXPECT_EQ(Read<int>([this] { return Engine().SeriousErrors(); }), 3);

    // An item of no known project: a full rebuild at once.
    Restart();
    // No item has this id, so the project lookup yields nothing and even the first serious error
    // asks for a full rebuild.
    OnEngine([&] { Engine().ProcessException("Op", 9, CConsistencyError("Missing", 999999, "/x"), false); });
    ASSERT_EQ(m_Rebuilds.size(), 1u);
    EXPECT_EQ(m_Rebuilds[0].fileId, "");
}

TEST_F(PolicyTest, RecoveryAndConnectErrorsRebuildAndDiscardTheProjectList) {
    for (int kind = 0; kind < 2; ++kind) {
        Restart();
        // The copy has to exist before the error, or its absence afterwards would prove nothing.
        // It is written anew for each kind, as the first round deletes it.
        const std::string list = m_Folder.Write("project_list_r1", "list");
        OnEngine([&] {
            if (kind == 0) Engine().ProcessException("Op", 5, CSyncDbRecoveryError("gone"), false);
            else Engine().ProcessException("Op", 5, CProjectConnectError("no match"), false);
        });
        EXPECT_EQ(m_Log.Count(kind == 0 ? "Op (5) [rebuild]: recovery error: gone" : "Op (5) Project connect error: no match", 1),
                  1u);
        EXPECT_EQ(::access(list.c_str(), F_OK), -1);
        ASSERT_EQ(m_Rebuilds.size(), 1u);
        // Neither overload raises m_Errors. The rebuild is requested whatever the count is.
        EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 0);
    }
}

TEST_F(PolicyTest, TheFifteenthErrorOrTheThirdSeriousOneMovesTheDatabaseAsideAtTheNextStart) {
    Restart();
    // The marker tells the files apart later: the old file has it, a new one does not.
    OnEngine([this] { Engine().PropertiesDb().Set("marker", "kept"); });
    // Errors 1 to 9 rescan, 10 to 14 restart; the 15th restart's start moves the file aside.
    for (int i = 0; i < 14; ++i)
        OnEngine([this] { Engine().ProcessException("Op", 1, std::runtime_error("x"), false); });
    // The restarts for errors 10 to 14 each passed InitializeProjects with a count of at most 14,
    // which is not above the limit, so no backup exists yet.
    EXPECT_EQ(::access((DbPath() + ".core").c_str(), F_OK), -1);
    OnEngine([this] { Engine().ProcessException("Op", 1, std::runtime_error("x"), false); });
    EXPECT_EQ(::access((DbPath() + ".core").c_str(), F_OK), 0);
    // The start reset the count after the file had moved. Without that, the next start would move
    // the new file aside too.
    EXPECT_EQ(Read<int>([this] { return Engine().Errors(); }), 0);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_EQ(Read<std::string>([this] { return Engine().PropertiesDb().Get("marker", ""); }), "");
    {
        // The scope closes this connection before the next move has to deal with the backup names.
        CSyncDb backup;
        backup.Open(DbPath() + ".core");
        EXPECT_EQ(CPropertiesDb(backup).Get("marker", ""), "kept");
    }

    // Three serious errors: the next start moves the file aside again, under the next name.
    for (int i = 0; i < 3; ++i)
        OnEngine([this] { Engine().ProcessException("Op", 1, CConsistencyError("m", 999999, "/x"), false); });
    // The recorder swallowed the three rebuild requests, so the count stays at 3 until a start
    // looks at it.
    EXPECT_EQ(Read<int>([this] { return Engine().SeriousErrors(); }), 3);
    m_Core->RequestRestart(false);
    Settle();
    // .core is taken by the first backup, so the second one gets the next name.
    EXPECT_EQ(::access((DbPath() + ".0.core").c_str(), F_OK), 0);
    EXPECT_EQ(Read<int>([this] { return Engine().SeriousErrors(); }), 0);
}

// --- the database file ---

// Rows committed to a WAL database whose writer died: the main file and its log, as a crash
// leaves them (the log not yet checkpointed).
void WriteCrashedWalDatabase(const std::string& path, int rows) {
    // The database is built under another name and copied while its connection is still open. That
    // gives path the state a crash would leave, without a writer holding it.
    const std::string scratch = path + ".scratch";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
    // With automatic checkpoints off, the table and its rows stay in the log. A main file that
    // loses its log therefore loses the rows, which is what the tests count.
    for (const char* sql : {"pragma journal_mode=WAL", "pragma wal_autocheckpoint=0", "create table t(v)"})
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < rows; ++i)
        ASSERT_EQ(sqlite3_exec(db, ("insert into t values(" + std::to_string(i) + ")").c_str(), nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
    // Must happen before sqlite3_close, because closing the last connection checkpoints the log
    // and deletes it. The -shm file is left out, since SQLite rebuilds it from the log.
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(scratch + suffix, std::ios::binary);
        std::ofstream out(path + suffix, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((scratch + suffix).c_str());
}

// Returns -1 if the file cannot be opened or has no table t, which keeps that apart from an empty
// table.
int CountRows(const std::string& path) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error instead of a new empty database. Write
    // access lets SQLite recover the log.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* st = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(db, "select count(*) from t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        count = sqlite3_column_int(st, 0);
    // The statement has to go before the connection, as sqlite3_close refuses to close one with
    // open statements. A null statement is allowed here.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return count;
}

using velko::testing::Exists;

int g_RefusedRenames = 0;
// Refuses just the main file, whose name ends in .db; a name such as x.db-wal is renamed for real.
// EACCES matters: ENOENT would be taken for a missing database, and its log would be deleted.
int RefuseRenameOfTheDatabase(const char* from, const char* to) {
    if (std::string(from).size() > 3 && std::string(from).substr(std::string(from).size() - 3) == ".db") {
        ++g_RefusedRenames;
        errno = EACCES;
        return -1;
    }
    return ::rename(from, to);
}

// Works on the file of a stopped engine, so tests can replace or move it without an open
// connection in the way.
class DatabaseMoveTest : public PolicyTest {
protected:
    // A started engine, stopped again: the database is closed and may be replaced.
    void StoppedEngine() {
        Restart();
        OnEngine([this] { Engine().StopEngine(); });
    }
    // RemoveSyncDb on the engine thread; whether it threw.
    bool Remove() {
        bool threw = false;
        // The exception is caught inside the engine thread's call and handed back as a flag.
        OnEngine([&] {
            try {
                Engine().RemoveSyncDb();
            } catch (const std::exception&) {
                threw = true;
            }
        });
        return threw;
    }
};

TEST_F(DatabaseMoveTest, AnInvalidVersionMovesTheFileAsideAndStartsAFreshOne) {
    {
        CSyncDb db;
        db.Open(DbPath());
        // The version is changed in a file that is otherwise valid, so the open succeeds and the
        // schema check alone rejects it.
        db.executenonquery("update sync_properties set value='8' where name='version'");
    }
    m_Core = std::make_unique<CTwoWaySyncCore>();
    Start();
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_EQ(m_Log.Count("Rebuild db - incorrect sync db schema", 3), 1u);
    ASSERT_TRUE(Exists(DbPath() + ".core"));
    sqlite3x::sqlite3_connection backup;
    backup.open(DbPath() + ".core");
    // The old version in the backup proves that the file was moved and not recreated under the new
    // name.
    EXPECT_EQ(backup.executestring("select value from sync_properties where name='version'"), "8");
    EXPECT_TRUE(Read<bool>([this] { return Engine().SyncDb().IsValidVersion(); }));
}

// Opens that keep failing with one result code, ten starts in a row: the file is moved aside
// for a corrupt file or one that is no database, never for a full disk or an I/O error, whose
// starts wait longer each time (5 s more, at most 30 s) and say why.
TEST_F(DatabaseMoveTest, AnOpenFailingForAFullDiskOrAnIoErrorNeverMovesTheDatabaseAside) {
    struct SCase {
        int code;
        bool movedAside;
        double waited;  // virtual seconds the ten starts take by their timer (0: started by hand)
    };
    // 266, 778 and 1034 are 256, 768 and 1024 plus 10, so their low byte makes them I/O errors.
    // Ten starts have nine waits between them: 5 + 10 + 15 + 20 + 25 and four times 30 make 195 s.
    const SCase cases[] = {{13, false, 195}, {10, false, 195}, {266, false, 195}, {778, false, 195},
                           {1034, false, 195}, {11, true, 0},    {26, true, 0}};
    for (const SCase& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        Restart();
        // Backups of an earlier case would otherwise pass for this one's and change the name the
        // next move picks.
        for (const char* suffix : {".core", ".0.core"}) ::unlink((DbPath() + suffix).c_str());
        OnEngine([this] { Engine().PropertiesDb().Set("marker", "kept"); });
        OnEngine([this] { Engine().StopEngine(); });
        // The agent's calls add up over the cases, so the comparison below needs this base.
        const size_t reports = m_Agent.CountCalls("ReportError(12)");
        const sqlite3x::database_error error = DbError(c.code);
        // The hook throws a copy of the error at every open attempt until it is removed, so the
        // file itself stays intact throughout.
        OnEngine([&] { CUpdateEngine::SetOpenHookForTests([error] { throw error; }); });
        OnEngine([this] { Engine().StartEngine(); });
        if (c.waited > 0) {
            // Half a second before the ninth wait ends there must be nine starts. The step after
            // it brings the tenth, which pins down the sum of the delays.
            Advance(c.waited - 0.5, 0.5);
            EXPECT_EQ(m_Log.Count("Initializing projects (retry=", 3), 9u);
            Advance(1, 0.5);
        } else {
            // A rebuild code asks for a full rebuild (recorded here) instead of arming a start.
            for (int i = 0; i < 9; ++i) OnEngine([this] { Engine().StartEngine(); });
        }
        EXPECT_EQ(m_Log.Count("Initializing projects (retry=", 3), 10u);
        // Codes 11 and 26 raise the serious count at each failed start, so a later start finds
        // more than 2 and moves the file. The disk codes do not raise it.
        EXPECT_EQ(m_Log.Count("Delete sync db", 3) > 0, c.movedAside) << m_Log.All();
        EXPECT_EQ(Exists(DbPath() + ".core"), c.movedAside);
        OnEngine([] { CUpdateEngine::SetOpenHookForTests(nullptr); });
        // The tenth failure armed one more wait of the full 30 s, so this step reaches the start
        // that succeeds.
        if (c.waited > 0) Advance(30, 0.5);
        else OnEngine([this] { Engine().StartEngine(); });
        EXPECT_TRUE(WaitFor([this] { return Status() == CUpdateEngine::ENGINE_STARTED; }));
        EXPECT_EQ(Read<std::string>([this] { return Engine().PropertiesDb().Get("marker", ""); }),
                  c.movedAside ? "" : "kept");
        // The full disk message needs code 13 or little free space. The I/O cases run on a disk
        // with room, so they log the other text.
        const bool full = c.code == 13;
        EXPECT_EQ(m_Log.Count("Sync database cannot be opened: the disk holding it is full", 1), full ? 10u : 0u);
        // A full disk is reported once and cleared once the database opens again.
        EXPECT_EQ(m_Agent.CountCalls("ReportError(12)") - reports, full ? 2u : 0u);
    }
}

TEST_F(DatabaseMoveTest, BackupNamesTakeTheFirstFreeNumber) {
    StoppedEngine();
    // With .core and .0.core occupied, the search passes both and stops at .1.core.
    m_Folder.Write("sync_r1.db.core", "old");
    m_Folder.Write("sync_r1.db.0.core", "old");
    EXPECT_FALSE(Remove());
    EXPECT_TRUE(Exists(DbPath() + ".1.core"));
    EXPECT_FALSE(Exists(DbPath()));
    // An occupied name is skipped, so the older backup keeps its content.
    EXPECT_EQ(velko::testing::ReadFile(DbPath() + ".core"), "old");
    EXPECT_EQ(m_Log.Count("Delete sync db, retry count ", 3), 1u);
}

TEST_F(DatabaseMoveTest, AFileThatCannotBeMovedKeepsItsLogAndFailsTheStart) {
    StoppedEngine();
    // Replaces the engine's file with one whose 50 rows are still in the log, so a lost log would
    // show in the count.
    WriteCrashedWalDatabase(DbPath(), 50);
    ASSERT_TRUE(Exists(DbPath() + "-wal"));
    CUpdateEngine::SetFileOpsForTests(&RefuseRenameOfTheDatabase, nullptr);
    EXPECT_TRUE(Remove());
    EXPECT_GE(g_RefusedRenames, 1);
    EXPECT_EQ(m_Log.Count("CUpdateEngine::RemoveSyncDb - unable to move Sync database", 1), 1u);
    EXPECT_TRUE(Exists(DbPath() + "-wal"));
    EXPECT_FALSE(Exists(DbPath() + ".core"));
    // The count opens the file together with the log beside it. Had the log been moved or deleted
    // although the file stayed, the rows would be gone.
    EXPECT_EQ(CountRows(DbPath()), 50);

    // Through a start: the attempt fails and is tried again 5 s later.
    CUpdateEngine::SetFileOpsForTests(nullptr, nullptr);
    {
        CSyncDb db;
        db.Open(DbPath());
        // The wrong version makes the next start call RemoveSyncDb by itself, which then meets the
        // refused rename.
        db.executenonquery("update sync_properties set value='8' where name='version'");
    }
    CUpdateEngine::SetFileOpsForTests(&RefuseRenameOfTheDatabase, nullptr);
    OnEngine([this] { Engine().StartEngine(); });
    EXPECT_NE(Status(), CUpdateEngine::ENGINE_STARTED);
    // The failed move is a plain runtime error, so it arms the timer instead of asking for a
    // rebuild. No disk wait is counted, which leaves the delay at 5 s.
    EXPECT_TRUE(Read<bool>([this] { return Engine().InitTimerArmed(); }));
    // Renaming works again before the timer fires, so the second attempt can move the file and
    // finish.
    CUpdateEngine::SetFileOpsForTests(nullptr, nullptr);
    Advance(5.5, 0.5);
    EXPECT_TRUE(WaitFor([this] { return Status() == CUpdateEngine::ENGINE_STARTED; }));
    EXPECT_TRUE(Exists(DbPath() + ".core"));
}

TEST_F(DatabaseMoveTest, AMovedFileTakesItsLogAlongAndTheNextStartIsEmpty) {
    StoppedEngine();
    WriteCrashedWalDatabase(DbPath(), 70);
    // A stale log of an older backup must not be applied to the new copy.
    m_Folder.Write("sync_r1.db.core-wal", "stale");
    EXPECT_FALSE(Remove());
    EXPECT_FALSE(Exists(DbPath()));
    EXPECT_FALSE(Exists(DbPath() + "-wal"));
    EXPECT_FALSE(Exists(DbPath() + "-shm"));
    EXPECT_TRUE(Exists(DbPath() + ".core-wal"));
    // The 70 rows are found only if the backup got its own log in place of the stale one written
    // above.
    EXPECT_EQ(CountRows(DbPath() + ".core"), 70);

    OnEngine([this] { Engine().StartEngine(); });
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    // Table t belongs to the moved database. Finding it here would mean that the old file or its
    // log had reached the new one.
    EXPECT_EQ(Read<int>([this] {
                  return Engine().SyncDb().executeint("select count(*) from sqlite_master where name='t'");
              }),
              0);
    EXPECT_EQ(Read<std::string>([this] { return Engine().Reason(); }), "");
}

TEST_F(DatabaseMoveTest, TheReasonNamesTheRetriesWhenNothingElseDid) {
    StoppedEngine();
    EXPECT_FALSE(Remove());
    // The engine had started well and was stopped, so both counters and the retries are 0 and no
    // earlier reason is kept.
    EXPECT_EQ(Read<std::string>([this] { return Engine().Reason(); }), "Rebuild db after retries 0 (errors=0,serious=0)");
}

TEST_F(DatabaseMoveTest, ARequestedFullRebuildMovesTheFileAsideAndTheAgentStartsAgain) {
    // Puts back the real command that SetUp had replaced, so the request is carried out this time.
    CRebuildProjectCommand::SetProcessForTests(nullptr);
    // The agent is given the core and a configuration up front, because the rebuild halts the
    // engine and relies on the agent to start it again.
    m_Agent.m_Reinitialise = m_Core.get();
    m_Agent.m_NextConfig = MakeConfig(m_Folder.Path());
    Start();
    m_Core->SetConnected(true);
    Settle();
    OnEngine([this] { Engine().PropertiesDb().Set("marker", "old"); });
    // Code 11 is a rebuild code, so a single error is enough and no count has to be reached.
    OnEngine([this] { Engine().ProcessException("Op", 1, DbError(11), false); });
    Settle();
    EXPECT_EQ(m_Agent.CountCalls("NotifyDatabaseRebuild"), 1u);
    EXPECT_EQ(m_Agent.CountCalls("ReportError(19)"), 1u);
    EXPECT_EQ(m_Log.Count("Sync project rebuild req: full=1", 1), 1u);
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
    EXPECT_TRUE(Exists(DbPath() + ".core"));
    // The marker stayed in the moved file, so an empty value shows that the engine runs on a new
    // one.
    EXPECT_EQ(Read<std::string>([this] { return Engine().PropertiesDb().Get("marker", ""); }), "");
    // "off" while halted for the rebuild, then "on" again.
    const auto states = m_Agent.SyncStates();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[states.size() - 2], "off:0");
    EXPECT_EQ(states.back(), "on");

    // A second full rebuild within the hour only halts and reports the repetition.
    OnEngine([this] {
        // Stored as if a full rebuild had been made 60 s ago, which is well within the hour. The
        // constant shifts the clock's value to seconds since 1970.
        Engine().PropertiesDb().Set("rebuild-type", "all");
        Engine().PropertiesDb().Set("rebuild-time",
                                    static_cast<long long>(platform::Clock().AbsoluteNow() +
                                                           platform::kAbsoluteTimeIntervalSince1970) - 60);
    });
    OnEngine([this] { CRebuildProjectCommand::Process(&Engine(), true, "", "again"); });
    EXPECT_EQ(m_Agent.CountCalls("ReportError(20)"), 1u);
    // The engine stays stopped after the repeated request, so a database that keeps failing does
    // not lead to endless rebuilds.
    EXPECT_EQ(Status(), CUpdateEngine::ENGINE_STOPPED);
}

}  // namespace
}  // namespace velko::sync
