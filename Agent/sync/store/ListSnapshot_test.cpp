/*
 * Runs the snapshot merge against a real SQLite file and checks what it stores, reports and
 * returns. The fixture opens a database with a favorites-like table; Apply parses an update, hands
 * it to ApplyListUpdate and appends each notification to m_Notes, while Rows and Version read the
 * outcome back from the list's table and from sync_lists. Notes pile up over several Apply calls,
 * so a test clears them before the step it wants to look at. The plain tests at the end cover key
 * detection, change merging and redaction for the log without a database.
 */
#include "Agent/sync/store/ListSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Agent/sync/store/testing/SyncDbTestSupport.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"

namespace velko::sync {
namespace {

using testing::CClockScope;
using testing::SnapshotTables;
using velko::testing::CTempDir;

// A favorites-like list: the first column alone is the key.
SListTableDefinition Favorites() {
    SListTableDefinition d;
    d.name = "favorites";
    d.columns = {{"fid", "integer primary key", LIST_KIND_INTEGER, true},
                 {"fn", "text default null", LIST_KIND_STRING, false},
                 {"par", "text default null", LIST_KIND_JSON, false},
                 {"sz", "integer default null", LIST_KIND_INTEGER, false},
                 {"_cmd", "text default null", LIST_KIND_JSON, false}};
    // Column lookups go through the index, so it has to be built once the columns are in place.
    d.DoIndex();
    return d;
}

rapidjson::Document ParseJson(const std::string& text) {
    rapidjson::Document d;
    EXPECT_TRUE(json::Parse(d, text)) << text;
    return d;
}

class ListSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Db.Open(m_Dir.File("sync_r1.db"));
        CListTable(m_Db, m_Def).CreateTable();
    }
    // Applies the update text; the notifications are collected as "<change> <entry>".
    bool Apply(const std::string& text) {
        // The merge consumes the items, so each call parses a document of its own and passes that
        // document's allocator along with it.
        rapidjson::Document update = ParseJson(text);
        return ApplyListUpdate(m_Db, m_Def, ListKeyMember(m_Def), update, update.GetAllocator(),
                               [&](EListEntryChange change, const rapidjson::Value& entry) {
                                   m_Notes.push_back(std::to_string(change) + " " + json::ToString(entry));
                               });
    }
    // A null filter and limit 0 select the whole table; ordering by fid keeps the text independent
    // of the order in which rows were written.
    std::string Rows() {
        CListTableIterator it(m_Db, m_Def, rapidjson::Value(), 0, "fid");
        rapidjson::Document rows;
        it.FetchToArray(rows);
        return json::ToString(rows);
    }
    // Gives md5, timestamp and last_updated joined by bars, with NULL for an absent md5 or
    // timestamp, or "none" when sync_lists has no row for the list.
    std::string Version() {
        CListInfoPtr info = CListInfo::Find(m_Db, "favorites");
        if (!info) return "none";
        return (info->has_md5() ? info->md5() : std::string("NULL")) + "|" +
               (info->has_timestamp() ? std::to_string(info->timestamp()) : std::string("NULL")) + "|" +
               std::to_string(info->last_updated());
    }
    // The expected last_updated: the creation time plus the seconds the clock stands past 1000, so
    // Advance(10) raises it by ten.
    long Now() const {
        return static_cast<long>(testing::kCreationTime1970) + static_cast<long>(m_Clock.Clock().Now() - 1000.0);
    }

    // Declared before m_Db so that the database object is destroyed first and the directory
    // holding its file afterwards.
    CTempDir m_Dir;
    mutable CClockScope m_Clock;
    CSyncDb m_Db;
    SListTableDefinition m_Def = Favorites();
    std::vector<std::string> m_Notes;
};

TEST_F(ListSnapshotTest, SnapshotsMergeRowByRow) {
    ASSERT_TRUE(Apply(R"({"md5":"m1","timestamp":100,"items":[{"fid":1,"fn":"a","sz":5},{"fid":2,"fn":"b","par":{"x":1}}]})"));
    EXPECT_EQ(Rows(), R"([{"fid":1,"fn":"a","par":null,"sz":5,"_cmd":null},{"fid":2,"fn":"b","par":{"x":1},"sz":null,"_cmd":null}])");
    EXPECT_EQ(m_Notes, (std::vector<std::string>{R"(0 {"fid":1,"fn":"a","sz":5})", R"(0 {"fid":2,"fn":"b","par":{"x":1}})"}));
    EXPECT_EQ(Version(), "m1|100|" + std::to_string(Now()));

    // The same rows: a change only when the md5 differs.
    m_Notes.clear();
    EXPECT_FALSE(Apply(R"({"md5":"m1","timestamp":100,"items":[{"fid":2,"fn":"b","par":{"x":1}},{"fid":1,"fn":"a","sz":5}]})"));
    // 5.0 against the stored 5 is no difference, so the true comes from the new md5 alone and no
    // note is made.
    EXPECT_TRUE(Apply(R"({"md5":"m2","timestamp":101,"items":[{"fid":1,"fn":"a","sz":5.0},{"fid":2,"fn":"b","par":{"x":1}}]})"));
    EXPECT_TRUE(m_Notes.empty());
    EXPECT_EQ(Version(), "m2|101|" + std::to_string(Now()));

    // A member the service stops sending becomes null; a row it no longer sends goes.
    m_Clock.Clock().Advance(10);
    EXPECT_TRUE(Apply(R"({"md5":"m3","items":[{"fid":1,"fn":"a2"}]})"));
    EXPECT_EQ(Rows(), R"([{"fid":1,"fn":"a2","par":null,"sz":null,"_cmd":null}])");
    // The update is reported before the removal. Null members, such as the sz that row 1 has just
    // lost, are left out of the notes.
    EXPECT_EQ(m_Notes, (std::vector<std::string>{R"(1 {"fid":1,"fn":"a2"})", R"(2 {"fid":2,"fn":"b","par":{"x":1}})"}));
    EXPECT_EQ(Version(), "m3|NULL|" + std::to_string(Now()));

    // "NOT_MODIFIED" only refreshes the time.
    m_Clock.Clock().Advance(10);
    m_Notes.clear();
    CMemoryLogger log(6);
    // The md5 and the empty items beside the marker must be ignored: taken as a snapshot they
    // would remove row 1 and store "other".
    EXPECT_FALSE(Apply(R"({"timestamp":"NOT_MODIFIED","md5":"other","items":[]})"));
    EXPECT_EQ(Rows(), R"([{"fid":1,"fn":"a2","par":null,"sz":null,"_cmd":null}])");
    EXPECT_EQ(Version(), "m3|NULL|" + std::to_string(Now()));
    EXPECT_TRUE(log.Contains("Sync list favorites not modified"));
    EXPECT_TRUE(m_Notes.empty());
}

TEST_F(ListSnapshotTest, PendingCommandsAreKeptAndNeverTakenFromTheService) {
    ASSERT_TRUE(Apply(R"({"md5":"m1","items":[{"fid":1,"fn":"a"},{"fid":2,"fn":"b"}]})"));
    // Written straight to the table, because "_cmd" cannot arrive through the service's data. The
    // next snapshot lacks row 2, which survives only because of this value.
    m_Db.executenonquery(R"(update sync_list_favorites set _cmd='{"attrs":{"fid":2}}' where fid=2)");
    m_Notes.clear();
    // The service's "_cmd" and other "_" members are dropped before anything is compared or stored.
    EXPECT_TRUE(Apply(
        R"({"md5":"m2","items":[{"fid":1,"fn":"a","_cmd":{"payload":{"command":"removefavorite"}},"_x":1},)"
        R"({"fid":3,"fn":"c","_cmd":{"payload":{}}}]})"));
    EXPECT_EQ(Rows(), R"([{"fid":1,"fn":"a","par":null,"sz":null,"_cmd":null},)"
                      R"({"fid":2,"fn":"b","par":null,"sz":null,"_cmd":{"attrs":{"fid":2}}},)"
                      R"({"fid":3,"fn":"c","par":null,"sz":null,"_cmd":null}])");
    // Row 1 gives no note: without "_cmd" and "_x" it equals the stored row. Row 2 is kept without
    // a report, which leaves the addition of row 3.
    EXPECT_EQ(m_Notes, std::vector<std::string>{R"(0 {"fid":3,"fn":"c"})"});
    EXPECT_EQ(m_Db.executeint("select count(*) from sync_list_favorites where _cmd is not null"), 1);
}

TEST_F(ListSnapshotTest, MalformedDataLeavesListAndDatabaseUntouched) {
    ASSERT_TRUE(Apply(R"({"md5":"m1","timestamp":7,"items":[{"fid":1,"fn":"a"}]})"));
    m_Notes.clear();
    const std::string before = SnapshotTables(m_Db);
    const char* const malformed[] = {
        R"([])",
        R"({"items":[]})",
        R"({"md5":"m2"})",
        R"({"md5":"m2","items":{"fid":1}})",
        R"({"md5":"m2","items":[{"fid":1},2]})",
        R"({"md5":"m2","items":[null]})",
        R"({"md5":"m2","timestamp":2147483648,"items":[]})",
        R"({"md5":"m2","timestamp":-2147483649,"items":[]})",
        R"({"md5":"m2","timestamp":1.5,"items":[]})",
        // Well-formed, but an entry has no column at all: the insert builder refuses it, and the
        // rows already merged in this update roll back with it.
        R"({"md5":"m2","items":[{"fid":1,"fn":"changed"},{"nothing":"here"}]})",
    };
    CMemoryLogger log(6);
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Apply(text));
        // A false alone could also mean an unchanged list, so the tables are compared as well
        // after each refused text.
        EXPECT_EQ(SnapshotTables(m_Db), before);
    }
    // The last text changes row 1 before its second entry fails. Because changes are reported
    // after the commit, that update never reaches the notes.
    EXPECT_TRUE(m_Notes.empty());
    EXPECT_TRUE(log.Contains("Sync list favorites data refused: no md5"));
    EXPECT_TRUE(log.Contains("Sync list favorites data refused: timestamp outside 32 bits"));
    EXPECT_TRUE(log.Contains("Sync list favorites update refused: list item for sync_list_favorites has no column"));
    // The edges of 32 bits are accepted.
    EXPECT_TRUE(Apply(R"({"md5":"m3","timestamp":-2147483648,"items":[{"fid":1,"fn":"a"}]})"));
    // Equal md5 and rows give false, yet the new timestamp is stored, as the version below shows.
    EXPECT_FALSE(Apply(R"({"md5":"m3","timestamp":2147483647,"items":[{"fid":1,"fn":"a"}]})"));
    EXPECT_EQ(Version(), "m3|2147483647|" + std::to_string(Now()));
}

TEST_F(ListSnapshotTest, ManyRowsPairUpByKeyAndTheFirstEqualEntryWins) {
    std::string items;
    for (int i = 1; i <= 3000; ++i) items += std::string(i > 1 ? "," : "") + R"({"fid":)" + std::to_string(i) + R"(,"sz":)" + std::to_string(i) + "}";
    ASSERT_TRUE(Apply(R"({"md5":"m1","items":[)" + items + "]}"));
    // Every row paired: only the one that differs is written.
    m_Notes.clear();
    std::string changed;
    for (int i = 3000; i >= 1; --i) {
        // Sent in descending order with sz 0 for fid 1500 alone, so pairing by position would show
        // up as extra notes.
        changed += std::string(i < 3000 ? "," : "") + R"({"fid":)" + std::to_string(i) + R"(,"sz":)" + std::to_string(i == 1500 ? 0 : i) + "}";
    }
    EXPECT_TRUE(Apply(R"({"md5":"m2","items":[)" + changed + "]}"));
    EXPECT_EQ(m_Notes, std::vector<std::string>{R"(1 {"fid":1500,"sz":0})"});

    // Two entries for one stored row: the first pairs with it, the second is new (and, the key being
    // the table's primary key, cannot be stored).
    rapidjson::Document items2 = ParseJson(R"([{"fid":1,"sz":11},{"fid":1,"sz":12}])");
    std::vector<std::string> notes;
    sqlite3x::sqlite3_transaction t(m_Db);
    EXPECT_THROW(MergeListItems(m_Db, m_Def, "fid", items2, items2.GetAllocator(),
                                [&](EListEntryChange c, const rapidjson::Value& e) {
                                    notes.push_back(std::to_string(c) + " " + json::ToString(e));
                                }),
                 sqlite3x::database_error);
    t.rollback();
    // One update for fid 1 plus 2999 removals for fids 2 to 3000. The second entry, sz 12, leaves
    // no note, since its insert fails and changes are reported as they are written.
    ASSERT_EQ(notes.size(), 3000u);  // the pair's update, then every row the entries lack
    EXPECT_EQ(notes[0], R"(1 {"fid":1,"sz":11})");
    EXPECT_EQ(notes[1], R"(2 {"fid":2,"sz":2})");
    EXPECT_EQ(std::count(notes.begin(), notes.end(), R"(1 {"fid":1,"sz":11})"), 1);
}

TEST_F(ListSnapshotTest, EntriesWithoutAKeyMemberMatchOnLeadingKeys) {
    SListTableDefinition pairs;
    pairs.name = "pairs";
    pairs.columns = {{"a", "integer", LIST_KIND_INTEGER, true},
                     {"b", "integer", LIST_KIND_INTEGER, true},
                     {"v", "text", LIST_KIND_STRING, false}};
    pairs.DoIndex();
    EXPECT_EQ(ListKeyMember(pairs), "");
    CListTable(m_Db, pairs).CreateTable();
    m_Db.executenonquery("insert into sync_list_pairs values (1,1,'x'),(1,2,'y')");
    // The entry (1,2) equals its row, while (1,1) differs in v, "z" against "x". Matching on a
    // alone could not tell the two rows apart.
    rapidjson::Document items = ParseJson(R"([{"a":1,"b":2,"v":"y"},{"a":1,"b":1,"v":"z"}])");
    std::vector<std::string> notes;
    EXPECT_TRUE(MergeListItems(m_Db, pairs, "", items, items.GetAllocator(),
                               [&](EListEntryChange c, const rapidjson::Value& e) {
                                   notes.push_back(std::to_string(c) + " " + json::ToString(e));
                               }));
    EXPECT_EQ(notes, std::vector<std::string>{R"(1 {"a":1,"b":1,"v":"z"})"});
}

TEST(ListKeyMember, FirstColumnAloneIsTheKey) {
    SListTableDefinition d;
    // DoIndex is not called in this test, so the function has to work from the columns and their
    // key flags alone.
    EXPECT_EQ(ListKeyMember(d), "");
    d.columns = {{"id", "integer primary key", 0, true}};
    EXPECT_EQ(ListKeyMember(d), "id");
    d.columns.push_back({"nm", "text", 1, false});
    EXPECT_EQ(ListKeyMember(d), "id");
    d.columns[0].key = false;
    EXPECT_EQ(ListKeyMember(d), "");
}

TEST(MergeChanges, Cases) {
    struct SCase {
        const char* target;
        const char* changes;
        const char* expected;
    };
    // Objects merge at each level, so d keeps x and gains y. Where either side is no object the
    // change replaces the target whole: {"x":1} gives way to [1], and null replaces everything.
    const SCase cases[] = {
        {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
        {R"({"a":1,"d":{"x":1}})", R"({"a":5,"d":{"y":2}})", R"({"a":5,"d":{"x":1,"y":2}})"},
        {R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"([1])", R"({"b":2})", R"({"b":2})"},
        {R"({"a":1})", R"(null)", R"(null)"},
    };
    for (const SCase& c : cases) {
        rapidjson::Document target = ParseJson(c.target);
        rapidjson::Document changes = ParseJson(c.changes);
        MergeChanges(target, changes, target.GetAllocator());
        EXPECT_EQ(json::ToString(target), c.expected) << c.target << " + " << c.changes;
    }
}

TEST(LoggableJson, SecretsAreRedactedAtAnyDepth) {
    struct SCase {
        const char* text;
        const char* logged;
    };
    // Names match whole and in any letter case: "Password" is masked, "passwords" and "pw" are
    // kept. The value is masked whatever its type, as with the object under "PASSWD". A string
    // inside an array is no member name and stays.
    const SCase cases[] = {
        {R"({"command":"addlink","fileid":5,"password":"hunter2"})", R"({"command":"addlink","fileid":5,"password":"***"})"},
        {R"({"attrs":{"fid":5},"payload":{"Password":"s","linkdetails":{"pwd":"t","accessCount":0}},"update":0,"reqId":3})",
         R"({"attrs":{"fid":5},"payload":{"Password":"***","linkdetails":{"pwd":"***","accessCount":0}},"update":0,"reqId":3})"},
        {R"([{"PASSWD":{"deep":"x"}},"password"])", R"([{"PASSWD":"***"},"password"])"},
        {R"({"passwords":"kept","pw":"kept"})", R"({"passwords":"kept","pw":"kept"})"},
        {"not json; password=x", "not json; password=x"},
        {"12", "12"},
    };
    for (const SCase& c : cases) EXPECT_EQ(LoggableJsonText(c.text), c.logged) << c.text;
}

}  // namespace
}  // namespace velko::sync
