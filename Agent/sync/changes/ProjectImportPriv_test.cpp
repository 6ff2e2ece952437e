// The import's reads and writes of "import.db", written here with SQL as the application
// writes it: the project rows by column position, the stage and counters, the local files by
// content, and the rows whose paths would lead outside the import folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "Agent/sync/changes/ProjectImportPriv.h"
#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using velko::testing::CTempFolder;
using Lines = std::vector<std::pair<int, std::string>>;

// The lines of one test, with their levels (one thread).
class CKeptLines : public CLogger {
public:
    // Takes the place of the process-wide logger until the destructor puts the previous one back,
    // so two of these must be destroyed in reverse order of creation. Level 4 lets the level 1
    // lines about dropped rows through.
    CKeptLines() : m_Previous(m_Instance) {
        m_TraceLevel = 4;
        m_Instance = this;
    }
    ~CKeptLines() override { m_Instance = m_Previous; }
    // Starts a line: the level is remembered and the stream emptied, so that WriteEpilog stores
    // only this line's text with its own level.
    void WriteProlog(int level) override {
        m_Level = level;
        Reset();
    }
    void WriteEpilog() override { m_Lines.emplace_back(m_Level, m_Stream.str()); }
    void InitializeLogrotate(CRunLoop&, long long, double) override {}
    size_t Count(const std::string& part, int level) const {
        size_t n = 0;
        // The comparison binds tighter than the addition, so each line adds 1 when both its level
        // and its text match, else 0.
        for (const auto& [l, text] : m_Lines) n += l == level && text.find(part) != std::string::npos;
        return n;
    }
    Lines m_Lines;

private:
    CLogger* m_Previous;
};

class ProjectImportPrivTest : public ::testing::Test {
protected:
    // The database must exist with its schema before a test opens the import on it. The test keeps
    // its own connection, through which it plays the other program and checks what the import
    // wrote.
    void SetUp() override {
        m_Master.MakeFolder(".Import");
        m_Db.open(m_Master.File(".Import/import.db"));
        CreateImportDatabaseSchema(m_Db);
    }
    void Sql(const std::string& sql) { m_Db.executenonquery(sql); }
    void AddFile(const std::string& path, const std::string& md5, int64_t size) {
        sqlite3x::sqlite3_command command(m_Db, "insert into files (path, md5, size) values (?, ?, ?)");
        command.bind(1, path);
        command.bind(2, md5);
        command.bind(3, static_cast<long long>(size));
        command.executenonquery();
    }
    int Rows(const std::string& path) {
        sqlite3x::sqlite3_command command(m_Db, "select count(*) from files where path=?");
        command.bind(1, path);
        return command.executeint();
    }
    std::string Import() const { return m_Master.File(".Import"); }

    // Declared first, so it is in place before the other members are built and is removed only
    // after they are gone.
    CKeptLines m_Lines;
    CTempFolder m_Master;
    CTempFolder m_Elsewhere;
    sqlite3x::sqlite3_connection m_Db;
    CProjectImportPriv m_Import;
};

TEST_F(ProjectImportPrivTest, ProjectRowsAreReadByPositionUpdatedAndDeleted) {
    ASSERT_EQ(m_Import.Open(m_Master.Path()), os::kSuccess);
    EXPECT_EQ(m_Import.GetProject().m_Id, 0);
    // The total size is above the 32-bit range, so reading it as an int would not give it back.
    Sql("insert into project_list values (7, 'p7', '<request id=\"cl_sync_set_subscribe_list\"/>', 2, 10, "
        "5000000000, 4, 300, 1, 100)");
    // Added second but with the lower id, so it must be handed out first. The counters it leaves
    // out have to read as 0.
    Sql("insert into project_list (id, project_id, req_xml, status) values (3, 'p3', 'x', 0)");
    CProjectImportPriv::SProject first = m_Import.GetProject();
    EXPECT_EQ(first.m_Id, 3);
    EXPECT_EQ(first.m_ProjectId, "p3");
    EXPECT_EQ(first.m_TotalSize, 0);
    m_Import.DeleteProject(first);
    CProjectImportPriv::SProject p = m_Import.GetProject();
    EXPECT_EQ(std::make_tuple(p.m_Id, p.m_ProjectId, p.m_RequestXml, p.m_Status, p.m_TotalFiles, p.m_TotalSize,
                              p.m_MatchFiles, p.m_MatchSize, p.m_ProcessedFiles, p.m_ProcessedSize),
              std::make_tuple(int64_t(7), std::string("p7"), std::string("<request id=\"cl_sync_set_subscribe_list\"/>"),
                              2, 10, int64_t(5000000000), 4, int64_t(300), 1, int64_t(100)));
    p.m_Status = 4;
    p.m_TotalFiles = 11;
    p.m_TotalSize = 6000000000;
    p.m_MatchFiles = 5;
    p.m_MatchSize = 400;
    p.m_ProcessedFiles = 2;
    p.m_ProcessedSize = 200;
    p.m_ProjectId = "changed";  // not written
    m_Import.UpdateProject(p);
    // Row 3 is already deleted, so the query sees row 7 alone; "p7" in the result shows that the
    // changed project id was not saved.
    EXPECT_EQ(m_Db.executestring("select project_id||','||status||','||total_files||','||total_size||','||match_files||"
                                 "','||match_size||','||processed_files||','||processed_size from project_list"),
              "p7,4,11,6000000000,5,400,2,200");
    m_Import.Halt();
    // Statements on a closed connection throw to the caller.
    EXPECT_THROW(m_Import.GetProject(), sqlite3x::database_error);
}

// Another program writes the database: a project list with fewer columns than the positions
// read is a database error, the one failure the import expects.
TEST_F(ProjectImportPrivTest, AProjectListWithTooFewColumnsIsADatabaseError) {
    // Replaces the table before the import opens the database. Four columns would satisfy the
    // first reads, up to the status, but not the check for ten.
    Sql("drop table project_list");
    Sql("create table project_list (id integer primary key, project_id text, req_xml text, status integer)");
    Sql("insert into project_list values (1, 'p1', 'x', 0)");
    ASSERT_EQ(m_Import.Open(m_Master.Path()), os::kSuccess);
    EXPECT_THROW(m_Import.GetProject(), sqlite3x::database_error);
}

TEST_F(ProjectImportPrivTest, FilesAreFoundByContentAndEachCopyOnce) {
    m_Master.Write(".Import/a/one.txt", "same");
    m_Master.Write(".Import/b/two.txt", "same");
    m_Master.Write(".Import/other.txt", "other");
    // Inserted against path order, so finding "a/one.txt" first shows that the look-up sorts and
    // does not follow insertion.
    AddFile("b/two.txt", "m1", 4);
    AddFile("a/one.txt", "m1", 4);
    AddFile("other.txt", "m2", 5);
    AddFile("missing.txt", "m3", 9);
    ASSERT_EQ(m_Import.Open(m_Master.Path()), os::kSuccess);
    EXPECT_EQ(m_Import.FindFile("m1", 4), Import() + "/a/one.txt");
    // The hash alone is not enough: the size has to match too.
    EXPECT_EQ(m_Import.FindFile("m1", 5), "");
    EXPECT_EQ(m_Import.FindFile("mX", 4), "");
    // A missing file is the caller's to find out (it drops the row itself).
    EXPECT_EQ(m_Import.FindFile("m3", 9), Import() + "/missing.txt");

    std::string path;
    ASSERT_TRUE(m_Import.FindNextFile("m1", 4, path));
    EXPECT_EQ(path, "a/one.txt");
    ASSERT_TRUE(m_Import.FindNextFile("m1", 4, path));
    EXPECT_EQ(path, "b/two.txt");
    // After the last copy the answer is false and path keeps its value, so a caller can loop until
    // false and still hold the last copy found.
    EXPECT_FALSE(m_Import.FindNextFile("m1", 4, path));
    EXPECT_EQ(path, "b/two.txt");

    // RemoveFile with FindFile's path deletes exactly that row.
    m_Import.RemoveFile(m_Import.FindFile("m1", 4));
    EXPECT_EQ(Rows("a/one.txt"), 0);
    EXPECT_EQ(Rows("b/two.txt"), 1);
    EXPECT_EQ(m_Import.FindFile("m1", 4), Import() + "/b/two.txt");
    // A path outside the import folder names no row.
    m_Import.RemoveFile("/elsewhere/b/two.txt");
    EXPECT_EQ(Rows("b/two.txt"), 1);
}

TEST_F(ProjectImportPrivTest, RowsLeadingOutsideTheImportFolderAreDroppedAndNeverHandedOut) {
    const std::string secret = m_Elsewhere.Write("secret.txt", "secret");
    m_Elsewhere.Write("dir/inner.txt", "secret");
    m_Master.Write(".Import/plain.txt", "secret");
    m_Master.Link(".Import/link.txt", secret);
    m_Master.Link(".Import/linkdir", m_Elsewhere.File("dir"));
    m_Master.MakeFolder(".Import/folder.txt");
    // A FIFO shows that the check goes by file type without opening anything: opening one for
    // reading could block until a writer comes.
    ASSERT_EQ(::mkfifo(m_Master.File(".Import/fifo.txt").c_str(), 0600), 0);
    struct SCase {
        const char* path;
        const char* why;  // null: usable
    } cases[] = {
        {"../x", "not a plain relative path"},
        {"/etc/passwd", "absolute path"},
        {"link.txt", "symbolic link"},
        {"fifo.txt", "not a regular file"},
        {"folder.txt", "not a regular file"},
        {"linkdir/inner.txt", "symbolic link on the way"},
        {"./plain.txt", "not a plain relative path"},
        {"a/../plain.txt", "not a plain relative path"},
        {"a//plain.txt", "not a plain relative path"},
        {"", "empty path"},
        {"plain.txt", nullptr},
    };
    ASSERT_EQ(m_Import.Open(m_Master.Path()), os::kSuccess);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path);
        const char* why = m_Import.CheckRelativePath(c.path);
        // EXPECT_STREQ takes two null pointers as equal, which is how the usable path passes.
        EXPECT_STREQ(why, c.why);
        // All rows share one hash and size, so a single look-up has to deal with every one of
        // them. The check before this line needs no row, as it reads only the text and the disk.
        AddFile(c.path, "m", 6);
    }
    // Every hostile row sorts before "plain.txt" or after it; both look-ups pass them all.
    EXPECT_EQ(m_Import.FindFile("m", 6), Import() + "/plain.txt");
    // Starting from the only usable path, the search must find nothing more and leave the variable
    // as it was.
    std::string path = "plain.txt";
    EXPECT_FALSE(m_Import.FindNextFile("m", 6, path));
    EXPECT_EQ(path, "plain.txt");
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Rows(c.path), c.why ? 0 : 1);
        // The empty path is left out because its search text would be just "): ", which occurs in
        // the line of every dropped row.
        if (c.why && *c.path) {
            // Exactly one line for each path, although two look-ups ran: a row is reported when it
            // is deleted and is not met again.
            EXPECT_EQ(m_Lines.Count(std::string("): ") + c.path, 1), 1u);
        }
    }
    EXPECT_EQ(m_Db.executeint("select count(*) from files"), 1);
    // Nothing outside was touched.
    EXPECT_EQ(velko::testing::ReadFile(secret), "secret");
}

}  // namespace
}  // namespace velko::sync
