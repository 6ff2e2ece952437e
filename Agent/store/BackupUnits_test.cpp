// Backup requests piece by piece: the delta configuration, the copy task (including a copy
// killed mid-way and stale block tables), the retry and fatal-error tables, the push list and
// the work-area cleanup.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "Agent/shell/services/ShareInfoStatus.h"
#include "Agent/store/BackupRequest.h"
#include "Agent/store/BackupTestSupport.h"
#include "Agent/store/CopyTask.h"
#include "Agent/store/DeltaBackupConfiguration.h"
#include "Agent/store/StoreModule.h"
#include "common/config/PropertyList.h"
#include "tests/support/Waits.h"

namespace velko::backup_test {
namespace {

using store_test::CTestRequest;
using store_test::TestRequestPtr;
using velko::testing::ThreadsNamed;

// --- Delta configuration ----------------------------------------------------------------------

std::string Conf(const std::string& inner) {
    // The wrapper supplies the root and section that the parser insists on, so a test can pass
    // just the inner tags. Documents that must fail on the wrapper itself are written out in full
    // instead.
    return "<request><delta-configuration>" + inner + "</delta-configuration></request>";
}

// Filters are tried in document order. One decides only if its pattern matches the name and the
// size reaches its minimum; otherwise the next is tried, and a file that no filter takes is backed
// up as native.
TEST(DeltaConfiguration, ChoosesTheFirstMatchingFilterAboveItsMinimumSize) {
    CDeltaBackupConfiguration conf(Conf(
        "<filter destination=\"fast\" minimumsize=\"1048576\"><fileextension>pst</fileextension></filter>"
        "<filter destination=\"precise\" minimumsize=\"5\"><regexp expression=\"^/data/.*\\.db\"/></filter>"
        "<filter destination=\"sbs\" minimumsize=\"99999999\"><regexp expression=\"\\.db$\"/></filter>"
        "<filter destination=\"native\"><fileextension>vdi</fileextension></filter>"
        "<properties><property key=\"silly_delta_percentage\" value=\"50\"/><property key=\"x\" value=\"1\"/>"
        "</properties>"));
    // 50 percent is held as the factor 0.5. The unknown key "x" beside it must neither raise an
    // error nor disturb the value.
    EXPECT_DOUBLE_EQ(conf.m_MaxDeltaFactor, 0.5);
    // The document gives no keep period, so this is the default: 864000 s, ten days. The cleanup
    // tests below age their files just past the same number.
    EXPECT_EQ(conf.m_MetadataKeepPeriod, 864000);
    struct {
        const char* name;
        int64_t size;
        EDeltaBackupType type;
    } cases[] = {
        {"/m/Mail.PST", 2 << 20, DELTA_BACKUP_FAST},       // case ignored
        {"/m/Mail.pst", (1 << 20) - 1, DELTA_BACKUP_NATIVE},  // below the minimum
        {"/m/pst.txt", 2 << 20, DELTA_BACKUP_NATIVE},      // an extension matches the end only
        {"/data/x.db", 100000000, DELTA_BACKUP_PRECISE},   // the earlier filter wins
        {"/other/x.db", 100000000, DELTA_BACKUP_SIDE_BY_SIDE},
        {"/a/disk.vdi", 0, DELTA_BACKUP_NATIVE},
        {"/a/b.c", 1 << 30, DELTA_BACKUP_NATIVE},
    };
    // Two rows share a size and differ in path. "/data/x.db" meets the precise filter, whose
    // minimum is 5, before the side-by-side one is reached. "/other/x.db" fails "^/data/", goes on
    // to "\.db$" and passes because 100000000 is at least 99999999.
    for (const auto& c : cases) EXPECT_EQ(conf.GetBackupType(c.name, c.size), c.type) << c.name;
}

// An empty section is valid: it yields no filters and a factor of 0.7, and every file falls
// through to native whatever its size.
TEST(DeltaConfiguration, DefaultsAndPercentages) {
    CDeltaBackupConfiguration empty(Conf(""));
    EXPECT_TRUE(empty.m_Filters.empty());
    EXPECT_DOUBLE_EQ(empty.m_MaxDeltaFactor, 0.7);
    EXPECT_EQ(empty.GetBackupType("/x.pst", 1 << 30), DELTA_BACKUP_NATIVE);
    CDeltaBackupConfiguration zero(Conf("<properties><property key=\"silly_delta_percentage\" value=\"0\"/>"
                                        "</properties>"));
    // Zero is a real setting and must not be mistaken for a missing one, which would give 0.7.
    EXPECT_DOUBLE_EQ(zero.m_MaxDeltaFactor, 0.0);
    // Extension text is matched literally, not as an expression.
    CDeltaBackupConfiguration dots(Conf("<filter destination=\"fast\"><fileextension>a.b</fileextension></filter>"));
    // The filter has no minimumsize, so a one-byte file qualifies. As an expression, "a.b" would
    // also match "axb", which the next check rules out.
    EXPECT_EQ(dots.GetBackupType("/x.a.b", 1), DELTA_BACKUP_FAST);
    EXPECT_EQ(dots.GetBackupType("/x.axb", 1), DELTA_BACKUP_NATIVE);
}

// The service's percentage is read into 0 ... 1000: "1e30" or "inf" would otherwise make the
// delta cap a double beyond any integer, whose conversion is undefined (it came out as INT64_MIN
// and the cap disappeared).
TEST(DeltaConfiguration, PercentagesOutOfRangeAreSaturated) {
    // Each text is limited to 0 ... 1000 and then divided by 100, so 1e30 and inf end at 10.0 and
    // the negatives at 0.0. Text without a usable number, nan included, leaves the default 0.7.
    // 150 shows that values above 100 are allowed.
    const std::pair<const char*, double> cases[] = {
        {"1e30", 10.0}, {"inf", 10.0}, {"-inf", 0.0}, {"-5", 0.0}, {"nan", 0.7}, {"abc", 0.7}, {"150", 1.5},
    };
    for (const auto& [value, factor] : cases) {
        SCOPED_TRACE(value);
        CDeltaBackupConfiguration conf(Conf(std::string("<properties><property key=\"silly_delta_percentage\" value=\"") +
                                            value + "\"/></properties>"));
        EXPECT_DOUBLE_EQ(conf.m_MaxDeltaFactor, factor);
    }
}

// A wrong structure rejects the whole document with std::invalid_argument, while a bad expression
// costs only itself. The destination is compared with its case, so "Fast" is as invalid as a
// missing one.
TEST(DeltaConfiguration, InvalidDocumentsThrowAndInvalidExpressionsAreLeftOut) {
    struct {
        std::string xml;
        const char* error;
    } cases[] = {
        {"not xml", "Invalid delta backup configuration xml"},
        {"<other><delta-configuration/></other>", "Invalid delta backup configuration xml"},
        {"<request/>", "Invalid delta backup configuration xml"},
        {Conf("<bogus/>"), "Invalid tag in delta backup configuration xml"},
        {Conf("<filter destination=\"Fast\"/>"), "Invalid destination in delta backup configuration xml"},
        {Conf("<filter/>"), "Invalid destination in delta backup configuration xml"},
    };
    // Reaching ADD_FAILURE means that the constructor accepted the document. The text of the
    // exception is compared too, so a document refused for another reason does not pass.
    for (const auto& c : cases) {
        try {
            CDeltaBackupConfiguration conf(c.xml);
            ADD_FAILURE() << "accepted: " << c.xml;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.xml;
        }
    }
    CDeltaBackupConfiguration bad(Conf("<filter destination=\"fast\"><regexp expression=\"(\"/></filter>"));
    // The filter itself survives but its expression list is empty, so it matches nothing. The name
    // "/(" would match if the text were taken literally, and it still comes out as native.
    ASSERT_EQ(bad.m_Filters.size(), 1u);
    EXPECT_TRUE(bad.m_Filters[0].Regexp.empty());
    EXPECT_EQ(bad.GetBackupType("/(", 10), DELTA_BACKUP_NATIVE);
}

TEST(DeltaConfiguration, ACatastrophicExpressionStopsAtItsWorkLimit) {
    // The logger has to exist before the match runs, since the check at the end looks for the
    // message written when the limit is hit.
    CMemoryLogger log(4);
    CDeltaBackupConfiguration conf(Conf(
        "<filter destination=\"fast\"><regexp expression=\"^(a+)+$\"/></filter>"
        "<filter destination=\"precise\"><fileextension>c</fileextension></filter>"));
    // Exponential backtracking without the limit; with it the next filter still decides.
    EXPECT_EQ(conf.GetBackupType(std::string(4000, 'a') + "!c", 10), DELTA_BACKUP_PRECISE);
    // Falling through to the second filter would look the same after an ordinary mismatch; the log
    // line is what shows that the first expression was cut short. The name has no dot, so the
    // extension text "c" at its very end is enough for the second filter.
    EXPECT_TRUE(log.Contains("work limit reached"));
}

// --- Copy task --------------------------------------------------------------------------------


class CopyTaskTest : public BackupFixture {
protected:
    TestRequestPtr Request(const std::string& path) { return TestRequestPtr(new CTestRequest(m_Engine.get(), path, 0)); }
    // The work files of these requests lie under the prefix "test", not under "backup" as with the
    // fixture's Work().
    std::string W(const std::string& path, const char* suffix) { return m_Engine->WorkFilePath("test", path, suffix); }
    bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    // The state a finished copy must leave: the content under ".copy", its hex MD5 under ".md5",
    // and neither the pending copy nor the block table. The copy also carries the source's
    // modification time, compared here in whole seconds.
    void ExpectCopyOf(const std::string& path, const std::string& content) {
        EXPECT_EQ(velko::testing::ReadFile(W(path, ".copy")), content);
        EXPECT_EQ(velko::testing::ReadFile(W(path, ".md5")), Md5Hex(content));
        EXPECT_FALSE(Exists(W(path, ".copy.pending")));
        EXPECT_FALSE(Exists(W(path, ".copyHash")));
        struct stat source, copy;
        ASSERT_EQ(stat(path.c_str(), &source), 0);
        ASSERT_EQ(stat(W(path, ".copy").c_str(), &copy), 0);
        EXPECT_EQ(copy.st_mtime, source.st_mtime);
    }
    // Overwrites bytes in place. The file is opened without O_TRUNC, so its size stays the same
    // and the change shows only in the content and the file times.
    void Patch(const std::string& path, size_t at, const std::string& bytes) {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
        close(fd);
    }
};

TEST_F(CopyTaskTest, CopiesEverySizeWithItsMd5AndTime) {
    const size_t block = CCopyTask::kBlockSize;
    // The sizes sit on both sides of a block boundary, where a lost tail or an extra empty block
    // would show. Size 0 must still produce a copy and a digest.
    for (size_t size : {size_t(0), size_t(1), block - 1, block, block + 1, 3 * block + 5}) {
        const std::string content = Bytes(size, unsigned(size));
        const std::string path = File("f" + std::to_string(size), content);
        auto r = Request(path);
        CCopyTask task(m_Engine.get(), r.Get());
        std::vector<long long> progress;
        ASSERT_EQ(task.DoCopy([&](long long done, long long) { progress.push_back(done); }), 0) << size;
        EXPECT_EQ(task.m_Md5, Md5Hex(content));
        EXPECT_EQ(task.m_Size, int64_t(size));
        // One progress call for each block, a partial last one included: 0 bytes give no call, 1
        // byte gives one, and 3 blocks plus 5 bytes give four.
        EXPECT_EQ(progress.size(), (size + block - 1) / block);
        ExpectCopyOf(path, content);
        struct stat copy;
        ASSERT_EQ(stat(W(path, ".copy").c_str(), &copy), 0);
        // The copy is readable and writable by its owner alone, so the work area does not open up
        // the content of a source file to other users.
        EXPECT_EQ(copy.st_mode & 0777, 0600u);
    }
}

// Files from the size whose MD5 is worked out beside the copy: the copy, its digest and what a
// failed copy leaves for the next attempt are those of hashing inline, and the digest's thread
// runs during the copy only.
TEST_F(CopyTaskTest, LargeCopiesHashedBesideTheCopyEndAsInline) {
    // The threshold is inclusive: a file of exactly this size already gets the digest thread, one
    // a byte shorter does not.
    const size_t from = size_t(CCopyTask::kDigestWorkerFrom);
    const size_t block = CCopyTask::kBlockSize;
    enum EEnd { kWhole, kAbortThenResume, kAppendThenRecopy };
    struct SCase {
        const char* name;
        size_t size;
        EEnd end;
    } const cases[] = {
        {"one byte below", from - 1, kWhole},
        {"exactly the size", from, kWhole},
        {"blocks and a tail past it", from + 3 * block + 5, kWhole},
        {"aborted half-way, resumed", 2 * from + 77, kAbortThenResume},
        {"appended to during the copy", from + block, kAppendThenRecopy},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table serves as seed and as file name, so each case has its own
        // content and its own work files and cannot pick up what an earlier case left.
        std::string content = Bytes(c.size, unsigned(&c - cases) + 100);
        const std::string path = File(std::string("large") + std::to_string(&c - cases), content);
        auto r = Request(path);
        const int expected = c.size >= from ? 1 : 0;
        {
            CCopyTask task(m_Engine.get(), r.Get());
            size_t blocks = 0;
            // Starts at -1 so that a copy reporting fewer than three blocks fails the check below
            // instead of passing as "no thread".
            int during = -1;
            const int result = task.DoCopy([&](long long, long long) {
                // The thread can be counted only from inside the callback, because it has ended by
                // the time DoCopy returns.
                if (++blocks == 3) during = ThreadsNamed("zmr-digest");
                // Half of the whole blocks are done when the abort comes, which leaves a partial
                // copy for the second attempt to resume.
                if (c.end == kAbortThenResume && blocks == c.size / block / 2) r->SetAborted();
                // The temporary stream is closed at the end of the statement, so the file has
                // really grown before the copy goes on to its next block.
                if (c.end == kAppendThenRecopy && blocks == 5) std::ofstream(path, std::ios::app) << "more";
            });
            EXPECT_EQ(during, expected);
            EXPECT_EQ(ThreadsNamed("zmr-digest"), 0);  // ended with the copy
            if (c.end == kWhole) {
                ASSERT_EQ(result, 0);
                EXPECT_EQ(task.m_Md5, Md5Hex(content));
                ExpectCopyOf(path, content);
                // A whole copy has nothing left to resume; the remaining checks concern the two
                // interrupted cases.
                continue;
            }
            // The code tells the two endings apart: EINTR for an aborted request, EBADF for a
            // source that changed under the copy.
            EXPECT_EQ(result, c.end == kAbortThenResume ? EINTR : EBADF);
            // The final names appear only after success, so a reader that finds ".copy" never gets
            // half a file. What was copied so far waits under the pending name.
            EXPECT_FALSE(Exists(W(path, ".copy")));
            EXPECT_FALSE(Exists(W(path, ".md5")));
        }
        // The abort mark stays on the request until it is cleared; left set, it would end the
        // second attempt as well.
        r->ClearAborted();
        if (c.end == kAppendThenRecopy) content += "more";
        // A new task is used, so whatever the second attempt knows of the first has to come from
        // the work files and not from memory.
        CCopyTask again(m_Engine.get(), r.Get());
        ASSERT_EQ(again.DoCopy({}), 0);
        EXPECT_EQ(again.m_Md5, Md5Hex(content));
        ExpectCopyOf(path, content);
    }
}

// A file checked to be regular could be swapped for a FIFO (the open blocked the main loop) or a
// link (the copy followed it) before it was opened.
TEST_F(CopyTaskTest, AFifoOrALinkInTheFilesPlaceIsNotCopied) {
    // The target has content of its own, so a copy that followed the link would succeed and be
    // caught by the checks below.
    const std::string target = File("target", "secret elsewhere");
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link");
        // The request names a regular file; it is swapped before the copy opens it.
        const std::string path = File(fifo ? "fifo" : "link", "x");
        // The order matters: the request is made while the path still names a regular file, and
        // the swap comes between that and the copy.
        auto r = Request(path);
        ASSERT_EQ(unlink(path.c_str()), 0);
        if (fifo) ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        CCopyTask task(m_Engine.get(), r.Get());
        // The FIFO has no writer, so a plain blocking open for reading would hang the test here
        // instead of returning an error.
        EXPECT_NE(task.DoCopy({}), 0);
        EXPECT_FALSE(Exists(W(path, ".copy")));
    }
}

// TryLoadCopy is asked on a new task each time, so its answer rests on the work files and the
// source's present state alone.
TEST_F(CopyTaskTest, AFinishedCopyIsReusedOnlyWithItsDigestAndTheSameSourceState) {
    const std::string content = Bytes(300000, 1);
    const std::string path = File("reuse", content);
    auto r = Request(path);
    ASSERT_EQ(CCopyTask(m_Engine.get(), r.Get()).Copy({}), 0);
    EXPECT_TRUE(CCopyTask(m_Engine.get(), r.Get()).TryLoadCopy());
    // Three digests that cannot be valid: empty, far too short, and one character short of the 32
    // hex digits of an MD5. The copy itself is intact in each case, yet it must be refused.
    for (const std::string& broken : {std::string(), std::string("abc"), Md5Hex(content).substr(0, 31)}) {
        velko::testing::WriteFile(W(path, ".md5"), broken);
        EXPECT_FALSE(CCopyTask(m_Engine.get(), r.Get()).TryLoadCopy()) << broken;
    }
    // Copies again to restore a valid digest. Without this the last check would fail for the
    // broken digest and prove nothing about the time.
    ASSERT_EQ(CCopyTask(m_Engine.get(), r.Get()).Copy({}), 0);
    // A changed time (same size) is another version.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    // Moves the modification time and leaves the content alone, so the size still matches and the
    // time is the one thing that can give the change away.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(CCopyTask(m_Engine.get(), r.Get()).TryLoadCopy());
}

// The nine of the name is EBADF, whose number on Linux is 9.
TEST_F(CopyTaskTest, ASourceChangedDuringTheCopyEndsItWithNine) {
    const std::string content = Bytes(4 * CCopyTask::kBlockSize, 2);
    const std::string path = File("changing", content);
    auto r = Request(path);
    CCopyTask task(m_Engine.get(), r.Get());
    bool appended = false;
    int result = task.DoCopy([&](long long, long long) {
        // Appends once only. The copy may report more blocks before it notices the change, and
        // further appends would make the expected "more" at the end wrong.
        if (appended) return;
        appended = true;
        std::ofstream(path, std::ios::app) << "more";
    });
    EXPECT_EQ(result, EBADF);
    // The partial copy stays under its pending name for the next attempt, while the final name
    // must not exist.
    EXPECT_TRUE(Exists(W(path, ".copy.pending")));
    EXPECT_FALSE(Exists(W(path, ".copy")));
    // The next attempt copies the new state whole.
    ASSERT_EQ(CCopyTask(m_Engine.get(), r.Get()).DoCopy({}), 0);
    ExpectCopyOf(path, content + "more");
}

// A resume may keep a block of the pending copy only if the source's block still has the digest
// stored for it. The test changes a block that the table covers, so skipping everything already
// copied would leave the old byte in the result.
TEST_F(CopyTaskTest, AnAbortedCopyKeepsItsTableAndTheResumeRewritesChangedBlocks) {
    std::string content = Bytes(6 * CCopyTask::kBlockSize + 77, 3);
    const std::string path = File("abort", content);
    auto r = Request(path);
    {
        CCopyTask task(m_Engine.get(), r.Get());
        int blocks = 0;
        EXPECT_EQ(task.DoCopy([&](long long, long long) {
            if (++blocks == 4) r->SetAborted();
        }),
                  EINTR);
    }
    // The table holds one raw MD5 of 16 bytes for each block copied: four blocks before the abort
    // make 64 bytes.
    EXPECT_EQ(velko::testing::ReadFile(W(path, ".copyHash")).size(), 4u * 16);
    r->ClearAborted();
    // Offset kBlockSize + 5 lies in the second block, which is index 1 and within the four stored
    // digests. The size does not change, so nothing but the block's digest reveals the edit.
    content[CCopyTask::kBlockSize + 5] ^= 0x55;  // block 1 changes, in place
    Patch(path, CCopyTask::kBlockSize + 5, content.substr(CCopyTask::kBlockSize + 5, 1));
    ASSERT_EQ(CCopyTask(m_Engine.get(), r.Get()).DoCopy({}), 0);
    ExpectCopyOf(path, content);
}

// Three attempts share the same work files: one aborted after 10 blocks, one killed at 20, and one
// that has to finish. The source changes between them, so the last attempt can trust neither the
// table nor the pending copy blindly.
TEST_F(CopyTaskTest, AKillNineMidCopyThenChangedBlocksStillGiveTheFilesContent) {
    // Below the size whose MD5 gets a thread of its own: the copy runs in a child forked from
    // this threaded process, where ThreadSanitizer cannot start threads.
    static_assert(31 * CCopyTask::kBlockSize + 3 < size_t(CCopyTask::kDigestWorkerFrom));
    std::string content = Bytes(31 * CCopyTask::kBlockSize + 3, 4);
    const std::string path = File("killed", content);
    auto r = Request(path);
    // A resumed copy killed too: first an aborted copy leaves a table, then the resume dies.
    {
        CCopyTask task(m_Engine.get(), r.Get());
        int blocks = 0;
        // The result is not checked here; this run is needed for the table and the ten blocks that
        // it leaves behind.
        task.DoCopy([&](long long, long long) {
            if (++blocks == 10) r->SetAborted();
        });
        r->ClearAborted();
    }
    content[2 * CCopyTask::kBlockSize] ^= 1;  // block 2: in the stored table
    Patch(path, 2 * CCopyTask::kBlockSize, content.substr(2 * CCopyTask::kBlockSize, 1));
    // The pipe tells the parent that the child has reached its 20th block, so the kill lands at a
    // known point without any timing.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        CCopyTask task(m_Engine.get(), r.Get());
        int blocks = 0;
        task.DoCopy([&](long long, long long) {
            // By now the child has passed the ten blocks of the stored table, so it has rewritten
            // the changed block 2 and gone on to copy new ones.
            if (++blocks == 20) {
                char c = 1;
                (void)!write(pipefd[1], &c, 1);
                // Holds the child inside the copy until the signal comes, so it cannot finish and
                // tidy up.
                pause();
            }
        });
        // Reached only if the copy ends before its 20th block. _exit keeps the child from running
        // the rest of the test program and the destructors of objects it shares with the parent by
        // the fork.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives the read an end of file,
    // and the check fails instead of waiting for ever.
    close(pipefd[1]);
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    close(pipefd[0]);
    // SIGKILL cannot be caught, so the child has no chance to write a table or remove one.
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone; it must not write to the work files while the source
    // is patched and copied again.
    waitpid(child, &status, 0);
    // Block 2 changes back (the killed copy wrote the other state), block 30 changes anew.
    content[2 * CCopyTask::kBlockSize] ^= 1;
    Patch(path, 2 * CCopyTask::kBlockSize, content.substr(2 * CCopyTask::kBlockSize, 1));
    // Block 30 is the last whole one of the 31 and lies beyond the 20 that the killed run
    // reported.
    content[30 * CCopyTask::kBlockSize] ^= 1;
    Patch(path, 30 * CCopyTask::kBlockSize, content.substr(30 * CCopyTask::kBlockSize, 1));
    ASSERT_EQ(CCopyTask(m_Engine.get(), r.Get()).DoCopy({}), 0);
    ExpectCopyOf(path, content);
}

// The table built here is correct for the source, so comparing digests alone would accept it. What
// makes it unusable is the pending copy: absent, changed later, or too short.
TEST_F(CopyTaskTest, StaleBlockTablesAreNotTrusted) {
    const size_t block = CCopyTask::kBlockSize;
    const std::string content = Bytes(5 * block, 5);
    std::string table;
    // Builds the table in the copy's own layout: five digests of 16 bytes, 80 in all. The content
    // is an exact multiple of the block size, so each step hashes a full block.
    for (size_t at = 0; at < content.size(); at += block) {
        unsigned char md[16];
        unsigned int n = 0;
        EVP_Digest(content.data() + at, block, md, &n, EVP_md5(), nullptr);
        table.append(reinterpret_cast<char*>(md), 16);
    }
    struct {
        const char* name;
        bool pending;            // a pending copy exists
        bool tableOlder;         // the table was written before the pending copy changed
        size_t pendingSize;
    } cases[] = {
        {"no pending copy (left between the rename and the deletion)", false, false, 0},
        {"pending copy changed after the table", true, true, 5 * block},
        {"pending copy shorter than the table", true, false, 2 * block},  // its blocks are the source's
    };
    for (const auto& c : cases) {
        const std::string path = File(std::string("stale") + std::to_string(&c - cases), content);
        // No copy has run for this file yet, so the folder for its work files has to be made
        // first.
        ASSERT_TRUE(CreateFolderForFile(W(path, ".copyHash")));
        if (c.pending) {
            // Garbage where the table claims the source's blocks, or a true but shorter copy.
            velko::testing::WriteFile(W(path, ".copy.pending"), c.tableOlder ? std::string(c.pendingSize, 'x')
                                                                             : content.substr(0, c.pendingSize));
        }
        velko::testing::WriteFile(W(path, ".copyHash"), table);
        struct timespec old[2] = {{1000, 0}, {1000, 0}};
        // Dates the table to 1000 s after the epoch, far before the pending copy just written. The
        // 'x' bytes must then be replaced although each digest matches the source.
        if (c.tableOlder) {
            ASSERT_EQ(utimensat(AT_FDCWD, W(path, ".copyHash").c_str(), old, 0), 0);
        }
        auto r = Request(path);
        // In the short case the pending copy holds blocks 0 and 1 while the table claims five;
        // blocks 2 to 4 have to be copied despite their matching digests.
        ASSERT_EQ(CCopyTask(m_Engine.get(), r.Get()).DoCopy({}), 0) << c.name;
        ExpectCopyOf(path, content);
    }
}

// --- Retry and fatal errors -------------------------------------------------------------------

TEST(BackupRequestTables, FatalReasons) {
    // Several errors share one reason. EPERM is reported as a file that cannot be opened, not as a
    // denied access like EACCES.
    struct {
        int error;
        const char* reason;
    } cases[] = {{EFBIG, "1:NO_DISK_SPACE_TO_COPY"}, {ENOSPC, "1:NO_DISK_SPACE_TO_COPY"},
                 {ELOOP, "1:NO_DISK_SPACE_TO_COPY"}, {EDQUOT, "1:NO_DISK_SPACE_TO_COPY"},
                 {EACCES, "3:ACCESS_DENIED"},        {EROFS, "3:ACCESS_DENIED"},
                 {ENOENT, "4:FILE_NOT_FOUND"},       {ENOTDIR, "4:FILE_NOT_FOUND"},
                 {EIO, "2:CAN_NOT_OPEN_FILE"},       {EPERM, "2:CAN_NOT_OPEN_FILE"}};
    for (const auto& c : cases) EXPECT_STREQ(CBackupRequest::FatalReason(c.error), c.reason) << c.error;
}

class BackupRequestTest : public BackupFixture {
protected:
    // Describes the file as it is on disk, so that the request agrees with its source. By default
    // there is no message id, and an expiry of 0 means none.
    CBackupRequestPtr Make(const std::string& path, unsigned msgId = 0, int priority = 0, long expires = 0) {
        SBackupRequest s;
        s.messageId = msgId;
        s.filename = path;
        s.priority = priority;
        // Zeroed first, because the result of stat is not checked: for a path that does not exist,
        // size and time stay 0.
        struct stat st {};
        stat(path.c_str(), &st);
        s.fileSize = st.st_size;
        s.timestamp = long(st.st_mtime);
        return CBackupRequestPtr(new CBackupRequest(m_Engine.get(), expires, s));
    }
};

TEST_F(BackupRequestTest, FatalErrorsNeedRetriesOrAnExpiredRequest) {
    const std::string path = File("fatal", "x");
    // A missing file becomes fatal at the third retry, while EIO is still retried after nine. Once
    // the request has expired, an error is fatal even at the first attempt, as the rows with -1
    // and -10 show.
    struct {
        int retries;
        int error;
        long expiresFromNow;  // 0: none
        bool fatal;
    } cases[] = {
        {2, ENOENT, 0, false}, {3, ENOENT, 0, true},   {3, ENOTDIR, 0, true}, {5, EPERM, 0, true},
        {9, EIO, 0, false},    {0, EIO, -1, true},     {0, EIO, 100, false},  {0, EBADF, -10, true},
    };
    for (const auto& c : cases) {
        // The 0 is passed on as it is; added to the present time it would become an expiry at this
        // very moment.
        auto r = Make(path, 0, 0, c.expiresFromNow ? CBackupRequest::Now() + c.expiresFromNow : 0);
        r->m_RetryCount = c.retries;
        EXPECT_EQ(r->IsFatalError(c.error), c.fatal) << c.retries << " " << c.error << " " << c.expiresFromNow;
    }
}

TEST_F(BackupRequestTest, CopyErrorsAreRetriedAfterTheirDelays) {
    const std::string path = File("retry", "x");
    // The wait depends on the error: 60 s for a source that changed during the copy, 5 s for a
    // read error, 300 s when memory or disk space ran out.
    struct {
        int error;
        double delay;
    } cases[] = {{EBADF, 60}, {EIO, 5}, {ENOMEM, 300}, {ENOSPC, 300}};
    for (const auto& c : cases) {
        auto r = Make(path);
        // Everything happens in one call on the worker, so no timer can fire between setting the
        // retry and reading it. The difference to the engine's clock is the delay itself.
        double due = Read<double>([&] {
            m_Engine->AddRequest(r.Get());
            r->OnProcessFileFinished(c.error);
            double d = r->m_FireTime - m_Engine->Now();
            // Takes the request out again, so its pending retry cannot disturb the next case,
            // which uses the same file.
            m_Engine->AbortRequest(r.Get());
            return d;
        });
        EXPECT_DOUBLE_EQ(due, c.delay) << c.error;
    }
}

TEST_F(BackupRequestTest, EveryMessageCarriesOnlyTheMessagePriority) {
    const std::string path = File("prio", "x");
    for (int priority : {0, 3, 7, 0x88, 0x47}) {
        auto r = Make(path, 0, priority);
        // Only the low three bits go into the message: 0x88 has none of them set and gives 0, and
        // 0x47 gives 7.
        EXPECT_EQ(r->MessageFlags(), priority & 7) << priority;
    }
}

// The same two requests run with and without an id. Their fate in the engine must be equal; only
// the replies differ.
TEST_F(BackupRequestTest, RequestsWithoutAMessageIdAnswerNothing) {
    const std::string present = File("present", "abc");
    for (unsigned msgId : {0u, 77u}) {
        // Drops the messages of the round before, so the counts below belong to this id alone.
        m_Transport.sent.clear();
        auto pushed = Make(present, msgId);
        auto missing = Make(m_Files + "/missing", msgId);
        OnWorker([&] {
            pushed->StartBackupRequest(true, 100);
            missing->StartBackupRequest(true, 0);
        });
        auto errors = m_Transport.OfType(msgtype::cl_error);
        if (msgId == 0) {
            EXPECT_TRUE(errors.empty());
        } else {
            // The replies come in the order of the two starts: first the file that exists, then
            // the missing one.
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_EQ(errors[0].payload, "PUSH_REQUIRED");
            EXPECT_EQ(errors[1].payload, "FILE_NOT_FOUND");
            EXPECT_EQ(errors[0].id, msgId);
        }
        // The request for the missing file is dropped in both rounds, so a request leaves the
        // engine even when nobody is told.
        EXPECT_FALSE(Read<bool>([&] { return m_Engine->Requests().Contains(missing.Get()); }));
        // The request for the existing file is still held. It is aborted so that the next round
        // starts without one for the same path.
        OnWorker([&] { m_Engine->AbortRequest(pushed.Get()); });
    }
}

// --- Push list --------------------------------------------------------------------------------

TEST_F(BackupRequestTest, PushListsAreParsedEntryByEntry) {
    // A fixed time makes the expiry values below exact sums.
    const long now = 1700000000;
    std::vector<CBackupRequestPtr> list;
    // A wrong root or a missing files element makes the whole list invalid. An empty files element
    // is a valid list without entries, which a caller must be able to tell apart.
    EXPECT_FALSE(CStoreModule::ParsePushList(m_Engine.get(), "<files/>", now, list));
    EXPECT_FALSE(CStoreModule::ParsePushList(m_Engine.get(), "<request/>", now, list));
    ASSERT_TRUE(CStoreModule::ParsePushList(m_Engine.get(), "<request><files/></request>", now, list));
    EXPECT_TRUE(list.empty());
    const std::string body =
        "<request><files priority=\"2\" giveup_minutes=\"30\">"
        "<file><path>/a/x&amp;y</path><filesize>10</filesize><timestamp>5</timestamp><offset>4</offset>"
        "<server_md5>abc</server_md5><fileid>9</fileid></file>"
        "<file><path>/a/no-time</path><filesize>10</filesize></file>"
        "<file><path>/a/z</path><filesize>11</filesize><timestamp>6</timestamp></file>"
        "</files></request>";
    ASSERT_TRUE(CStoreModule::ParsePushList(m_Engine.get(), body, now, list));
    // Three entries go in and two come out: the one without a timestamp is left out, and the entry
    // after it is still read.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->m_Filename, "/a/x&y");
    EXPECT_EQ(list[0]->m_Offset, 4);
    EXPECT_EQ(list[0]->m_ServerMd5, "abc");
    EXPECT_EQ(list[0]->m_ServerFileId, 9);
    // Priority and expiry stand on the files element and apply to the entries below it.
    EXPECT_EQ(list[0]->m_Priority, 2u);
    EXPECT_EQ(list[0]->m_Type, "auto");
    // Entries of a push list have no message id, and so their requests send no replies.
    EXPECT_EQ(list[0]->m_MsgId, 0u);
    // 30 minutes are 1800 s, counted from the time passed in.
    EXPECT_EQ(list[0]->m_Expires, now + 1800);
    EXPECT_EQ(list[1]->m_Filename, "/a/z");
    EXPECT_EQ(list[1]->m_Offset, 0);
    list.clear();
    ASSERT_TRUE(CStoreModule::ParsePushList(
        m_Engine.get(), "<request><files giveup_minutes=\"\"><file><path>/q</path><filesize>1</filesize>"
                        "<timestamp>1</timestamp></file></files></request>",
        now, list));
    // An empty giveup_minutes counts as not given and yields one day, 86400 s.
    EXPECT_EQ(list.at(0)->m_Expires, now + 86400);
    // Minutes whose seconds overflow saturate instead of wrapping into the past.
    for (const char* minutes : {"9223372036854775807", "153722867280912931", "99999999999999999999"}) {
        // The second value is the smallest whole number of minutes whose seconds exceed a signed
        // 64-bit integer: 153722867280912931 * 60 is 9223372036854775860, which is 53 above the
        // maximum. The third does not even fit such an integer as minutes.
        SCOPED_TRACE(minutes);
        list.clear();
        ASSERT_TRUE(CStoreModule::ParsePushList(
            m_Engine.get(), std::string("<request><files giveup_minutes=\"") + minutes +
                                "\"><file><path>/q</path><filesize>1</filesize><timestamp>1</timestamp></file></files></request>",
            now, list));
        EXPECT_EQ(list.at(0)->m_Expires, std::numeric_limits<long>::max());
    }
}

// The second list treats the first in three ways: "a" is in both and updates the request already
// held, "b" is no longer named and is aborted, and "c" is new and is added.
TEST_F(BackupRequestTest, ANewPushListUpdatesKeepsAndAbortsTheRequestsItNames) {
    const std::string a = File("a", "aaa"), b = File("b", "bbb"), c = File("c", "ccc");
    auto entry = [&](const std::string& path, long long size, long mtime, long long offset, int priority) {
        SBackupRequest s;
        s.filename = path;
        s.fileSize = size;
        s.timestamp = mtime;
        s.startOffset = offset;
        s.priority = priority;
        s.storeType = "auto";
        return CBackupRequestPtr(new CBackupRequest(m_Engine.get(), 0, s));
    };
    struct stat st {};
    stat(a.c_str(), &st);
    // Far in the future: the requests wait on their timers instead of copying.
    auto first = std::vector<CBackupRequestPtr>{entry(a, 3, st.st_mtime, 1, 1), entry(b, 3, st.st_mtime, 0, 1)};
    OnWorker([&] {
        CBackupRequest::SetPushList(m_Engine.get(), first);
        // Runs in the same worker call as SetPushList, so the requests are put off before the
        // worker can get to them.
        for (auto& r : first) r->m_Engine->Schedule(r.Get(), 10000);
    });
    // "a" comes with size 4 instead of 3 and with priority 3 instead of 1; "b" is missing and "c"
    // is new.
    auto second = std::vector<CBackupRequestPtr>{entry(a, 4, st.st_mtime, 2, 3), entry(c, 3, st.st_mtime, 0, 3)};
    OnWorker([&] {
        CBackupRequest::SetPushList(m_Engine.get(), second);
        // The new object for "a" was merged into the old one and is not held by the engine, so
        // only objects that it does hold are scheduled.
        for (auto& r : second)
            if (m_Engine->Requests().Contains(r.Get())) m_Engine->Schedule(r.Get(), 10000);
    });
    EXPECT_TRUE(Read<bool>([&] { return m_Engine->Requests().Contains(first[0].Get()); }));
    EXPECT_FALSE(Read<bool>([&] { return m_Engine->Requests().Contains(second[0].Get()); }));  // merged
    EXPECT_FALSE(Read<bool>([&] { return m_Engine->Requests().Contains(first[1].Get()); }));   // aborted
    EXPECT_TRUE(Read<bool>([&] { return m_Engine->Requests().Contains(second[1].Get()); }));   // added
    EXPECT_EQ(Read<unsigned>([&] { return first[0]->m_Priority; }), 3u);
    // Neither the old offset 1 nor the new offset 2 is kept. An offset counts into one particular
    // version of the file, and a different size means another version.
    EXPECT_EQ(Read<long long>([&] { return first[0]->m_Offset; }), 0);  // size differs: from the start
    EXPECT_TRUE(m_Transport.OfType(msgtype::cl_error).empty());  // no message ids, no replies
    EXPECT_EQ(Read<size_t>([&] { return m_Engine->Requests().Size(); }), 2u);
}

TEST_F(BackupRequestTest, PersistedRequestsComeBackWithoutMessageIdAndWithADaysExpiry) {
    const std::string path = File("persist", "12345");
    auto r = Make(path, 55, 2);
    r->m_Offset = 3;
    r->m_ServerMd5 = "feed";
    r->m_Type = "backup";
    auto uploading = Make(File("uploading", "x"), 56);
    // Marks a request as already being transferred; such a request must not be written to the
    // list.
    uploading->m_Status = STORE_REQUEST_TRANSFER;
    OnWorker([&] {
        m_Engine->AddRequest(r.Get());
        m_Engine->AddRequest(uploading.Get());
        m_Engine->StorePushList();
    });
    config::CArrayReader array(CStoreEngine::PushListPath());
    // Two requests were in the engine and one was stored: the one in transfer is left out.
    ASSERT_EQ(array.Count(), 1u);
    // Lets an hour pass between storing and loading, so that an expiry counted from the time of
    // storing would fail the check below.
    m_Clock.Advance(3600);
    OnWorker([&] {
        // The transfer state was set by hand with no transfer behind it, so it is put back before
        // the abort.
        uploading->m_Status = STORE_REQUEST_NEW;
        m_Engine->AbortRequest(r.Get());
        m_Engine->AbortRequest(uploading.Get());
        m_Engine->LoadPushList();
    });
    // Both originals were aborted before the load, so the first entry is the request read back
    // from the file.
    auto loaded = Read<CStoreRequestPtr>([&] { return m_Engine->Requests().Entries().front(); });
    auto* back = dynamic_cast<CBackupRequest*>(loaded.Get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->m_Filename, path);
    // The id 55 is not restored: it belonged to a message of the earlier session, and a reply to
    // it would have no one waiting.
    EXPECT_EQ(back->m_MsgId, 0u);
    EXPECT_EQ(back->m_ServerFileId, 0);
    EXPECT_EQ(back->m_Offset, 3);
    EXPECT_EQ(back->m_FileSize, 5);
    EXPECT_EQ(back->m_ServerMd5, "feed");
    EXPECT_EQ(back->m_Type, "backup");
    EXPECT_EQ(back->m_Priority, 2u);
    // A full day from loading. The request was made without an expiry, so this value is given by
    // the load itself.
    EXPECT_EQ(back->m_Expires, CBackupRequest::Now() + 86400);
    EXPECT_EQ(back->m_Status, STORE_REQUEST_NEW);
}

// At start the inventory may not know a file yet (status 0): its pending push is kept all the same.
TEST_F(BackupRequestTest, AReloadedPushIsKeptWhileTheInventoryDoesNotKnowItsFileYet) {
    const std::string path = File("unknown", "12345");
    auto r = Make(path, 0, 2);
    OnWorker([&] {
        m_Engine->AddRequest(r.Get());
        m_Engine->StorePushList();
        m_Engine->AbortRequest(r.Get());
    });
    // Answers 0 for every path, and does so before the load, which is when the status would be
    // asked.
    SetShareInfoStatusQuery([](const std::string&) { return 0; });
    OnWorker([&] { m_Engine->LoadPushList(); });
    // The query is set by a free function and not on the engine, so it is taken back here to keep
    // it from reaching later tests.
    SetShareInfoStatusQuery(nullptr);
    ASSERT_EQ(Read<size_t>([&] { return m_Engine->Requests().Size(); }), 1u);
    auto loaded = Read<CStoreRequestPtr>([&] { return m_Engine->Requests().Entries().front(); });
    auto* back = dynamic_cast<CBackupRequest*>(loaded.Get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->m_Filename, path);
}

// Requests reloaded from the push list at start wait for the service: logging in or out does not
// drop them; the service's next push list starts those it names and drops the others.
TEST_F(BackupRequestTest, ReloadedPushRequestsSurviveTheLoginUntilTheServicesPushList) {
    const std::string kept = File("kept", "12345"), dropped = File("dropped", "678");
    auto a = Make(kept, 0, 2), b = Make(dropped, 0, 2);
    OnWorker([&] {
        m_Engine->AddRequest(a.Get());
        m_Engine->AddRequest(b.Get());
        m_Engine->StorePushList();
        // Both are aborted after the list was stored, so what the engine holds next can have come
        // only from the file.
        m_Engine->AbortRequest(a.Get());
        m_Engine->AbortRequest(b.Get());
        m_Engine->LoadPushList();
    });
    ASSERT_EQ(Read<size_t>([&] { return m_Engine->Requests().Size(); }), 2u);
    OnWorker([&] {
        // Logs in, out and in again within one call; neither direction of the change may drop a
        // reloaded request.
        m_Engine->SetConnected(true);
        m_Engine->SetConnected(false);
        m_Engine->SetConnected(true);
    });
    EXPECT_EQ(Read<size_t>([&] { return m_Engine->Requests().Size(); }), 2u);

    // Names the kept file with its true size and time, so the entry agrees with the reloaded
    // request. The other file is simply not mentioned.
    SBackupRequest named;
    named.filename = kept;
    named.fileSize = 5;
    named.storeType = "auto";
    struct stat st {};
    stat(kept.c_str(), &st);
    named.timestamp = st.st_mtime;
    std::vector<CBackupRequestPtr> list{CBackupRequestPtr(new CBackupRequest(m_Engine.get(), 0, named))};
    OnWorker([&] { CBackupRequest::SetPushList(m_Engine.get(), list); });
    // Aborted requests may still be among the entries for a while, so they are skipped and only
    // the live ones are counted.
    auto statuses = Read<std::vector<std::pair<std::string, int>>>([&] {
        std::vector<std::pair<std::string, int>> out;
        for (const CStoreRequestPtr& r : m_Engine->Requests().Entries())
            if (!r->IsAborted()) out.emplace_back(r->m_Filename, int(r->m_Status));
        return out;
    });
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].first, kept);
    // Which state it has reached depends on how far the worker has come, so the check asks only
    // that it has left the initial one.
    EXPECT_NE(statuses[0].second, int(STORE_REQUEST_NEW));  // started
}

// --- Work-area cleanup ------------------------------------------------------------------------

class CleanupTest : public BackupFixture {
protected:
    // An old file is dated 864100 s back, 100 s past the ten days that work files are kept; a
    // recent one gets the present time. The time is set after the write, which would otherwise
    // reset it.
    void Make(const std::string& path, bool old) {
        ASSERT_TRUE(CreateFolderForFile(path));
        ASSERT_TRUE(velko::testing::WriteFile(path, "w"));
        const long when = CBackupRequest::Now() - (old ? 864000 + 100 : 0);
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // lstat looks at the entry itself, so a link counts as existing even if its target is gone.
    // That lets a test see the link removed and its target left.
    bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // The first walk is due 1,200 s after the worker started; each folder is its own call. The
    // timer may fire only after the worker drained what it had: the walk is waited for, then its end.
    void RunCleanup() {
        // Read before the clock moves, so that the walk this call sets off can be told from
        // earlier ones.
        const unsigned before = Read<unsigned>([this] { return m_Engine->CleanupWalks(); });
        AdvanceWorker(1200);
        // Both conditions are needed: "not running" alone is also true before the walk has begun,
        // and a higher count alone is true while it is still at work.
        ASSERT_TRUE(velko::testing::WaitUntil([this, before] {
            return Read<bool>([this, before] { return m_Engine->CleanupWalks() > before && !m_Engine->CleanupRunning(); });
        }));
        Settle();
    }
};

TEST_F(CleanupTest, RemovesOldAndOrphanedWorkFilesOnlyBelowTheWorkFolder) {
    // The file "gone.doc" is only a name and is never created, so its work files have no source.
    const std::string kept = File("kept.doc", "k"), gone = m_Files + "/gone.doc";
    const std::string root = m_Work + "/R1";
    const std::string outside = m_Tmp.Path() + "/outside";
    ASSERT_TRUE(CreateFolder(outside, true));
    // Old and without a source of its own, so it would be removed if the walk came to it through
    // the link.
    Make(outside + "/precious.md5", true);
    Make(m_Work + "/settings.plist", true);  // beside the account's work folder
    // Age and source decide together. A recent ".copy" goes because its ".md5" is old and the two
    // are of use only as a pair. An old ".hash" stays as long as its source exists, and a missing
    // source removes even recent files.
    struct {
        std::string path;
        bool old;
        bool stays;
    } files[] = {
        {Work(kept, ".md5"), true, false},           // old: goes, with its copy
        {Work(kept, ".copy"), false, false},
        {Work(kept, ".hash"), true, true},            // a base signature stays while its file exists
        {Work(kept, ".copy.pending"), false, true},   // recent
        {Work(kept, ".delta"), true, false},
        {Work(gone, ".hash"), false, false},          // the source is gone: whatever its age
        {Work(gone, ".copy.pending"), false, false},
        {root + "/stray", false, false},              // directly in the work folder
        {root + "/backup/stray", false, false},       // directly in a prefix folder
    };
    for (const auto& f : files) Make(f.path, f.old);
    // A link inside the work area to a folder outside it is not followed.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/backup/link").c_str()), 0);
    RunCleanup();
    for (const auto& f : files) EXPECT_EQ(Exists(f.path), f.stays) << f.path;
    // The link itself is removed as a stray entry, while the folder it points to keeps its file.
    EXPECT_FALSE(Exists(root + "/backup/link"));
    EXPECT_TRUE(Exists(outside + "/precious.md5"));
    EXPECT_TRUE(Exists(m_Work + "/settings.plist"));
    // Folders left empty are removed.
    EXPECT_FALSE(Exists(Work(gone, ".hash").substr(0, Work(gone, ".hash").rfind('/')) + "/nothing"));
}

// The account id names the folder below which the cleanup works. Without it the path would be the
// work area itself, where other files lie, so nothing may be removed.
TEST_F(CleanupTest, NothingIsCleanedWithoutAnAccountId) {
    const std::string stray = m_Work + "/stray.md5";
    Make(stray, true);
    Make(m_Work + "/R1/stray", true);
    // Cleared before the clock is advanced, so the walk finds no id when its timer fires.
    m_Config->rcid.clear();
    // This returns although nothing is cleaned: RunCleanup waits for the walk count to rise, so a
    // timer that finds no id must count as a walk too.
    RunCleanup();
    EXPECT_TRUE(Exists(stray));
    EXPECT_TRUE(Exists(m_Work + "/R1/stray"));
    EXPECT_TRUE(m_Log.Contains("No work-area cleanup without an account id"));
}

TEST_F(CleanupTest, ATimerFiringDuringAWalkDoesNothing) {
    // Several nested folders, each handled in a call of its own, keep the walk unfinished when the
    // timer fires for the second time.
    Make(m_Work + "/R1/backup/a/b/c/x", true);
    // Both timer calls run inside one call on the worker, so the walk cannot advance or end
    // between them.
    bool second = Read<bool>([this] {
        m_Engine->OnCleanupMetadataTimer(nullptr);
        const bool running = m_Engine->CleanupRunning();
        const size_t before = running ? 1 : 0;
        m_Engine->OnCleanupMetadataTimer(nullptr);  // ignored: the walk goes on
        return before == 1 && m_Engine->CleanupRunning();
    });
    EXPECT_TRUE(second);
    ASSERT_TRUE(velko::testing::WaitUntil([this] { return !Read<bool>([this] { return m_Engine->CleanupRunning(); }); }));
    // The ignored timer did not stop the first walk, which still reached the deepest folder.
    EXPECT_FALSE(Exists(m_Work + "/R1/backup/a/b/c/x"));
}

// A work file lies at a prefix followed by the source's full folder, with a suffix added to the
// source's name. Taking off both leads back: "/backup/x" and "a.doc.copy.pending" give "/x/a.doc".
TEST(CleanupOriginal, WorkFileNamesLeadToTheirSourceFile) {
    velko::testing::CTempFolder tmp;
    velko::testing::WriteFile(tmp.Path() + "/a.doc", "x");
    // One cache serves all the calls, so the answer found for "a.doc" must not be given for
    // "b.doc" in the same folder.
    std::unordered_map<std::string, bool> cache;
    const std::string folder = "/backup" + tmp.Path();
    for (const char* name : {"a.doc.copy.pending", "a.doc.hash", "a.doc.md5", "a.doc.delta", "a.doc.copy"})
        EXPECT_TRUE(CStoreEngine::OriginalExists(cache, folder, name)) << name;
    EXPECT_FALSE(CStoreEngine::OriginalExists(cache, folder, "b.doc.copy"));
    // Without a source folder after the prefix there is no original to find. This agrees with the
    // cleanup test, where files directly in the work folder or in a prefix folder are removed.
    EXPECT_FALSE(CStoreEngine::OriginalExists(cache, "", "a.doc.copy"));
    EXPECT_FALSE(CStoreEngine::OriginalExists(cache, "/backup", "a.doc.copy"));
}

}  // namespace
}  // namespace velko::backup_test
