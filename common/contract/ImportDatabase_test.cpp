#include "common/contract/ImportDatabase.h"

#include <gtest/gtest.h>

#include <string>

namespace velko::contract {
namespace {

// The agent reads the tables the program made by column position: the order is the format, and
// creating them again over a filled database keeps what it holds.
TEST(ImportDatabase, TheTablesInTheirColumnOrder) {
    sqlite3x::sqlite3_connection db;
    db.open(":memory:");
    CreateImportDatabaseSchema(db);
    struct SCase {
        const char* table;
        const char* columns;
    };
    const SCase cases[] = {
        {"project_list",
         "id,project_id,req_xml,status,total_files,total_size,match_files,match_size,processed_files,processed_size"},
        {"files", "path,md5,size"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(
            db.executestring(std::string("select group_concat(name, ',') from pragma_table_info('") + c.table + "')"),
            c.columns);
    }
    db.executenonquery("insert into files (path, md5, size) values ('a/b', '00', 3)");
    CreateImportDatabaseSchema(db);
    EXPECT_EQ(db.executestring("select path || ':' || md5 || ':' || size from files"), "a/b:00:3");
}

}  // namespace
}  // namespace velko::contract
