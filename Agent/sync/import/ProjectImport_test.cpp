// The import database's support object, linked without the engine: opening (none, a real
// database, a file that is no folder), closing and removing the import folder.
#include <gtest/gtest.h>

#include <sstream>

#include "Agent/sync/import/ProjectImport.h"
#include "common/data/InternalDump.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using velko::testing::CTempFolder;

std::string Dump(const CProjectImport& import) {
    std::ostringstream out;
    CInternalDump dump(out);
    import.InternalDump(dump);
    return out.str();
}

TEST(ProjectImport, OpenWithoutTheDatabaseAnswersNotFoundYetCleanupRemovesTheFolder) {
    CTempFolder master;
    master.Write(".Import/photo.jpg", "local copy");
    CProjectImport import;
    EXPECT_EQ(import.Open(master.Path()), os::kFileNotFound);
    EXPECT_FALSE(import.IsOpen());
    EXPECT_EQ(import.ImportPath(), master.Path() + "/.Import");
    EXPECT_NE(Dump(import).find("db_opened"), std::string::npos);
    import.Cleanup();
    EXPECT_EQ(velko::testing::ModeOf(master.File(".Import")), 0u);
}

TEST(ProjectImport, ADatabaseTheApplicationWroteIsOpenedAndClosed) {
    CTempFolder master;
    master.MakeFolder(".Import");
    {
        sqlite3x::sqlite3_connection db;
        db.open(master.File(".Import/import.db"));
        CreateImportDatabaseSchema(db);
        db.executenonquery("insert into project_list (project_id, req_xml, status) values ('p1', '<r/>', 0)");
        // The counters default to 0, in the order the agent reads them.
        EXPECT_EQ(db.executestring("select group_concat(name, ',') from pragma_table_info('project_list')"),
                  "id,project_id,req_xml,status,total_files,total_size,match_files,match_size,processed_files,"
                  "processed_size");
        EXPECT_EQ(db.executeint("select total_files + total_size + match_files + match_size + processed_files + "
                                "processed_size from project_list"),
                  0);
    }
    CProjectImport import;
    ASSERT_EQ(import.Open(master.Path()), os::kSuccess);
    EXPECT_TRUE(import.IsOpen());
    import.Halt();
    EXPECT_FALSE(import.IsOpen());
    import.Halt();  // twice is harmless
    // Cleanup before Open touches nothing.
    CProjectImport unopened;
    unopened.Cleanup();
    EXPECT_NE(velko::testing::ModeOf(master.File(".Import/import.db")), 0u);
}

TEST(ProjectImport, AnImportDatabaseThatCannotBeOpenedIsAFailure) {
    CTempFolder master;
    // A folder where the file should be: SQLite cannot open it.
    master.MakeFolder(".Import/import.db");
    CProjectImport import;
    EXPECT_EQ(import.Open(master.Path()), os::kFailure);
    EXPECT_FALSE(import.IsOpen());
}

}  // namespace
}  // namespace velko::sync
