/*
 * Tests how a conflict record is stored, found and printed, down to the SQL that runs. The fixture
 * stores items for the records to refer to and reads the table back as text. Within a test the
 * cases run in order on the same database, so what one case changes carries over to the next and
 * their order matters. Each statement trace is opened just before the call under test, which keeps
 * the set-up SQL out of it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/testing/StatementTrace.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

using Statements = std::vector<std::string>;

// The time a record gets when the test has neither moved the clock nor set a time.
const long kNow = static_cast<long>(testing::kCreationTime1970);
// Compared word for word with the traced SQL, placeholders included, so a change of column order
// or spacing in the statement must be made here too.
const char kInsert[] = "insert or replace into conflict_records (sync_item_id,file_id,created) values (?,?,?)";
const char kFind[] = "select * from conflict_records where sync_item_id=?";

class ConflictRecordTest : public ::testing::Test, public testing::CTablesFixture {
protected:
    // The item is stored before it is returned, because the tests use its id() as the record's
    // key. It starts as AgentDirty since a record is no longer found once its item is InSync.
    CSyncItemPtr Copy(const std::string& name) {
        CSyncItemPtr item = NewItem(0, ITEM_TYPE_FILE, name);
        item->set_status(AgentDirty);
        m_Items.Create(item.Get(), NO_SYNC_OPERATION);
        return item;
    }
    // One line per row with the columns joined by "|", such as 7|S1|1000, in item order so that
    // the text is stable; an empty table gives an empty string.
    std::string Rows() {
        std::string out;
        sqlite3x::sqlite3_command select(m_Db, "select * from conflict_records order by sync_item_id");
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) out += r.getstring(0) + "|" + r.getstring(1) + "|" + r.getstring(2) + "\n";
        return out;
    }
};

TEST_F(ConflictRecordTest, CreateInsertsOrReplacesTheItemsRowAndLogsIt) {
    CSyncItemPtr item = Copy("a (conflict).txt");
    const std::string id = std::to_string(item->id());
    struct SCase {
        const char* what;
        std::function<void(CConflictRecord&)> before;
        std::string rows;
        std::string logged;
    };
    // The clock is not set back between cases: the second advances it by 50 and so expects kNow +
    // 50. Each case expects a single line from Rows(), which shows that the earlier record was
    // replaced.
    const SCase cases[] = {
        {"stamped now", [](CConflictRecord&) {}, id + "|S1|" + std::to_string(kNow) + "\n",
         "Create conflict record:  sync_item_id=" + id + " file_id=S1 created=" + std::to_string(kNow)},
        // The item is the key: a second record replaces the first, its own time wins.
        {"again later", [this](CConflictRecord&) { m_Clock.Clock().Advance(50); },
         id + "|S1|" + std::to_string(kNow + 50) + "\n", "created=" + std::to_string(kNow + 50)},
        {"a time of its own", [](CConflictRecord& r) {
             // The value is paired with MarkAssigned, which marks the column as set, and Create
             // then keeps this time. In the first two cases the column is unmarked and Create
             // stamps the clock's time.
             r.m_Created = 4102444800;  // past 2038
             r.MarkAssigned(CConflictRecord::COL_CREATED);
         },
         id + "|S1|4102444800\n", "created=4102444800"},
    };
    for (const SCase& c : cases) {
        CConflictRecord record(item->id(), "S1");
        c.before(record);
        CMemoryLogger log(4);
        testing::CStatementTrace trace(m_Db);
        record.Create(m_Db);
        EXPECT_EQ(trace.Take(), Statements{kInsert}) << c.what;
        // Storing the record clears its change marks.
        EXPECT_EQ(record.m_ChangedColumns, 0u) << c.what;
        EXPECT_EQ(Rows(), c.rows) << c.what;
        EXPECT_TRUE(log.Contains(c.logged)) << c.what;
    }
}

TEST_F(ConflictRecordTest, FindReadsTheRowUntilTheItemIsInSyncOrGone) {
    CSyncItemPtr first = Copy("a (conflict).txt");
    CSyncItemPtr second = Copy("b (conflict).txt");
    CConflictRecord(first->id(), "S1").Create(m_Db);
    CConflictRecord(second->id(), "S2").Create(m_Db);
    struct SCase {
        const char* what;
        std::function<void()> change;
        long long item;
        std::string dump;  // empty: no record
    };
    const std::string now = std::to_string(kNow);
    // The third case takes away the first item's record and the fifth the second's. The fourth,
    // between them, shows that the first item's change left the other record alone.
    const SCase cases[] = {
        {"stored", [] {}, first->id(),
         " sync_item_id=" + std::to_string(first->id()) + " file_id=S1 created=" + now},
        {"an item without one", [] {}, 999, ""},
        {"the item InSync",
         [&] {
             first->set_status(InSync);
             m_Items.Update(first.Get(), NO_SYNC_OPERATION);
         },
         first->id(), ""},
        {"the other item still has its record", [] {}, second->id(),
         " sync_item_id=" + std::to_string(second->id()) + " file_id=S2 created=" + now},
        {"the item deleted", [&] { m_Items.Delete(second.Get(), NO_SYNC_OPERATION); }, second->id(), ""},
    };
    for (const SCase& c : cases) {
        c.change();
        testing::CStatementTrace trace(m_Db);
        CConflictRecordPtr found = CConflictRecord::Find(m_Db, c.item);
        // Find runs one select on conflict_records alone and does not look at the item's status,
        // so the row must already be gone once the item is updated to InSync or deleted.
        EXPECT_EQ(trace.Take(), Statements{kFind}) << c.what;
        EXPECT_EQ(found ? found->Dump() : std::string(), c.dump) << c.what;
        if (found) {
            EXPECT_EQ(found->m_ChangedColumns, 0u) << c.what;
        }
    }
}

// The constructor takes only the item and file ids, so before Create the time is unset and is
// printed as <n/a>, not as a number.
TEST(ConflictRecord, DumpShowsAnUnsetColumnAsNotAvailable) {
    CConflictRecord record(7, "S1");
    EXPECT_EQ(record.Dump(), " sync_item_id=7 file_id=S1 created=<n/a>");
}

}  // namespace
}  // namespace velko::sync
