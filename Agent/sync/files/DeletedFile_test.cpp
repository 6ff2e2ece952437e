/*
 * Checks the trash records against a real SQLite database, at two levels: the exact statement text
 * each operation sends, taken from a trace, and the row that is then in the table. The tables
 * fixture supplies the database and a clock that moves only when told, so stamped times can be
 * compared exactly. Later tests cover the finders, the text of a dump, and a trashed file's life
 * from the move to the deletion, during which its key must not show up in a log line or dump.
 */
#include "Agent/sync/files/DeletedFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Agent/sync/files/testing/LocalOpsTestSupport.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/testing/StatementTrace.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

using testing::CStatementTrace;
using testing::CTablesFixture;
using Statements = std::vector<std::string>;

// Where the fixture's clock stands until a test advances it; a time stamped by Create must equal
// it.
const long kNow = static_cast<long>(testing::kCreationTime1970);
const char kInsert[] = "insert into deleted_files values (?,?,?,?,?,?,?,?,?,?,?,?)";

// The least a trashed file's row holds.
CDeletedFilePtr NewRow(const std::string& path, const std::string& name, long long rootId = 3) {
    // watcher_id, signature, md5 and filekey stay unassigned and so are stored as NULL;
    // last_update and movable are left for Create to fill. A row that should match a content
    // search needs its md5 set first.
    CDeletedFilePtr row(new CDeletedFile());
    row->set_original_path(path);
    row->set_name(name);
    row->set_mtime(5);
    row->set_size(12);
    row->set_root_id(rootId);
    return row;
}

// Every column of a row, NULL spelled out.
std::string Row(sqlite3x::sqlite3_connection& db, long long id) {
    // Reads the table directly, not through the class under test. Columns come in table order,
    // each followed by '|', as in "1|/p/a.txt|t1.txt|NULL|5|12|". Spelling out NULL keeps it apart
    // from an empty text.
    sqlite3x::sqlite3_command select(db, "select * from deleted_files where id=?");
    select.bind(1, id);
    sqlite3x::sqlite3_reader r = select.executereader();
    if (!r.read()) return "<none>";
    std::string out;
    for (int c = 0; c < select.columncount(); ++c) {
        out += r.gettype(c) == SQLITE_NULL ? std::string("NULL") : r.getstring(c);
        out += '|';
    }
    return out;
}

TEST(DeletedFileDb, CreateRunsTheInsertAndFillsWhatWasNotAssigned) {
    struct SCase {
        const char* what;
        std::function<void(CDeletedFile&)> assign;
        std::string stored;  // after the id
    };
    const std::string now = std::to_string(kNow);
    const SCase cases[] = {
        {"the fewest columns", [](CDeletedFile&) {},
         "|/p/a.txt|t1.txt|NULL|5|12|" + now + "|NULL|NULL|3|0|NULL|"},
        {"every column",
         [](CDeletedFile& r) {
             r.set_watcher_id(77);
             r.set_last_update(4102444800);  // past 2038
             r.set_signature("sig");
             r.set_md5("m5");
             r.set_movable(1);
             r.set_filekey("k");
         },
         "|/p/a.txt|t1.txt|77|5|12|4102444800|sig|m5|3|1|k|"},
        {"a column assigned, then made NULL", [](CDeletedFile& r) {
             // SetNull after an assignment wins: the insert stores NULL although a value was set
             // before.
             r.set_md5("m5");
             r.SetNull(CDeletedFile::COL_MD5);
         },
         "|/p/a.txt|t1.txt|NULL|5|12|" + now + "|NULL|NULL|3|0|NULL|"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CTablesFixture t;
        CDeletedFilePtr row = NewRow("/p/a.txt", "t1.txt");
        c.assign(*row);
        // Tracing starts after the fixture has built its tables, so the trace holds the record's
        // own statement alone.
        CStatementTrace trace(t.m_Db);
        row->Create(t.m_Db);
        EXPECT_EQ(trace.Take(), Statements{kInsert});
        EXPECT_EQ(row->id(), 1);
        EXPECT_TRUE(row->IsPresent(CDeletedFile::COL_ID));
        EXPECT_EQ(row->m_ChangedColumns, 0u);
        EXPECT_EQ(Row(t.m_Db, 1), "1" + c.stored);
        // What was stored reads back column for column, 64-bit times included.
        CDeletedFilePtr read = CDeletedFile::FindByName(t.m_Db, "t1.txt");
        ASSERT_TRUE(read);
        // Equal dumps leave movable and the key's value unchecked, which the row comparison above
        // covers; the masks below compare which columns are NULL.
        EXPECT_EQ(read->Dump(), row->Dump());
        EXPECT_EQ(read->m_PresentColumns, row->m_PresentColumns);
        EXPECT_EQ(read->m_ChangedColumns, 0u);
    }
}

TEST(DeletedFileDb, UpdateWritesTheChangedColumnsAndStampsTheTime) {
    struct SCase {
        const char* what;
        std::function<void(CDeletedFile&)> change;
        Statements statements;
        std::string stored;  // after the id
    };
    const std::string later = std::to_string(kNow + 100);
    const SCase cases[] = {
        {"nothing changed", [](CDeletedFile&) {}, {}, "|/p/a.txt|t1.txt|NULL|5|12|4000|sig|NULL|3|0|NULL|"},
        {"mtime and size",
         [](CDeletedFile& r) {
             // Size is set before mtime, yet the statement lists mtime first: columns are written
             // in table order, not in the order of the calls.
             r.set_size(20);
             r.set_mtime(6);
         },
         {"update deleted_files set mtime=?,size=?,last_update=? where id=?"},
         "|/p/a.txt|t1.txt|NULL|6|20|" + later + "|sig|NULL|3|0|NULL|"},
        {"the time itself and the md5",
         [](CDeletedFile& r) {
             r.set_md5("m5");
             r.set_last_update(4500);
         },
         {"update deleted_files set last_update=?,md5=? where id=?"},
         "|/p/a.txt|t1.txt|NULL|5|12|4500|sig|m5|3|0|NULL|"},
        {"a column made NULL", [](CDeletedFile& r) { r.SetNull(CDeletedFile::COL_SIGNATURE); },
         {"update deleted_files set last_update=?,signature=? where id=?"},
         "|/p/a.txt|t1.txt|NULL|5|12|" + later + "|NULL|NULL|3|0|NULL|"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CTablesFixture t;
        CDeletedFilePtr row = NewRow("/p/a.txt", "t1.txt");
        row->set_signature("sig");
        // An explicit old time, so that each case shows whether Update replaced it: 4000 remains
        // only when nothing changed.
        row->set_last_update(4000);
        row->Create(t.m_Db);
        // Moves the clock on, so a stamp from Update (kNow + 100) cannot be mistaken for one from
        // Create (kNow).
        t.m_Clock.Clock().Advance(100);
        c.change(*row);
        CStatementTrace trace(t.m_Db);
        row->Update(t.m_Db);
        EXPECT_EQ(trace.Take(), c.statements);
        EXPECT_EQ(row->m_ChangedColumns, 0u);
        EXPECT_EQ(Row(t.m_Db, row->id()), std::to_string(row->id()) + c.stored);
    }
}

TEST(DeletedFileDb, UpdateOfARowThatWentAwayThrowsAndKeepsTheChanges) {
    CTablesFixture t;
    CDeletedFilePtr row = NewRow("/p/a.txt", "t1.txt");
    row->Create(t.m_Db);
    // The row is removed behind the record's back; the record still has its id and a change to
    // write, so Update runs and finds no row.
    t.m_Db.executenonquery("delete from deleted_files");
    row->set_size(99);
    try {
        row->Update(t.m_Db);
        ADD_FAILURE() << "no exception";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "update of non-existent deleted_files");
    }
    // The mark survives the failed write, so a caller that catches the error can still tell what
    // was not saved.
    EXPECT_TRUE(row->IsChanged(CDeletedFile::COL_SIZE));
}

TEST(DeletedFileDb, DeleteRemovesTheRowAndTheRecordsId) {
    CTablesFixture t;
    CDeletedFilePtr row = NewRow("/p/a.txt", "t1.txt");
    row->Create(t.m_Db);
    CStatementTrace trace(t.m_Db);
    row->Delete(t.m_Db);
    EXPECT_EQ(trace.Take(), Statements{"delete from deleted_files where id=?"});
    // The id and its presence bit are both reset; the bit decides whether Create inserts an id or
    // lets the database give a new one.
    EXPECT_EQ(row->id(), 0);
    EXPECT_FALSE(row->IsPresent(CDeletedFile::COL_ID));
    EXPECT_FALSE(CDeletedFile::FindByName(t.m_Db, "t1.txt"));
    // Stored again, it gets a row of its own.
    row->Create(t.m_Db);
    EXPECT_TRUE(CDeletedFile::FindByName(t.m_Db, "t1.txt"));
}

TEST(DeletedFileDb, FindersMatchTheirKeysAndAContentSearchResumesInIdOrder) {
    CTablesFixture t;
    // Ids 1..5: root, path, name, md5, size.
    struct SRow {
        long long root;
        const char* path;
        const char* name;
        const char* md5;
        long long size;
    };
    // Rows 1 and 4 share root 1, md5 "m" and size 7; row 2 differs in root, row 3 in size and row
    // 5 in md5. A search from 0 gives 1, resumed from 1 + 1 = 2 it gives 4, and from 5 nothing.
    const SRow rows[] = {
        {1, "/r1/a.txt", "t1", "m", 7}, {2, "/r2/a.txt", "t2", "m", 7}, {1, "/r1/b.txt", "t3", "m", 8},
        {1, "/r1/c.txt", "t4", "m", 7}, {1, "/r1/a.txt", "t5", "n", 7},
    };
    for (const SRow& r : rows) {
        CDeletedFilePtr row = NewRow(r.path, r.name, r.root);
        row->set_md5(r.md5);
        row->set_size(r.size);
        row->Create(t.m_Db);
    }
    // Whatever order the plan would give rows without one, the search takes the lowest id.
    t.m_Db.executenonquery("pragma reverse_unordered_selects=1");
    const std::string byMd5 = "select * from deleted_files where root_id=? and md5=? and size=? and id>=? order by id";
    const std::string byPath = "select * from deleted_files where root_id=? and original_path=?";
    const std::string byName = "select * from deleted_files where name=?";
    struct SCase {
        const char* what;
        std::function<CDeletedFilePtr(sqlite3x::sqlite3_connection&)> find;
        std::string statement;
        long long id;  // 0: none
    };
    const SCase cases[] = {
        {"md5 from the start", [](auto& db) { return CDeletedFile::FindByMd5(db, 1, "m", 7, 0); }, byMd5, 1},
        {"md5 resumed after the first", [](auto& db) { return CDeletedFile::FindByMd5(db, 1, "m", 7, 2); }, byMd5, 4},
        {"md5 from an id it matches", [](auto& db) { return CDeletedFile::FindByMd5(db, 1, "m", 7, 4); }, byMd5, 4},
        {"md5 past every match", [](auto& db) { return CDeletedFile::FindByMd5(db, 1, "m", 7, 5); }, byMd5, 0},
        {"md5 of another root", [](auto& db) { return CDeletedFile::FindByMd5(db, 2, "m", 7, 0); }, byMd5, 2},
        {"md5 with another size", [](auto& db) { return CDeletedFile::FindByMd5(db, 1, "m", 8, 0); }, byMd5, 3},
        {"md5 of a root without it", [](auto& db) { return CDeletedFile::FindByMd5(db, 3, "m", 7, 0); }, byMd5, 0},
        {"path in its root", [](auto& db) { return CDeletedFile::FindByPath(db, 2, "/r2/a.txt"); }, byPath, 2},
        {"path of another root", [](auto& db) { return CDeletedFile::FindByPath(db, 1, "/r2/a.txt"); }, byPath, 0},
        {"name", [](auto& db) { return CDeletedFile::FindByName(db, "t3"); }, byName, 3},
        {"unknown name", [](auto& db) { return CDeletedFile::FindByName(db, "t9"); }, byName, 0},
    };
    for (const SCase& c : cases) {
        // A trace per case ties one lookup to one statement text, which also shows that no second
        // query runs.
        CStatementTrace trace(t.m_Db);
        CDeletedFilePtr found = c.find(t.m_Db);
        EXPECT_EQ(trace.Take(), Statements{c.statement}) << c.what;
        EXPECT_EQ(found ? found->id() : 0, c.id) << c.what;
        if (found) {
            EXPECT_EQ(found->m_ChangedColumns, 0u) << c.what;
        }
    }
}

// The record was never stored, so id and last_update are absent and shown as "<n/a>". Movable is
// set to 1 to show that it is left out even when it has a value.
TEST(DeletedFile, DumpShowsEveryColumnButMovableAndNeverTheKey) {
    CDeletedFile file;
    file.set_original_path("/p/a.txt");
    file.set_name("a-1.txt");
    file.set_mtime(5);
    file.set_size(12);
    file.set_root_id(3);
    file.set_movable(1);
    EXPECT_EQ(file.Dump(),
              " id=<n/a> original_path=/p/a.txt name=a-1.txt watcher_id=<n/a> mtime=5 size=12 last_update=<n/a>"
              " signature=<n/a> md5=<n/a> root_id=3 filekey=<n/a>");
    // An unset key reads "<n/a>" and a set one "<set>": the dump tells whether a key exists, but
    // nothing of its value.
    file.set_filekey("9f2c4e7a51d0b3c8");
    const std::string dump = file.Dump();
    EXPECT_NE(dump.find(" root_id=3 filekey=<set>"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("9f2c4e7a51d0b3c8"), std::string::npos) << dump;
}

// A trashed file's whole life with a key on the item and on its row, every line logged at the
// most detailed level: neither a log line nor a dump may show the key.
TEST(DeletedFileDb, AFileKeyNeverReachesALogLineOrADump) {
    const std::string key = "5be1c0d2e3f4a5b6c7d8";
    // Declared outside the block so that it outlives the world and also catches any lines logged
    // while the world is torn down.
    CMemoryLogger log(6);
    std::vector<std::string> dumps;
    {
        testing::CLocalWorld w;
        CSyncItemPtr item = w.AddFile("Report.docx", "content");
        item->set_filekey(key);
        w.m_Tables.m_Items.Update(item.Get(), NO_SYNC_OPERATION);
        dumps.push_back(item->Dump());
        ASSERT_EQ(w.Trash().MoveToTrash(*item), os::kSuccess);
        CDeletedFilePtr row = CDeletedFile::FindByPath(w.m_Tables.m_Db, w.m_Root->id(), w.Path("Report.docx"));
        ASSERT_TRUE(row);
        // Sets the key on the row itself, so the test does not rest on whether the move to the
        // trash carries it over.
        row->set_filekey(key);
        row->Update(w.m_Tables.m_Db);
        CDeletedFilePtr again = CDeletedFile::FindByName(w.m_Tables.m_Db, row->name());
        ASSERT_TRUE(again);
        // Shows that the key is stored and read back; otherwise the searches at the end could pass
        // with no key in play.
        ASSERT_EQ(again->filekey(), key);
        dumps.push_back(again->Dump());
        CConflictRecord conflict(item->id(), "srv-9");
        conflict.Create(w.m_Tables.m_Db);
        dumps.push_back(conflict.Dump());
        w.Trash().UpdateDeletedFile(again->name(), 9, 10);
        again->Delete(w.m_Tables.m_Db);
        // Delete resets only the id, so the record still holds the key and its dump has to hide it
        // as before.
        dumps.push_back(again->Dump());
        w.m_Tables.m_Items.Delete(item.Get(), NO_SYNC_OPERATION);
    }
    ASSERT_TRUE(log.Contains("Create deleted file:"));  // the row was logged with its dump
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
    for (const std::string& dump : dumps) EXPECT_EQ(dump.find(key), std::string::npos) << dump;
}

}  // namespace
}  // namespace velko::sync
