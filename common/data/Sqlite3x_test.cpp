/*
 * Exercises the SQLite wrapper against real databases: in-memory ones, and a file in a temporary
 * folder for reopening. The earlier tests check errors, bindings, column access and the sharing of
 * one cursor by several readers, then transactions and how they end. The later ones check
 * statements that the connection keeps prepared, by literal address and by text, and read SQLite's
 * own list of statements to see what is left. ErrorText captures a failure so that a test can
 * compare both message and code.
 */
#include "common/data/Sqlite3x.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

using namespace sqlite3x;

namespace {

// Gives a test a fresh in-memory database with one empty table t; it vanishes with m_Db, so
// nothing carries over between tests.
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Db.open(":memory:");
        m_Db.executenonquery("create table t (id integer primary key, name text, value integer);");
    }

    // The command ends inside this call, so no statement stays live and insertid refers to this
    // row afterwards.
    void Insert(const std::string& name, long long value) {
        sqlite3_command cmd(m_Db, "insert into t (name, value) values (?, ?);");
        cmd.bind(1, name);
        cmd.bind(2, value);
        cmd.executenonquery();
    }

    int Count() { return m_Db.executeint("select count(*) from t;"); }

    sqlite3_connection m_Db;
};

// Runs fn and returns the message of the database_error it throws, storing its code if asked.
// Other exception types pass through and fail the test; without an exception a marker text is
// returned that matches no expected message.
template <class Fn>
std::string ErrorText(Fn&& fn, int* code = nullptr) {
    try {
        fn();
    } catch (const database_error& e) {
        if (code) *code = e.code();
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

// Without a handle the code is the wrapper's own 1, not one read from SQLite. Closing a connection
// that was never opened does nothing.
TEST(SqliteConnection, OperationsWithoutDatabaseThrowNotOpen) {
    sqlite3_connection db;
    int code = 0;
    EXPECT_EQ(ErrorText([&] { db.executenonquery("select 1;"); }, &code), "database is not open");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ErrorText([&] { db.executeint("select 1;"); }), "database is not open");
    EXPECT_EQ(ErrorText([&] { db.changes(); }), "database is not open");
    EXPECT_EQ(ErrorText([&] { db.setbusytimeout(5000); }), "database is not open");
    EXPECT_EQ(ErrorText([&] { sqlite3_command cmd(db, "select 1;"); }), "database is not open");
    EXPECT_NO_THROW(db.close());
}

TEST(SqliteConnection, OpenFailureAndFileDatabase) {
    sqlite3_connection db;
    // The folder is missing, so SQLite cannot create the file; the handle of the failed attempt is
    // closed and the connection stays usable, as the opens below show.
    EXPECT_EQ(ErrorText([&] { db.open("/nonexistent-dir/x/y.db"); }), "unable to open database");
    EXPECT_FALSE(db.isopen());

    velko::testing::CTempFolder dir;
    std::string path = dir.File("a.db");
    db.open(path.c_str());
    db.setbusytimeout(5000);
    db.executenonquery("create table x (a);");
    db.executenonquery(std::string("insert into x values (7);"));
    EXPECT_EQ(db.insertid(), 1);
    EXPECT_EQ(db.changes(), 1);
    db.close();
    db.open(path);
    EXPECT_EQ(db.executeint64("select a from x;"), 7);
    db.close();
}

TEST_F(SqliteTest, BoundTextWithQuotesIsStoredVerbatim) {
    // Values travel as parameters: quotes, semicolons and SQL keywords are just text.
    const std::string hostile[] = {
        "O'Brien", "\"double\"", "'; drop table t; --", "a\\b", "", "caf\xC3\xA9",
        std::string("nul\0inside", 10),
    };
    for (const auto& text : hostile) {
        Insert(text, 1);
        sqlite3_command cmd(m_Db, "select name from t where id = ?;");
        cmd.bind(1, static_cast<long long>(m_Db.insertid()));
        EXPECT_EQ(cmd.executestring(), text);
    }
    // Seven texts, seven rows: the one that spells out a drop table was stored, not run.
    EXPECT_EQ(Count(), 7);
    EXPECT_EQ(m_Db.executestring("select name from t where id = 1;"), "O'Brien");
}

TEST_F(SqliteTest, BindFormsAndColumnGetters) {
    sqlite3_command cmd(m_Db, "select ?, ?, ?, ?, ?, ?, ?;");
    cmd.bind(1);
    cmd.bind(2, 42);
    cmd.bind(3, 1L << 40);
    cmd.bind(4, -(1LL << 62));
    cmd.bind(5, 2.5);
    char buffer[] = "abcdef";
    cmd.bind(6, buffer, 3);
    buffer[0] = 'X';  // bound text was copied
    cmd.bind(7, "whole", -1);
    sqlite3_reader r = cmd.executereader();
    ASSERT_TRUE(r.read());
    EXPECT_EQ(r.gettype(0), SQLITE_NULL);
    EXPECT_EQ(r.getstring(0), "");
    EXPECT_EQ(r.getint(1), 42);
    EXPECT_EQ(r.getint64(2), 1LL << 40);
    EXPECT_EQ(r.getint64(3), -(1LL << 62));
    EXPECT_DOUBLE_EQ(r.getdouble(4), 2.5);
    EXPECT_EQ(r.getstring(5), "abc");
    EXPECT_EQ(r.getstring(6), "whole");
    EXPECT_FALSE(r.read());
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessageAndCode) {
    int code = 0;
    // The missing table is noticed while the statement is prepared, so the constructor throws; the
    // failing Insert below throws only when stepped.
    std::string text = ErrorText([&] { sqlite3_command cmd(m_Db, "select * from missing;"); }, &code);
    EXPECT_EQ(text, "no such table: missing");
    EXPECT_EQ(code, SQLITE_ERROR);

    sqlite3_command cmd(m_Db, "select ?;");
    text = ErrorText([&] { cmd.bind(0, 1); }, &code);
    EXPECT_EQ(text, "column index out of range");
    EXPECT_EQ(code, SQLITE_RANGE);

    m_Db.executenonquery("create unique index u on t(name);");
    Insert("x", 1);
    text = ErrorText([&] { Insert("x", 2); }, &code);
    EXPECT_NE(text.find("UNIQUE constraint failed"), std::string::npos) << text;
    EXPECT_EQ(code, SQLITE_CONSTRAINT);
}

TEST_F(SqliteTest, ScalarExecuteWithoutRow) {
    // An aggregate yields a row even for an empty table, so this gives 0 where the plain selects
    // below find no row.
    EXPECT_EQ(m_Db.executeint("select count(*) from t;"), 0);
    int code = 0;
    EXPECT_EQ(ErrorText([&] { m_Db.executeint("select value from t;"); }, &code), "nothing to read");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ErrorText([&] { m_Db.executestring("select name from t;"); }), "nothing to read");
    EXPECT_EQ(ErrorText([&] { m_Db.executeint64("select value from t;"); }), "nothing to read");
}

TEST_F(SqliteTest, ReaderColumnRangeAndClosedReader) {
    Insert("a", 1);
    sqlite3_command cmd(m_Db, "select name, value from t;");
    sqlite3_reader r = cmd.executereader();
    ASSERT_TRUE(r.read());
    EXPECT_THROW(r.getint(2), std::out_of_range);
    EXPECT_THROW(r.getstring(-1), std::out_of_range);
    try {
        r.getint(2);
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "index out of range");
    }
    r.close();
    EXPECT_EQ(ErrorText([&] { r.read(); }), "reader is closed");
    EXPECT_EQ(ErrorText([&] { r.getint(0); }), "reader is closed");
    sqlite3_reader closed;
    EXPECT_EQ(ErrorText([&] { closed.read(); }), "reader is closed");
}

TEST_F(SqliteTest, StatementIsResetOnlyWhenLastReaderCloses) {
    Insert("a", 1);
    Insert("b", 2);
    Insert("c", 3);
    // The binding 2 selects the rows 2 and 3, so the cursor has exactly two positions to share out
    // among the readers.
    sqlite3_command cmd(m_Db, "select value from t where value >= ? order by value;");
    cmd.bind(1, 2);
    {
        sqlite3_reader first = cmd.executereader();
        ASSERT_TRUE(first.read());
        EXPECT_EQ(first.getint(0), 2);
        sqlite3_reader second = first;  // shares the cursor
        first.close();
        // Still positioned: the second reader continues where the first stopped.
        ASSERT_TRUE(second.read());
        EXPECT_EQ(second.getint(0), 3);
        sqlite3_reader third;
        // Assignment counts third in before second closes, so the statement is not reset and third
        // sees the end of the rows, not the first row again.
        third = second;
        second.close();
        EXPECT_FALSE(third.read());
    }
    // All readers gone: the statement starts again with the same binding.
    sqlite3_reader again = cmd.executereader();
    ASSERT_TRUE(again.read());
    EXPECT_EQ(again.getint(0), 2);
    // A new value can be bound only once the statement is reset, so the last reader has to go
    // first.
    again.close();
    cmd.bind(1, 3);
    EXPECT_EQ(cmd.executeint(), 3);
}

TEST_F(SqliteTest, EmbeddedNulKeptByGetstring) {
    const std::string value("a\0b\0c", 5);
    sqlite3_command cmd(m_Db, "select ?;");
    cmd.bind(1, value);
    EXPECT_EQ(cmd.executestring().size(), 5u);
    EXPECT_EQ(cmd.executestring(), value);
}

TEST_F(SqliteTest, TransactionCommitRollbackAndScopeExit) {
    struct Case {
        const char* name;
        int action;  // 0 commit, 1 rollback, 2 leave scope by exception, 3 leave scope silently
        int expectedRows;
    };
    const Case cases[] = {
        {"commit", 0, 1},
        {"rollback", 1, 0},
        {"exception", 2, 0},
        {"scope exit", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Db.executenonquery("delete from t;");
        // The object dies inside the try block, so its destructor has rolled back before the rows
        // are counted, whether the scope was left by the exception or at its end.
        try {
            sqlite3_transaction tr(m_Db);
            EXPECT_TRUE(tr.isopen());
            Insert("x", 1);
            if (c.action == 0) tr.commit();
            if (c.action == 1) tr.rollback();
            if (c.action == 2) throw std::runtime_error("boom");
            if (c.action < 2) {
                EXPECT_FALSE(tr.isopen());
            }
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(Count(), c.expectedRows);
        // No transaction is left open behind our back.
        EXPECT_NO_THROW(m_Db.executenonquery("begin;"));
        m_Db.executenonquery("rollback;");
    }
}

TEST_F(SqliteTest, TransactionWithoutStartDoesNothingAndNestedBeginFails) {
    {
        sqlite3_transaction tr(m_Db, false);
        EXPECT_FALSE(tr.isopen());
        Insert("x", 1);  // autocommitted
    }
    EXPECT_EQ(Count(), 1);

    sqlite3_transaction outer(m_Db);
    // A nested begin fails; the exception carries SQLite's text.
    EXPECT_NE(ErrorText([&] { sqlite3_transaction inner(m_Db); }).find("within a transaction"), std::string::npos);
    Insert("y", 2);
    outer.rollback();
    EXPECT_EQ(Count(), 1);
    EXPECT_THROW(outer.commit(), database_error);  // no transaction is active
    EXPECT_FALSE(outer.isopen());
}

TEST_F(SqliteTest, FailedCommitKeepsTransactionOpenAndDestructorRollsBack) {
    m_Db.executenonquery("pragma foreign_keys = on;");
    m_Db.executenonquery("create table parent (id integer primary key);");
    // A deferred key is checked at commit, so the insert of 99 succeeds and the commit is what
    // fails.
    m_Db.executenonquery(
        "create table child (pid integer references parent(id) deferrable initially deferred);");
    {
        sqlite3_transaction tr(m_Db);
        Insert("kept only if committed", 1);
        m_Db.executenonquery("insert into child values (99);");
        EXPECT_NE(ErrorText([&] { tr.commit(); }).find("FOREIGN KEY constraint failed"), std::string::npos);
        // SQLite keeps the transaction after such a failure and the wrapper keeps m_Open, so
        // leaving the scope rolls back both inserts.
        EXPECT_TRUE(tr.isopen());
    }
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(m_Db.executeint("select count(*) from child;"), 0);
}

TEST_F(SqliteTest, OnlyFirstStatementIsPreparedAndEmptyTextRunsNothing) {
    // The wrapper asks SQLite for no tail pointer, so whatever follows the first semicolon is
    // dropped and only 'a' is inserted.
    m_Db.executenonquery("insert into t (name) values ('a'); insert into t (name) values ('b');");
    EXPECT_EQ(Count(), 1);
    EXPECT_NO_THROW(m_Db.executenonquery("  -- nothing\n"));
    // An empty text has no statement, so read returns false and the scalar call reports a missing
    // row.
    EXPECT_EQ(ErrorText([&] { m_Db.executeint(""); }), "nothing to read");
}

// A kept statement comes back reset with its bindings cleared; a nested command of the same text
// gets its own statement; a close finalizes what is idle and a command outliving the close still
// ends cleanly; a reopened connection prepares against the new database.
TEST_F(SqliteTest, KeptStatementsAreReusedResetAndSurviveNestingAndClose) {
    // A named array, because kept statements are matched by address: every use of kInsert has to
    // pass the same pointer.
    static const char kInsert[] = "insert into t (name, value) values (?, ?)";
    // "is" also matches NULL, where "=" would never be true.
    static const char kSelect[] = "select count(*) from t where value is ?";
    {
        sqlite3_command first(m_Db, kInsert, kept_statement);
        first.bind(1, std::string("a"));
        first.bind(2, 7LL);
        first.executenonquery();
        // Nested: the kept statement is in use, so this one is prepared apart.
        sqlite3_command nested(m_Db, kInsert, kept_statement);
        nested.bind(1, std::string("b"));
        nested.bind(2, 8LL);
        nested.executenonquery();
    }
    {
        // Bindings of the last use are gone: value is NULL.
        sqlite3_command again(m_Db, kInsert, kept_statement);
        again.bind(1, std::string("c"));
        again.executenonquery();
    }
    {
        sqlite3_command nulls(m_Db, kSelect, kept_statement);
        nulls.bind(1);
        EXPECT_EQ(nulls.executeint(), 1);
    }
    {
        // A reader left mid-way does not leak its row into the next use.
        sqlite3_command reading(m_Db, "select name from t order by id", kept_statement);
        // Reader and command end with the cursor on the first row; giving the statement back
        // resets it, so the next block starts at "a" again.
        sqlite3_reader reader = reading.executereader();
        ASSERT_TRUE(reader.read());
        EXPECT_EQ(reader.getstring(0), "a");
    }
    {
        sqlite3_command reading(m_Db, "select name from t order by id", kept_statement);
        sqlite3_reader reader = reading.executereader();
        ASSERT_TRUE(reader.read());
        EXPECT_EQ(reader.getstring(0), "a");
    }
    EXPECT_EQ(Count(), 3);

    {
        sqlite3_command live(m_Db, kSelect, kept_statement);
        live.bind(1, 7LL);
        EXPECT_EQ(live.executeint(), 1);
        // The live statement keeps the database busy, as any live command does.
        EXPECT_THROW(m_Db.close(), database_error);
    }
    m_Db.close();
    m_Db.open(":memory:");
    m_Db.executenonquery("create table t (id integer primary key, name text, value integer);");
    sqlite3_command fresh(m_Db, kSelect, kept_statement);
    fresh.bind(1, 7LL);
    EXPECT_EQ(fresh.executeint(), 0);
}

namespace {

// The statements SQLite holds for the connection: what the connection keeps plus any live ones.
std::vector<std::string> LiveStatements(sqlite3_connection& db) {
    std::vector<std::string> texts;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.db(), nullptr); s; s = sqlite3_next_stmt(db.db(), s))
        texts.push_back(sqlite3_sql(s));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Runs sql with bound as parameter 1 and collects column 0. Taking a std::string, it goes through
// the text cache, and reader and command are gone when it returns.
std::vector<std::string> Names(sqlite3_connection& db, const std::string& sql, long long bound) {
    sqlite3_command command(db, sql);
    command.bind(1, bound);
    std::vector<std::string> names;
    sqlite3_reader reader = command.executereader();
    while (reader.read()) names.push_back(reader.getstring(0));
    return names;
}

// One scenario: m_Run works on the filled table with up to m_Capacity statements kept, and m_Left
// is compared with what SQLite still holds after it.
struct SKeptTextCase {
    const char* m_Name;
    size_t m_Capacity;
    std::function<void(sqlite3_connection&)> m_Run;
    // What stays prepared afterwards, sorted.
    std::vector<std::string> m_Left;
};

const char kByValue[] = "select name from t where value >= ? order by id";

}  // namespace

// Each case starts from t holding ("a", 1), ("b", 5), ("c", 9).
TEST(SqliteKeptText, CommandsOfTheSameTextShareOneStatementSafely) {
    const SKeptTextCase cases[] = {
        {"reused, the binding of the last use cleared", 4,
         [](sqlite3_connection& db) {
             // Only d binds a value, so a 42 left over from it would make the row e non-NULL.
             for (const char* name : {"d", "e"}) {
                 sqlite3_command insert(db, std::string("insert into t (name, value) values (?, ?)"));
                 insert.bind(1, name, -1);
                 if (name[0] == 'd') insert.bind(2, 42);
                 insert.executenonquery();
             }
             EXPECT_EQ(db.executeint("select count(*) from t where value is null"), 1);
             EXPECT_EQ(db.executestring("select name from t where value is null"), "e");
         },
         {"insert into t (name, value) values (?, ?)", "select count(*) from t where value is null",
          "select name from t where value is null"}},
        {"nested use of the same text gets its own statement", 4,
         [](sqlite3_connection& db) {
             std::vector<std::string> outer, inner;
             sqlite3_command command(db, kByValue);
             command.bind(1, 0);
             sqlite3_reader reader = command.executereader();
             // Each of the three outer rows runs the same text inside, with 5 as the bound, giving
             // b and c three times. The inner statement is a private one, so the outer cursor is
             // not disturbed and a single copy stays kept.
             while (reader.read()) {
                 outer.push_back(reader.getstring(0));
                 for (const std::string& name : Names(db, kByValue, 5)) inner.push_back(name);
             }
             EXPECT_EQ(outer, (std::vector<std::string>{"a", "b", "c"}));
             EXPECT_EQ(inner, (std::vector<std::string>{"b", "c", "b", "c", "b", "c"}));
         },
         {kByValue}},
        {"a reader left mid-way does not leak its row into the next use", 4,
         [](sqlite3_connection& db) {
             {
                 sqlite3_command command(db, kByValue);
                 command.bind(1, 0);
                 sqlite3_reader reader = command.executereader();
                 ASSERT_TRUE(reader.read());
             }
             EXPECT_EQ(Names(db, kByValue, 0), (std::vector<std::string>{"a", "b", "c"}));
         },
         {kByValue}},
        {"a column added after the statement was kept shows in \"*\"", 4,
         [](sqlite3_connection& db) {
             const std::string all = "select * from t where id = 1";
             // The temporary command puts the statement into the cache with its 3 columns.
             EXPECT_EQ(sqlite3_command(db, all).columncount(), 3);
             db.executenonquery("alter table t add column extra text default 'x'");
             sqlite3_command command(db, all);
             sqlite3_reader reader = command.executereader();
             ASSERT_TRUE(reader.read());
             // The count was refreshed by the step; at construction it could still be the old 3,
             // and column 3 would be refused.
             EXPECT_EQ(command.columncount(), 4);
             EXPECT_EQ(reader.getstring(3), "x");
             reader.close();
             sqlite3_command info(db, "pragma table_info(t)");
             int columns = 0;
             for (sqlite3_reader rows = info.executereader(); rows.read();) ++columns;
             EXPECT_EQ(columns, 4);
         },
         {"alter table t add column extra text default 'x'", "pragma table_info(t)", "select * from t where id = 1"}},
        {"a table dropped and made again under a kept statement", 4,
         [](sqlite3_connection& db) {
             EXPECT_EQ(Names(db, kByValue, 0).size(), 3u);
             // An idle kept statement holds no lock on the table.
             db.executenonquery("drop table t");
             // The kept statement is prepared again by the step, which fails without the table. It
             // goes back into the cache all the same and works once the table exists, although the
             // columns now stand in another order.
             EXPECT_NE(ErrorText([&] { Names(db, kByValue, 0); }).find("no such table"), std::string::npos);
             db.executenonquery("create table t (value integer, name text, id integer primary key)");
             db.executenonquery("insert into t values (3, 'z', 1)");
             EXPECT_EQ(Names(db, kByValue, 0), (std::vector<std::string>{"z"}));
         },
         {"create table t (value integer, name text, id integer primary key)", "drop table t",
          "insert into t values (3, 'z', 1)", kByValue}},
        {"a failed step leaves the statement usable", 4,
         [](sqlite3_connection& db) {
             const std::string insert = "insert into t (id, name) values (?, 'again')";
             auto run = [&](int id) {
                 sqlite3_command command(db, insert);
                 command.bind(1, id);
                 command.executenonquery();
             };
             // Row 1 exists already. The kept statement is reset after the failed step, so run(10)
             // can use it again, and three rows become four.
             EXPECT_NE(ErrorText([&] { run(1); }).find("UNIQUE"), std::string::npos);
             run(10);
             EXPECT_EQ(db.executeint("select count(*) from t"), 4);
         },
         {"insert into t (id, name) values (?, 'again')", "select count(*) from t"}},
        {"the least recently used idle statement makes room", 2,
         [](sqlite3_connection& db) {
             db.executeint("select 1");
             db.executeint("select 2");
             // Running "select 1" again makes "select 2" the oldest, so that one is evicted for
             // "select 3".
             db.executeint("select 1");
             db.executeint("select 3");
         },
         {"select 1", "select 3"}},
        {"with every kept statement in use a new text stays the command's own", 1,
         [](sqlite3_connection& db) {
             sqlite3_command outer(db, kByValue);
             outer.bind(1, 0);
             sqlite3_reader reader = outer.executereader();
             ASSERT_TRUE(reader.read());
             // The only place is taken by outer, whose statement cannot be evicted, so this one is
             // finalized as soon as executeint returns.
             EXPECT_EQ(db.executeint("select count(*) from t"), 3);
             EXPECT_EQ(LiveStatements(db), (std::vector<std::string>{kByValue}));
         },
         {kByValue}},
        {"blanks and comments keep nothing", 4, [](sqlite3_connection& db) { db.executenonquery("  -- nothing\n"); },
         {}},
        {"nothing kept without a capacity", 0,
         [](sqlite3_connection& db) { EXPECT_EQ(Names(db, kByValue, 5).size(), 2u); },
         {}},
    };
    for (const SKeptTextCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        sqlite3_connection db;
        db.open(":memory:");
        // Run while the capacity is still 0, so these two texts are not among the statements left.
        db.executenonquery("create table t (id integer primary key, name text, value integer)");
        db.executenonquery("insert into t (name, value) values ('a', 1), ('b', 5), ('c', 9)");
        db.keepstatements(c.m_Capacity);
        c.m_Run(db);
        std::vector<std::string> left(c.m_Left.begin(), c.m_Left.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(LiveStatements(db), left);
        // Closing would throw if a case had left a statement that the connection does not know of.
        EXPECT_NO_THROW(db.close());
    }
}

// Closing finalizes what is idle; a statement in use keeps the database busy as any live command
// does, and its command still ends cleanly after the close; the reopened connection keeps anew.
TEST(SqliteKeptText, CloseAndCapacityChangeFinalizeIdleStatements) {
    sqlite3_connection db;
    db.open(":memory:");
    db.keepstatements(8);
    db.executenonquery("create table t (v integer)");
    {
        sqlite3_command live(db, "select count(*) from t");
        EXPECT_EQ(live.executeint(), 0);
        // The cache is dropped before SQLite refuses the close, so the idle "create table" text is
        // gone and only live's statement remains.
        EXPECT_THROW(db.close(), database_error);
        EXPECT_EQ(LiveStatements(db), (std::vector<std::string>{"select count(*) from t"}));
    }
    // The cache generation moved on during the close, so live finalized its statement instead of
    // returning it.
    EXPECT_TRUE(LiveStatements(db).empty());
    db.close();
    db.open(":memory:");
    db.executenonquery("create table t (v integer)");
    EXPECT_EQ(db.executeint("select count(*) from t"), 0);
    // The capacity of 8 outlived the close: the create and the count are both kept again.
    EXPECT_EQ(LiveStatements(db).size(), 2u);
    {
        sqlite3_command live(db, "select count(*) from t");
        // Dropping the cache takes the entry away from live but not its statement, which keeps
        // working until the command ends and finalizes it.
        db.keepstatements(0);
        EXPECT_EQ(LiveStatements(db), (std::vector<std::string>{"select count(*) from t"}));
        EXPECT_EQ(live.executeint(), 0);
    }
    EXPECT_TRUE(LiveStatements(db).empty());
}
