// What the backup inventory costs as the tree grows: the agent's own scanner and share-info
// database (no service, no emulator), on three trees made in a temporary folder:
//   wide:   1,000,000 files in 10,000 folders of 100;
//   one:    200,000 files in one folder;
//   spread: 200,000 files in 2,000 folders of 100 (the same files as "one", spread out).
// For each tree, in the same run and on the same warm tree:
//   - find DIR -printf '%p %s %T@ %i\n' > /dev/null: the walk a user's own tool makes;
//   - sqlite3 (the command-line tool) reading one script that creates the mirror's files and
//     folders tables with their seven indexes and inserts the same rows in one transaction;
//   - the agent's first inventory: the directory scanner lists every folder into the pending
//     tables (one transaction per folder), and the commit moves them into the mirror;
//   - the agent's rescan of the unchanged tree after a restart (a new database object on the same
//     file, every folder listed and compared with the mirror, nothing recorded);
//   - for "one": one file touched while the agent's watcher follows the tree (inotify, the share-info
//     worker, the scanner): the watcher's report of that file recorded and committed. Beside it,
//     the route a folder report takes (the whole folder listed and compared, then the commit),
//     and sqlite3 updating the same row of its own copy of the table.
// Every agent step runs in a child process of its own, so that its peak resident size is its
// own; CPU is the child's user plus system time, find's and sqlite3's likewise (each pays its own
// process start-up, as the agent's child pays its fork). Database bytes per file: the share-info
// file's size after the first inventory, divided by the files.
//
//     inventory_scale_bench [--small] [--only wide|one|spread]
//
// --small: 20,000 files in 200 folders, one folder of 10,000, and 10,000 in 100 folders.
// --only: that tree alone (no summary).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/FileSystem/FilesystemFsEventsWatcher.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/Storage.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "Agent/FileSystem/WatchedStorages.h"
#include "bench/BenchSupport.h"
#include "common/config/StorageConfiguration.h"
#include "common/runtime/RunLoop.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"

extern char** environ;

using namespace velko;

namespace {

struct SCost {
    double cpu = 0;        // seconds, user + system
    double wall = 0;       // seconds
    long peakKiB = 0;      // peak resident size
    long long value = 0;   // what the step reports (rows, bytes)
    bool ok = false;
};

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

SCost Finish(pid_t pid, double started, int resultFd = -1) {
    SCost cost;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return cost;
    cost.wall = bench::NowSeconds() - started;
    cost.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    cost.peakKiB = usage.ru_maxrss;
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (resultFd >= 0) {
        long long value = 0;
        if (read(resultFd, &value, sizeof value) == ssize_t(sizeof value)) cost.value = value;
        close(resultFd);
    }
    return cost;
}

// A program run with its standard input and output redirected (argv only, no shell).
SCost RunTool(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const double started = bench::NowSeconds();
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return SCost{};
    return Finish(pid, started);
}

// Runs work in a child process; work returns the value to report, or -1 for a failure.
SCost InChild(const std::function<long long()>& work) {
    // What this process printed must not be printed again by the child.
    fflush(stdout);
    fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return SCost{};
    const double started = bench::NowSeconds();
    pid_t pid = fork();
    if (pid < 0) return SCost{};
    if (pid == 0) {
        close(fds[0]);
        long long value = -1;
        try {
            value = work();
        } catch (const std::exception& e) {
            fprintf(stderr, "step failed: %s\n", e.what());
        }
        if (write(fds[1], &value, sizeof value) != ssize_t(sizeof value)) _exit(2);
        _exit(value < 0 ? 1 : 0);
    }
    close(fds[1]);
    return Finish(pid, started, fds[0]);
}

class CClient : public CDirectoryScannerClient {
public:
    explicit CClient(Storage* storage) : m_Storage(storage) {}
    bool IsDirectoryScanExcluded(const std::string&, const CDirectoryEntry&) override { return false; }
    // As the agent's watchers take them.
    size_t ListingPartSize() override { return kListingPartSize; }
    void OnDirectoryScanCompleted(CSmartPtr<CDirectoryScannerResult*> result) override {
        if (result->m_Error) ++errors;
        if (m_Storage) m_Storage->UpdatePath(*result);
    }
    size_t errors = 0;

private:
    Storage* m_Storage;
};

// One scan of path (its subtree when recursive) on a loop of this thread, run to the end; the
// scanner does not sleep between folders.
bool Scan(const std::string& path, Storage* storage, bool recursive) {
    platform::CEventLoop loop;
    CRunLoop runLoop(&loop);
    CDirectoryScanner scanner;
    scanner.SetSleepFactor(0);
    scanner.Initialize(runLoop);
    CClient client(storage);
    scanner.AddScanRequest(&client, path, recursive, 3);
    while (loop.RunInMode(0, true) == platform::CEventLoop::kRunHandledSource) {
    }
    scanner.Halt();
    return client.errors == 0;
}

bool MakeTree(const std::string& root, int folders, int perFolder) {
    if (mkdir(root.c_str(), 0755) != 0) return false;
    for (int d = 0; d < folders; ++d) {
        const std::string folder = folders == 1 ? root : root + "/folder " + std::to_string(d);
        if (folders > 1 && mkdir(folder.c_str(), 0755) != 0) return false;
        for (int i = 0; i < perFolder; ++i) {
            const std::string path = folder + "/document-" + std::to_string(i) + (i % 3 ? ".txt" : ".jpeg");
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            bool sized = ftruncate(fd, off_t((i * 7919) % (1 << 20))) == 0;
            close(fd);
            if (!sized) return false;
        }
    }
    return true;
}

// The sqlite3 tool's script: the mirror's two tables and seven indexes, then the same rows in one
// transaction, as a user would load a listing.
bool WriteInsertScript(const std::string& script, int folders, int perFolder) {
    std::ofstream out(script);
    out << "create table folders (id integer primary key, serial integer, parentId integer not null, "
           "storageId integer not null, name text not null, nodeId integer, mtime integer not null, metaInfo text, "
           "flags integer not null, doghouseId integer);\n"
           "create table files (id integer primary key, serial integer, parentId integer not null, storageId integer "
           "not null, name text not null, mtime integer not null, thumbStatus integer not null, size integer not "
           "null, nodeId integer, flags integer, metaInfo text, lastBackupTime integer not null, allowanceCounter "
           "integer);\n"
           "create index IdxFolders_StorageId_NodeId on folders(storageId, nodeId);\n"
           "create index IdxFolders_ParentId_Name on folders(parentId, name);\n"
           "create index IdxFolders_Serial on folders(serial);\n"
           "create index IdxFiles_ParentId_Name on files(parentId, name);\n"
           "create index IdxFiles_StorageId_NodeId on files(storageId, nodeId);\n"
           "create index IdxFiles_Serial on files(serial);\n"
           "create index IdxFiles_ThumbStatus_Size on files(thumbStatus, size);\n"
           "begin;\n"
           "insert into folders values(1, 1000, 0, 1, 'tree', 0, 1700000000, '', 0, -1);\n";
    long long serial = 2000;
    for (int d = 0; d < folders; ++d) {
        const int parent = folders == 1 ? 1 : d + 2;
        if (folders > 1)
            out << "insert into folders values(" << parent << ", " << serial++ << ", 1, 1, 'folder " << d
                << "', 0, 1700000000, '', 0, -1);\n";
        for (int i = 0; i < perFolder; ++i)
            out << "insert into files values(NULL, " << serial++ << ", " << parent << ", 1, 'document-" << i
                << (i % 3 ? ".txt" : ".jpeg") << "', 1700000000, 1, " << (i * 7919) % (1 << 20)
                << ", 0, 0, '', 0, -1);\n";
    }
    out << "commit;\n";
    return bool(out);
}

long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct STree {
    const char* name;
    int folders;
    int perFolder;
    long long Files() const { return (long long)folders * perFolder; }
};

void Line(const char* step, const SCost& cost, long long files) {
    printf("  %-34s cpu %8.2f s  wall %8.2f s  peak %7.1f MiB  %8.2f us cpu/file%s\n", step, cost.cpu, cost.wall,
           cost.peakKiB / 1024.0, cost.cpu * 1e6 / double(files), cost.ok ? "" : "  FAILED");
    fflush(stdout);
}

// The storages as the agent reaches them, counting folder listings and file reports.
class CCountingAccess : public CStorageRootAccess {
public:
    void UpdatePath(Storage* storage, CDirectoryScannerResult& result) override {
        ++listings;
        CStorageRootAccess::UpdatePath(storage, result);
    }
    bool UpdateFiles(Storage* storage, const std::string& folder, const std::vector<SChangedFile>& files) override {
        const bool taken = CStorageRootAccess::UpdateFiles(storage, folder, files);
        ++reports;
        return taken;
    }
    std::atomic<long long> listings{0}, reports{0};
};

// One file of root touched while the agent's watcher follows it: from the touch until the change
// is committed, the whole process's CPU (the watcher thread, the worker, the database). The
// watcher's start-up (its watches, the storage's rescan) comes before and is not counted.
long long WatchedTouch(const std::string& dbPath, const std::string& root, const std::string& storageName,
                       const std::string& touched) {
    CShareDb db(dbPath, true);
    db.Init();
    CNodeStoragePtr row;
    {
        CMutexLock lock(db.Mutex());
        row = db.ServerDb().GetStorageByName(storageName);
    }
    if (!row) return -1;
    CCountingAccess access;
    CThreadWithLoop worker("bench-worker");
    if (!worker.Start()) return -1;
    auto onWorker = [&](const std::function<void()>& fn) { worker.CallQueue().CallWaitResponse(fn); };
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    folders->SetPathStored(root, true);
    CStorageConfiguration::Ptr config(new CStorageConfiguration());
    config->SetFolderConfiguration(folders);
    CDirectoryScanner scanner;
    std::unique_ptr<CFilesystemFsEventsWatcher> watcher;
    std::unique_ptr<Storage> storage;
    onWorker([&] {
        scanner.SetSleepFactor(0);
        CRunLoop loop = CRunLoop::Current();
        scanner.Initialize(loop);
        watcher = std::make_unique<CFilesystemFsEventsWatcher>(access);
        watcher->SetStorageConfiguration(config);
        watcher->Start(&scanner);
        storage = std::make_unique<Storage>(db, row);
        storage->SetWorkerLoop(CRunLoop::Current().Get());
        storage->Reconcile(watcher.get(), false);
    });
    auto busy = [&] {
        bool scanning = true;
        onWorker([&] { scanning = scanner.IsScanning("/"); });
        return scanning;
    };
    while (busy()) usleep(20000);
    const long long listedAtStart = access.listings;

    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[1] = times[0];
    times[1].tv_sec += 120;
    utimes(touched.c_str(), times);
    // The watcher's latency (3 s) passes idle.
    const double deadline = bench::NowSeconds() + 60;
    while (access.reports == 0 && access.listings == listedAtStart && bench::NowSeconds() < deadline) usleep(10000);
    while (busy()) usleep(10000);
    long long pending = -1;
    onWorker([&] {
        CMutexLock lock(db.Mutex());
        pending = db.Connection().executeint64("select count(*) from upfiles");
        db.ServerDb().CommitUpdates(nullptr);
    });
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    const double cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) -
                       Seconds(before.ru_stime);
    const long long listed = access.listings - listedAtStart;
    const long long reports = access.reports;
    onWorker([&] {
        watcher->Halt();
        storage.reset();
        scanner.Halt();
    });
    const bool bad = db.HasDbError();
    db.Halt();
    printf("  %-34s %lld file report(s), %lld folder listing(s), %lld pending row(s)\n", "  what reached the inventory",
           reports, listed, pending);
    fflush(stdout);
    return !bad && pending == 1 ? (long long)(cpu * 1e6) : -1;
}

struct SResults {
    SCost find, sqlite, first, rescan, listed, touched, toolRow;
    long long dbBytes = 0;
};

SResults Measure(const velko::testing::CTempFolder& dir, const STree& tree) {
    SResults r;
    const std::string root = dir.File(tree.name);
    const long long files = tree.Files();
    double made = bench::NowSeconds();
    if (!MakeTree(root, tree.folders, tree.perFolder)) {
        fprintf(stderr, "cannot make the tree %s\n", root.c_str());
        exit(1);
    }
    const std::string script = dir.File(std::string(tree.name) + ".sql");
    WriteInsertScript(script, tree.folders, tree.perFolder);
    printf("%s: %lld files in %d folder(s) (made in %.1f s)\n", tree.name, files, tree.folders,
           bench::NowSeconds() - made);

    // Warm the cache for both sides, untimed.
    RunTool({"find", root, "-printf", "%p %s %T@ %i\n"}, "", "/dev/null");
    r.find = RunTool({"find", root, "-printf", "%p %s %T@ %i\n"}, "", "/dev/null");
    Line("find -printf", r.find, files);
    const std::string toolDb = dir.File(std::string(tree.name) + "-tool.db");
    r.sqlite = RunTool({"sqlite3", toolDb}, script, "/dev/null");
    Line("sqlite3 bulk insert, one txn", r.sqlite, files);

    const std::string dbPath = dir.File(std::string(tree.name) + "-share/shareinfo_bench.db");
    r.first = InChild([&]() -> long long {
        CShareDb db(dbPath, true);
        db.Init();
        Storage storage(db, root, tree.name);
        storage.Reconcile(nullptr, false);
        if (!Scan(root, &storage, true)) return -1;
        {
            CMutexLock lock(db.Mutex());
            db.ServerDb().CommitUpdates(nullptr);
        }
        long long mirrored = db.Connection().executeint64("select count(*) from files");
        bool bad = db.HasDbError();
        db.Halt();
        return bad ? -1 : mirrored;
    });
    r.first.ok = r.first.ok && r.first.value == files;
    Line("agent first inventory", r.first, files);
    r.dbBytes = FileSize(dbPath);

    r.rescan = InChild([&]() -> long long {
        CShareDb db(dbPath, true);
        db.Init();
        CNodeStoragePtr row;
        {
            CMutexLock lock(db.Mutex());
            row = db.ServerDb().GetStorageByName(tree.name);
        }
        if (!row) return -1;
        Storage storage(db, row);
        if (!Scan(root, &storage, true)) return -1;
        long long pending = db.Connection().executeint64("select count(*) from upfiles");
        bool bad = db.HasDbError();
        db.Halt();
        return bad ? -1 : pending;
    });
    r.rescan.ok = r.rescan.ok && r.rescan.value == 0;
    Line("agent rescan after restart", r.rescan, files);

    if (tree.folders == 1) {
        const std::string touched = root + "/document-7.txt";
        timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[1] = times[0];
        times[1].tv_sec += 60;
        utimes(touched.c_str(), times);
        long long listingMicros = -1;
        int listingPipe[2] = {-1, -1};
        if (pipe(listingPipe) != 0) exit(1);
        r.listed = InChild([&]() -> long long {
            CShareDb db(dbPath, true);
            db.Init();
            CNodeStoragePtr row;
            {
                CMutexLock lock(db.Mutex());
                row = db.ServerDb().GetStorageByName(tree.name);
            }
            if (!row) return -1;
            Storage storage(db, row);
            // The scanner's listing of the folder alone, nothing compared: what any change in
            // the folder costs before the inventory sees it (the watchers report folders).
            rusage before {};
            getrusage(RUSAGE_SELF, &before);
            if (!Scan(root, nullptr, false)) return -1;
            rusage listed {};
            getrusage(RUSAGE_SELF, &listed);
            listingMicros = (long long)((Seconds(listed.ru_utime) + Seconds(listed.ru_stime) -
                                         Seconds(before.ru_utime) - Seconds(before.ru_stime)) * 1e6);
            if (write(listingPipe[1], &listingMicros, sizeof listingMicros) != ssize_t(sizeof listingMicros)) return -1;
            // Only the listing and the commit count: the opening is the same for every change.
            getrusage(RUSAGE_SELF, &before);
            if (!Scan(root, &storage, false)) return -1;
            long long pending = db.Connection().executeint64("select count(*) from upfiles");
            {
                CMutexLock lock(db.Mutex());
                db.ServerDb().CommitUpdates(nullptr);
            }
            rusage after {};
            getrusage(RUSAGE_SELF, &after);
            const double cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) -
                               Seconds(before.ru_stime);
            db.Halt();
            // Microseconds of the change's own CPU, with the pending count checked.
            return pending == 1 ? (long long)(cpu * 1e6) : -1;
        });
        const long long listedMicros = r.listed.value;
        close(listingPipe[1]);
        if (read(listingPipe[0], &listingMicros, sizeof listingMicros) != ssize_t(sizeof listingMicros))
            listingMicros = -1;
        close(listingPipe[0]);
        r.listed.ok = r.listed.ok && listedMicros >= 0;
        printf("  %-34s cpu %8.3f s (listing, comparison and commit; the whole child: %.2f s)%s\n",
               "folder report route: one touched", double(listedMicros) / 1e6, r.listed.cpu,
               r.listed.ok ? "" : "  FAILED");
        printf("  %-34s cpu %8.3f s (measured apart: the scanner, nothing compared)\n",
               "  the folder's listing alone", double(listingMicros) / 1e6);
        r.listed.cpu = double(listedMicros) / 1e6;

        // What the agent does: the watcher names the file, the inventory records it alone.
        r.touched = InChild([&]() -> long long { return WatchedTouch(dbPath, root, tree.name, touched); });
        const long long watchedMicros = r.touched.value;
        r.touched.ok = r.touched.ok && watchedMicros >= 0;
        printf("  %-34s cpu %8.3f s (report, record and commit; the whole child: %.2f s, peak %.1f MiB)%s\n",
               "agent: one file touched", double(watchedMicros) / 1e6, r.touched.cpu, r.touched.peakKiB / 1024.0,
               r.touched.ok ? "" : "  FAILED");
        r.touched.cpu = double(watchedMicros) / 1e6;
        // The user's tool recording the same change in its own copy of the table (it pays its
        // process start-up; the agent's figure does not include its own).
        r.toolRow = RunTool({"sqlite3", toolDb,
                             "update files set mtime=mtime+120 where parentId=1 and name='document-7.txt';"},
                            "", "/dev/null");
        Line("sqlite3 one row updated", r.toolRow, 1);
        printf("  ratio: one touched file / sqlite3 one-row update CPU %.2f; folder report route / file report %.1f\n",
               r.touched.cpu / r.toolRow.cpu, r.listed.cpu / r.touched.cpu);
    }
    printf("  database: %lld bytes, %.1f bytes per file\n", r.dbBytes, double(r.dbBytes) / double(files));
    printf("  ratios: first inventory / sqlite3 insert CPU %.2f; rescan / find wall %.2f\n",
           r.first.cpu / r.sqlite.cpu, r.rescan.wall / r.find.wall);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool small = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--small") == 0) small = true;
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    }
    velko::testing::CTempFolder dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    bench::PrintMachine();
    const STree wide{"wide", small ? 200 : 10000, 100};
    const STree one{"one", 1, small ? 10000 : 200000};
    const STree spread{"spread", small ? 100 : 2000, 100};
    printf("ratio lines: ours / the tool (below 1: ours costs less); every side pays its process start-up\n");
    if (!only.empty()) {
        // One tree alone, for a quick look at one shape.
        for (const STree* tree : {&wide, &one, &spread})
            if (only == tree->name) {
                SResults r = Measure(dir, *tree);
                const bool touchedOk = tree->folders != 1 || (r.touched.ok && r.listed.ok);
                return r.first.ok && r.rescan.ok && touchedOk ? 0 : 1;
            }
        fprintf(stderr, "--only wide, one or spread\n");
        return 2;
    }
    SResults w = Measure(dir, wide);
    SResults o = Measure(dir, one);
    SResults s = Measure(dir, spread);
    bool ok = w.first.ok && w.rescan.ok && o.first.ok && o.rescan.ok && o.touched.ok && o.listed.ok && s.first.ok &&
              s.rescan.ok;

    printf("\nsummary (goal in brackets)\n");
    printf("  first inventory, %lld files: CPU ratio to sqlite3's insert %.2f  [<= 2.5]\n", wide.Files(),
           w.first.cpu / w.sqlite.cpu);
    const double perFileOne = o.first.cpu / double(one.Files());
    const double perFileSpread = s.first.cpu / double(spread.Files());
    printf("  one folder of %lld: CPU per file / spread over %d folders %.2f  [<= 1.5]; peak %.1f MiB  [< 64]\n",
           one.Files(), spread.folders, perFileOne / perFileSpread, o.first.peakKiB / 1024.0);
    printf("  unchanged rescan after restart, %lld files: wall ratio to find %.2f  [<= 2]\n", wide.Files(),
           w.rescan.wall / w.find.wall);
    printf("  one touched file in the folder of %lld: %.3f s CPU  [<= 0.2] (through a folder listing: %.3f s)\n",
           one.Files(), o.touched.cpu, o.listed.cpu);
    printf("  database bytes per file: wide %.1f, one %.1f, spread %.1f\n", double(w.dbBytes) / double(wide.Files()),
           double(o.dbBytes) / double(one.Files()), double(s.dbBytes) / double(spread.Files()));
    return ok ? 0 : 1;
}
