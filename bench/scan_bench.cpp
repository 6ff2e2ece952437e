// A folder-tree walk by the directory scanner itself (CDirectoryScanner: one folder per turn of
// its loop, readdir and fstatat, each listing handed to its client), as it walks a backup set,
// without its pause after each folder (sleep factor 0; the agent's default, 2, throttles it on
// purpose), side by side with `find DIR -printf '%s %T@ %p\n' > /dev/null` on the same tree. The
// client formats the same line per entry into a buffer it then drops.
//
//     scan_bench [files, default 50000] [rounds, default 5]
//
// The tree (folders of 50 files, 20 folders per group) is generated in a temporary folder and is
// in the page cache for every timed round: both sides are measured warm, after one untimed walk
// each. find pays its process start-up in every round; the scanner runs in this process, and its
// loop and scanner are made anew in every round. The best round of each counts.
#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <fstream>

#include "Agent/fsbase/DirectoryScanner.h"
#include "bench/BenchSupport.h"
#include "common/runtime/RunLoop.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::RunProgram;

namespace {

struct SWalk {
    size_t entries = 0;
    size_t errors = 0;
    int64_t bytes = 0;
    std::string lines;
};

class CFormattingClient : public CDirectoryScannerClient {
public:
    explicit CFormattingClient(SWalk& walk) : m_Walk(walk) {}
    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        if (result->m_Error) {
            ++m_Walk.errors;
            return;
        }
        result->m_Entries.ForEach([&](CDirectoryEntry* entry) {
            ++m_Walk.entries;
            m_Walk.bytes += entry->m_Size;
            char line[64];
            int n = snprintf(line, sizeof line, "%" PRId64 " %" PRId64 " ", entry->m_Size, entry->m_ModificationTime);
            m_Walk.lines.append(line, size_t(n)).append(result->m_Path).push_back('/');
            m_Walk.lines.append(entry->m_Name).push_back('\n');
            if (m_Walk.lines.size() > (1 << 20)) m_Walk.lines.clear();
        });
    }

private:
    SWalk& m_Walk;
};

// The scanner's recursive walk of root on a loop of this thread, run to the end.
void Walk(const std::string& root, SWalk& walk) {
    platform::CEventLoop loop;
    CRunLoop runLoop(&loop);
    CDirectoryScanner scanner;
    scanner.SetSleepFactor(0);
    scanner.Initialize(runLoop);
    CFormattingClient client(walk);
    scanner.AddScanRequest(&client, root, true, 3);
    while (loop.RunInMode(0, true) == platform::CEventLoop::kRunHandledSource) {
    }
    scanner.Halt();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t files = size_t(bench::ArgInt(argc, argv, 1, 50000, 100, 2000000));
    const int rounds = bench::ArgInt(argc, argv, 2, 5, 1, 100);
    CTempDir dir;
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
    printf("ours: the directory scanner, sleep factor 0, in this process; find pays its process start-up\n");

    // Untimed: warms the caches and checks both sides see the whole tree.
    SWalk first;
    Walk(root, first);
    const std::string findOut = dir.File("find.out");
    bool ok = RunProgram({"find", root, "-printf", "%s %T@ %p\n"}, "/dev/null", findOut) == 0;
    size_t findLines = 0;
    {
        std::ifstream in(findOut);
        for (std::string line; std::getline(in, line);) ++findLines;
    }
    // find also prints the root itself.
    if (!ok || first.errors || first.entries != entries || findLines != entries + 1) {
        fprintf(stderr, "walks disagree: ours %zu entries (%zu errors), find %zu lines, made %zu\n", first.entries,
                first.errors, findLines, entries);
        return 1;
    }

    double ours = BestOf(rounds, &ok, [&] {
        SWalk walk;
        Walk(root, walk);
        return walk.entries == entries && walk.errors == 0;
    });
    double tool = BestOf(rounds, &ok, [&] { return RunProgram({"find", root, "-printf", "%s %T@ %p\n"}) == 0; });
    Report("scanner, whole tree", double(entries), "ent/s", ours, "find -printf", tool);
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
