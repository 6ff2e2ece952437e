#include "common/data/WalBatchVfs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tests/support/TempFolder.h"

namespace {

// Beneath the VFS under test: the default one, whose log writes are counted and, while `refuse`
// is set, fail as on a full disk.
struct SLogWrites {
    std::atomic<int> count{0};
    std::atomic<bool> refuse{false};
};
SLogWrites g_Writes;
sqlite3_io_methods g_CountingMethods;
int (*g_RealWrite)(sqlite3_file*, const void*, int, sqlite3_int64) = nullptr;

int CountingWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (g_Writes.refuse.load()) return SQLITE_FULL;
    ++g_Writes.count;
    return g_RealWrite(file, data, amount, offset);
}

sqlite3_vfs* CountingVfs() {
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        sqlite3_vfs copy = *real;
        copy.zName = "test-counting";
        copy.pAppData = real;
        copy.pNext = nullptr;
        copy.xOpen = [](sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* out) {
            sqlite3_vfs* under = static_cast<sqlite3_vfs*>(v->pAppData);
            const int rc = under->xOpen(under, name, file, flags, out);
            if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && file->pMethods) {
                if (!g_RealWrite) {
                    g_CountingMethods = *file->pMethods;
                    g_RealWrite = file->pMethods->xWrite;
                    g_CountingMethods.xWrite = &CountingWrite;
                }
                file->pMethods = &g_CountingMethods;
            }
            return rc;
        };
        return copy;
    }();
    static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    return registered ? &vfs : nullptr;
}

const char* BatchOverCounting() {
    static const char* name = sqlite3x::RegisterWalBatchVfs("test-wal-batch", CountingVfs());
    return name;
}

class CDb {
public:
    CDb(const std::string& path, const char* vfs) {
        m_Rc = sqlite3_open_v2(path.c_str(), &m_Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
        // The sync database's settings: the log, unsynced commits, one connection, rare
        // checkpoints.
        if (m_Rc == SQLITE_OK)
            m_Rc = Exec("pragma synchronous=NORMAL; pragma journal_mode=WAL; pragma locking_mode=EXCLUSIVE; "
                        "pragma wal_autocheckpoint=16384;");
    }
    ~CDb() {
        if (m_Db) sqlite3_close(m_Db);
    }
    int Exec(const std::string& sql) { return sqlite3_exec(m_Db, sql.c_str(), nullptr, nullptr, nullptr); }
    long long Int(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        long long value = -1;
        if (sqlite3_prepare_v2(m_Db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }
    std::string Text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(m_Db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }
    int Opened() const { return m_Rc; }

private:
    sqlite3* m_Db = nullptr;
    int m_Rc = SQLITE_ERROR;
};

// A table like the sync database's items: a row touches its own page and one of each index.
const char kSchema[] =
    "create table items (id integer primary key autoincrement, parent integer, "
    "name text, node integer, "
    "md5 text, body blob); create index items_parent on items(parent); create "
    "index items_name on "
    "items(parent, name); create index items_node on items(node); create index "
    "items_md5 on items(md5);";

std::string InsertRow(int i, int bodyBytes = 100) {
    return "insert into items (parent, name, node, md5, body) values (" + std::to_string(i % 7) + ", 'file-" +
           std::to_string(i) + "', " + std::to_string(1000000 - i) + ", hex(randomblob(16)), zeroblob(" +
           std::to_string(bodyBytes) + "));";
}

TEST(WalBatchVfs, EachCommitReachesTheLogInOneWrite) {
    ASSERT_NE(BatchOverCounting(), nullptr);
    velko::testing::CTempFolder folder;
    struct SCase {
        const char* vfs;
        const char* what;
    };
    int perCommit[2] = {0, 0};
    const SCase cases[] = {{"test-counting", "unbatched"}, {BatchOverCounting(), "batched"}};
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(cases[c].what);
        CDb db(folder / (std::string(cases[c].what) + ".db"), cases[c].vfs);
        ASSERT_EQ(db.Opened(), SQLITE_OK);
        ASSERT_EQ(db.Exec(kSchema), SQLITE_OK);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(db.Exec(InsertRow(i)), SQLITE_OK);
        const int before = g_Writes.count.load();
        constexpr int kCommits = 40;
        for (int i = 50; i < 50 + kCommits; ++i) {
            ASSERT_EQ(db.Exec("begin; " + InsertRow(i) +
                              " update items set node = node + 1 where id = " + std::to_string(i - 10) + "; commit;"),
                      SQLITE_OK);
        }
        perCommit[c] = (g_Writes.count.load() - before) / kCommits;
        EXPECT_EQ(db.Int("select count(*) from items"), 50 + kCommits);
    }
    // Several pages a commit, each a header and a page when unbatched.
    EXPECT_GE(perCommit[0], 8);
    EXPECT_EQ(perCommit[1], 1);
}

// With a small page cache a transaction writes frames before its commit, and the commit writes
// over them and then rewrites their checksums, the commit frame's last.
TEST(WalBatchVfs, AProcessThatDiesAfterACommitLosesNothingOfIt) {
    ASSERT_NE(sqlite3x::WalBatchVfs(), nullptr);
    struct SCase {
        int cache;
        bool leaveOneOpen;  // else the process dies right after its last commit
    };
    for (const SCase& c : {SCase{2000, true}, SCase{2000, false}, SCase{8, false}}) {
        const int cache = c.cache;
        SCOPED_TRACE("cache_size=" + std::to_string(cache) + (c.leaveOneOpen ? ", one left open" : ""));
        velko::testing::CTempFolder folder;
        const std::string path = folder / "sync.db";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // No close, no destructor, no checkpoint: only what each commit wrote is on file.
            CDb db(path, sqlite3x::WalBatchVfs());
            if (db.Opened() != SQLITE_OK || db.Exec(kSchema) != SQLITE_OK) _exit(2);
            if (db.Exec("pragma cache_size=" + std::to_string(cache)) != SQLITE_OK) _exit(2);
            for (int i = 0; i < 200; i += 20) {
                std::string transaction = "begin;";
                for (int j = i; j < i + 20; ++j) transaction += InsertRow(j, 3000);
                transaction += "update items set node = node + 1; commit;";
                if (db.Exec(transaction) != SQLITE_OK) _exit(3);
            }
            // Left open: not to be found.
            if (c.leaveOneOpen && db.Exec("begin; " + InsertRow(999) + " update items set name = 'changed';") != SQLITE_OK)
                _exit(4);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        CDb db(path, nullptr);
        ASSERT_EQ(db.Opened(), SQLITE_OK);
        EXPECT_EQ(db.Int("select count(*) from items"), 200);
        EXPECT_EQ(db.Int("select count(*) from items where name = 'changed'"), 0);
        // The last transaction's update reached every row.
        EXPECT_EQ(db.Int("select min(node + id) from items"), 1000001 + 1);
        EXPECT_EQ(db.Text("pragma integrity_check"), "ok");
    }
}

TEST(WalBatchVfs, ARefusedLogWriteFailsTheCommitAndLeavesTheDatabaseWhole) {
    ASSERT_NE(BatchOverCounting(), nullptr);
    velko::testing::CTempFolder folder;
    const std::string path = folder / "full.db";
    {
        CDb db(path, BatchOverCounting());
        ASSERT_EQ(db.Opened(), SQLITE_OK);
        ASSERT_EQ(db.Exec(kSchema), SQLITE_OK);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(db.Exec(InsertRow(i)), SQLITE_OK);
        g_Writes.refuse = true;
        const int rc = db.Exec("begin; " + InsertRow(20) + " update items set name = 'lost'; commit;");
        g_Writes.refuse = false;
        EXPECT_EQ(rc & 0xff, SQLITE_FULL);
        db.Exec("rollback;");  // when SQLite left it open
        EXPECT_EQ(db.Int("select count(*) from items"), 20);
        EXPECT_EQ(db.Int("select count(*) from items where name = 'lost'"), 0);
        // With room again, the connection goes on.
        ASSERT_EQ(db.Exec("begin; " + InsertRow(21) + " commit;"), SQLITE_OK);
        EXPECT_EQ(db.Int("select count(*) from items"), 21);
    }
    CDb db(path, nullptr);
    EXPECT_EQ(db.Int("select count(*) from items"), 21);
    EXPECT_EQ(db.Int("select count(*) from items where name = 'lost'"), 0);
    EXPECT_EQ(db.Text("pragma integrity_check"), "ok");
}

// A large transaction: in a small page cache it writes frames before its commit, reads them back
// and rewrites some; in a large one its commit writes megabytes at once.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// Megabytes of log, whose writeback the VFS starts as they go, through a descriptor of its own
// that goes with the log.
TEST(WalBatchVfs, ALargeTransactionIsWrittenWhole) {
    ASSERT_NE(sqlite3x::WalBatchVfs(), nullptr);
    const int descriptors = OpenDescriptors();
    for (const char* cache : {"8", "-65536"}) {
        SCOPED_TRACE(std::string("cache_size=") + cache);
        velko::testing::CTempFolder folder;
        const std::string path = folder / "big.db";
        {
            CDb db(path, sqlite3x::WalBatchVfs());
            ASSERT_EQ(db.Opened(), SQLITE_OK);
            ASSERT_EQ(db.Exec(std::string("pragma cache_size=") + cache + ";"), SQLITE_OK);
            ASSERT_EQ(db.Exec(kSchema), SQLITE_OK);
            std::string batch = "begin;";
            for (int i = 0; i < 3000; ++i) batch += InsertRow(i, 1500);
            ASSERT_EQ(db.Exec(batch), SQLITE_OK);
            ASSERT_EQ(db.Exec("update items set node = node + 7 where id % 3 = 0;"), SQLITE_OK);
            EXPECT_EQ(db.Int("select sum(length(body)) from items"), 3000LL * 1500);
            ASSERT_EQ(db.Exec("commit;"), SQLITE_OK);
            EXPECT_EQ(db.Text("pragma integrity_check"), "ok");
            // A checkpoint reads every frame back.
            EXPECT_EQ(db.Exec("pragma wal_checkpoint(TRUNCATE);"), SQLITE_OK);
        }
        CDb db(path, nullptr);
        EXPECT_EQ(db.Int("select count(*) from items"), 3000);
        EXPECT_EQ(db.Int("select sum(node) from items") - db.Int("select sum(1000000 - id + 1) from items"),
                  1000LL * 7);
        EXPECT_EQ(db.Text("pragma integrity_check"), "ok");
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
