/*
 * Makes a small write-ahead-log database with a "utf8ci" index, copies it with SnapshotDatabaseTo
 * while the source connection is still open, and queries the copy through a connection of its own.
 */
#include "common/data/DatabaseSnapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "common/data/Utf8Collation.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;

// A failed ASSERT leaves only this helper; the calling test goes on.
void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// Collects the first column of each row as text, so queries must not yield NULL there. After a
// failed prepare the statement is null and the result empty.
std::vector<std::string> Column(sqlite3* db, const char* sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return rows;
}

// A database laid out like the sync database: names compared by "utf8ci", with an index over them.
// Its compacted copy is made (the index rebuilt with the same comparison), is sound, and answers
// lookups through the index as the original does.
TEST(DatabaseSnapshot, CopyOfADatabaseWithUtf8ciIndexesIsSoundAndOrdered) {
    CTempFolder temp;
    const std::string source = temp / "sync_R1.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
    // Declared after temp, so the connection closes before the folder object is destroyed.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> openedSource(db, sqlite3_close);
    ASSERT_TRUE(RegisterUtf8Collation(db));
    Exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT COLLATE utf8ci);"
             "CREATE INDEX items_name ON items (name COLLATE utf8ci);"
             "INSERT INTO items (name) VALUES ('beta'), ('Alpha'), ('Stra\xC3\x9F" "e'), ('\xC3\xA4pfel'), ('zeta');");
    const std::string copy = temp / "copy.db";
    const CResult<void> made = SnapshotDatabaseTo(source, copy, 100);
    ASSERT_TRUE(made) << made.Error().Text();

    sqlite3* copied = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &copied, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> openedCopy(copied, sqlite3_close);
    // Collations belong to a connection, not to the file: without this, SQLite could not use the
    // copy's index or compare its names.
    ASSERT_TRUE(RegisterUtf8Collation(copied));
    EXPECT_EQ(Column(copied, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // The comparison ignores case and treats the sharp s as "ss", so 'STRASSE' finds the stored
    // spelling.
    EXPECT_EQ(Column(copied, "SELECT name FROM items WHERE name = 'STRASSE'"), std::vector<std::string>{"Stra\xC3\x9F" "e"});
    // Plain byte order would put "Stra\xC3\x9F" "e" before "beta" and "\xC3\xA4pfel" last.
    EXPECT_EQ(Column(copied, "SELECT name FROM items ORDER BY name"),
              (std::vector<std::string>{"Alpha", "\xC3\xA4pfel", "beta", "Stra\xC3\x9F" "e", "zeta"}));
}

}  // namespace
}  // namespace velko
