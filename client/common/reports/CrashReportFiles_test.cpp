/*
 * Checks the naming, selection, clean-up and contents of crash report archives, mostly against
 * real files in temporary folders. The smaller tests lay out files and compare the answer of one
 * function with them. The last test goes through a whole build: it creates databases with
 * MakeDatabase, keeps one locked, builds the archive, unpacks it with the system's tar and lets
 * IntegrityCheck open the copies. It therefore needs a "tar" program that can read bzip2.
 */
#include "client/common/reports/CrashReportFiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "client/common/reports/ReportsTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::reports {
namespace {

using velko::testing::CTempFolder;
using velko::testing::Exists;
using velko::testing::ReadFile;

TEST(CrashReportFiles, RemotePathByTypeAndUser) {
    const SReportUser withId{"42", "ann@example.com", "ann"};
    const SReportUser withoutId{"", "ann@example.com", "ann lee"};
    struct {
        SReportUser user;
        long type;
        const char* expected;
    } cases[] = {
        {withId, kCrashReport, "/crashlogs/mac/8.4.2.3/zmr/42_ann%40example.com_crash_1700.tar.bz2"},
        {withId, kBugReport, "/crashlogs/bug%20reports/mac/8.4.2.3/zmr/42_ann%40example.com_bugreport_1700.tar.bz2"},
        {withoutId, kDatabaseRebuildReport, "/crashlogs/db%20rebuilds/mac/8.4.2.3/zmr/ann%20lee_dbrebuild_1700.tar.bz2"},
        {withId, 7, "/crashlogs/mac/8.4.2.3/zmr/42_ann%40example.com_crash_1700.tar.bz2"},
        // A user part cannot add folders to the path.
        {{"", "", "../x/y"}, kCrashReport, "/crashlogs/mac/8.4.2.3/zmr/..%2Fx%2Fy_crash_1700.tar.bz2"},
    };
    // Type 7 is not in the enum and falls to the default, so its path equals that of a crash
    // report.
    for (const auto& c : cases) EXPECT_EQ(RemotePath(c.user, c.type, 1700), c.expected) << c.type;
    // The "@" stays as it is here, because only RemotePath escapes the user part.
    EXPECT_EQ(RemoteFileName(withId, kCrashReport, 9), "42_ann@example.com_crash_9.tar.bz2");
}

TEST(CrashReportFiles, NextArchiveNameCountsToElevenAndKeepsIt) {
    CTempFolder temp;
    const std::string base = temp / "Quillfen Crash Report";
    EXPECT_EQ(NextArchiveName(temp.Path()), base + ".tar.bz2");
    temp.Write("Quillfen Crash Report.tar.bz2", "");
    temp.Write("Quillfen Crash Report 1.tar.bz2", "");
    temp.Write("Quillfen Crash Report 2.tar.bz2", "");
    EXPECT_EQ(NextArchiveName(temp.Path()), base + " 3.tar.bz2");
    for (int n = 3; n <= 11; ++n) temp.Write("Quillfen Crash Report " + std::to_string(n) + ".tar.bz2", "");
    // All twelve names exist now, the plain one and 1 to 11, and the last is handed out again
    // instead of a 12.
    EXPECT_EQ(NextArchiveName(temp.Path()), base + " 11.tar.bz2");
}

TEST(CrashReportFiles, CrashFilesByProgramPrefixAndNotQueued) {
    CTempFolder temp;
    for (const char* name : {"zmrAgent_2026-01-01-000000.crash", "Brimo Quillfen_2026-01-01-000000.crash",
                             "Orsetta_x.crash", "other_2026.crash", "Quillfen Crash Report.tar.bz2"})
        temp.Write(name, "x");
    const std::string queued = temp / "Orsetta_x.crash";
    const std::vector<std::string> files =
        CrashFilesIn(temp.Path(), [&](const std::string& path) { return path == queued; });
    // Name order puts "B" before "z", whatever the order of writing. Orsetta's file drops out as
    // queued, the other two for their prefix.
    EXPECT_EQ(files, (std::vector<std::string>{temp / "Brimo Quillfen_2026-01-01-000000.crash",
                                               temp / "zmrAgent_2026-01-01-000000.crash"}));
}

TEST(CrashReportFiles, InterruptedArchiveIsDeletedNotCollected) {
    CTempFolder temp;
    temp.Write("Quillfen Crash Report.tar.bz2", "a");
    temp.Write("Quillfen Crash Report 1.tar.bz2.pending", "half");
    temp.Write("unrelated.tar.bz2", "b");
    // The unrelated archive is neither returned nor deleted: the start of the name is tested
    // before its ending.
    EXPECT_EQ(CollectArchives(temp.Path()), std::vector<std::string>{temp / "Quillfen Crash Report.tar.bz2"});
    EXPECT_FALSE(Exists(temp / "Quillfen Crash Report 1.tar.bz2.pending"));
    EXPECT_TRUE(Exists(temp / "unrelated.tar.bz2"));
}

// A database with some rows, as the agent leaves it.
void MakeDatabase(const std::string& path, sqlite3** keepOpen = nullptr, bool exclusive = false) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // In exclusive locking mode SQLite keeps its file lock after a transaction, so other
    // connections find the database busy until this one closes.
    std::string sql = exclusive ? "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;" : "";
    sql += "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('one'),('two'); DELETE FROM t WHERE a='one';";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // With keepOpen the handle passes to the caller, who must close it; an exclusive lock lasts as
    // long as that connection.
    if (keepOpen)
        *keepOpen = db;
    else
        sqlite3_close(db);
}

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    // Stays the answer when opening, preparing or stepping fails, so a failure cannot pass for
    // "ok".
    std::string answer = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    // Needed after a failed open too, since SQLite usually hands out a handle even then. The
    // statement is finalized before, or the close would be refused.
    sqlite3_close(db);
    return answer;
}

TEST(CrashReportFiles, ArchiveHoldsLogsCompactedDatabasesAndCrashFilesButNotARunningAgentsDatabase) {
    testing::CKeptLog log;
    CTempFolder temp;
    const std::string reports = temp.MakeFolder("DiagnosticReports");
    const std::string config = temp.MakeFolder("config");
    const std::string agentLog = temp.Write("logs/BrimoQuillfen.log", "agent log\n");
    temp.Write("logs/BrimoQuillfen.log.1", "older agent log\n");
    MakeDatabase(config + "/shareinfo_1.db");
    MakeDatabase(config + "/shareinfo_1.db.core");
    MakeDatabase(config + "/sync_7.db");
    sqlite3* running = nullptr;
    MakeDatabase(config + "/sync_8.db", &running, true);
    const std::string crash = temp.Write("DiagnosticReports/zmrAgent_2026-12-17-101010.crash", "Signal: 11\n");

    // The last 0 is busyTimeoutMs: the copy of sync_8.db does not wait for the lock held by
    // running.
    SCrashArchiveSources sources{reports, agentLog, config, {crash}, 0};
    CResult<SCrashArchive> archive = BuildCrashArchive(sources);
    // The lock has to last until the build is over. Closing comes ahead of the assertion, which on
    // failure would return and leave the connection open.
    sqlite3_close(running);
    ASSERT_TRUE(archive) << archive.Error().Text();
    EXPECT_EQ(archive->path, reports + "/Quillfen Crash Report.tar.bz2");
    EXPECT_EQ(archive->leftOut, std::vector<std::string>{config + "/sync_8.db"});
    EXPECT_EQ(log.Count(config + "/sync_8.db is held by a running agent, left out"), 1u) << log.All();

    const std::string listing = temp / "listing.txt";
    ASSERT_EQ(velko::testing::RunProgram({"tar", "tjf", archive->path}, "", listing), 0);
    // The order is that in which BuildCrashArchive adds members: logs, then databases pattern by
    // pattern, then crash files. sync_8.db is missing because it was held.
    EXPECT_EQ(ReadFile(listing),
              "BrimoQuillfen.log\nBrimoQuillfen.log.1\nshareinfo_1.db\nshareinfo_1.db.core\nsync_7.db\n"
              "zmrAgent_2026-12-17-101010.crash\n");
    const std::string out = temp.MakeFolder("out");
    ASSERT_EQ(velko::testing::RunProgram({"tar", "xjf", archive->path, "-C", out}), 0);
    for (const char* db : {"shareinfo_1.db", "shareinfo_1.db.core", "sync_7.db"})
        EXPECT_EQ(IntegrityCheck(out + "/" + db), "ok") << db;

    // The archive is complete (no pending file, no scratch folder); the agent's databases stay,
    // the ".core" file and the reported crash file are gone.
    EXPECT_FALSE(Exists(archive->path + ".pending"));
    EXPECT_TRUE(Exists(config + "/shareinfo_1.db"));
    EXPECT_TRUE(Exists(config + "/sync_7.db"));
    EXPECT_FALSE(Exists(config + "/shareinfo_1.db.core"));
    // No isQueued was passed, so the crash file counts as not queued and is deleted once the
    // archive is done.
    EXPECT_FALSE(Exists(crash));
    EXPECT_EQ(CrashFilesIn(reports, {}).size(), 0u);
}

}  // namespace
}  // namespace velko::reports
