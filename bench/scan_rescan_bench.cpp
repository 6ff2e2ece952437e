// The rescan of an unchanged backed-up tree whose inventory the service has accepted: the
// directory scanner lists every folder (one per loop turn, sleep factor 0), and each listing goes
// through the storage root into the pending-update store, which compares it with the server
// mirror and finds nothing to record. Beside it, on the same warm tree in the same run,
// `find DIR -printf '%s %T@\n' > /dev/null` prints the same two attributes of every entry.
//
//     scan_rescan_bench [files, default 100000] [rounds, default 3]
//
// Printed: the scanner alone (listings counted, nothing compared), the whole rescan (scanner,
// storage, comparison with the mirror in one transaction per folder), each against find; then
// one whole rescan with the default sleep factor 2, which throttles the scanner on purpose.
// find pays its process start-up (about a millisecond) in every round; ours does not. The tree
// (folders of 50 files, 20 folders per group, sparse files) is made in a temporary folder and
// walked once by each side before the timed rounds; the best round of each counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/Storage.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "bench/BenchSupport.h"
#include "common/runtime/RunLoop.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;

namespace {

// Counts what it is handed; with a storage, hands every listing on to it.
class CClient : public CDirectoryScannerClient {
public:
    explicit CClient(Storage* storage) : m_Storage(storage) {}
    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        if (result->m_Error) ++errors;
        result->m_Entries.ForEach([&](CDirectoryEntry*) { ++entries; });
        if (m_Storage) m_Storage->UpdatePath(*result);
    }
    size_t entries = 0;
    size_t errors = 0;

private:
    Storage* m_Storage;
};

// One recursive scan of root on a loop of this thread, run to the end.
bool Scan(const std::string& root, Storage* storage, uint32_t factor, size_t expected) {
    platform::CEventLoop loop;
    CRunLoop runLoop(&loop);
    CDirectoryScanner scanner;
    scanner.SetSleepFactor(factor);
    scanner.Initialize(runLoop);
    CClient client(storage);
    scanner.AddScanRequest(&client, root, true, 3);
    while (loop.RunInMode(0, true) == platform::CEventLoop::kRunHandledSource) {
    }
    scanner.Halt();
    return client.errors == 0 && (expected == 0 || client.entries == expected);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t files = size_t(bench::ArgInt(argc, argv, 1, 100000, 100, 2000000));
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 100);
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

    // The accepted inventory: a first scan into the pending tables, committed into the mirror.
    CShareDb db(dir.File("share/shareinfo_bench.db"), true);
    db.Init();
    Storage storage(db, root, "tree");
    storage.Reconcile(nullptr, false);
    double initial = bench::NowSeconds();
    bool ok = Scan(root, &storage, 0, 0);
    {
        CMutexLock lock(db.Mutex());
        db.ServerDb().CommitUpdates(nullptr);
    }
    long long mirrored = db.Connection().executeint64("select count(*) from files");
    printf("initial scan and commit: %.1f s, %lld files in the mirror\n", bench::NowSeconds() - initial, mirrored);
    if (!ok || mirrored != static_cast<long long>(files) || db.HasDbError()) {
        fprintf(stderr, "the inventory was not built: %lld files in the mirror\n", mirrored);
        return 1;
    }

    // Untimed: both sides see the whole tree (find prints the root too).
    const std::string findOut = dir.File("find.out");
    ok = Scan(root, nullptr, 0, entries) &&
         RunProgram({"find", root, "-printf", "%s %T@\n"}, "/dev/null", findOut) == 0;
    size_t findLines = 0;
    {
        std::ifstream in(findOut);
        for (std::string line; std::getline(in, line);) ++findLines;
    }
    if (!ok || findLines != entries + 1) {
        fprintf(stderr, "walks disagree: find %zu lines, made %zu\n", findLines, entries);
        return 1;
    }

    double tool = BestOf(rounds, &ok, [&] { return RunProgram({"find", root, "-printf", "%s %T@\n"}) == 0; });
    double scanner = BestOf(rounds, &ok, [&] { return Scan(root, nullptr, 0, entries); });
    double whole = BestOf(rounds, &ok, [&] { return Scan(root, &storage, 0, entries); });
    bool unchanged = !db.HasDbError() && db.Connection().executeint64("select count(*) from upfiles") == 0;
    Report("scanner alone, factor 0", double(entries), "ent/s", scanner, "find -printf", tool);
    Report("rescan to the store, f 0", double(entries), "ent/s", whole, "find -printf", tool);
    double throttled = BestOf(1, &ok, [&] { return Scan(root, &storage, CDirectoryScanner::kDefaultSleepFactor, entries); });
    printf("rescan to the store with the default sleep factor %u: %.2f s (factor 0: %.2f s)\n",
           CDirectoryScanner::kDefaultSleepFactor, throttled, whole);
    printf("pending rows after the rescans: %s\n", unchanged ? "none (unchanged tree)" : "SOME (unexpected)");
    printf("ratio > 1: ours is faster; find pays its process start-up in each round\n");
    db.Halt();
    return ok && unchanged ? 0 : 1;
}
