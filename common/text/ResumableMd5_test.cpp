/*
 * Checks a resumable MD5 hasher against the md5sum program, for straight runs and for runs picked
 * up from a checkpoint log. The suite writes random content once and keeps it both in memory and
 * on disk: tests push blocks from memory through Update, as a transfer would, while Resume gets
 * the earlier bytes from the file. Each fixture test starts without a log file and with a probe
 * that reports an idle user. Expected log sizes and messages follow from 92-byte records, one per
 * finished interval.
 */
#include "common/text/ResumableMd5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <random>

#include "common/base/Logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using testing::CTempFolder;
using testing::ReadFile;
using testing::RunProgram;
using testing::WriteFile;

constexpr int64_t kMiB = 1048576;
// The expected messages spell out offsets such as 20971520, which is 2 * 10485760, so another
// kCheckpointInterval means new strings and new record counts in the tests below.
constexpr int64_t kInterval = CResumableMd5::kCheckpointInterval;

// The -1 for a failed stat keeps a missing log apart from an empty one, which gives 0.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// One 25 MiB file and md5sum's digest of it (and of a few prefixes), shared by the suite.
class TextResumableMd5Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_Dir = std::make_unique<CTempFolder>();
        // A fixed seed gives the same content in each run, so a digest mismatch can be reproduced.
        std::mt19937 rng(99);
        s_Data.resize(size_t(25 * kMiB));
        // The size is a multiple of 4, so the last 4-byte copy ends exactly at the end of the
        // string.
        for (size_t i = 0; i < s_Data.size(); i += 4) {
            uint32_t v = rng();
            memcpy(&s_Data[i], &v, 4);
        }
        s_File = s_Dir->File("content");
        ASSERT_TRUE(WriteFile(s_File, s_Data));
        s_Md5sum = Md5sum(s_File);
        ASSERT_EQ(s_Md5sum.size(), 32u);
    }
    static void TearDownTestSuite() {
        s_Data.clear();
        s_Dir.reset();
    }
    // md5sum prints the 32 hexadecimal digits first, so the cut leaves just the digest. A failed
    // run gives an empty string, which the size check in SetUpTestSuite turns into a failure.
    static std::string Md5sum(const std::string& path) {
        std::string out = path + ".md5sum";
        if (RunProgram({"md5sum"}, path, out) != 0) return {};
        return ReadFile(out).substr(0, 32);
    }

    void SetUp() override {
        CResumableMd5::SetUserIdleProbe([] { return true; });
        m_Log = s_Dir->File("content.md5");
        // The folder is shared by the whole suite, so records left by an earlier test would
        // otherwise still be there.
        unlink(m_Log.c_str());
    }
    void TearDown() override {
        // Both hooks are static, so they outlast the hasher objects; a lambda left in place would
        // keep references to local counters of a finished test.
        CResumableMd5::SetUserIdleProbe(nullptr);
        CResumableMd5::SetPauseFunction(nullptr);
    }

    // Feeds the first n bytes of the file in blocks of the given size.
    static void Feed(CResumableMd5& md5, int64_t from, int64_t to, int64_t block) {
        // Offsets count from the start of the content, so a Feed after Resume must begin at the
        // offset given to Resume, or the digest covers the wrong bytes.
        for (int64_t at = from; at < to; at += block) {
            md5.Update(s_Data.data() + at, size_t(std::min(block, to - at)));
        }
    }

    inline static std::unique_ptr<CTempFolder> s_Dir;
    // Filled by SetUpTestSuite and shared by the tests; one that changed the content or the file
    // would break those after it.
    inline static std::string s_Data;
    inline static std::string s_File;
    inline static std::string s_Md5sum;
    std::string m_Log;
    CMemoryLogger m_Logger{4};
};

TEST_F(TextResumableMd5Test, WholeFileMatchesMd5sumAndWritesACheckpointPerInterval) {
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5(m_Log));
    ASSERT_TRUE(md5->HasLog());
    Feed(*md5, 0, 25 * kMiB, kMiB);
    // Measured before Final, so both records must come from Update. 25 MiB holds two whole
    // intervals of 10 MiB; the last 5 MiB give no record.
    EXPECT_EQ(FileSize(m_Log), 2 * 92);
    EXPECT_EQ(md5->Final(), s_Md5sum);

    // A record holds the context after its interval: no pending bytes, the bit count of
    // (k + 1) intervals, low word first.
    std::string log = ReadFile(m_Log);
    CResumableMd5::SContext second;
    memcpy(&second, log.data() + 92, 92);
    EXPECT_EQ(second.num, 0u);
    // 2 * 10485760 * 8 is 167772160 bits, which fits the low word, so Nh must be 0 here.
    EXPECT_EQ(uint64_t(second.Nl) | uint64_t(second.Nh) << 32, uint64_t(2 * kInterval) * 8);
}

// A single call that runs across two interval ends has to write a record at each of them, as the
// 25 calls of 1 MiB do.
TEST_F(TextResumableMd5Test, OneLargeUpdateWritesTheSameRecords) {
    {
        CResumableMd5 md5(m_Log);
        Feed(md5, 0, 25 * kMiB, kMiB);
    }
    std::string expected = ReadFile(m_Log);
    // Removes the first hasher's records, so that the comparison sees only what the single Update
    // wrote.
    unlink(m_Log.c_str());
    CResumableMd5 md5(m_Log);
    md5.Update(s_Data.data(), size_t(25 * kMiB));
    EXPECT_EQ(ReadFile(m_Log), expected);
    EXPECT_EQ(md5.Final(), s_Md5sum);
}

TEST_F(TextResumableMd5Test, ResumeAfterDestructionUsesTheLastRecord) {
    {
        CResumableMd5 md5(m_Log);
        Feed(md5, 0, 23 * kMiB, kMiB);  // interrupted after two checkpoints
    }
    // bytesFromLog is what the restored record already covers; the rest is the length Resume
    // reports. For 23 MiB that is 23 - 20 = 3 MiB, and for 15 MiB only the first record is usable,
    // which leaves 5 MiB.
    struct {
        int64_t offset;
        const char* restored;
        int64_t bytesFromLog;
    } cases[] = {
        {25 * kMiB, "resume from log at 20971520 index 2 log offset 92", 2 * kInterval},
        {23 * kMiB, "resume from log at 20971520 index 2 log offset 92", 2 * kInterval},
        {15 * kMiB, "resume from log at 10485760 index 1 log offset 0", kInterval},
    };
    const std::string saved = ReadFile(m_Log);
    for (const auto& c : cases) {
        // Resume and the Feed after it change the log, so each case starts again from the two
        // saved records.
        ASSERT_TRUE(WriteFile(m_Log, saved));
        m_Logger.Clear();
        CSmartPtr<CResumableMd5*> md5(new CResumableMd5(m_Log));
        ASSERT_EQ(md5->Resume(s_File, c.offset), 0) << c.offset;
        EXPECT_TRUE(m_Logger.Contains(s_File + ": " + c.restored)) << c.offset;
        EXPECT_TRUE(m_Logger.Contains(s_File + ": resume to offset " + std::to_string(c.offset) + " length " +
                                      std::to_string(c.offset - c.bytesFromLog)))
            << c.offset;
        EXPECT_EQ(md5->BytesHashed(), c.offset);
        // Later records are dropped and written again as the transfer goes on.
        EXPECT_EQ(FileSize(m_Log), c.offset / kInterval * 92);
        Feed(*md5, c.offset, 25 * kMiB, 65536);
        EXPECT_EQ(md5->Final(), s_Md5sum) << c.offset;
        EXPECT_EQ(FileSize(m_Log), 2 * 92);
    }
}

TEST_F(TextResumableMd5Test, ResumeBelowOneIntervalHashesFromTheStart) {
    {
        CResumableMd5 md5(m_Log);
        Feed(md5, 0, 25 * kMiB, kMiB);
    }
    CResumableMd5 md5(m_Log);
    ASSERT_EQ(md5.Resume(s_File, 3 * kMiB), 0);
    EXPECT_EQ(FileSize(m_Log), 0);
    EXPECT_TRUE(m_Logger.Contains("resume to offset 3145728 length 3145728"));
    Feed(md5, 3 * kMiB, 25 * kMiB, kMiB);
    EXPECT_EQ(md5.Final(), s_Md5sum);
}

// All cases resume at the full 25 MiB, so no Feed follows: whatever point the hasher falls back
// to, Resume alone must bring it to the right digest.
TEST_F(TextResumableMd5Test, DamagedOrShortLogFallsBackToAnEarlierPoint) {
    std::string good;
    {
        CResumableMd5 md5(m_Log);
        Feed(md5, 0, 25 * kMiB, kMiB);
        good = ReadFile(m_Log);
    }
    std::string pendingBytes = good;
    pendingBytes[92 + 88] = 0x7f;  // a pending-byte count far beyond the block
    std::string wrongLength = good;
    // Flips one bit in the second record's bit count, which then no longer matches the 20 MiB that
    // its place in the log stands for.
    wrongLength[92 + 16] ^= 1;
    // The log offset in the messages is (index - 1) * 92: 92 for index 2, 0 for index 1 and -92
    // when there is no whole record. The torn log has 142 bytes, so only its first 92 count.
    struct {
        const char* name;
        std::string log;
        const char* expectedLine;
    } cases[] = {
        {"one record and a torn one", good.substr(0, 92 + 50), "resume from log at 10485760 index 1 log offset 0"},
        {"empty log", "", "resume from log failed (index=0 logoffset=-92 err=0)"},
        {"pending bytes", pendingBytes, "resume from log failed (index=2 logoffset=92 err=0)"},
        {"wrong bit count", wrongLength, "resume from log failed (index=2 logoffset=92 err=0)"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFile(m_Log, c.log));
        m_Logger.Clear();
        CResumableMd5 md5(m_Log);
        ASSERT_EQ(md5.Resume(s_File, 25 * kMiB), 0) << c.name;
        EXPECT_TRUE(m_Logger.Contains(c.expectedLine)) << c.name;
        EXPECT_EQ(md5.Final(), s_Md5sum) << c.name;
    }
}

TEST_F(TextResumableMd5Test, FileErrorsAreReported) {
    // The three cases fail at different stages: the missing file at open, the offset of 26 MiB
    // when the 25 MiB file runs out, and the folder at the first read, since a folder can be
    // opened but not read.
    struct {
        std::string file;
        int64_t offset;
        int expected;
        std::string line;
    } cases[] = {
        {s_Dir->File("missing"), 100, ENOENT, ": cannot open: " + std::to_string(ENOENT)},
        {s_File, 26 * kMiB, EBADF, ": unexpected EOF"},
        {s_Dir->Path(), 100, EISDIR, ": cannot read: " + std::to_string(EISDIR)},
    };
    for (const auto& c : cases) {
        m_Logger.Clear();
        CResumableMd5 md5;
        EXPECT_EQ(md5.Resume(c.file, c.offset), c.expected) << c.file;
        EXPECT_TRUE(m_Logger.Contains(c.file + c.line)) << c.file;
    }
    CResumableMd5 md5;
    EXPECT_EQ(md5.Resume(s_File, -1), EINVAL);
}

// The parent folders do not exist, so opening the log fails with ENOENT. Hashing must still work;
// only the checkpoints are lost.
TEST_F(TextResumableMd5Test, LogThatCannotBeOpenedIsDoneWithout) {
    std::string path = s_Dir->File("no/such/folder/x.md5");
    CResumableMd5 md5(path);
    EXPECT_FALSE(md5.HasLog());
    EXPECT_TRUE(m_Logger.Contains(path + ": cannot open: " + std::to_string(ENOENT)));
    md5.Update(s_Data.data(), s_Data.size());
    EXPECT_EQ(md5.Final(), s_Md5sum);
}

TEST_F(TextResumableMd5Test, ResumePacesWhileTheUserIsActive) {
    int samples = 0;
    int pauses = 0;
    CResumableMd5::SetUserIdleProbe([&] {
        ++samples;
        return false;
    });
    CResumableMd5::SetPauseFunction([&] { ++pauses; });
    CResumableMd5 md5;
    ASSERT_EQ(md5.Resume(s_File, 3 * kMiB), 0);
    // 96 blocks of 32 KiB; a pause between blocks, a sample on the first block and after each
    // further MiB read.
    EXPECT_EQ(pauses, 95);
    EXPECT_EQ(samples, 3);

    // With an idle user no block may be followed by a pause. The digest afterwards shows that
    // Resume left the hasher ready for more Update calls.
    samples = pauses = 0;
    CResumableMd5::SetUserIdleProbe([&] {
        ++samples;
        return true;
    });
    CResumableMd5 idle;
    ASSERT_EQ(idle.Resume(s_File, 3 * kMiB), 0);
    EXPECT_EQ(pauses, 0);
    Feed(idle, 3 * kMiB, 25 * kMiB, kMiB);
    EXPECT_EQ(idle.Final(), s_Md5sum);
}

// Needs neither the shared file nor a log. The empty input checks that an Update of zero bytes
// leaves the digest of nothing.
TEST(TextMd5Test, KnownDigests) {
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& c : cases) {
        CResumableMd5 md5;
        md5.Update(c.input.data(), c.input.size());
        EXPECT_EQ(md5.Final(), c.digest);
    }
}

}  // namespace
}  // namespace velko
