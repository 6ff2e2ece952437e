// The backup selection window's folder size scanner (zmr_FolderScannerTask: one worker thread,
// one request per folder, each folder's byte count reported to the owner's thread) sizing a tree
// with every file included, side by side with `du -s --apparent-size -B1 DIR` on the same tree.
//
//     foldersize_bench [files, default 200000] [rounds, default 5]
//
// The tree (the scanning benchmarks' tree: folders of 50 sparse files) is made in a temporary
// folder and is in the page cache for every timed round: both sides are measured warm, after one
// untimed run each that also checks they agree (du counts the folders' own sizes too; the check
// adds them to ours). du pays its process start-up in every round; the scanner is made and its
// thread started anew in every round, and its reports are taken on this thread. The best round
// of each counts.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "bench/BenchSupport.h"
#include "client/common/backup/FolderScannerTask.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;

namespace {

// The owner's thread: posted reports run here in order.
class CSizing : public client::backup::zmr_FolderScannerListener {
public:
    void folderScanResult(const client::backup::zmr_FolderScannerRequest& r) override {
        bytes += r.size();
        ++folders;
        if (keepPaths) paths.push_back(r.path());
    }
    void folderSubtreeScanFinished(const client::backup::zmr_FolderScannerRequest&) override {}
    void folderScanningFinished() override { done = true; }

    client::backup::zmr_FolderScannerTask::TPost Post() {
        return [this](std::function<void()> call) {
            std::lock_guard lock(m_Lock);
            m_Calls.push_back(std::move(call));
            m_Ready.notify_one();
        };
    }
    void RunUntilDone() {
        while (!done) {
            std::deque<std::function<void()>> calls;
            {
                std::unique_lock lock(m_Lock);
                m_Ready.wait(lock, [this] { return !m_Calls.empty(); });
                calls.swap(m_Calls);
            }
            for (auto& c : calls) c();
        }
    }

    int64_t bytes = 0;
    size_t folders = 0;
    bool done = false;
    bool keepPaths = false;
    std::vector<std::string> paths;

private:
    std::mutex m_Lock;
    std::condition_variable m_Ready;
    std::deque<std::function<void()>> m_Calls;
};

void Size(const std::string& root, CSizing& sizing) {
    client::backup::zmr_FolderScannerTask scanner(&sizing, sizing.Post());
    scanner.start();
    scanner.requestComputePath(root);
    sizing.RunUntilDone();
    scanner.stop();
}

int64_t DuBytes(const std::string& root, const std::string& out) {
    if (RunProgram({"du", "-s", "--apparent-size", "-B1", root}, "/dev/null", out) != 0) return -1;
    std::ifstream in(out);
    long long n = -1;
    in >> n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t files = size_t(bench::ArgInt(argc, argv, 1, 200000, 100, 2000000));
    const int rounds = bench::ArgInt(argc, argv, 2, 5, 1, 100);
    velko::testing::CTempFolder dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string root = dir.File("tree");
    double made = bench::NowSeconds();
    const size_t entries = mkdir(root.c_str(), 0755) == 0 ? bench::MakeScanTree(root, files) : 0;
    if (entries == 0) {
        fprintf(stderr, "cannot make the tree in %s\n", root.c_str());
        return 1;
    }
    bench::PrintMachine();
    printf("tree of %zu files, %zu entries in all (made in %.1f s), best of %d warm rounds\n", files, entries,
           bench::NowSeconds() - made, rounds);
    printf("ours: the folder size scanner's worker, reports taken on this thread; du pays its process start-up\n");

    // Untimed: warms the caches and checks both sides count the same bytes.
    CSizing first;
    first.keepPaths = true;
    Size(root, first);
    int64_t folderBytes = 0;
    for (const auto& p : first.paths) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) folderBytes += st.st_size;
    }
    const std::string duOut = dir.File("du.out");
    const int64_t du = DuBytes(root, duOut);
    if (du < 0 || first.bytes + folderBytes != du || first.folders != entries - files + 1) {
        fprintf(stderr, "sizes disagree: ours %lld file bytes + %lld folder bytes in %zu folders, du %lld\n",
                static_cast<long long>(first.bytes), static_cast<long long>(folderBytes), first.folders,
                static_cast<long long>(du));
        return 1;
    }

    bool ok = true;
    double ours = BestOf(rounds, &ok, [&] {
        CSizing sizing;
        Size(root, sizing);
        return sizing.bytes == first.bytes;
    });
    double tool = BestOf(rounds, &ok, [&] { return DuBytes(root, duOut) == du; });
    Report("folder sizes, whole tree", double(entries), "ent/s", ours, "du --apparent-size", tool);
    printf("ratio > 1: ours is faster (goal: at least 0.8)\n");
    return ok ? 0 : 1;
}
