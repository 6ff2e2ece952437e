// The sync host killed with SIGKILL while it scans a project of 10,000 files: a child process (this
// binary again) runs the engine, the real scanner and the real watcher over a planted tree and a
// real SQLite file, and is killed once the scan has written rows; then a host in the test process
// opens the same database. After its rescan the rows match the tree, no row is left vanished, and
// the database passes its integrity check.
//
// Half of the folders are known already (their rows planted InSync), half are new: the scan pairs
// the one half and creates rows for the other, folder by folder, each folder in one transaction.
// The kill comes while the engine is held inside a folder's transaction: rows of that folder are
// written but not committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/host/SyncFsEventsWatcher.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/data/Sqlite3x.h"
#include "common/os/FileSystem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::sync {
namespace {

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;
// The child reports (and, when asked, stops) at this many rows created: within the third new folder.
constexpr int kCreatedBeforeKill = 2500;
constexpr const char* kChildEnv = "VELKO_SYNC_HOST_KILL_FOLDER";
constexpr const char* kCreatedLine = "rows created before the kill";
constexpr long kOldTime = 1600000000;

std::string FolderName(int folder) { return "d" + std::to_string(folder); }
std::string FileName(int file) { return "f" + std::to_string(file) + ".txt"; }
// Rows planted for the even folders; the odd ones are new to the database.
bool Known(int folder) { return folder % 2 == 0; }

// The engine's agent side without a service connection: it hands out the real watcher.
class CWatchingAgent : public testing::CRecordingAgent {
public:
    CWatcherInterface* StartWatcher(const std::string& path, CThreadWithLoop& thread, CWatcherClient* client) override {
        return CSyncFsEventsWatcher::Start(path, thread, client).release();
    }
    void StopWatcher(CWatcherInterface* watcher) override { delete watcher; }
};

// The folders of one run: configuration (the database) and master project folder.
struct SLayout {
    std::string base;
    std::string Config() const { return base + "/config"; }
    std::string Root() const { return base + "/mpf"; }
    std::string Project() const { return Root() + "/P"; }
    std::string Db() const { return Config() + "/sync_r1.db"; }
};

// The engine with the real scanner and watcher on the calling thread's loop, on the real clock.
class CHost {
public:
    explicit CHost(const SLayout& layout) : m_Layout(layout) {}
    ~CHost() { Halt(); }

    bool Start(bool scanner) {
        m_Scanner.SetSleepFactor(0);
        CRunLoop loop = CRunLoop::Current();
        if (scanner && !m_Scanner.Initialize(loop)) return false;
        m_HasScanner = scanner;
        OfferCommandKinds();
        m_Started = true;
        if (!m_Core.Initialize(scanner ? &m_Scanner : nullptr, &m_Agent, &m_Agent, testing::MakeConfig(m_Layout.Config())))
            return false;
        return velko::testing::Pump(
            [&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }, 60);
    }
    void Halt() {
        if (!m_Started) return;
        m_Started = false;
        m_Core.Halt();
        if (m_HasScanner) m_Scanner.Halt();
    }
    CUpdateEngine& Engine() { return m_Core.Engine(); }
    template <class T>
    T OnEngine(const std::function<T()>& fn) {
        // Owned by the posted call too: after a timeout the engine thread may still run it, and
        // must then neither call a function nor write a result that lived in this frame.
        struct SCall {
            std::function<T()> fn;
            T value{};
            std::atomic<bool> done{false};
        };
        auto call = std::make_shared<SCall>();
        call->fn = fn;
        Engine().CallQueue().Call([call] {
            call->value = call->fn();
            call->done = true;
        });
        const bool done = velko::testing::Pump([&] { return call->done.load(); }, 60);
        EXPECT_TRUE(done);
        return done ? call->value : T{};
    }
    CDirectoryScanner& Scanner() { return m_Scanner; }

private:
    SLayout m_Layout;
    CDirectoryScanner m_Scanner;
    CWatchingAgent m_Agent;
    CTwoWaySyncCore m_Core;
    bool m_Started = false;
    bool m_HasScanner = false;
};

// Counts the rows the engine creates; at the mark it tells the parent on standard output and
// holds the engine thread where it is, inside the folder's transaction, until the kill comes.
class CCreationMark : public CItemsDbClient {
public:
    void OnItemCreated(CSyncItem*, ESyncOperation) override {
        if (++m_Created != kCreatedBeforeKill) return;
        const std::string line = std::string(kCreatedLine) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::abort();
        for (;;) ::pause();
    }
    void OnItemPreUpdate(CSyncItem*, ESyncOperation) override {}
    void OnItemDeleted(CSyncItem*, ESyncOperation) override {}

private:
    int m_Created = 0;
};

// Run by the test below in a child process: the host over the planted tree until it is killed.
TEST(SyncHostKilled, DISABLED_RunsTheHostUntilKilled) {
    const char* folder = std::getenv(kChildEnv);
    ASSERT_NE(folder, nullptr);
    testing::CLevelLogger log(1);
    CHost host(SLayout{folder});
    CCreationMark mark;
    ASSERT_TRUE(host.Start(true));
    host.OnEngine<bool>([&] {
        host.Engine().ItemsDb().AddClient(&mark);
        return true;
    });
    // Only the kill ends this.
    velko::testing::Pump([] { return false; }, 600);
    ADD_FAILURE() << "not killed";
}

class SyncHostKillTest : public ::testing::Test {
protected:
    // A fresh tree and database in a folder of its own.
    void Prepare(const std::string& name) {
        m_Layout.base = m_Folder.MakeFolder(name);
        m_Folder.MakeFolder(name + "/config");
        m_Folder.MakeFolder(name + "/mpf/P");
        // The folder is this computer's master project folder already (its project list file).
        m_Folder.Write(name + "/mpf/.FileCache/project_list_r1", "");
        const struct timeval old[2] = {{kOldTime, 0}, {kOldTime, 0}};
        for (int d = 0; d < kFolders; ++d) {
            const std::string dir = m_Folder.MakeFolder(name + "/mpf/P/" + FolderName(d));
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const std::string path = dir + "/" + FileName(f);
                std::ofstream(path) << d << "/" << f;
                // Written long ago: a row written within seconds of its file's time counts as racy.
                ASSERT_EQ(::utimes(path.c_str(), old), 0);
            }
        }
        ASSERT_NO_FATAL_FAILURE(PlantRows());
    }

    // The project and the rows of the known folders, InSync, by a host without scanner (the
    // project's root added last, so that nothing scans before the child runs).
    void PlantRows() {
        CHost host(m_Layout);
        ASSERT_TRUE(host.Start(false));
        const bool planted = host.OnEngine<bool>([&] {
            CUpdateEngine& engine = host.Engine();
            sqlite3x::sqlite3_transaction transaction(engine.SyncDb());
            const int64_t root = testing::AddRoot(engine, m_Layout.Root());
            CSyncItemPtr project = testing::AddProject(engine, root, "P", "prj-1",
                                                       EItemPermissions(PERM_SUBSCRIBED + PERM_DELETE));
            for (int d = 0; d < kFolders; ++d) {
                if (!Known(d)) continue;
                const std::string dir = m_Layout.Project() + "/" + FolderName(d);
                CSyncItemPtr folder = Row(project->id(), dir, ITEM_TYPE_FOLDER, "srv-" + FolderName(d));
                engine.ItemsDb().Create(folder.Get(), NO_SYNC_OPERATION);
                for (int f = 0; f < kFilesPerFolder; ++f) {
                    CSyncItemPtr file = Row(folder->id(), dir + "/" + FileName(f), ITEM_TYPE_FILE,
                                            "srv-" + std::to_string(d) + "-" + std::to_string(f));
                    engine.ItemsDb().Create(file.Get(), NO_SYNC_OPERATION);
                }
            }
            transaction.commit();
            return true;
        });
        ASSERT_TRUE(planted);
    }
    static CSyncItemPtr Row(long long parent, const std::string& path, ESyncItemType type, const std::string& srvId) {
        CDirectoryEntry entry;
        EXPECT_EQ(entry.Load(path), 0) << path;
        CSyncItemPtr item = testing::NewItem(parent, type, GetLastPathComponent(path), PERM_DELETE);
        item->set_srv_file_id(srvId);
        item->set_node_id(static_cast<long long>(entry.m_Inode));
        item->set_mtime(entry.m_ModificationTime);
        item->set_size(type == ITEM_TYPE_FOLDER ? 0 : entry.m_Size);
        return item;
    }

    // Runs the child until it has created the marked number of rows, then kills it. The child
    // object kills and reaps it on every way out of here.
    void RunAndKill() {
        char buffer[4096];
        const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        ASSERT_GT(length, 0);
        velko::testing::CChildProcess child;
        velko::testing::CChildProcess::SOptions options;
        options.captureOutput = true;
        options.env = {std::string(kChildEnv) + "=" + m_Layout.base};
        ASSERT_TRUE(child.Start({std::string(buffer, static_cast<size_t>(length)), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=SyncHostKilled.DISABLED_RunsTheHostUntilKilled"},
                                options));
        ASSERT_TRUE(child.ReadUntilContains(kCreatedLine, 120)) << child.Output();
        ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
        EXPECT_EQ(child.Wait(), -1);
    }

    // The database file opened beside the engine's code, with the collation its indices use.
    void Open(sqlite3x::sqlite3_connection& db) {
        db.open(m_Layout.Db());
        ASSERT_EQ(sqlite3_create_collation(db.db(), "utf8ci", SQLITE_UTF8, nullptr, &Utf8CaseInsensitiveCollate),
                  SQLITE_OK);
    }
    static std::string IntegrityCheck(sqlite3x::sqlite3_connection& db) {
        return db.executestring("pragma integrity_check");
    }

    // The rows against the tree: one row per file of each folder, with its inode, planted rows
    // still InSync under their server ids, new ones waiting for their uploads; no vanished row.
    void ExpectRowsMatchTheTree(sqlite3x::sqlite3_connection& db) {
        EXPECT_EQ(db.executeint("select count(*) from sync_items where status=" + std::to_string(AgentObsolete)), 0);
        for (int d = 0; d < kFolders; ++d) {
            SCOPED_TRACE(FolderName(d));
            const std::string dir = m_Layout.Project() + "/" + FolderName(d);
            sqlite3x::sqlite3_command folders(db, "select id, status from sync_items where name=? and item_type=?");
            folders.bind(1, FolderName(d));
            folders.bind(2, static_cast<int>(ITEM_TYPE_FOLDER));
            long long folderId = 0;
            int rowsOfFolder = 0;
            {
                sqlite3x::sqlite3_reader reader = folders.executereader();
                while (reader.read()) {
                    folderId = reader.getint64(0);
                    ++rowsOfFolder;
                }
            }
            ASSERT_EQ(rowsOfFolder, 1);
            sqlite3x::sqlite3_command files(
                db, "select name, node_id, status, flags, srv_file_id from sync_items where parent_id=?");
            files.bind(1, folderId);
            std::map<std::string, int> seen;
            sqlite3x::sqlite3_reader reader = files.executereader();
            int mismatches = 0;
            while (reader.read()) {
                const std::string name = reader.getstring(0);
                ++seen[name];
                struct stat st {};
                if (::lstat((dir + "/" + name).c_str(), &st) != 0 ||
                    reader.getint64(1) != static_cast<long long>(st.st_ino)) {
                    ++mismatches;
                    continue;
                }
                const int status = reader.getint(2);
                const uint32_t flags = static_cast<uint32_t>(reader.getint(3));
                const bool ok = Known(d) ? status == InSync && flags == 0 && !reader.getstring(4).empty()
                                         : status == AgentDirty && (flags & FLAG_NOTIFY_DIRTY);
                mismatches += !ok;
            }
            EXPECT_EQ(mismatches, 0);
            EXPECT_EQ(seen.size(), static_cast<size_t>(kFilesPerFolder));
            int twice = 0;
            for (const auto& entry : seen) twice += entry.second != 1;
            EXPECT_EQ(twice, 0);
        }
    }

    testing::CLevelLogger m_Log{1};
    velko::testing::CTempFolder m_Folder;
    SLayout m_Layout;
};

TEST_F(SyncHostKillTest, KilledInsideAFolderScanTheRestartedHostPairsTheTreeWithoutLosingARow) {
    ASSERT_NO_FATAL_FAILURE(Prepare("tree"));
    ASSERT_NO_FATAL_FAILURE(RunAndKill());
    {
        sqlite3x::sqlite3_connection db;
        ASSERT_NO_FATAL_FAILURE(Open(db));
        EXPECT_EQ(IntegrityCheck(db), "ok");
        EXPECT_EQ(db.executeint("select count(*) from sync_items where status=" + std::to_string(AgentObsolete)), 0);
        // The folder held open lost its rows with the kill; the folders before it kept theirs.
        const int files = db.executeint("select count(*) from sync_items where item_type=" +
                                        std::to_string(ITEM_TYPE_FILE));
        EXPECT_LT(files, kFiles / 2 + kCreatedBeforeKill);
        EXPECT_GE(files, kFiles / 2);
    }

    // Restarted on the same database: the full rescan pairs what the first run committed and
    // creates the rest.
    CHost host(m_Layout);
    ASSERT_TRUE(host.Start(true));
    auto fileRows = [&] {
        return host.OnEngine<int>([&] {
            return host.Engine().SyncDb().executeint("select count(*) from sync_items where item_type=" +
                                                     std::to_string(ITEM_TYPE_FILE));
        });
    };
    ASSERT_TRUE(velko::testing::Pump(
        [&] {
            if (host.Scanner().IsScanning(m_Layout.Root())) return false;
            return fileRows() == kFiles;
        },
        120))
        << fileRows();
    host.Halt();

    sqlite3x::sqlite3_connection db;
    ASSERT_NO_FATAL_FAILURE(Open(db));
    EXPECT_EQ(IntegrityCheck(db), "ok");
    ExpectRowsMatchTheTree(db);
}

}  // namespace
}  // namespace velko::sync
