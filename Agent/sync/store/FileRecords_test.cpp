/*
 * Tests both records against a real database file in a temporary folder, with a clock the tests
 * can move and a logger that keeps its lines in memory. The checks compare whole rows as text,
 * which also shows the columns that must stay NULL, and look in the log for the dumps written by
 * Create and Update. StoreAnalysis plays the caller that chooses between Create and Update.
 */
#include "Agent/sync/store/FileRecords.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Agent/sync/store/SyncDb.h"
#include "Agent/sync/store/testing/SyncDbTestSupport.h"
#include "common/base/Logger.h"

namespace velko::sync {
namespace {

using testing::CClockScope;
using velko::testing::CTempDir;

class FileRecordsTest : public ::testing::Test {
protected:
    // Each test starts with a new database, since the folder belongs to the fixture object and
    // gtest builds one for each test.
    void SetUp() override { m_Db.Open(m_Dir.File("sync_r1.db")); }
    // Returns the first row of a query with its columns joined by '|', or "none" without a row.
    // NULL is spelled out, so it can be told from an empty text.
    std::string Row(const std::string& sql) {
        sqlite3x::sqlite3_command select(m_Db, sql);
        sqlite3x::sqlite3_reader r = select.executereader();
        if (!r.read()) return "none";
        std::string out;
        for (int c = 0; c < select.columncount(); ++c) {
            if (c) out += '|';
            out += r.gettype(c) == SQLITE_NULL ? std::string("NULL") : r.getstring(c);
        }
        return out;
    }

    // Members are destroyed in reverse order: the database goes first, while its folder still
    // exists.
    CTempDir m_Dir;
    CClockScope m_Clock;
    CSyncDb m_Db;
};

// What the change processing does with each analysis of a file's content.
void StoreAnalysis(CSyncDb& db, long long itemId, double entropy, const std::string& type, bool encrypted, long now) {
    CFileEntropy record(db, itemId);
    record.set_last_update(now);
    record.set_entropy(entropy);
    record.set_file_type(type);
    record.set_encrypted(encrypted);
    // Item id 0 is the sign that the constructor found no row. The id must be set before Create,
    // or the row would be stored under 0.
    if (record.item_id() == 0) {
        record.set_item_id(itemId);
        record.Create(db);
    } else {
        record.Update(db);
    }
}

TEST_F(FileRecordsTest, ASecondAnalysisUpdatesTheEntropyRowInPlace) {
    CMemoryLogger log(6);
    CFileEntropy fresh(m_Db, 42);
    EXPECT_EQ(fresh.item_id(), 0);
    // The id is 0 and yet marked as set, unlike a field that was left alone.
    EXPECT_TRUE(fresh.IsChanged(CFileEntropy::COL_ITEM_ID) && fresh.IsPresent(CFileEntropy::COL_ITEM_ID));

    StoreAnalysis(m_Db, 42, 7.5, "pdf", false, 100);
    // The five figures that the analysis did not supply are stored as NULL, not as 0.
    EXPECT_EQ(Row("select * from file_entropy"), "42|100|NULL|7.5|NULL|NULL|NULL|NULL|pdf|0");
    EXPECT_TRUE(log.Contains("Create file_entropy:  item_id=42 last_update=100 average=<n/a> entropy=7.5 "
                             "entropyLow=<n/a> entropyAvg=<n/a> HLProp=<n/a> piAprox=<n/a> file_type=pdf encrypted=0"));
    // The second analysis finds the row and takes the Update branch, so the count stays at 1 and
    // the new values replace the old ones.
    StoreAnalysis(m_Db, 42, 7.99, "unknown", true, 200);
    EXPECT_EQ(m_Db.executeint("select count(*) from file_entropy"), 1);
    EXPECT_EQ(Row("select * from file_entropy"), "42|200|NULL|7.99|NULL|NULL|NULL|NULL|unknown|1");
    EXPECT_TRUE(log.Contains("Update file_entropy:  item_id=42 last_update=200"));

    CFileEntropy loaded(m_Db, 42);
    EXPECT_EQ(loaded.item_id(), 42);
    EXPECT_DOUBLE_EQ(loaded.entropy(), 7.99);
    EXPECT_TRUE(loaded.encrypted());
    EXPECT_FALSE(loaded.IsPresent(CFileEntropy::COL_AVERAGE));
    // Update logs a line after each write, so an unchanged number of lines shows that it returned
    // early.
    const size_t lines = log.Lines().size();
    loaded.Update(m_Db);  // nothing changed: no statement, no line
    EXPECT_EQ(log.Lines().size(), lines);

    m_Db.executenonquery("delete from file_entropy");
    // The change is needed to reach the statement: with no column marked, Update would return
    // without noticing that the row is gone.
    loaded.set_average(1.0);
    try {
        loaded.Update(m_Db);
        ADD_FAILURE() << "updated a vanished row";
    } catch (const sqlite3x::database_error& e) {
        EXPECT_STREQ(e.what(), "update of non-existent file_entropy");
    }
}

TEST_F(FileRecordsTest, AKnownMd5IsStampedWithTheCurrentTime) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // The stored time of 5 is far from the test clock, so the stamp is plain to see. The NULL
    // filekey checks that the update, which rewrites that column too, keeps it NULL.
    SqliteExecute(m_Db, "insert into fsa_cached_files values (?, 'srv-1', 5, 99, NULL)", md5);
    const long now = static_cast<long>(testing::kCreationTime1970);
    CFSACachedFile file;
    ASSERT_TRUE(file.TryLoadFromMd5(m_Db, md5));
    EXPECT_EQ(file.server_id(), "srv-1");
    EXPECT_EQ(file.size(), 99);
    EXPECT_FALSE(file.has_filekey());
    EXPECT_EQ(Row("select * from fsa_cached_files"), md5 + "|srv-1|" + std::to_string(now) + "|99|NULL");
    // A second lookup 30 seconds later must move the stamp again, in the record as well as in the
    // row.
    m_Clock.Clock().Advance(30);
    CFSACachedFile again;
    ASSERT_TRUE(again.TryLoadFromMd5(m_Db, md5));
    EXPECT_EQ(again.mtime(), now + 30);
    EXPECT_EQ(Row("select mtime from fsa_cached_files"), std::to_string(now + 30));

    CFSACachedFile unknown;
    EXPECT_FALSE(unknown.TryLoadFromMd5(m_Db, "ffffffffffffffffffffffffffffffff"));
    // A failed lookup leaves the record without a single present column.
    EXPECT_EQ(unknown.Dump(), " md5=<n/a> server_id=<n/a> mtime=<n/a> size=<n/a> filekey=<n/a>");
}

TEST_F(FileRecordsTest, ACachedFilesKeyIsNeverDumpedOrLogged) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    const std::string key = "9f2c4e7a51d0b3c8";
    SqliteExecute(m_Db, "insert into fsa_cached_files values (?, 'srv-1', 5, 99, ?)", md5, key);
    // The logger starts after the insert, so the lines it holds come from the lookup and its
    // stamp.
    CMemoryLogger log(6);
    CFSACachedFile file;
    // Finding a known MD5 stamps the row, and the update is logged with the record's dump.
    ASSERT_TRUE(file.TryLoadFromMd5(m_Db, md5));
    ASSERT_TRUE(log.Contains("Update fsa_cached_files:"));
    EXPECT_EQ(file.filekey(), key);
    // The dump tells that a key is there without showing it; the accessor above still returns the
    // real value.
    EXPECT_NE(file.Dump().find(" filekey=<set>"), std::string::npos) << file.Dump();
    EXPECT_EQ(file.Dump().find(key), std::string::npos) << file.Dump();
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(FileRecordsTest, VerifyCachedFilesKeepsPresentFilesAndDropsMissingAndInvalidRows) {
    const std::string cache = m_Dir.File("cache");
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    const std::string present = "0123456789abcdef0123456789abcdef";
    // Upper-case digits are valid too, and this name has its own file, so its row must stay.
    const std::string presentUpper = "0123456789ABCDEF0123456789ABCDEF";
    const std::string missing = "fedcba9876543210fedcba9876543210";
    std::ofstream(cache + "/" + present) << "x";
    std::ofstream(cache + "/" + presentUpper) << "x";
    // Files the invalid names would reach if they became paths: they must not save their rows.
    std::ofstream(m_Dir.File("secret")) << "x";
    ASSERT_EQ(::mkdir((cache + "/sub").c_str(), 0700), 0);
    // "../secret" and "sub" would lead to things that exist, so a mere look at the disk would keep
    // their rows. Two others miss the format narrowly: one ends in 'g', one has 33 digits.
    const std::vector<std::string> invalid = {"../secret", "sub", "", "0123456789abcdef0123456789abcdeg",
                                              "0123456789abcdef0123456789abcdef0", "/etc/passwd"};
    for (const std::string& md5 : std::vector<std::string>{present, presentUpper, missing})
        SqliteExecute(m_Db, "insert into fsa_cached_files (md5) values (?)", md5);
    for (const std::string& md5 : invalid) SqliteExecute(m_Db, "insert into fsa_cached_files (md5) values (?)", md5);

    CMemoryLogger log(6);
    CFSACachedFile::VerifyCachedFiles(m_Db, cache);
    std::vector<std::string> left;
    {
        sqlite3x::sqlite3_command select(m_Db, "select md5 from fsa_cached_files order by md5");
        sqlite3x::sqlite3_reader r = select.executereader();
        while (r.read()) left.push_back(r.getstring(0));
    }
    // The upper-case name comes first because 'A' sorts before 'a' in a bytewise comparison.
    EXPECT_EQ(left, (std::vector<std::string>{presentUpper, present}));
    EXPECT_TRUE(log.Contains("CFSACachedFile::VerifyCachedFiles: " + cache));
    EXPECT_TRUE(log.Contains("CFSACachedFile::VerifyCachedFiles, delete md5: " + missing + " missing: " + cache + "/" +
                             missing));
    for (const std::string& md5 : invalid)
        EXPECT_TRUE(log.Contains("CFSACachedFile::VerifyCachedFiles, delete invalid md5: " + md5)) << md5;
    // An invalid name must be dropped before a path is made from it, so the message about a
    // missing file must not appear for it.
    EXPECT_FALSE(log.Contains("missing: " + cache + "/../secret"));
}

}  // namespace
}  // namespace velko::sync
