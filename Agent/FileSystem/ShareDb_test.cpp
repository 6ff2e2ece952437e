/*
 * Tests the share database from its file up to the scan requests that go with it. The first group
 * opens real files in a temporary folder and checks schema, migration, both vacuum rules and which
 * failures ask for a rebuild. The second covers error classification, the transaction guard, the
 * full-disk episode, the metadata text form and the path containment rules. Tests that need a file
 * go through CShareDbFixture, whose clock is virtual, and reach the tables directly with SQL;
 * others use a CShareDb that is never initialised, or no database at all.
 */
#include "Agent/FileSystem/ShareDb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/os/PathContainment.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "Agent/FileSystem/ShareDbTestSupport.h"

namespace velko {
namespace {

using testing_sharedb::CShareDbFixture;

// Sorted by name, so a test can compare the result with a fixed list. SQLite's automatic indexes,
// such as the one behind a text primary key, are listed too.
std::vector<std::string> Names(sqlite3x::sqlite3_connection& connection, const char* type) {
    std::vector<std::string> names;
    sqlite3x::sqlite3_command command(connection, "select name from sqlite_master where type=? order by name");
    command.bind(1, type, -1);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) names.push_back(reader.getstring(0));
    return names;
}

// The fixture starts without a file, so Init has to create everything, including the journal and
// pending tables that lie outside the version 3 list.
TEST(ShareDbFile, NewFileHasTheWholeSchemaAndCountsItsOpening) {
    CShareDbFixture f;
    EXPECT_EQ(f.Open().DbFileSize() > 0, true);
    auto tables = Names(f.Db().Connection(), "table");
    EXPECT_EQ(tables, (std::vector<std::string>{"doghouses", "files", "folders", "journal", "properties", "storages",
                                                "upfiles", "upfolders", "upstorages"}));
    // Each index is searched for singly instead of comparing whole lists, because SQLite adds
    // automatic indexes of its own.
    auto indexes = Names(f.Db().Connection(), "index");
    for (const char* index : {"IdxFolders_StorageId_NodeId", "IdxFolders_ParentId_Name", "IdxFolders_Serial",
                              "IdxFiles_ParentId_Name", "IdxFiles_StorageId_NodeId", "IdxFiles_Serial",
                              "IdxFiles_ThumbStatus_Size"})
        EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;
    // The inner select sorts the rows first, so the joined text has a fixed order. The value
    // open_count=1 shows that the creating opening is counted as well.
    EXPECT_EQ(f.Text("select group_concat(name || '=' || value, ',') from (select * from properties order by name)"),
              "initialized=1,open_count=1,seqno=0,ver=3");
    EXPECT_EQ(f.Text("pragma synchronous"), "0");
    // A rollback journal kept between transactions and emptied after each.
    EXPECT_EQ(f.Text("pragma journal_mode"), "truncate");
    EXPECT_EQ(f.Db().Sequence(), "0");
    f.Db().SetSequence("42");
    EXPECT_EQ(f.Db().Sequence(), "42");
}

TEST(ShareDbFile, VersionTwoFileIsMigratedOnceAndOldRowsAreUnbound) {
    CShareDbFixture f;
    // The old file is written before the share database is opened for the first time, so its
    // folder has to be made here.
    CreateFolder(f.Folder() / "share", false);
    {
        // The inner block closes this connection before the fixture opens the same file.
        sqlite3x::sqlite3_connection old;
        old.open(f.DbPath());
        old.executenonquery("create table properties (name text primary key, value text not null)");
        old.executenonquery("insert into properties values('seqno','7'),('ver','2'),('initialized','1'),('open_count','3')");
        old.executenonquery("create table storages (id integer primary key, path text not null, status integer not null, name text not null, uuid text)");
        // This is the version-2 shape: folders lacks doghouseId, and files below lacks
        // allowanceCounter. The migration has to add both.
        old.executenonquery("create table folders (id integer primary key, serial integer, parentId integer not null, storageId integer not null, name text not null, nodeId integer, mtime integer not null, metaInfo text, flags integer not null)");
        old.executenonquery("create table files (id integer primary key, serial integer, parentId integer not null, storageId integer not null, name text not null, mtime integer not null, thumbStatus integer not null, size integer not null, nodeId integer, flags integer, metaInfo text, lastBackupTime integer not null)");
        old.executenonquery("insert into storages values(1,'/data',0,'Data','')");
        old.executenonquery("insert into folders values(1,0,0,1,'data',0,5,'',0)");
        old.executenonquery("insert into files values(1,0,1,1,'a.txt',5,1,3,0,1,'',9)");
    }
    f.Open();
    EXPECT_EQ(f.Text("select value from properties where name='ver'"), "3");
    // The sequence must survive the upgrade; a properties table created anew would hold 0 here.
    EXPECT_EQ(f.Text("select value from properties where name='seqno'"), "7");
    EXPECT_EQ(f.Int("select doghouseId from folders where id=1"), -1);
    EXPECT_EQ(f.Int("select allowanceCounter from files where id=1"), -1);
    // The mirror reads them as unbound and ungoverned.
    CNodeFilePtr file = f.Mirror().GetFileById(1);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->allowanceCounter, -1);
    f.Close();
    f.Open();  // a second opening changes nothing
    EXPECT_EQ(f.Text("select value from properties where name='ver'"), "3");
    EXPECT_EQ(f.Int("select count(*) from files where allowanceCounter=-1"), 1);
    // The file started with a count of 3 and was opened twice, which makes 5.
    EXPECT_EQ(f.Text("select value from properties where name='open_count'"), "5");
}

// Both columns allow NULL, so a row can lack a value even in a version 3 file. Reading must then
// give -1, the same value the migration writes.
TEST(ShareDbFile, NullDoghouseColumnsReadAsUnbound) {
    CShareDbFixture f;
    f.Open();
    f.Exec("insert into storages values(1,'/data',0,'Data','')");
    f.Exec("insert into folders values(1,0,0,1,'data',0,5,'',0,NULL)");
    f.Exec("insert into files values(1,0,1,1,'a.txt',5,1,3,0,1,'',9,NULL)");
    EXPECT_EQ(f.Mirror().DbReadFolder(1)->doghouseId, -1);
    EXPECT_EQ(f.Mirror().DbReadFile(1)->allowanceCounter, -1);
}

// The count climbs to 14, the fifteenth opening resets it to 0 and vacuums, and the sixteenth
// starts again at 1. The log is cleared before each opening, so a message from an earlier one
// cannot satisfy or spoil a check.
TEST(ShareDbFile, EveryFifteenthOpeningVacuums) {
    CShareDbFixture f;
    CMemoryLogger log(4);
    for (int opening = 1; opening <= 16; ++opening) {
        log.Clear();
        f.Open();
        std::string count = f.Text("select value from properties where name='open_count'");
        if (opening == 15) {
            EXPECT_EQ(count, "0");
            EXPECT_TRUE(log.Contains("Vacuum share db"));
            EXPECT_TRUE(log.Contains("Vacuuming of share db finished"));
        } else {
            EXPECT_EQ(count, std::to_string(opening == 16 ? 1 : opening)) << opening;
            EXPECT_FALSE(log.Contains("Vacuum share db")) << opening;
        }
        f.Close();
    }
}

// The pairs 10/3 and 1000/300 lie exactly on the limit and must not vacuum, while one more free
// page tips each over. A page count of zero checks that nothing is divided by it.
TEST(ShareDbFile, FreePageLimitIsStrictlyAboveThirtyPercent) {
    struct SCase {
        long long pages, freePages;
        bool vacuum;
    } cases[] = {{0, 0, false}, {10, 3, false}, {10, 4, true}, {1000, 300, false}, {1000, 301, true}, {1, 1, true}};
    for (const SCase& c : cases)
        EXPECT_EQ(FreePagesAboveVacuumLimit(c.pages, c.freePages), c.vacuum) << c.pages << "/" << c.freePages;
}

TEST(ShareDbFile, CommitVacuumWaitsEighteenHundredSecondsBetweenRuns) {
    CShareDbFixture f;
    f.Open();
    // Filling a table and deleting its rows leaves free pages in the file, which the first test of
    // the vacuum needs.
    f.Exec("create table filler (x text)");
    {
        // One transaction for all 2000 rows spares a separate commit for each.
        sqlite3x::sqlite3_transaction transaction(f.Db().Connection());
        sqlite3x::sqlite3_command insert(f.Db().Connection(), "insert into filler values(?)");
        for (int i = 0; i < 2000; ++i) {
            insert.bind(1, std::string(200, 'x'));
            insert.executenonquery();
        }
        transaction.commit();
    }
    f.Exec("delete from filler");
    // The 30 percent limit in whole numbers: free * 10 > pages * 3. If it did not hold, the cases
    // below would prove nothing about the waiting time.
    ASSERT_GT(f.Int("pragma freelist_count") * 10, f.Int("pragma page_count") * 3);
    long long now = f.Db().UnixNow();
    struct SCase {
        long long ago;
        bool vacuumed;
    } cases[] = {{1800, false}, {1801, true}};
    // The order matters: the 1800 case leaves the free pages in place for the 1801 case, whose
    // vacuum removes them.
    for (const SCase& c : cases) {
        WriteProperty(f.Db().Connection(), "vacuum_timestamp", std::to_string(now - c.ago));
        f.Mirror().CheckAndVacuumDb();
        EXPECT_EQ(f.Int("pragma freelist_count") == 0, c.vacuumed) << c.ago;
    }
    // Exact equality works because this virtual clock does not move on by itself; the time read
    // before the loop is still the current one.
    EXPECT_EQ(ReadIntProperty(f.Db().Connection(), "vacuum_timestamp", 0), now);
    EXPECT_EQ(ReadIntProperty(f.Db().Connection(), "vacuum_dbsize", 0), f.Db().DbFileSize());
}

// In each case Init must fail; the difference lies in what SetDbError makes of the error. Broken
// contents request destruction of the file, whereas a lock held by another connection must leave
// it alone.
TEST(ShareDbFile, DamagedFilesAskForARebuildLockedOnesDoNot) {
    struct SCase {
        const char* name;
        bool destroy;
    } cases[] = {{"garbage", true}, {"truncated", true}, {"locked", false}};
    for (const SCase& c : cases) {
        CShareDbFixture f;
        // Declared outside the branches so that the exclusive lock lasts until Init has been
        // tried. It is destroyed before the fixture, which closes the file before the temporary
        // folder goes.
        std::unique_ptr<sqlite3x::sqlite3_connection> holder;
        if (std::string(c.name) == "garbage") {
            CreateFolder(f.Folder() / "share", false);
            velko::testing::WriteFile(f.DbPath(), std::string(8192, '\x5a'));
        } else {
            f.Open();
            f.Exec("create table filler (x text)");
            // Two hundred rows of 500 characters make the file far longer than the 12288 bytes
            // that the truncated case leaves of it.
            for (int i = 0; i < 200; ++i) f.Exec("insert into filler values(printf('%.500c', 'x'))");
            CNodeStoragePtr storage = f.Mirror().CreateStorage(f.Folder().Path(), "S", 1);
            for (int i = 0; i < 50; ++i) f.MirrorFile(f.Mirror().DbReadRootFolder(storage), "f" + std::to_string(i));
            f.Close();
            if (std::string(c.name) == "truncated") {
                ASSERT_EQ(truncate(f.DbPath().c_str(), 3 * 4096), 0);
            } else {
                holder = std::make_unique<sqlite3x::sqlite3_connection>();
                holder->open(f.DbPath());
                holder->executenonquery("begin exclusive");
            }
        }
        CShareDb db(f.DbPath(), true, &f.Clock());
        // Keeps the locked case short, since Init would otherwise wait longer for a lock that is
        // not released.
        db.SetBusyTimeout(20);
        bool failed = false;
        try {
            db.Init();
        } catch (const sqlite3x::database_error& e) {
            failed = true;
            db.SetDbError(e);
        }
        EXPECT_TRUE(failed) << c.name;
        EXPECT_TRUE(db.HasDbError()) << c.name;
        EXPECT_EQ(db.DestroyRequested(), c.destroy) << c.name;
    }
}

// Each code is tried on a fresh object, since the rebuild mark stays once it is set. The path need
// not exist, because Init is not called.
TEST(ShareDb, ResultCodesDecideTheRebuildMark) {
    for (int code : {4, 5, 6, 7, 8, 10, 21, 22, 23, 1, 11, 13, 19, 24, 26}) {
        CShareDb db("/nonexistent/x.db", true);
        sqlite3x::database_error error = testing_sharedb::ErrorWithCode(code);
        // Makes sure the helper really produced the wanted code before anything is concluded from
        // it.
        ASSERT_EQ(error.code(), code);
        db.SetDbError(error);
        // Three outcomes are told apart: these codes are errors that keep the file, SQLITE_FULL is
        // no error but a state of its own, and the remaining codes in the list also ask for a
        // rebuild.
        bool keeps = code == 4 || code == 5 || code == 6 || code == 7 || code == 8 || code == 10 || code == 21 ||
                     code == 22 || code == 23;
        // A full disk damages nothing: it is waited out, never an error that rebuilds the file.
        const bool full = code == SQLITE_FULL;
        EXPECT_EQ(db.DiskFull(), full) << code;
        EXPECT_EQ(db.HasDbError(), !full) << code;
        EXPECT_EQ(db.DestroyRequested(), !keeps && !full) << code;
    }
    CShareDb db("/nonexistent/x.db", true);
    // A logic exception counts as an error without asking for a rebuild, while a DbError asks for
    // one.
    db.SetDbError(UpdateLogicException());
    EXPECT_TRUE(db.HasDbError());
    EXPECT_FALSE(db.DestroyRequested());
    db.SetDbError(DbError("bad"));
    EXPECT_TRUE(db.DestroyRequested());
    // A logic error after a database error once cleared the mark: the damaged file was kept.
    db.SetDbError(UpdateLogicException());
    EXPECT_TRUE(db.DestroyRequested());
    // With no file at the path, the size is reported as -1.
    EXPECT_EQ(db.DbFileSize(), -1);
}

TEST(ShareDb, FailedBeginLeavesTheGuardWithoutATransaction) {
    CShareDbFixture f;
    f.Open();
    CMemoryLogger log(1);
    // SQLite does not nest transactions, so this open one makes the guard's own "begin;" fail.
    f.Exec("begin;");
    {
        CSqliteTransaction inner(f.Db().Connection());
        EXPECT_FALSE(inner.IsOpen());
        EXPECT_TRUE(log.Contains("Cannot BEGIN TRANSACTION: (1) cannot start a transaction within a transaction"));
        inner.Commit();
    }
    // The outer transaction is untouched by the guard's commit and destructor.
    EXPECT_EQ(sqlite3_get_autocommit(f.Db().Connection().db()), 0);
    f.Exec("rollback;");
    {
        // The second guard does begin a transaction and is left without Commit, so its destructor
        // must take the insert back.
        CSqliteTransaction guard(f.Db().Connection());
        f.Exec("insert into properties values('x','1')");
    }
    EXPECT_EQ(f.Int("select count(*) from properties where name='x'"), 0);
}

// On a full disk SQLite may end the transaction itself: the guard then has nothing to roll back
// and must not fill the log with errors (it did, once for every folder listed while the disk was
// full).
TEST(ShareDb, TransactionEndedBySqliteLeavesTheGuardSilent) {
    CShareDbFixture f;
    f.Open();
    CMemoryLogger log(1);
    {
        CSqliteTransaction guard(f.Db().Connection());
        f.Exec("insert into properties values('x','1')");
        // The guard still holds its connection pointer after this. Its destructor has to see from
        // the autocommit state that the transaction is gone.
        f.Exec("rollback;");  // as SQLite does after SQLITE_FULL in a spill
    }
    EXPECT_FALSE(log.Contains("Cannot ROLLBACK TRANSACTION"));
    EXPECT_NE(sqlite3_get_autocommit(f.Db().Connection().db()), 0);
    EXPECT_EQ(f.Int("select count(*) from properties where name='x'"), 0);
}

// A COMMIT that SQLite refuses stores nothing, and the caller must hear of it.
TEST(ShareDb, RefusedCommitIsRolledBackAndThrown) {
    CShareDbFixture f;
    f.Open();
    CMemoryLogger log(1);
    f.Exec("pragma foreign_keys=on");
    f.Exec("create table parent (id integer primary key)");
    f.Exec("create table child (p integer references parent(id) deferrable initially deferred)");
    bool thrown = false;
    {
        CSqliteTransaction guard(f.Db().Connection());
        f.Exec("insert into properties values('x','1')");
        // No parent has the id 7, but the deferred constraint is checked only at the commit. The
        // statement itself succeeds, which leaves the refusal to Commit.
        f.Exec("insert into child values(7)");  // refused only at the commit
        try {
            guard.Commit();
        } catch (const sqlite3x::database_error& e) {
            thrown = true;
            // The low byte is the primary result code. An extended code such as 787 for a foreign
            // key gives 787 & 0xFF = 19, which is SQLITE_CONSTRAINT.
            EXPECT_EQ(e.code() & 0xFF, SQLITE_CONSTRAINT);
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(log.Contains("Cannot COMMIT TRANSACTION ("));
    // Nonzero shows that Commit itself ended the refused transaction and left the connection
    // usable.
    EXPECT_NE(sqlite3_get_autocommit(f.Db().Connection().db()), 0);
    EXPECT_EQ(f.Int("select count(*) from properties where name='x'"), 0);
    EXPECT_EQ(f.Int("select count(*) from child"), 0);
}

// Counts lines, not occurrences: a line that holds the text twice still adds one.
int CountLines(CMemoryLogger& log, const std::string& text) {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos;
    return n;
}

// Two things are kept apart here. Taking the rescans clears the full-disk state and empties the
// stored request, but the episode lasts until EndDiskFullEpisode, and only a new episode logs
// again.
TEST(ShareDb, FullDiskIsReportedOnceAndKeepsTheFoldersToRescan) {
    CShareDbFixture f;
    f.Open();
    CMemoryLogger log(1);
    for (int i = 0; i < 3; ++i) f.Db().SetDbError(testing_sharedb::ErrorWithCode(SQLITE_FULL));
    EXPECT_EQ(CountLines(log, "is full ("), 1);
    f.Db().DiskFullRescans().AddNonrecursive("/s/a");
    CScanRequest taken = f.Db().TakeDiskFullRescans();
    EXPECT_FALSE(f.Db().DiskFull());
    EXPECT_EQ(taken.Nonrecursive().count("/s/a"), 1u);
    EXPECT_TRUE(f.Db().DiskFullRescans().IsEmpty());
    // Still in the same episode: not logged again; after it ended, logged anew.
    f.Db().SetDbError(testing_sharedb::ErrorWithCode(SQLITE_FULL));
    EXPECT_EQ(CountLines(log, "is full ("), 1);
    f.Db().EndDiskFullEpisode();
    f.Db().SetDbError(testing_sharedb::ErrorWithCode(SQLITE_FULL));
    EXPECT_EQ(CountLines(log, "is full ("), 2);
    EXPECT_FALSE(f.Db().HasDbError());
    EXPECT_GT(f.Db().BytesNeeded(), 0);
}

TEST(ShareDb, MetaInfoTextForms) {
    // The length is passed because the text contains zero bytes; built from the literal alone, the
    // string would end after the first byte.
    EXPECT_EQ(EncodeMetaInfo(std::string("\x01\x00\x02\x00\x00", 5)), "010002");
    EXPECT_EQ(EncodeMetaInfo(std::string(32, '\0')), "");
    EXPECT_EQ(EncodeMetaInfo(""), "");
    EXPECT_EQ(EncodeMetaInfo("\xff\xab"), "FFAB");
    std::string decoded = DecodeMetaInfo("0A");
    ASSERT_EQ(decoded.size(), 32u);
    EXPECT_EQ(decoded[0], '\x0a');
    EXPECT_EQ(decoded.substr(1), std::string(31, '\0'));
    // Eighty digits make 40 bytes: 32 is the least length of a result, not a limit.
    EXPECT_EQ(DecodeMetaInfo(std::string(80, 'f')), std::string(40, '\xff'));
    EXPECT_EQ(DecodeMetaInfo("ffAB").substr(0, 2), "\xff\xab");
    // A round trip does not keep the length, since two bytes come back padded to 32; only the
    // start is compared.
    EXPECT_EQ(DecodeMetaInfo(EncodeMetaInfo("\x01\x02")).substr(0, 3), std::string("\x01\x02\x00", 3));
}

// A prefix must end where a component ends, so "/ab" is not inside "/a". A prefix with a trailing
// slash matches the identical path but not "/a/b".
TEST(ShareDb, StartsWithPathComparesComponents) {
    struct SCase {
        const char* path;
        const char* prefix;
        bool inside;
    } cases[] = {{"/a/b", "/a", true},  {"/a", "/a", true},   {"/ab", "/a", false}, {"/a/b", "/a/", false},
                 {"/x", "/", true},     {"/x", "", true},     {"/a", "/a/b", false}, {"/a/bc", "/a/b", false},
                 {"/a/b/c", "/a/b", true}, {"/a/", "/a/", true}};
    for (const SCase& c : cases) EXPECT_EQ(StartsWithPath(c.path, c.prefix), c.inside) << c.path << " in " << c.prefix;
}

TEST(ShareDb, ScanRequestKeepsContainmentByComponents) {
    {
        CScanRequest r;
        r.AddRecursive("/a/b");
        r.AddNonrecursive("/a/c");
        r.AddNonrecursive("/b");
        // Adding "/a" absorbs the recursive "/a/b" and the single "/a/c" already held. "/b" lies
        // outside and stays.
        r.AddRecursive("/a");
        EXPECT_EQ(r.Recursive(), std::vector<std::string>{"/a"});
        EXPECT_EQ(r.Nonrecursive(), std::set<std::string>{"/b"});
    }
    {
        CScanRequest r;
        r.AddRecursive("/a/b");
        r.AddNonrecursive("/a/bc");   // not below /a/b: still rescanned
        r.AddNonrecursive("/a/b/c");  // below: covered
        // "/a/bcd" shares only characters with "/a/b", not a component, so it becomes an entry of
        // its own. "/a/b/x" on the next line is already covered and adds nothing.
        r.AddRecursive("/a/bcd");
        r.AddRecursive("/a/b/x");
        EXPECT_EQ(r.Recursive(), (std::vector<std::string>{"/a/b", "/a/bcd"}));
        EXPECT_EQ(r.Nonrecursive(), std::set<std::string>{"/a/bc"});
        r.AddRecursive("/a/b");  // already there
        EXPECT_EQ(r.Recursive().size(), 2u);
    }
    {
        CScanRequest r;
        r.AddRecursive("/a");
        r.AddNonrecursive("/z");
        r.AddRecursive("");
        EXPECT_EQ(r.Recursive(), std::vector<std::string>{""});
        EXPECT_TRUE(r.Nonrecursive().empty());
        // What is held already covers "/q", so neither way of adding it changes the request.
        r.AddRecursive("/q");
        r.AddNonrecursive("/q");
        EXPECT_EQ(r.Recursive(), std::vector<std::string>{""});
        EXPECT_TRUE(r.Nonrecursive().empty());
    }
}

// Recursive and single folders together, each folder after every folder that contains it,
// whatever order and kind they were added in.
TEST(ShareDb, ScanRequestHandsOutParentsBeforeTheirSubfolders) {
    using SFolders = std::vector<std::pair<std::string, bool>>;
    struct SCase {
        const char* name;
        std::vector<std::pair<std::string, bool>> added;  // path, recursive
        SFolders expected;
    };
    // In the second case "/t/b/c" is missing from the result because the recursive "/t/b", added
    // later, covers it. In the third, "/t/a-b/c" precedes "/t/a/b" since '-' sorts before '/', yet
    // "/t/a" still comes first.
    const std::vector<SCase> cases = {
        {"a recursive subfolder added before its single parent",
         {{"/t/a/b", true}, {"/t/a", false}, {"/t", false}},
         {{"/t", false}, {"/t/a", false}, {"/t/a/b", true}}},
        {"a single folder under recursive siblings",
         {{"/t/z", true}, {"/t/b/c", false}, {"/t/b", true}, {"/t", false}},
         {{"/t", false}, {"/t/b", true}, {"/t/z", true}}},
        {"names that share a prefix",
         {{"/t/a-b/c", true}, {"/t/a/b", true}, {"/t/a", false}},
         {{"/t/a", false}, {"/t/a-b/c", true}, {"/t/a/b", true}}},
        {"nothing", {}, {}},
    };
    for (const SCase& c : cases) {
        CScanRequest r;
        for (const auto& [path, recursive] : c.added) {
            if (recursive) r.AddRecursive(path);
            else r.AddNonrecursive(path);
        }
        const SFolders order = r.ParentsFirst();
        EXPECT_EQ(order, c.expected) << c.name;
        // Checks the rule itself besides the fixed lists: no folder may lie inside one that comes
        // after it.
        for (size_t i = 0; i < order.size(); ++i)
            for (size_t j = i + 1; j < order.size(); ++j)
                EXPECT_FALSE(StartsWithPath(order[i].first, order[j].first)) << c.name << ": " << order[i].first;
    }
}

// Both questions are answered with true on an object that was only constructed, without Init.
TEST(ShareDb, ConfigurationDecidesWhatIsStored) {
    CShareDb db("/nonexistent/x.db", true);
    EXPECT_TRUE(db.IsFileConfiguredForStorage("/anything"));
    EXPECT_TRUE(db.IsDirConfiguredForStorage("/anything"));
}

}  // namespace
}  // namespace velko
