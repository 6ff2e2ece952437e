/*
 * Runs the list tables and the sync_lists rows against an SQLite file that the fixture opens in a
 * temporary directory for each case. Definitions built by hand become SQL text and tables; JSON
 * goes in through CListTable, comes back through CListTableIterator and is compared as text, so
 * member order and number format count too. Each definition sits in a named local because the
 * table and iterator objects keep a reference to it. The refusal cases also check that the stored
 * rows are unchanged afterwards, and the version cases move a test clock to make last_updated
 * predictable.
 */
#include "Agent/sync/store/ListTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/sync/store/testing/SyncDbTestSupport.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

using testing::CClockScope;
using velko::testing::CTempDir;

SListTableDefinition Users() {
    SListTableDefinition d;
    d.name = "users";
    d.columns = {{"id", "integer primary key", LIST_KIND_INTEGER, true},
                 {"nm", "text default null", LIST_KIND_STRING, false},
                 {"mail", "text default null", LIST_KIND_STRING, false},
                 {"sta", "text default null", LIST_KIND_STRING, false},
                 {"tp", "text default null", LIST_KIND_STRING, false}};
    // The index holds positions in columns, so it has to be built after the list is complete;
    // without it no member name would be recognised as a column.
    d.DoIndex();
    return d;
}

SListTableDefinition Comments() {
    SListTableDefinition d;
    d.name = "comments";
    // Ends up as the last entry inside the parentheses of CREATE TABLE, after the columns and a
    // comma.
    d.extra_clause = "unique (fid, cid)";
    d.columns = {{"cid", "integer primary key", LIST_KIND_INTEGER, true},
                 {"uid", "integer default null", LIST_KIND_INTEGER, false},
                 {"fid", "integer default null", LIST_KIND_INTEGER, false},
                 {"ts", "integer default null", LIST_KIND_INTEGER, false},
                 {"dl", "integer default null", LIST_KIND_INTEGER, false},
                 {"txt", "text default null", LIST_KIND_STRING, false},
                 {"_cmd", "text default null", LIST_KIND_JSON, false}};
    d.DoIndex();
    return d;
}

// One value of each kind read back from the same stored text.
SListTableDefinition Kinds() {
    SListTableDefinition d;
    d.name = "kinds";
    // Integer and text columns are mixed so that one bound value passes through both SQLite
    // affinities. The column hidden has kind 9, which matches no EListColumnKind; the expected
    // rows below have no such member although a value is stored for it.
    d.columns = {{"id", "integer primary key", LIST_KIND_INTEGER, true},
                 {"as_int", "integer default null", LIST_KIND_INTEGER, false},
                 {"as_bool", "integer default null", LIST_KIND_BOOL, false},
                 {"as_text", "text default null", LIST_KIND_STRING, false},
                 {"as_json", "text default null", LIST_KIND_JSON, false},
                 {"hidden", "text default null", 9, false}};
    d.DoIndex();
    return d;
}

// Bad text is reported as a failure with the text itself, but the caller goes on with whatever
// document is left.
rapidjson::Document Json(const std::string& text) {
    rapidjson::Document d;
    EXPECT_TRUE(json::Parse(d, text)) << text;
    return d;
}

// Members are destroyed in reverse order, so m_Db goes before the directory that holds its file.
// The clock is in place before SetUp opens the database.
class ListTableTest : public ::testing::Test {
protected:
    void SetUp() override { m_Db.Open(m_Dir.File("sync_r1.db")); }

    // Runs one filter given as JSON text and returns all rows as one JSON array text. The text
    // null stands for no filter, and limit 0 for no limit.
    std::string Query(const SListTableDefinition& d, const std::string& filter, int limit = 0,
                      const std::string& order = std::string()) {
        rapidjson::Document f = Json(filter);
        CListTableIterator it(m_Db, d, f, limit, order);
        rapidjson::Document rows;
        it.FetchToArray(rows);
        return json::ToString(rows);
    }
    // The CListTable lives for this one statement only, so its prepared insert is released at once
    // and cannot hold the table between steps.
    void Add(const SListTableDefinition& d, const std::string& item) { CListTable(m_Db, d).Add(Json(item)); }

    CTempDir m_Dir;
    CClockScope m_Clock;
    CSyncDb m_Db;
};

TEST_F(ListTableTest, CreateTableWritesTheDeclaredLayoutOnce) {
    const SListTableDefinition users = Users(), comments = Comments();
    CMemoryLogger log(6);
    CListTable(m_Db, users).CreateTable();
    CListTable(m_Db, comments).CreateTable();
    EXPECT_EQ(CListTable(m_Db, users).CreateText(),
              "create table sync_list_users(id integer primary key,nm text default null,mail text default null,sta text "
              "default null,tp text default null)");
    EXPECT_EQ(CListTable(m_Db, comments).CreateText(),
              "create table sync_list_comments(cid integer primary key,uid integer default null,fid integer default "
              "null,ts integer default null,dl integer default null,txt text default null,_cmd text default "
              "null,unique (fid, cid))");
    // SQLite keeps the text as given, after its own "CREATE TABLE".
    for (const SListTableDefinition* d : {&users, &comments}) {
        // Both sides drop the 12 characters of "create table": substr in SQL counts from 1 and so
        // starts at 13, the C++ one counts from 0 and starts at 12. What remains begins with the
        // space before the table name.
        EXPECT_EQ(m_Db.executestring("select substr(sql, 13) from sqlite_master where name='" + d->TableName() + "'"),
                  CListTable(m_Db, *d).CreateText().substr(12));
    }
    EXPECT_TRUE(log.Contains("Creating table sync_list_users..."));
    log.Clear();
    // A second time, even over a table of another layout, changes nothing.
    SListTableDefinition wider = Users();
    wider.columns.push_back({"extra", "text", LIST_KIND_STRING, false});
    CListTable(m_Db, wider).CreateTable();
    EXPECT_FALSE(log.Contains("Creating table"));
    // The definition passed last had six columns; a count of five shows that the first layout
    // stayed.
    EXPECT_EQ(m_Db.executeint("select count(*) from pragma_table_info('sync_list_users')"), 5);
}

TEST_F(ListTableTest, StatementTextsQuoteNamesOnlyInInsert) {
    const SListTableDefinition users = Users();
    CListTable table(m_Db, users);
    // The member x is no column, so it is missing from the name list and from the placeholders
    // alike; two names need exactly two question marks.
    EXPECT_EQ(table.InsertText(Json(R"({"id":1,"nm":"a","x":2})")), R"(insert into sync_list_users("id","nm") values (?,?))");
    // The key member stands between two value members in the item, yet moves to the WHERE clause.
    // The parameters are therefore nm, mail, id, the order in which Bind::ValuesIndex numbers
    // them.
    EXPECT_EQ(table.UpdateText(Json(R"({"nm":"a","id":1,"mail":"m"})")), "update sync_list_users set nm=?,mail=? where id=?");
    // Only key columns select the row to delete, so nm has no part in the text.
    EXPECT_EQ(table.DeleteText(Json(R"({"nm":"a","id":1})")), "delete from sync_list_users where id=?");
    const SListTableDefinition comments = Comments();
    // A null member still becomes "=?" and not "is null", which is why such a filter finds no rows
    // in FiltersOrderAndLimit.
    EXPECT_EQ(CListTableIterator::QueryText(comments, Json(R"({"fid":12,"_cmd":null})"), 0, ""),
              "select * from sync_list_comments where fid=? and _cmd=?");
    EXPECT_EQ(CListTableIterator::QueryText(comments, Json("null"), 3, "cid desc"),
              "select * from sync_list_comments order by cid desc limit 3");
    EXPECT_EQ(CListTableIterator::QueryText(comments, Json("{}"), 0, ""), "select * from sync_list_comments");
}

TEST_F(ListTableTest, RowsRoundTripByKind) {
    const SListTableDefinition kinds = Kinds();
    CListTable(m_Db, kinds).CreateTable();
    struct SCase {
        const char* stored;    // the value bound to every column of a row
        const char* expected;  // the row read back
    };
    // Expected values follow SQLite's affinities. true is bound as 1: the integer columns keep 1,
    // the text columns keep "1", and parsing that as JSON gives the number 1. Text that is no
    // number stays text in an integer column and reads back as 0, hence false for the bool. Text
    // that does not parse gives null in the JSON column. The last case is the smallest 64-bit
    // integer, which must keep all its digits.
    const SCase cases[] = {
        {"true", R"({"id":1,"as_int":1,"as_bool":true,"as_text":"1","as_json":1})"},
        {"false", R"({"id":2,"as_int":0,"as_bool":false,"as_text":"0","as_json":0})"},
        {"null", R"({"id":3,"as_int":null,"as_bool":null,"as_text":null,"as_json":null})"},
        {R"({"a":[1,2]})", R"({"id":4,"as_int":0,"as_bool":false,"as_text":"{\"a\":[1,2]}","as_json":{"a":[1,2]}})"},
        {"[true]", R"({"id":5,"as_int":0,"as_bool":false,"as_text":"[true]","as_json":[true]})"},
        // A fraction-free real in an integer column is stored as an integer.
        {"3.0", R"({"id":6,"as_int":3,"as_bool":true,"as_text":"3.0","as_json":3.0})"},
        {"\"not json\"", R"({"id":7,"as_int":0,"as_bool":false,"as_text":"not json","as_json":null})"},
        {"-9223372036854775808", R"({"id":8,"as_int":-9223372036854775808,"as_bool":true,"as_text":"-9223372036854775808","as_json":-9223372036854775808})"},
    };
    // Ids are handed out in table order and repeated in the expected texts, so a case put in the
    // middle shifts the ids of those after it.
    int id = 1;
    for (const SCase& c : cases) {
        const std::string v = c.stored;
        Add(kinds, "{\"id\":" + std::to_string(id++) + ",\"as_int\":" + v + ",\"as_bool\":" + v + ",\"as_text\":" + v +
                       ",\"as_json\":" + v + ",\"hidden\":" + v + "}");
    }
    id = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.stored);
        // Reading by id gives an array of one row, hence the brackets around the expected object.
        EXPECT_EQ(Query(kinds, "{\"id\":" + std::to_string(id++) + "}"), std::string("[") + c.expected + "]");
    }
}

TEST_F(ListTableTest, FiltersOrderAndLimit) {
    const SListTableDefinition comments = Comments();
    CListTable table(m_Db, comments);
    table.CreateTable();
    Add(comments, R"({"cid":1,"fid":12,"txt":"a"})");
    Add(comments, R"({"cid":2,"fid":12,"txt":"b","_cmd":{"attrs":1}})");
    Add(comments, R"({"cid":123,"fid":13,"txt":"c"})");
    struct SCase {
        const char* filter;
        int limit;
        const char* order;
        const char* cids;
    };
    // The last filter names its members in another order than the columns, so text and parameters
    // must both follow member order: txt is parameter 1 and fid parameter 2.
    const SCase cases[] = {
        {R"({"fid":12,"_cmd":null})", 0, "", "[]"},  // equality with NULL is never true
        {R"({"fid":12})", 0, "cid desc", "[2,1]"},
        {R"({"fid":12})", 1, "cid desc", "[2]"},
        {"null", 0, "cid", "[1,2,123]"},
        {"{}", 2, "cid", "[1,2]"},
        {R"({"cid":"123"})", 0, "", "[123]"},  // a string key meets the integer affinity
        {R"({"txt":"b","fid":12})", 0, "", "[2]"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.filter);
        rapidjson::Document rows = Json(Query(comments, c.filter, c.limit, c.order));
        std::string cids = "[";
        // A comma is added only once something follows the opening bracket: "[" has size 1, "[2"
        // has size 2, so rows 2 and 1 give "[2,1".
        for (auto& row : rows.GetArray()) cids += (cids.size() > 1 ? "," : "") + std::to_string(row["cid"].GetInt64());
        EXPECT_EQ(cids + "]", c.cids);
    }
    // The condition form, and the parsed pending command.
    CListTableIterator pending(m_Db, comments, "_cmd is not null");
    // The rows for cid 1 and 123 were inserted without _cmd and took its default null, so only cid
    // 2 meets the condition.
    ASSERT_TRUE(pending.Next());
    rapidjson::Document row;
    pending.Get(row);
    EXPECT_EQ(json::ToString(row), R"({"cid":2,"uid":null,"fid":12,"ts":null,"dl":null,"txt":"b","_cmd":{"attrs":1}})");
    EXPECT_FALSE(pending.Next());
}

TEST_F(ListTableTest, UpdateRemoveAndMin) {
    const SListTableDefinition comments = Comments();
    CListTable table(m_Db, comments);
    table.CreateTable();
    // An empty table gives 0, but 0 is no lower bound: the row with cid -4 below brings the result
    // to -4.
    EXPECT_EQ(table.Min("cid"), 0);
    Add(comments, R"({"cid":5,"txt":"a"})");
    Add(comments, R"({"cid":-4,"txt":"b"})");
    EXPECT_EQ(table.Min("cid"), -4);
    // The row is chosen by cid although it comes after the value in the item, and the member that
    // is no column is passed over without an error.
    table.Update(Json(R"({"txt":"changed","cid":5,"unknown":1})"));
    // The txt given here differs from the stored "b"; the row goes all the same, as only the key
    // is compared.
    table.Remove(Json(R"({"cid":-4,"txt":"ignored"})"));
    EXPECT_EQ(Query(comments, "null"),
              R"([{"cid":5,"uid":null,"fid":null,"ts":null,"dl":null,"txt":"changed","_cmd":null}])");
    // Add is a plain insert: a second row with the same key fails in SQLite and does not replace
    // the first.
    EXPECT_THROW(Add(comments, R"({"cid":5})"), sqlite3x::database_error);  // the key exists
}

// Member names become SQL text: anything but plain column names is refused before a statement
// exists, so no hostile name reaches SQLite and no failing statement counts as a database error.
TEST_F(ListTableTest, HostileOrMalformedItemsAreRefusedBeforeAnySql) {
    const SListTableDefinition users = Users();
    CListTable table(m_Db, users);
    table.CreateTable();
    Add(users, R"({"id":1,"nm":"a"})");
    // The last filter differs from the column id only in letter case. SQL would take it as the
    // same column, but the name check compares exactly and refuses it.
    const char* const refusedFilters[] = {
        R"({"id=id or 1=1 --":1})",
        R"({"nm":"a","1=1) union select name,sql,3,4,5 from sqlite_master --":1})",
        R"({"id":1,"id":2})",
        R"([1])",
        R"("id")",
        R"({"ID":1})",
    };
    for (const char* filter : refusedFilters) {
        SCOPED_TRACE(filter);
        EXPECT_THROW(Query(users, filter), json::CJsonError);
    }
    struct SItem {
        const char* item;
        int operation;  // 0 add, 1 update, 2 remove
    };
    // The operation matters as much as the item: {"nm":"b"} would do for an insert, but an update
    // and a delete need a key member, and {"id":1} leaves an update with nothing to set.
    const SItem refusedItems[] = {
        {R"({"x\") values (1); drop table sync_lists; --":1})", 0},  // no column at all
        {R"({"id":2,"id":3})", 0},
        {"[]", 0},
        {"null", 0},
        {R"({"id":1})", 1},                  // nothing to set
        {R"({"nm":"b"})", 1},                // no key
        {R"({"nm=nm; --":"b","id":1})", 1},  // the only value member is no column
        {R"({"nm":"b","nm":"c","id":1})", 1},
        {R"({"nm":"b"})", 2},
        {"7", 2},
    };
    for (const SItem& c : refusedItems) {
        SCOPED_TRACE(c.item);
        rapidjson::Document item = Json(c.item);
        // The same table object serves all items, so a refusal must also leave it usable for the
        // next call.
        switch (c.operation) {
            case 0: EXPECT_THROW(table.Add(item), json::CJsonError); break;
            case 1: EXPECT_THROW(table.Update(item), json::CJsonError); break;
            default: EXPECT_THROW(table.Remove(item), json::CJsonError); break;
        }
    }
    EXPECT_TRUE(m_Db.HasTable("sync_lists"));
    // The one row added at the start is unchanged, so none of the refused operations had a partial
    // effect.
    EXPECT_EQ(Query(users, "null"), R"([{"id":1,"nm":"a","mail":null,"sta":null,"tp":null}])");
    // A hostile name beside real columns is simply not a column: the insert ignores it.
    Add(users, R"({"id":2,"nm\"); drop table sync_lists; --":"x","nm":"b"})");
    EXPECT_EQ(Query(users, R"({"id":2})"), R"([{"id":2,"nm":"b","mail":null,"sta":null,"tp":null}])");
    EXPECT_TRUE(m_Db.HasTable("sync_lists"));
}

TEST_F(ListTableTest, ListVersions) {
    CListsDb lists(m_Db);
    // The time the test clock starts from; each Advance(60) below adds to it, so the three later
    // stamps are now + 60, + 120 and + 180.
    const long now = static_cast<long>(testing::kCreationTime1970);
    CMemoryLogger log(6);
    // Nothing known: a row with lid and last_updated only.
    lists.Update("users", "", -1);
    // ifnull makes a NULL visible in the joined text; without it, joining with || would turn the
    // whole result into NULL.
    EXPECT_EQ(m_Db.executestring("select lid||'|'||ifnull(md5,'NULL')||'|'||ifnull(timestamp,'NULL')||'|'||last_updated "
                                 "from sync_lists"),
              "users|NULL|NULL|" + std::to_string(now));
    EXPECT_TRUE(log.Contains("Create sync list:  list_id=1 lid=users md5=<n/a> timestamp=<n/a>"));

    m_Clock.Clock().Advance(60);
    lists.Update("users", "abc", 4000000000L);  // past 32 bits as an unsigned wire value
    CListInfoPtr info = CListInfo::Find(m_Db, "users");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->md5(), "abc");
    EXPECT_EQ(info->timestamp(), 4000000000L);
    EXPECT_EQ(info->last_updated(), now + 60);
    EXPECT_TRUE(log.Contains("Update sync list:  list_id=1 lid=users md5=abc timestamp=4000000000"));

    // Back to unknown: the row stays, its version is forgotten.
    m_Clock.Clock().Advance(60);
    lists.Update("users", "", -1);
    info = CListInfo::Find(m_Db, "users");
    // md5() gives an empty string for NULL as well, so only has_md5 shows that the version is
    // unknown.
    EXPECT_FALSE(info->has_md5());
    EXPECT_FALSE(info->has_timestamp());
    EXPECT_EQ(info->last_updated(), now + 120);

    m_Clock.Clock().Advance(60);
    lists.SetNotModified("users");
    EXPECT_EQ(CListInfo::Find(m_Db, "users")->last_updated(), now + 180);
    EXPECT_TRUE(log.Contains("Sync list users not modified"));
    EXPECT_FALSE(CListInfo::Find(m_Db, "favorites"));

    lists.Update("favorites", "f", 1);
    std::vector<std::string> seen;
    // The users row reads as "users=" because its md5 was set back to NULL and the getter returns
    // the empty default.
    lists.TraverseLists([&](CListInfo* l) { seen.push_back(l->lid() + "=" + l->md5()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"users=", "favorites=f"}));

    // Nothing changed: no statement. A vanished row: the update says so.
    info = CListInfo::Find(m_Db, "favorites");
    // A record fresh from Find has no assigned columns, so Update returns false before it stamps
    // or writes.
    EXPECT_FALSE(info->Update(m_Db));
    m_Db.executenonquery("delete from sync_lists where lid='favorites'");
    // Assigning a value marks the column as changed; only then does Update run a statement and
    // notice that no row was hit.
    info->set_md5("g");
    try {
        info->Update(m_Db);
        // Reached only when Update returned normally, which would hide the loss of the row from
        // its caller.
        ADD_FAILURE() << "updated a vanished row";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "update of non-existent sync_list");
    }
}

}  // namespace
}  // namespace velko::sync
