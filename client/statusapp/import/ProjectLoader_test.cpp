// The loader on real folders: what it copies and skips, the digests against md5sum's, the end
// states (empty source, cancel in the scan and in the middle of a file, a copy that cannot be
// written whole), and progress read from another thread while it runs.
#include "client/statusapp/import/ProjectLoader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using velko::testing::CTempFolder;
using velko::testing::Exists;
using velko::testing::ReadFile;

// Records what the loader tells, from its thread; optionally acts on each report.
class CRecorder : public IProjectLoaderDelegate {
public:
    // Takes a reference to the pointer, not its value, because the loader needs this delegate for
    // its own construction and so exists only later.
    explicit CRecorder(CProjectLoader*& loader) : m_Loader(loader) {}
    void ProjectLoaderChanged() override {
        const SLoaderProgress p = m_Loader->Progress();
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Repeats of a status are folded, which leaves the sequence of phases.
        if (m_Statuses.empty() || m_Statuses.back() != p.Status) m_Statuses.push_back(p.Status);
        m_Last = p;
        // Runs on the loader's thread with m_Mutex held, so the function may call into the loader
        // but must not call a CRecorder method that locks again.
        if (m_OnReport) m_OnReport(p);
    }
    bool Md5Calculated(const std::string& md5, const std::string& relativePath) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Digests[relativePath] = md5;
        // False tells the loader that the digest could not be kept, which ends its run as failed.
        // The digest is recorded here even so.
        return relativePath != m_Refused;
    }
    void ProjectLoaderEnded() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ended = true;
        m_Cv.notify_all();
    }
    void WaitEnded() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The condition covers an end that came before the wait began.
        m_Cv.wait(lock, [&] { return m_Ended; });
    }

    CProjectLoader*& m_Loader;
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_Ended = false;
    std::vector<uint64_t> m_Statuses;
    std::map<std::string, std::string> m_Digests;
    SLoaderProgress m_Last;
    std::function<void(const SLoaderProgress&)> m_OnReport;
    std::string m_Refused;  // the digest the delegate cannot keep
};

struct SRun {
    CTempFolder source{};
    CTempFolder root{};
    // Declared before recorder, which binds to this variable when it is constructed.
    CProjectLoader* loader = nullptr;
    CRecorder recorder{loader};
    std::string Source() const { return source.File("Docs"); }
    std::string Staging() const { return root.File(".Import"); }
    void Run() {
        root.MakeFolder(".Import");
        CProjectLoader l(&recorder);
        // Set before the start, because the first report may come from the thread at once and goes
        // through this pointer.
        loader = &l;
        l.SetTargetPath(Staging());
        ASSERT_TRUE(l.StartForPath(Source()));
        recorder.WaitEnded();
        // The ended report comes from the thread while it is still running, so the thread itself
        // is waited for too before l goes out of scope.
        l.Wait();
        EXPECT_FALSE(l.IsExecuting());
        EXPECT_FALSE(l.StartForPath(Source()));  // a loader runs once
        loader = nullptr;
    }
};

std::string Md5sum(const CTempFolder& folder, const std::string& path) {
    const std::string out = folder.File("md5sum.txt");
    if (velko::testing::RunProgram({"/usr/bin/md5sum", path}, "", out) != 0) return std::string();
    // md5sum prints the digest as the first 32 characters of its line. A failed run gives an empty
    // string, which matches no digest.
    return ReadFile(out).substr(0, 32);
}

TEST(ProjectLoader, CopiesTheTreeWithDigestsLikeMd5sumAndSkipsHiddenAndLinkedEntries) {
    SRun run;
    std::string big(65537, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    run.source.Write("Docs/big.bin", big);
    run.source.Write("Docs/Letters/x.txt", "letter");
    run.source.Write("Docs/Letters/empty.txt", "");
    run.source.MakeFolder("Docs/Empty folder");
    run.source.Write("Docs/.hidden.txt", "hidden");
    run.source.Write("Docs/.Hidden folder/inner.txt", "hidden");
    CTempFolder outside;
    outside.Write("secret.txt", "secret");
    run.source.Link("Docs/link.txt", outside.File("secret.txt"));
    run.source.Link("Docs/linked folder", outside.Path());
    run.Run();

    EXPECT_EQ(run.recorder.m_Statuses, (std::vector<uint64_t>{kLoaderScanning, kLoaderScanned, kLoaderCopying,
                                                               kLoaderFinished}));
    const SLoaderProgress& p = run.recorder.m_Last;
    EXPECT_EQ(p.TotalFileCount, 3);
    EXPECT_EQ(p.TotalFilesDone, 3);
    // The 6 bytes are "letter"; the empty file adds to the file count but not to the size, and
    // hidden and linked entries add to neither.
    EXPECT_EQ(p.TotalSize, 65537 + 6);
    EXPECT_EQ(p.TotalCompletedBytes, 65537 + 6);
    EXPECT_EQ(p.ScanningLocation, run.Source());

    // Reported paths start with a slash and the source folder's own name, so they can be appended
    // to the staging folder or to the source's parent.
    const std::set<std::string> copied = {"/Docs/big.bin", "/Docs/Letters/empty.txt", "/Docs/Letters/x.txt"};
    std::set<std::string> reported;
    for (const auto& [relative, md5] : run.recorder.m_Digests) reported.insert(relative);
    EXPECT_EQ(reported, copied);
    for (const std::string& relative : copied) {
        EXPECT_EQ(ReadFile(run.Staging() + relative), ReadFile(run.source.Path() + relative)) << relative;
        EXPECT_EQ(run.recorder.m_Digests[relative], Md5sum(run.root, run.Staging() + relative)) << relative;
    }
    // Both blocks of the 65,537 bytes are in the digest.
    EXPECT_EQ(run.recorder.m_Digests["/Docs/big.bin"], Md5sum(run.root, run.source.File("Docs/big.bin")));
    // This is the MD5 of no bytes: an empty file is still reported with a digest.
    EXPECT_EQ(run.recorder.m_Digests["/Docs/Letters/empty.txt"], "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(Exists(run.Staging() + "/Docs/Empty folder"));
    for (const char* skipped : {"/Docs/.hidden.txt", "/Docs/.Hidden folder", "/Docs/link.txt", "/Docs/linked folder"})
        EXPECT_FALSE(Exists(run.Staging() + skipped)) << skipped;
}

TEST(ProjectLoader, AnEmptySourceFinishesAfterMakingOnlyItsTopFolder) {
    SRun run;
    run.source.MakeFolder("Docs");
    run.source.Write("Docs/.only-hidden", "x");
    run.Run();
    EXPECT_EQ(run.recorder.m_Statuses.back(), kLoaderFinished);
    EXPECT_TRUE(run.recorder.m_Digests.empty());
    EXPECT_TRUE(Exists(run.Staging() + "/Docs"));
    EXPECT_EQ(run.recorder.m_Last.TotalFileCount, 0);
}

TEST(ProjectLoader, CancelDuringTheScanEndsBeforeAnyFolderIsMade) {
    SRun run;
    run.source.Write("Docs/a/1.txt", "1");
    run.source.Write("Docs/b/2.txt", "2");
    // The pointer is read when a report comes, as it is null until Run() sets it. Cancel is called
    // from the loader's own thread, at a scan report that names a path.
    run.recorder.m_OnReport = [&](const SLoaderProgress& p) {
        if (p.Status == kLoaderScanning && !p.CurrentFilePath.empty()) run.loader->Cancel();
    };
    run.Run();
    EXPECT_EQ(run.recorder.m_Statuses, (std::vector<uint64_t>{kLoaderScanning, kLoaderCancelled}));
    EXPECT_FALSE(Exists(run.Staging() + "/Docs"));
}

TEST(ProjectLoader, CancelInTheMiddleOfAFileEndsCancelledWithoutItsDigest) {
    SRun run;
    run.source.Write("Docs/a.txt", "small");
    // The file is three blocks long and the cancel comes after the first, so it falls inside the
    // file.
    run.source.Write("Docs/b.bin", std::string(3 * CProjectLoader::kBlockSize, 'b'));
    run.recorder.m_OnReport = [&](const SLoaderProgress& p) {
        if (p.CurrentFileName == "b.bin" && p.CurrentFileDone == static_cast<int64_t>(CProjectLoader::kBlockSize))
            run.loader->Cancel();
    };
    run.Run();
    EXPECT_EQ(run.recorder.m_Statuses.back(), kLoaderCancelled);
    EXPECT_EQ(run.recorder.m_Digests.size(), 1u);
    EXPECT_EQ(run.recorder.m_Digests.count("/Docs/a.txt"), 1u);
    EXPECT_EQ(run.recorder.m_Last.TotalFilesDone, 1);
    // No further block was counted after the cancel.
    EXPECT_EQ(run.recorder.m_Last.CurrentFileDone, static_cast<int64_t>(CProjectLoader::kBlockSize));
}

TEST(ProjectLoader, ACopyThatCannotBeWrittenWholeFailsWithoutItsDigest) {
    SRun run;
    run.source.Write("Docs/a.txt", "fits");
    run.source.Write("Docs/b.bin", std::string(100000, 'b'));
    // Files may not grow past 50,000 bytes: the second block's write comes back short.
    struct sigaction ignore {}, old {};
    // By default SIGXFSZ ends the process. With it ignored, a write past the limit fails or comes
    // back short, and the loader can report that.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit limit{}, saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    // Only the soft limit is lowered, so the saved one can be put back. It holds for the whole
    // process and is restored before the results are checked.
    limit.rlim_cur = 50000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    run.Run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(run.recorder.m_Statuses.back(), kLoaderFailed);
    EXPECT_EQ(run.recorder.m_Digests.count("/Docs/b.bin"), 0u);
    EXPECT_EQ(run.recorder.m_Digests.count("/Docs/a.txt"), 1u);
    EXPECT_EQ(run.recorder.m_Last.TotalFilesDone, 1);
}

TEST(ProjectLoader, ALinkPlacedInTheStagingFolderIsNeverWrittenThrough) {
    SRun run;
    run.source.Write("Docs/Sub/a.txt", "payload");
    CTempFolder outside;
    // The folder copy the loader would make is already a link elsewhere.
    run.root.MakeFolder(".Import/Docs");
    run.root.Link(".Import/Docs/Sub", outside.Path());
    run.Run();
    EXPECT_EQ(run.recorder.m_Statuses.back(), kLoaderFailed);
    EXPECT_FALSE(Exists(outside.File("a.txt")));
    EXPECT_TRUE(run.recorder.m_Digests.empty());
}

TEST(ProjectLoader, ADigestTheDelegateCannotKeepEndsTheRunFailed) {
    SRun run;
    run.source.Write("Docs/a.txt", "a");
    run.source.Write("Docs/b.txt", "b");
    run.recorder.m_Refused = "/Docs/a.txt";
    run.Run();
    EXPECT_EQ(run.recorder.m_Statuses.back(), kLoaderFailed);
    // The recorder notes the digest of a.txt before refusing it, so the proof of the stop is that
    // b.txt was not reached.
    EXPECT_EQ(run.recorder.m_Digests.count("/Docs/b.txt"), 0u);
}

TEST(ProjectLoader, AMissingSourceFails) {
    SRun run;
    // Docs was not made in the source folder. Run() still expects the start to be accepted, so the
    // failure arrives as the final status.
    run.Run();
    EXPECT_EQ(run.recorder.m_Statuses.back(), kLoaderFailed);
}

TEST(ProjectLoader, ProgressReadFromAnotherThreadIsAlwaysConsistent) {
    SRun run;
    for (int i = 0; i < 40; ++i) run.source.Write("Docs/f" + std::to_string(i), std::string(70000, 'x'));
    run.root.MakeFolder(".Import");
    // Run() is not used here, as it would block this thread until the end and leave no time to
    // read.
    CProjectLoader l(&run.recorder);
    run.loader = &l;
    l.SetTargetPath(run.Staging());
    ASSERT_TRUE(l.StartForPath(run.Source()));
    int reads = 0;
    // The second condition forces one read even if the loader ends before the loop begins.
    while (l.IsExecuting() || reads == 0) {
        const SLoaderProgress p = l.Progress();
        EXPECT_LE(p.TotalFilesDone, p.TotalFileCount);
        EXPECT_LE(p.TotalCompletedBytes, p.TotalSize);
        // Bytes and files agree: a file counts once all its bytes are in (its last block and the
        // count are two steps).
        if (p.Status == kLoaderCopying) {
            // Taking off the counted files leaves the current file's bytes. With 2 files counted
            // and 170000 bytes done, 170000 - 140000 = 30000 must equal CurrentFileDone. Once the
            // third file is complete and counted, 210000 - 210000 = 0 while CurrentFileDone still
            // says 70000, which the second half accepts.
            const int64_t before = p.TotalCompletedBytes - p.TotalFilesDone * 70000;
            EXPECT_TRUE(before == p.CurrentFileDone || (before == 0 && p.CurrentFileDone == 70000)) << before;
        }
        ++reads;
    }
    run.recorder.WaitEnded();
    l.Wait();
    EXPECT_EQ(l.ProgressStatus(), kLoaderFinished);
    EXPECT_EQ(l.Progress().TotalFilesDone, 40);
    run.loader = nullptr;
}

}  // namespace
}  // namespace velko::statusapp
