// Rescanning an unchanged backup set: every folder of a tree is listed the way the scanner lists
// it (names, then lstat of each entry) and reconciled with the server mirror (CUpdateDb::Proc: the
// mirror's children read once per folder, one transaction per folder), beside
// `find DIR -printf '%s %T@\n' > /dev/null`, which only lists. The ratio shows what the listing
// plus the reconciliation costs against the bare listing; the reconciliation alone (on listings
// already made) is printed too.
//
//     upscan_bench [files, default 100000] [folders, default 1000] [rounds, default 3]
//
// The tree (sparse files of varying sizes) and the mirror are made untimed; the mirror comes from
// a first scan and commit of the same tree, so every later listing matches it. Both sides run warm
// (one untimed pass each first); the best round counts. find pays its process start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Agent/fsbase/DirectoryScannerResult.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "bench/BenchSupport.h"
#include "common/os/FileSystem.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;

namespace {

std::vector<std::string> MakeTree(const std::string& root, int files, int folders) {
    std::mt19937_64 rng(5);
    std::vector<std::string> made{root};
    const int perFolder = std::max(1, files / folders);
    int written = 0;
    for (int d = 0; d < folders; ++d) {
        std::string folder = root + "/folder " + std::to_string(d);
        if (mkdir(folder.c_str(), 0755) != 0) return {};
        made.push_back(folder);
        for (int i = 0; i < perFolder && written < files; ++i, ++written) {
            std::string path = folder + "/document-" + std::to_string(i) + ".txt";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return {};
            bool sized = ftruncate(fd, off_t(rng() % (1 << 20))) == 0;
            close(fd);
            if (!sized) return {};
        }
    }
    return made;
}

// One folder's listing as the scanner makes it.
CDirectoryScannerResultPtr List(const std::string& folder) {
    CDirectoryScannerResultPtr result(new CDirectoryScannerResult);
    result->m_Path = folder;
    std::set<std::string> names;
    if (os::ListFolderEntries(names, folder, nullptr) != os::kSuccess) {
        result->m_Error = EIO;
        return result;
    }
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.') continue;
        auto* entry = new CDirectoryEntry;
        entry->m_Name = name;
        if (entry->Load(folder + "/" + name) != 0) {
            delete entry;
            continue;
        }
        result->m_Entries.PushBack(entry);
    }
    return result;
}

long long Pending(CShareDb& db) {
    return db.Connection().executeint64("select count(*) from upfiles") +
           db.Connection().executeint64("select count(*) from upfolders");
}

}  // namespace

int main(int argc, char** argv) {
    const int files = bench::ArgInt(argc, argv, 1, 100000, 100, 2000000);
    const int folderCount = bench::ArgInt(argc, argv, 2, 1000, 1, 100000);
    const int rounds = bench::ArgInt(argc, argv, 3, 3, 1, 100);
    velko::testing::CTempFolder dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string root = dir.File("tree");
    double started = bench::NowSeconds();
    const std::vector<std::string> folders =
        mkdir(root.c_str(), 0755) == 0 ? MakeTree(root, files, folderCount) : std::vector<std::string>();
    if (folders.empty()) {
        fprintf(stderr, "cannot make the tree in %s\n", root.c_str());
        return 1;
    }

    // The mirror: a first scan of every folder, committed as the service would accept it.
    platform::CVirtualClock clock;
    CShareDb db(dir.File("share/shareinfo_1.db"), true, &clock);
    CMutexLock lock(db.Mutex());
    db.Init();
    CUpdateDb& pending = db.UpdateDb();
    pending.Proc(CJournalDb::StorageOnline("B", root, 0));
    for (const std::string& folder : folders) {
        CScanRequest request;
        pending.Proc("B", root, *List(folder), &request);
    }
    db.ServerDb().CommitUpdates(nullptr);
    bench::PrintMachine();
    printf("tree of %d files in %zu folders, mirror of %d files and %d folders (made in %.1f s), best of %d warm "
           "rounds\n",
           files, folders.size(), db.ServerDb().FileCount(), db.ServerDb().FolderCount(),
           bench::NowSeconds() - started, rounds);
    if (db.ServerDb().FileCount() != files) {
        fprintf(stderr, "the mirror does not hold the tree\n");
        return 1;
    }

    bool ok = true;
    auto rescan = [&] {
        for (const std::string& folder : folders) {
            CScanRequest request;
            pending.Proc("B", root, *List(folder), &request);
            if (!request.IsEmpty()) return false;
        }
        return Pending(db) == 0;
    };
    auto find = [&] { return RunProgram({"find", root, "-printf", "%s %T@\n"}) == 0; };
    // Untimed: warm caches, and an unchanged tree must leave nothing pending.
    if (!rescan() || !find()) {
        fprintf(stderr, "an unchanged rescan left pending rows or rescans, or find failed\n");
        return 1;
    }
    double ours = BestOf(rounds, &ok, rescan);
    double tool = BestOf(rounds, &ok, find);
    const double entries = double(files) + double(folders.size());
    Report("list + reconcile", entries, "ent/s", ours, "find -printf", tool);

    std::vector<CDirectoryScannerResultPtr> listings;
    for (const std::string& folder : folders) listings.push_back(List(folder));
    double reconcile = BestOf(rounds, &ok, [&] {
        for (const CDirectoryScannerResultPtr& listing : listings) pending.Proc("B", root, *listing, nullptr);
        return Pending(db) == 0;
    });
    Report("reconcile only", entries, "ent/s", reconcile, "find -printf", tool);
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
