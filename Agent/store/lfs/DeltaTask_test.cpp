// The delta task over its work files: the state table (none, initial pending, base, base with
// pending, delta ready), the maximum factor, reuse after a restart, commit and cleanup, and a
// reused delta whose base the service no longer holds.
#include "Agent/store/lfs/DeltaTask.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Agent/store/lfs/LfsTesting.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using lfs::testing::Noise;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;

// Lower-case hex, high half of each byte first: 0xa6 becomes "a6". The 16 digest bytes give the 32
// characters that the work files start with.
std::string Md5Text(const std::string& data) {
    unsigned char out[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

using velko::testing::Exists;

// Each Backup call builds a new task over the same paths, so what one call leaves for the next is
// found only in the files, as after a restart of the agent. State() turns the three files into a
// name the tests can compare.
class DeltaTaskTest : public ::testing::Test {
protected:
    // Backs up `data` as the work copy: Process with the service's MD5, as the backup request does.
    int Backup(const std::string& data, const std::string& serverMd5, int type = 2, double factor = 0.7) {
        dir.Write("work/file.copy", data);
        task = std::make_unique<CDeltaTask>(Request(int64_t(data.size()), factor), dir.File("work/file.copy"),
                                            Md5Text(data), type);
        return task->Process(serverMd5);
    }
    SDeltaTaskRequest Request(int64_t size, double factor) {
        SDeltaTaskRequest r;
        // The work files sit in "work/sub", which Backup does not create: DoDelta has to make that
        // folder.
        r.hashPath = dir.File("work/sub/file.hash");
        r.hashPendingPath = dir.File("work/sub/file.hash.pending");
        r.deltaPath = dir.File("work/sub/file.delta");
        r.filename = "/home/ann/file";
        r.fileSize = size;
        r.maxDeltaFactor = factor;
        // The request keeps a pointer to the fixture's flag, so a test can abort by setting it
        // before the call.
        r.aborted = &aborted;
        r.progress = [this](int p) { progress.push_back(p); };
        return r;
    }
    std::string Hash() { return dir.File("work/sub/file.hash"); }
    std::string Pending() { return dir.File("work/sub/file.hash.pending"); }
    std::string Delta() { return dir.File("work/sub/file.delta"); }
    // The files present, as the state table names them.
    std::string State() {
        const bool h = Exists(Hash()), p = Exists(Pending()), d = Exists(Delta());
        if (!h && !p && !d) return "none";
        if (!h && p && !d) return "initial pending";
        if (h && !p && !d) return "base";
        if (h && p && !d) return "base with pending";
        if (h && p && d) return "delta ready";
        // Reached when a delta exists without both signatures beside it.
        return "unexpected";
    }

    CTempFolder dir;
    std::atomic<int> aborted{0};
    std::vector<int> progress;
    // Declared after `aborted` and `progress`, so it is destroyed before the members its request
    // points to.
    std::unique_ptr<CDeltaTask> task;
    const std::string v1 = Noise(200000, 1);
    // Differs from v1 in one bit of byte 100,000. It must stay declared after v1, because members
    // are initialised in declaration order and this one reads v1.
    const std::string v2 = [this] {
        std::string s = v1;
        s[100000] ^= 1;
        return s;
    }();
};

TEST_F(DeltaTaskTest, FirstBackupPreparesTheSignatureAndTheCommitMakesItTheBase) {
    ASSERT_EQ(Backup(v1, ""), 0);
    EXPECT_FALSE(task->DeltaReady());
    EXPECT_EQ(State(), "initial pending");
    const std::string pending = ReadFile(Pending());
    EXPECT_EQ(pending.substr(0, 32), Md5Text(v1));
    EXPECT_EQ(pending[32], 1);  // the signature's version byte
    // The division gives 97 (the remaining 1,344 bytes do not count), so the size is 32 + 1 + 96 *
    // 24 + 24 = 2,361 bytes.
    EXPECT_EQ(pending.size(), 32 + 1 + (200000 / 2048 - 1) * 24 + 24u);
    EXPECT_EQ(task->Commit(), 0);
    EXPECT_EQ(State(), "base");
    EXPECT_EQ(ReadFile(Hash()), pending);
    EXPECT_FALSE(progress.empty());
    // The engine's reports arrive through updateProgress and the request's callback, and the last
    // one must be 100.
    EXPECT_EQ(progress.back(), 100);
}

TEST_F(DeltaTaskTest, SecondBackupAgainstTheServicesVersionMakesADelta) {
    for (int type : {2, 3, 4}) {
        ASSERT_EQ(Backup(v1, ""), 0);
        task->Commit();
        ASSERT_EQ(Backup(v2, Md5Text(v1), type), 0) << type;
        EXPECT_TRUE(task->DeltaReady());
        EXPECT_TRUE(task->DeltaMadeNow());
        EXPECT_EQ(State(), "delta ready");
        EXPECT_EQ(ReadFile(Pending()).substr(0, 32), Md5Text(v2));
        EXPECT_EQ(lfs::testing::Rebuild(dir, v1, ReadFile(Delta())), v2) << type;
        // One changed byte may cost little more than 2,048 literal bytes: the bound is 2,160 for a
        // file of 200,000.
        EXPECT_LT(ReadFile(Delta()).size(), 2100u + 60);
        EXPECT_EQ(task->Commit(), 0);
        EXPECT_EQ(State(), "base");
        EXPECT_EQ(ReadFile(Hash()).substr(0, 32), Md5Text(v2));
        // Removes the base so that the next type starts from "none" again.
        unlink(Hash().c_str());
    }
}

TEST_F(DeltaTaskTest, DeltaOverTheMaximumIsDroppedAndTheSignatureKept) {
    const std::string other = Noise(200000, 2);
    const struct {
        double factor;
        // The caps are 140,000 for 0.7, 200,000 for 0 and -1, and 300,000 for 1.5. The delta needs
        // at least 200,024 bytes: 5 for the header, 12 in front of four literals, 200,000 of data
        // and 7 for the end.
        bool kept;
    } cases[] = {{0.7, false}, {0.0, true}, {-1.0, true}, {1.5, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(Backup(v1, ""), 0);
        task->Commit();
        // All different: the delta is the whole file plus its records, just over the file size.
        ASSERT_EQ(Backup(other, Md5Text(v1), 2, c.factor), 0);
        // The condition holds for 1.5 alone; with 0 and -1 the cap is the file size, which the
        // record bytes exceed.
        EXPECT_EQ(Exists(Delta()), c.kept && c.factor > 1.0) << c.factor;
        EXPECT_EQ(task->DeltaReady(), c.kept && c.factor > 1.0);
        EXPECT_TRUE(Exists(Pending()));
        unlink(Hash().c_str());
        task->Cleanup();
    }
    // Within the factor: kept.
    ASSERT_EQ(Backup(v1, ""), 0);
    task->Commit();
    // The same cap of 200,000 as in the rows with 0 and -1, but this delta holds only the changed
    // part and stays far below it.
    ASSERT_EQ(Backup(v2, Md5Text(v1), 2, 0.0), 0);
    EXPECT_TRUE(task->DeltaReady());
}

TEST_F(DeltaTaskTest, AServiceThatLostAnUploadStartsOverWithoutADelta) {
    ASSERT_EQ(Backup(v1, ""), 0);
    task->Commit();
    // The server's MD5 does not match ".hash", so only a new signature is made, and the v1 base
    // stays beside it until the commit.
    ASSERT_EQ(Backup(v2, Md5Text("another version")), 0);
    EXPECT_FALSE(task->DeltaReady());
    EXPECT_EQ(State(), "base with pending");
    EXPECT_EQ(task->Commit(), 0);
    EXPECT_EQ(ReadFile(Hash()).substr(0, 32), Md5Text(v2));
    // The service reports the new file's own MD5 and there is no base: an initial signature.
    unlink(Hash().c_str());
    // The earlier commit renamed the pending file, so nothing can be reused. With ".hash" gone as
    // well, a match with the server's MD5 is impossible and the signature-only path runs.
    ASSERT_EQ(Backup(v2, Md5Text(v2)), 0);
    EXPECT_EQ(State(), "initial pending");
}

TEST_F(DeltaTaskTest, ARestartReusesThePendingWork) {
    ASSERT_EQ(Backup(v1, ""), 0);
    task->Commit();
    ASSERT_EQ(Backup(v2, Md5Text(v1)), 0);
    ASSERT_TRUE(task->DeltaReady());
    const std::string delta = ReadFile(Delta());
    // Without the work copy nothing could be computed: only reuse can answer.
    unlink(dir.File("work/file.copy").c_str());
    // A second object knows nothing of the first, so its answer must come from the files. Process
    // returns before the source is opened, which is why the removed work copy does no harm.
    CDeltaTask again(Request(int64_t(v2.size()), 0.7), dir.File("work/file.copy"), Md5Text(v2), 2);
    EXPECT_EQ(again.Process(Md5Text(v1)), 0);
    EXPECT_TRUE(again.DeltaReady());
    // Ready but not made now is how a caller tells a reused delta from a fresh one.
    EXPECT_FALSE(again.DeltaMadeNow());
    EXPECT_EQ(ReadFile(Delta()), delta);
    // A pending initial signature is reused too.
    task->Commit();
    ASSERT_EQ(Backup(v1, ""), 0);  // base v2 describes another version: pending v1, no delta
    unlink(dir.File("work/file.copy").c_str());
    CDeltaTask initial(Request(int64_t(v1.size()), 0.7), dir.File("work/file.copy"), Md5Text(v1), 2);
    // With no delta on disk the base is not compared with the server's MD5, so the empty value
    // does not prevent reuse.
    EXPECT_EQ(initial.Process(""), 0);
    EXPECT_FALSE(initial.DeltaReady());
    EXPECT_EQ(State(), "base with pending");
}

// A reused ".delta" was sent whatever version the service held by then.
TEST_F(DeltaTaskTest, AReusedDeltaNeedsTheServiceToStillHoldItsBase) {
    ASSERT_EQ(Backup(v1, ""), 0);
    task->Commit();
    ASSERT_EQ(Backup(v2, Md5Text(v1)), 0);
    ASSERT_TRUE(task->DeltaReady());
    CDeltaTask again(Request(int64_t(v2.size()), 0.7), dir.File("work/file.copy"), Md5Text(v2), 2);
    // The pending signature still fits v2, but the delta's base v1 is not what the server reports.
    // TryLoadDelta clears both files and DoDelta makes the signature again, so here the work copy
    // must still exist.
    EXPECT_EQ(again.Process(Md5Text("what the service holds now")), 0);
    EXPECT_FALSE(again.DeltaReady());
    EXPECT_FALSE(Exists(Delta()));
    EXPECT_EQ(State(), "base with pending");
    EXPECT_EQ(ReadFile(Pending()).substr(0, 32), Md5Text(v2));
}

TEST_F(DeltaTaskTest, ABaseOfAnotherSignatureVersionFailsAndCleansUp) {
    ASSERT_EQ(Backup(v1, ""), 0);
    task->Commit();
    std::string hash = ReadFile(Hash());
    // Byte 32 is the first one after the MD5 text. The text still matches the server's value, so
    // the task does start a delta, and the failure comes from the engine reading the signature.
    hash[32] = 2;
    dir.Write("work/sub/file.hash", hash);
    EXPECT_EQ(Backup(v2, Md5Text(v1)), 5);
    EXPECT_FALSE(Exists(Pending()));
    EXPECT_FALSE(Exists(Delta()));
    EXPECT_FALSE(task->DeltaReady());
}

TEST_F(DeltaTaskTest, AnAbortedRequestLeavesNoPendingWork) {
    ASSERT_EQ(Backup(v1, ""), 0);
    task->Commit();
    // Set before the call, so the task still runs its path and the removal afterwards is what is
    // tested: first with a base, then without one. Both return 0, as an abort is not an error.
    aborted = 1;
    EXPECT_EQ(Backup(v2, Md5Text(v1)), 0);
    EXPECT_FALSE(task->DeltaReady());
    EXPECT_EQ(State(), "base");
    unlink(Hash().c_str());
    EXPECT_EQ(Backup(v2, ""), 0);
    EXPECT_EQ(State(), "none");
}

TEST_F(DeltaTaskTest, WorkFolderThatCannotBeMadeIsTheErrno) {
    // A plain file takes the folder's name, while the work copy beside it can still be written.
    dir.Write("work/sub", "a file where the folder should be");
    EXPECT_EQ(Backup(v1, ""), ENOTDIR);
}

TEST_F(DeltaTaskTest, CommitWithoutAPendingSignatureStartsAgainFromNothing) {
    ASSERT_EQ(Backup(v1, ""), 0);
    task->Commit();
    // Nothing is pending after the first commit, so this call changes no file. The second commit
    // then deletes ".hash", finds nothing to rename and still returns 0.
    task->Cleanup();
    EXPECT_EQ(task->Commit(), 0);
    EXPECT_EQ(State(), "none");
}

TEST_F(DeltaTaskTest, LoadDeltaMd5NeedsAll32Bytes) {
    lfs::istream_type missing(dir.File("nothing"));
    EXPECT_EQ(CDeltaTask::LoadDeltaMd5(missing), "");
    // One byte short of the required 32: a partial read must give an empty text and not 31
    // characters.
    lfs::istream_type shortFile(dir.Write("short", std::string(31, 'a')));
    EXPECT_EQ(CDeltaTask::LoadDeltaMd5(shortFile), "");
    // The 33rd byte stands for the start of a signature and must not end up in the text.
    lfs::istream_type whole(dir.Write("whole", std::string(32, 'b') + "\x01"));
    EXPECT_EQ(CDeltaTask::LoadDeltaMd5(whole), std::string(32, 'b'));
}

}  // namespace
}  // namespace velko
