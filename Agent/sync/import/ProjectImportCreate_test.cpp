// The program's side of the import database: the file Initialize makes (its schema as the
// sqlite3 shell prints it, the agent's CProjectImport opening it), the refusals of Initialize,
// the project list and the file rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Agent/sync/import/ProjectImport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using velko::testing::CTempFolder;
using velko::testing::Exists;
using velko::testing::ReadFile;

// The statements of the format as a finished database keeps them.
constexpr char kSchemaText[] =
    "CREATE TABLE files (path  text not null primary key,md5   text not null,size  integer not null);\n"
    "CREATE INDEX md5_size_index on files (md5, size);\n"
    "CREATE TABLE project_list (id              integer primary key,project_id      text not null,"
    "req_xml         text not null,status          integer not null,total_files     integer not null default 0,"
    "total_size      integer not null default 0,match_files     integer not null default 0,"
    "match_size      integer not null default 0,processed_files integer not null default 0,"
    "processed_size  integer not null default 0);\n";

// Follows the handover in order: the program creates and fills the database, closes it, and then
// the sqlite3 shell and a second object read it through their own connections.
TEST(ProjectImportCreate, TheNewDatabaseHasTheFormatsSchemaAndTheAgentOpensItAfterHalt) {
    CTempFolder root;
    CProjectImport program;
    ASSERT_EQ(program.Initialize(root.Path()), os::kSuccess);
    EXPECT_EQ(program.ImportPath(), root.Path() + "/.Import");
    // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back.
    // With a umask of 022 the expected mode is 0755, with 077 it is 0700.
    EXPECT_EQ(velko::testing::ModeOf(root.File(".Import")) & 07777, 0755u & ~[] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }());
    // These settings belong to the connection rather than the file, so they are asked of the
    // program's own connection while it is open.
    EXPECT_EQ(program.Connection().executestring("pragma journal_mode"), "memory");
    EXPECT_EQ(program.Connection().executestring("pragma locking_mode"), "exclusive");
    EXPECT_EQ(program.Connection().executeint("pragma synchronous"), 0);
    program.SetSubscribeList({{"p1", "<r/>"}});
    // Releases the exclusive lock; before this, the readers below would find the database locked.
    program.Halt();

    // The schema text is compared only where the shell is installed; the rest of the test runs
    // either way.
    if (::access("/usr/bin/sqlite3", X_OK) == 0) {
        const std::string out = root.File("schema.txt");
        ASSERT_EQ(velko::testing::RunProgram({"/usr/bin/sqlite3", root.File(".Import/import.db"), ".schema"}, "", out),
                  0);
        EXPECT_EQ(ReadFile(out), kSchemaText);
    }
    CProjectImport agent;
    ASSERT_EQ(agent.Open(root.Path()), os::kSuccess);
    EXPECT_EQ(agent.Connection().executestring("select project_id || ':' || req_xml || ':' || status from project_list"),
              "p1:<r/>:0");
}

// Each refusal must leave the disk as it was, and the same object must be usable again afterwards.
TEST(ProjectImportCreate, InitializeRefusesAMissingRootAndALeftOverImportFolder) {
    CTempFolder root;
    CProjectImport import;
    EXPECT_EQ(import.Initialize(root.File("missing")), os::kInvalidPath);
    EXPECT_FALSE(Exists(root.File("missing")));
    EXPECT_FALSE(import.IsOpen());
    // A file where the root should be is no root either.
    root.Write("file", "x");
    // The root is opened with O_DIRECTORY, which fails on a regular file.
    EXPECT_EQ(import.Initialize(root.File("file")), os::kInvalidPath);

    root.Write(".Import/left.txt", "from before");
    EXPECT_EQ(import.Initialize(root.Path()), os::kFileExistsError);
    EXPECT_EQ(ReadFile(root.File(".Import/left.txt")), "from before");
    EXPECT_FALSE(Exists(root.File(".Import/import.db")));
    // The caller's way on: remove it, then again.
    EXPECT_EQ(import.Cleanup(), os::kSuccess);
    EXPECT_EQ(import.Initialize(root.Path()), os::kSuccess);
}

// mkdir does not follow a link in the last place, so Initialize sees an existing entry although
// the target is a real folder. Cleanup must then remove the link and leave the target's contents
// alone.
TEST(ProjectImportCreate, ALinkNamedLikeTheImportFolderIsNeitherFollowedNorRemovedThrough) {
    CTempFolder root;
    CTempFolder elsewhere;
    elsewhere.Write("keep.txt", "keep");
    root.Link(".Import", elsewhere.Path());
    CProjectImport import;
    EXPECT_EQ(import.Initialize(root.Path()), os::kFileExistsError);
    EXPECT_EQ(import.Cleanup(), os::kSuccess);
    EXPECT_FALSE(Exists(root.File(".Import")));
    EXPECT_EQ(ReadFile(elsewhere.File("keep.txt")), "keep");
    EXPECT_FALSE(Exists(elsewhere.File("import.db")));
}

TEST(ProjectImportCreate, ADatabaseThatCannotBeMadeLeavesNothingBehind) {
    // Root ignores the permission bits, so the database would be created and the expected failure
    // would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    CTempFolder root;
    CProjectImport import;
    // The folder can be made, but the database in it not: its mode leaves it unwritable.
    const mode_t mask = ::umask(0277);
    // 0755 under a umask of 0277 leaves 0500: the new folder can be opened and entered, but SQLite
    // cannot create a file in it.
    const os::EStatusCode status = import.Initialize(root.Path());
    ::umask(mask);
    EXPECT_EQ(status, os::kFailure);
    EXPECT_FALSE(import.IsOpen());
    // Removing the empty folder needs write permission on its parent, not on the folder itself, so
    // the clean-up works despite the mode 0500.
    EXPECT_FALSE(Exists(root.File(".Import")));
}

TEST(ProjectImportCreate, ASecondListReplacesTheRowsWithFreshIds) {
    CTempFolder root;
    CProjectImport import;
    ASSERT_EQ(import.Initialize(root.Path()), os::kSuccess);
    import.SetSubscribeList({{"a", "<a/>"}, {"b", "0"}});
    import.SetSubscribeList({{"c", "<c/>"}});
    // The first list used ids 1 and 2; "c" gets 1 because the delete emptied the table before the
    // insert.
    EXPECT_EQ(import.Connection().executestring("select group_concat(id || ':' || project_id, ',') from project_list"),
              "1:c");
    // A failing statement rolls the whole list back: the old rows stay.
    import.Connection().executenonquery(
        "create trigger refuse before insert on project_list when new.project_id = 'bad' begin "
        "select raise(abort, 'refused'); end");
    // The delete and the row "d" have already gone through when the trigger aborts on "bad". The
    // exception skips the commit, so both are undone and "c" is there again.
    EXPECT_THROW(import.SetSubscribeList({{"d", "<d/>"}, {"bad", "<x/>"}}), sqlite3x::database_error);
    EXPECT_EQ(import.Connection().executestring("select group_concat(project_id, ',') from project_list"), "c");
}

// Covers both halves of AddFile: the row it writes for a good copy, and the paths it must refuse
// without writing.
TEST(ProjectImportCreate, FilesAreRecordedByTheirCopiesSizeOnceEachAndOnlyRegularCopiesBelowTheFolder) {
    CTempFolder root;
    CTempFolder elsewhere;
    CProjectImport import;
    ASSERT_EQ(import.Initialize(root.Path()), os::kSuccess);
    root.Write(".Import/Docs/a.txt", "12345");
    EXPECT_EQ(import.AddFile("/Docs/a.txt", "d1"), os::kSuccess);
    root.Write(".Import/Docs/a.txt", "1234567");
    EXPECT_EQ(import.AddFile("/Docs/a.txt", "d2"), os::kSuccess);
    // The second call replaced the first row: the new digest, and size 7 for "1234567" instead of
    // 5. The stored path has lost its leading "/".
    EXPECT_EQ(import.Connection().executestring("select group_concat(path || ':' || md5 || ':' || size) from files"),
              "Docs/a.txt:d2:7");

    elsewhere.Write("secret.txt", "secret");
    root.Link(".Import/Docs/link.txt", elsewhere.File("secret.txt"));
    root.Link(".Import/Linked", elsewhere.Path());
    // In order: a folder, a missing file, a link as the last part, a regular file behind a linked
    // folder, two ".." paths that lead back to the good copy, and the import folder itself. The
    // linked folder and the ".." paths end at regular files, so the file type check alone would
    // accept them.
    for (const char* refused : {"/Docs", "/Docs/missing.txt", "/Docs/link.txt", "/Linked/secret.txt",
                                "/Docs/../Docs/a.txt", "/../.Import/Docs/a.txt", ""}) {
        EXPECT_EQ(import.AddFile(refused, "d"), os::kInvalidPath) << refused;
    }
    // Still only the row for Docs/a.txt, so no refused call wrote anything.
    EXPECT_EQ(import.Connection().executeint("select count(*) from files"), 1);
}

}  // namespace
}  // namespace velko::sync
