/*
 * Runs CSyncDb against real SQLite files in a temporary directory, checking the schema a new file
 * gets, what a later open may change, the version check, the triggers, a failed open and the
 * rebuild of indexes after a collation change. The tests mostly follow one path: a connection
 * prepares a file and closes, then another open works on that file and the result is read back
 * through SQL, table snapshots or raw bytes. Closing in between matters, because the database runs
 * in WAL mode with exclusive locking: an open connection keeps others out and may hold changes the
 * main file lacks.
 */
#include "Agent/sync/store/SyncDb.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "Agent/sync/store/SqliteRecord.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/store/testing/SyncDbTestSupport.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

using testing::CClockScope;
using testing::FileMode;
using testing::SnapshotTables;
using velko::testing::CTempDir;
using velko::testing::ReadFile;

class SyncDbTest : public ::testing::Test {
protected:
    // Gives the same name on each call within a test, so a file can be closed, renamed or removed
    // and then opened again at that path. Calling it creates nothing.
    std::string Path() const { return m_Dir.File("sync_r1.db"); }

    CTempDir m_Dir;
    // Puts time under the test's control: the creation timestamp can be compared with a constant,
    // and a test can move the clock forward without waiting.
    CClockScope m_Clock;
};

std::vector<std::string> Columns(CSyncDb& db, const std::string& table) {
    std::vector<std::string> columns;
    sqlite3x::sqlite3_command info(db, "pragma table_info(" + table + ")");
    sqlite3x::sqlite3_reader r = info.executereader();
    while (r.read()) {
        std::string type = r.getstring(2);
        // Lowercasing lets INTEGER and integer compare equal. The cast to unsigned char is needed
        // because tolower is undefined for negative values other than EOF.
        for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        columns.push_back(r.getstring(1) + " " + type);
    }
    return columns;
}

int CountObjects(CSyncDb& db, const char* type, const char* table) {
    // SQLite leaves sql null for the indexes it makes itself for UNIQUE and PRIMARY KEY
    // constraints, so only objects made by an explicit create statement are counted.
    sqlite3x::sqlite3_command c(db, "select count(*) from sqlite_master where type=? and tbl_name=? and sql is not null");
    c.bind(1, type, -1);
    c.bind(2, table, -1);
    return c.executeint();
}

TEST_F(SyncDbTest, NewFileGetsEveryTableInOrderWithIndexesTriggersAndProperties) {
    // Must exist before Open, because the creation messages checked further down are logged while
    // the tables are being made.
    CMemoryLogger log(6);
    CSyncDb db;
    db.Open(Path(), "");
    ASSERT_TRUE(db.isopen());

    // Rows are read by position: names and types in exactly this order.
    const std::pair<const char*, std::vector<std::string>> expected[] = {
        {"sync_properties", {"name text", "value text"}},
        {"sync_roots", {"id integer", "fs_type integer", "root_type integer", "path text", "is_default integer"}},
        {"sync_projects", {"id integer", "folder_id integer", "root_id integer", "name text", "owner text",
                           "quota_status text", "owner_id integer"}},
        {"sync_items", {"id integer", "parent_id integer", "item_type integer", "name text", "server_name text",
                        "mtime integer", "size integer", "status integer", "flags integer", "node_id integer",
                        "watcher_id integer", "srv_file_id text", "srv_lut text", "srv_last_mod_user text",
                        "lock_id integer", "md5 text", "signature text", "permissions integer",
                        "content_flags integer", "original_name text", "srv_last_mod_user_id integer",
                        "filekey text"}},
        {"project_info", {"fileid text", "name text", "owner text", "total_size integer", "total_files integer",
                          "total_folders integer", "permissions integer", "subscribed integer", "known integer",
                          "out_of_quota integer", "archived integer", "owner_id integer", "encrypted_message text",
                          "partial integer", "last_modified integer", "fullshare integer"}},
        {"deleted_files", {"id integer", "original_path text", "name text", "watcher_id integer", "mtime integer",
                           "size integer", "last_update integer", "signature text", "md5 text", "root_id integer",
                           "movable integer", "filekey text"}},
        {"file_locks", {"item_id integer", "lock_id integer", "holder text", "expires integer", "status integer",
                        "lock_time integer", "holder_id integer", "lock_type text", "details text"}},
        {"conflict_records", {"sync_item_id integer", "file_id text", "created integer"}},
        {"sync_attributes", {"item_id integer", "name text", "value text"}},
        {"sync_lists", {"list_id integer", "lid text", "md5 text", "timestamp integer", "last_updated integer"}},
        {"folder_status", {"folder_id integer", "parent_id integer", "download_count integer",
                           "upload_count integer", "upload_size integer", "count_set_time integer",
                           "local_count integer", "local_size integer"}},
        {"file_entropy", {"item_id integer", "last_update integer", "average real", "entropy real",
                          "entropyLow real", "entropyAvg real", "HLProp real", "piAprox real", "type text",
                          "encrypted integer"}},
        {"fsa_cached_files", {"md5 text", "server_id text", "mtime integer", "size integer", "filekey text"}},
    };
    for (const auto& [table, columns] : expected) {
        EXPECT_TRUE(db.HasTable(table)) << table;
        EXPECT_EQ(Columns(db, table), columns) << table;
    }
    // Created in this order.
    {
        // In a new file the rowid of sqlite_master follows the order of creation. sqlite_sequence
        // is left out because SQLite adds it by itself for AUTOINCREMENT.
        sqlite3x::sqlite3_command c(db, "select name from sqlite_master where type='table' and name!='sqlite_sequence' order by rowid");
        sqlite3x::sqlite3_reader r = c.executereader();
        for (const auto& [table, columns] : expected) {
            // Stops the test here if a table is missing, since there would be no row for getstring
            // to read.
            ASSERT_TRUE(r.read());
            EXPECT_EQ(r.getstring(0), table);
        }
        // A row left over would be a table that the expected list does not know, so a new table
        // has to be added there too.
        EXPECT_FALSE(r.read());
    }
    EXPECT_EQ(CountObjects(db, "index", "sync_items"), 7);
    EXPECT_EQ(CountObjects(db, "trigger", "sync_items"), 8);
    EXPECT_EQ(CountObjects(db, "index", "deleted_files"), 3);
    EXPECT_EQ(CountObjects(db, "index", "file_locks"), 2);
    EXPECT_FALSE(db.HasTable("sync_list_items"));

    CSyncProperties props(db);
    EXPECT_EQ(props.Get("version"), "36");
    EXPECT_EQ(props.Get("reset"), "0");
    EXPECT_EQ(props.Get("syncsequencenumber"), "-2");
    // The same row read as a number: the type of the default picks the overload, so the stored
    // text "-2" comes back as -2. The defaults in these calls count only when the row is missing.
    EXPECT_EQ(props.Get("syncsequencenumber", 0L), -2);
    EXPECT_EQ(props.Get("vacuum_timestamp", 0L), static_cast<long>(testing::kCreationTime1970));
    EXPECT_EQ(props.Get("collation-version", std::string()), Utf8CollationVersion());
    EXPECT_EQ(props.Get("missing", std::string("d")), "d");
    EXPECT_EQ(props.Get("missing", 9L), 9);
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        props.Get("missing");
        ADD_FAILURE() << "a missing property was read";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "nothing to read");
    }
    EXPECT_TRUE(db.IsValidVersion());
    // The WAL mode is stored in the file, but the three settings after it belong to the
    // connection, so Open has to set them each time. The checkpoint is counted in pages and the
    // limit in bytes: with 4096-byte pages, 16384 pages are exactly 67108864 bytes.
    EXPECT_EQ(db.executestring("pragma journal_mode"), "wal");
    EXPECT_EQ(db.executestring("pragma locking_mode"), "exclusive");
    EXPECT_EQ(db.executestring("pragma wal_autocheckpoint"), "16384");
    EXPECT_EQ(db.executestring("pragma journal_size_limit"), "67108864");

    EXPECT_TRUE(log.Contains("Creating sync_items..."));
    EXPECT_TRUE(log.Contains("Createing file_locks..."));
    EXPECT_TRUE(log.Contains("Creating fsa_cached_files..."));

    // Private: the database and the files SQLite keeps beside it.
    EXPECT_EQ(FileMode(Path()), 0600u);
    // Has to be checked before Close, since SQLite deletes the -wal file when the last connection
    // closes normally.
    EXPECT_EQ(FileMode(Path() + "-wal"), 0600u);
    db.Close();
    EXPECT_FALSE(db.isopen());
}

// Adds four locks that differ in bit 256 of status: 257 is 256 + 1, 416 is 256 + 160, 256 is the
// bit alone, and 2 does not have it. A caller can thus see whether Open clears that bit and leaves
// the others.
void AddLocks(CSyncDb& db) {
    db.executenonquery(
        "insert into file_locks (item_id, lock_id, holder, expires, status, lock_time) values "
        "(1, 11, 'a', 0, 257, 5), (2, 12, 'b', 0, 416, 5), (3, 13, 'c', 0, 2, 5), (4, 14, 'd', 0, 256, 5)");
}

TEST_F(SyncDbTest, ReopeningAValidFileClearsOnlyThePendingUnlockBits) {
    std::string before;
    {
        CSyncDb db;
        db.Open(Path());
        AddLocks(db);
        SqliteExecute(db, "insert into sync_items (parent_id, item_type, name, mtime, size, status, permissions, lock_id) "
                          "values (0, 1, 'a', 1, 2, 0, 0, 11)");
        // Taken before the close, so it still shows the status values with bit 256 set.
        before = SnapshotTables(db);
    }
    // An hour passes between the two opens, so a row rewritten because of the time would show up
    // in the comparison.
    m_Clock.Clock().Advance(3600);
    CSyncDb db;
    db.Open(Path());
    EXPECT_TRUE(db.IsValidVersion());
    std::string expected = before;
    // Builds the expected snapshot from the old one by taking 256 off three status values: 257
    // becomes 1, 416 becomes 160 and 256 becomes 0. The bars around each number keep it from
    // matching part of a longer one. Only the first match is replaced, so rows added to this test
    // must not bring the same field value in earlier.
    for (auto [from, to] : {std::pair<const char*, const char*>{"|257|", "|1|"}, {"|416|", "|160|"}, {"|256|", "|0|"}}) {
        const size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, strlen(from), to);
    }
    EXPECT_EQ(SnapshotTables(db), expected);
}

// Follows the item ids over a series of files at one path. If a, b and c get 1 to 3, then d in the
// new file must get at least 4; gaps are allowed there, but not when the same file is merely
// reopened.
TEST_F(SyncDbTest, AFreshFileAfterOneMovedAsideGivesNoItemIdTheOldOneGave) {
    auto addItem = [](CSyncDb& db, const char* name) {
        SqliteExecute(db, "insert into sync_items (parent_id, item_type, name, mtime, size, status, permissions) "
                          "values (0, 1, ?, 1, 2, 0, 0)",
                      std::string(name));
        // last_insert_rowid belongs to the connection, so it must be read on this one before
        // anything else is inserted.
        return db.executeint64("select last_insert_rowid()");
    };
    CSyncDb db;
    db.Open(Path());
    long long last = 0;
    for (const char* name : {"a", "b", "c"}) last = addItem(db, name);
    // Moved aside as a rebuild does: closed, renamed, and a new file opened at the same path.
    db.Close();
    // Renaming comes after Close, when the WAL content has been merged into the main file.
    // Renaming earlier would leave a -wal file behind under the old name.
    ASSERT_EQ(::rename(Path().c_str(), (Path() + ".core").c_str()), 0);
    db.Open(Path());
    // Shows that Open really made a new file, without which the id comparison below would prove
    // nothing.
    EXPECT_EQ(db.executeint("select count(*) from sync_items"), 0);
    const long long fresh = addItem(db, "d");
    EXPECT_GT(fresh, last);
    // Once more, and the same file reopened keeps counting as before.
    db.Close();
    // Uses a different target name because rename would replace the first file moved aside.
    ASSERT_EQ(::rename(Path().c_str(), (Path() + ".0.core").c_str()), 0);
    db.Open(Path());
    EXPECT_GT(addItem(db, "e"), fresh);
    const long long reopened = db.executeint64("select max(id) from sync_items");
    db.Close();
    db.Open(Path());
    // Exactly one more than the highest id: reopening a file that already has rows must not skip
    // numbers.
    EXPECT_EQ(addItem(db, "f"), reopened + 1);
    // Another object over a file of its own starts at one.
    CSyncDb other;
    other.Open(m_Dir.File("other.db"));
    EXPECT_EQ(addItem(other, "g"), 1);
}

TEST_F(SyncDbTest, FilesOfAnotherVersionOpenUnchangedAndFailTheVersionCheck) {
    // The value "36 " shows that the version is compared as exact text; parsed as a number it
    // would pass for 36.
    for (const char* version : {"8", "37", "", "36 "}) {
        SCOPED_TRACE(version);
        // Gives each round a new file. In the first round there is nothing to remove, and the
        // result is ignored.
        std::remove(Path().c_str());
        {
            CSyncDb db;
            db.Open(Path());
            db.executenonquery("insert into file_locks (item_id, lock_id, holder, expires, status, lock_time) "
                               "values (1, 11, 'a', 0, 2, 5)");
            SqliteExecute(db, "update sync_properties set value=? where name='version'", version);
            // With the row gone, an Open that went on to store the collation version would put it
            // back and be noticed below.
            SqliteExecute(db, "delete from sync_properties where name='collation-version'");
        }
        const std::string bytes = ReadFile(Path());
        CSyncDb db;
        db.Open(Path());
        EXPECT_FALSE(db.IsValidVersion());
        EXPECT_EQ(db.executeint("select count(*) from sync_properties where name='collation-version'"), 0);
        db.Close();
        // EXPECT_TRUE on the comparison keeps a failure from printing two whole binary files. The
        // close above comes first so that writes still in the WAL would reach the main file.
        EXPECT_TRUE(ReadFile(Path()) == bytes) << "the file changed";
    }
}

TEST_F(SyncDbTest, FileWithoutVersionRowFailsTheCheckWithNothingToRead) {
    CSyncDb db;
    db.Open(Path());
    // Deleted while the connection is open, so the throws also show that the version is read when
    // the calls are made and not remembered from Open.
    db.executenonquery("delete from sync_properties where name='version'");
    EXPECT_THROW(db.IsValidVersion(), sqlite3x::database_error);
    EXPECT_THROW(db.Upgrade(), sqlite3x::database_error);
}

// One row per trigger case: what is done to item 1 and which dependent rows must be gone.
TEST_F(SyncDbTest, TriggersKeepTheDependentTablesClean) {
    // change may hold several statements separated by semicolons; the flags describe the state
    // after the last of them.
    struct SCase {
        const char* name;
        const char* change;
        bool lockGone, conflictGone, attributesGone, folderStatusGone, entropyGone;
    };
    // The cases come in pairs to pin down when a trigger fires. Setting lock_id to NULL drops the
    // lock, but setting it to 99 does not; status 0 drops the conflict record, but status 2 does
    // not. In the second delete case the lock is already gone after the update, and the delete
    // clears the rest.
    const SCase cases[] = {
        {"delete", "delete from sync_items where id=1", true, true, true, true, true},
        {"delete without lock_id", "update sync_items set lock_id=NULL where id=1; delete from sync_items where id=1",
         true, true, true, true, true},
        {"status 0", "update sync_items set status=0 where id=1", false, true, false, false, false},
        {"status 2", "update sync_items set status=2 where id=1", false, false, false, false, false},
        {"lock_id NULL", "update sync_items set lock_id=NULL where id=1", true, false, false, false, false},
        {"lock_id changed", "update sync_items set lock_id=99 where id=1", false, false, false, false, false},
        {"srv_file_id NULL", "update sync_items set srv_file_id=NULL where id=1", false, false, false, true, false},
        {"srv_file_id changed", "update sync_items set srv_file_id='f9' where id=1", false, false, false, false, false},
        {"name changed", "update sync_items set name='z' where id=1", false, false, false, false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(Path().c_str());
        CSyncDb db;
        db.Open(Path());
        for (int id : {1, 2}) {
            const std::string i = std::to_string(id);
            // Item 1 gets lock_id 10 and srv_file_id 'f1', item 2 gets 20 and 'f2'. Status starts
            // at 1 so that the updates to 0 and to 2 are both real changes.
            db.executenonquery("insert into sync_items (id, parent_id, item_type, name, mtime, size, status, "
                               "permissions, lock_id, srv_file_id) values (" + i + ", 0, 2, 'n" + i +
                               "', 0, 0, 1, 0, " + i + "0, 'f" + i + "')");
            db.executenonquery("insert into file_locks (item_id, lock_id, holder, expires, status, lock_time) "
                               "values (" + i + ", " + i + "0, 'h', 0, 0, 0)");
            db.executenonquery("insert into conflict_records values (" + i + ", 'f" + i + "', 0)");
            db.executenonquery("insert into sync_attributes values (" + i + ", 'a', 'v'), (" + i + ", 'b', 'w')");
            db.executenonquery("insert into folder_status values (" + i + ", 0, 0, 0, 0, 0, 0, 0)");
            db.executenonquery("insert into file_entropy (item_id, last_update) values (" + i + ", 0)");
        }
        sqlite3x::sqlite3_command(db, "select 1").executenonquery();
        // Several statements in one text: run them one by one.
        std::string change = c.change;
        // Cuts the text at each semicolon; the last statement has none and runs to the end, after
        // which start lies past the size and the loop stops. A semicolon inside a quoted value
        // would be cut as well, so the cases must not contain one.
        for (size_t start = 0; start < change.size();) {
            size_t end = change.find(';', start);
            if (end == std::string::npos) end = change.size();
            db.executenonquery(change.substr(start, end - start));
            start = end + 1;
        }
        auto count = [&](const char* sql) { return db.executeint(sql); };
        EXPECT_EQ(count("select count(*) from file_locks where item_id=1"), c.lockGone ? 0 : 1);
        EXPECT_EQ(count("select count(*) from conflict_records where sync_item_id=1"), c.conflictGone ? 0 : 1);
        // Two attributes were inserted for the item, hence 2 where the other tables expect 1.
        EXPECT_EQ(count("select count(*) from sync_attributes where item_id=1"), c.attributesGone ? 0 : 2);
        EXPECT_EQ(count("select count(*) from folder_status where folder_id=1"), c.folderStatusGone ? 0 : 1);
        EXPECT_EQ(count("select count(*) from file_entropy where item_id=1"), c.entropyGone ? 0 : 1);
        // The other item's rows are never touched.
        EXPECT_EQ(count("select count(*) from file_locks where item_id=2") +
                      count("select count(*) from conflict_records where sync_item_id=2") +
                      count("select count(*) from sync_attributes where item_id=2") +
                      count("select count(*) from folder_status where folder_id=2") +
                      count("select count(*) from file_entropy where item_id=2"),
                  6);
    }
}

TEST_F(SyncDbTest, FailureInsideOpenLeavesTheFileByteForByteAndClosed) {
    {
        CSyncDb db;
        db.Open(Path());
        // These locks carry bit 256 and the collation version is set to 'old' below, so Open has
        // several things to write. Any of it left behind after the failure would show in the byte
        // comparison.
        AddLocks(db);
        // A clash for the creation: sync_items is missing, but the name of one of its indexes
        // is taken by another table's index.
        db.executenonquery("drop table sync_items");
        // The name is free at this point because dropping a table also drops its indexes.
        db.executenonquery("create index sync_items_md5_index on fsa_cached_files (mtime)");
        db.executenonquery("update sync_properties set value='old' where name='collation-version'");
    }
    const std::string bytes = ReadFile(Path());
    // Two empty strings would compare equal, so an empty read must not count as an unchanged file.
    ASSERT_FALSE(bytes.empty());
    CMemoryLogger log(6);
    CSyncDb db;
    try {
        db.Open(Path());
        ADD_FAILURE() << "the open succeeded";
    } catch (const sqlite3x::database_error& e) {
        // The index name in the message shows that the open failed on the planned clash and not
        // for some other reason.
        EXPECT_NE(std::string(e.what()).find("sync_items_md5_index"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db.isopen());
    EXPECT_TRUE(log.Contains("Failed sync db open"));
    EXPECT_TRUE(log.Contains("Creating sync_items..."));  // it got as far as the clash
    EXPECT_TRUE(ReadFile(Path()) == bytes) << "the file changed";
    EXPECT_EQ(FileMode(Path() + "-wal"), 0u);  // checkpointed and gone
    // The connection is reusable.
    EXPECT_THROW(db.Open(Path()), sqlite3x::database_error);
    EXPECT_FALSE(db.isopen());
}

TEST_F(SyncDbTest, OpenOfAnUnreadablePathFails) {
    CSyncDb db;
    // SQLite creates a missing file but not the folders above it, so this path cannot be opened.
    EXPECT_THROW(db.Open(m_Dir.File("missing/folder/sync.db")), sqlite3x::database_error);
    EXPECT_FALSE(db.isopen());
}

// An index built under other rules (here: reversed order, as an ICU upgrade could do to some
// names) is rebuilt when the stored collation version differs.
int ReversedCollate(void*, int l1, const void* t1, int l2, const void* t2) {
    // Only the order is turned round: names that compare equal still give 0, so equality itself is
    // the same under both rules.
    return -Utf8CaseInsensitiveCollate(nullptr, l1, t1, l2, t2);
}

TEST_F(SyncDbTest, ChangedCollationVersionReindexesSoLookupsFindEveryRow) {
    // One name holds the byte FF, which never occurs in valid UTF-8, so the collation has to order
    // such input too. The literal in two pieces is needed because a hex escape would otherwise
    // take the following e as another digit.
    const std::vector<std::string> names = {"Report.txt", "alpha", "Zeta", "\xC3\xA9t\xC3\xA9", "e\xCC\x81t\xC3\xA9x",
                                            "Stra\xC3\x9F" "e", "b\xFF", "\xF0\x9F\x98\x80", "m", "Y", "c", "", "q\xC3\xA8"};
    {
        CSyncDb db;
        db.Open(Path());
    }
    {
        // Fill the name index under the reversed rules, then claim they are the current ones.
        sqlite3x::sqlite3_connection raw;
        raw.open(Path());
        // The schema stores just the name of a collation, and the function behind it is registered
        // per connection. Using the same name here makes the inserts below sort the index in
        // reversed order.
        sqlite3_create_collation(raw.db(), "utf8ci", SQLITE_UTF8, nullptr, &ReversedCollate);
        for (size_t i = 0; i < names.size(); ++i)
            SqliteExecute(raw, "insert into sync_items (parent_id, item_type, name, mtime, size, status, permissions) "
                               "values (7, 1, ?, 0, 0, 0, 0)", names[i]);
    }
    // Adds up the matches over the names. The total equals names.size() only while no two names
    // are equal under the collation, since such a pair would count two rows for each.
    auto lookups = [&](CSyncDb& db) {
        int found = 0;
        for (const std::string& n : names) {
            sqlite3x::sqlite3_command c(db, "select count(*) from sync_items where parent_id=7 and name=?");
            c.bind(1, n);
            found += c.executeint();
        }
        return found;
    };
    {
        CSyncDb db;
        db.Open(Path());  // the stored version matches: no reindex
        // This connection has the normal collation, so the check finds the index entries out of
        // order. Together with the lookups below, it proves that the damage is real before the
        // repair is tested.
        EXPECT_NE(db.executestring("pragma integrity_check"), "ok");
        EXPECT_LT(lookups(db), static_cast<int>(names.size()));
        // Any text other than the current version makes the next Open rebuild the indexes.
        db.executenonquery("update sync_properties set value='utf8ci 0' where name='collation-version'");
    }
    CMemoryLogger log(6);
    CSyncDb db;
    db.Open(Path());
    EXPECT_TRUE(log.Contains("reindexing"));
    EXPECT_EQ(db.executestring("pragma integrity_check"), "ok");
    EXPECT_EQ(lookups(db), static_cast<int>(names.size()));
    // Case and form variants find their rows through the index too.
    sqlite3x::sqlite3_command c(db, "select count(*) from sync_items where parent_id=7 and name=?");
    c.bind(1, std::string("REPORT.TXT"));
    EXPECT_EQ(c.executeint(), 1);
    // The new version must be stored after the rebuild, or each later open would reindex again.
    EXPECT_EQ(CSyncProperties(db).Get("collation-version"), Utf8CollationVersion());
}

}  // namespace
}  // namespace velko::sync
