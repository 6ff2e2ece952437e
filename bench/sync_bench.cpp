// The first scan of a project folder into the sync database: the sync engine with the real
// directory scanner and watcher walks a project of 10,000 files in 210 folders and writes a row per
// entry (each folder in one transaction) into its SQLite file, until every file has its row. Side
// by side with what a user would do to get the same table by hand: `find` printing inode, size,
// modification time and path of every entry, then `sqlite3` importing those lines into a fresh
// database file (one transaction). Both are measured warm (the tree in the page cache, one
// untimed round each) from a fresh database; ours includes opening the database and starting the
// engine, theirs two process start-ups. The best round of each counts.
//
//     sync_bench [files, default 10000] [rounds, default 3] [log level, default 1]
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "Agent/sync/host/SyncFsEventsWatcher.h"
#include "common/runtime/RunLoop.h"
#include "bench/BenchSupport.h"
#include "common/data/Sqlite3x.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

using namespace velko;
using namespace velko::sync;
using velko::bench::Report;
using velko::testing::RunProgram;

namespace {

constexpr double kLimit = 600;

// The engine's log on standard error, with the seconds since start (level from the command line).
class CTimedLogger : public CLogger {
public:
    explicit CTimedLogger(int level) : m_Previous(m_Instance) {
        m_TraceLevel = level;
        m_Instance = this;
    }
    ~CTimedLogger() override { m_Instance = m_Previous; }
    void WriteProlog(int) override {
        m_Mutex.Lock();
        Reset();
    }
    void WriteEpilog() override {
        fprintf(stderr, "%9.3f %s\n", velko::bench::NowSeconds() - m_Start, m_Stream.str().c_str());
        Reset();
        m_Mutex.Unlock();
    }
    void InitializeLogrotate(CRunLoop&, long long, double) override {}

private:
    CLogger* m_Previous;
    CMutex m_Mutex;
    double m_Start = velko::bench::NowSeconds();
};

// The engine's agent side without a service connection: it hands out the real watcher.
class CWatchingAgent : public sync::testing::CRecordingAgent {
public:
    CWatcherInterface* StartWatcher(const std::string& path, CThreadWithLoop& thread, CWatcherClient* client) override {
        return CSyncFsEventsWatcher::Start(path, thread, client).release();
    }
    void StopWatcher(CWatcherInterface* watcher) override { delete watcher; }
};

// The engine on the calling thread's loop, with or without the scanner, over config/ (database).
class CHost {
public:
    explicit CHost(std::string config) : m_Config(std::move(config)) {}
    ~CHost() { Halt(); }
    bool Start(bool scanner) {
        m_Scanner.SetSleepFactor(0);
        CRunLoop loop = CRunLoop::Current();
        if (scanner && !m_Scanner.Initialize(loop)) return false;
        m_HasScanner = scanner;
        OfferCommandKinds();
        m_Started = true;
        if (!m_Core.Initialize(scanner ? &m_Scanner : nullptr, &m_Agent, &m_Agent, sync::testing::MakeConfig(m_Config)))
            return false;
        return velko::testing::Pump([&] { return m_Core.Engine().Status() == CUpdateEngine::ENGINE_STARTED; }, kLimit);
    }
    void Halt() {
        if (!m_Started) return;
        m_Started = false;
        m_Core.Halt();
        if (m_HasScanner) m_Scanner.Halt();
    }
    // Runs fn on the engine thread while this thread's loop runs.
    bool OnEngine(const std::function<void()>& fn) {
        std::atomic<bool> done{false};
        m_Core.Engine().CallQueue().Call([&] {
            fn();
            done = true;
        });
        return velko::testing::Pump([&] { return done.load(); }, kLimit);
    }
    CUpdateEngine& Engine() { return m_Core.Engine(); }

private:
    std::string m_Config;
    CDirectoryScanner m_Scanner;
    CWatchingAgent m_Agent;
    CTwoWaySyncCore m_Core;
    bool m_Started = false;
    bool m_HasScanner = false;
};

// A fresh database holding the master project folder and the project, no rows below it (the root
// is added last, so nothing scans before the timed start).
bool PlantProject(const std::string& config, const std::string& mpf) {
    CHost host(config);
    if (!host.Start(false)) return false;
    return host.OnEngine([&] {
        CUpdateEngine& engine = host.Engine();
        sqlite3x::sqlite3_transaction transaction(engine.SyncDb());
        const int64_t root = sync::testing::AddRoot(engine, mpf);
        sync::testing::AddProject(engine, root, "P", "prj-1", EItemPermissions(PERM_SUBSCRIBED + PERM_DELETE));
        transaction.commit();
    });
}

int CountRows(CHost& host) {
    int rows = -1;
    host.OnEngine([&] { rows = host.Engine().SyncDb().executeint("select count(*) from sync_items"); });
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = velko::bench::ArgInt(argc, argv, 1, 10000, 100, 1000000);
    const int rounds = velko::bench::ArgInt(argc, argv, 2, 3, 1, 20);
    velko::bench::PrintMachine();
    CTimedLogger log(velko::bench::ArgInt(argc, argv, 3, 1, 1, 6));
    velko::testing::CTempFolder temp;
    const std::string mpf = temp.MakeFolder("mpf");
    temp.Write("mpf/.FileCache/project_list_r1", "");
    const std::string project = temp.MakeFolder("mpf/P");
    const size_t entries = velko::bench::MakeScanTree(project, size_t(files));
    if (entries == 0) {
        fprintf(stderr, "sync_bench: cannot make the tree\n");
        return 1;
    }
    // Written long ago, as a project's files mostly are: a row written within seconds of its file's
    // time counts as racy and is looked at again.
    if (RunProgram({"find", project, "-exec", "touch", "-h", "-d", "@1600000000", "{}", "+"}) != 0) {
        fprintf(stderr, "sync_bench: cannot date the tree\n");
        return 1;
    }
    // The project's own row and one per entry below it.
    const int wanted = int(entries) + 1;
    printf("project of %d files, %zu entries in all\n", files, entries);

    int round = 0;
    bool ok = true;
    auto ours = [&] {
        const std::string config = temp.MakeFolder("config-" + std::to_string(round++));
        if (!PlantProject(config, mpf)) return -1.0;
        const double start = velko::bench::NowSeconds();
        CHost host(config);
        if (!host.Start(true)) return -1.0;
        int rows = 0;
        const bool done = velko::testing::Pump([&] { return (rows = CountRows(host)) >= wanted; }, kLimit);
        const double took = velko::bench::NowSeconds() - start;
        if (!done) fprintf(stderr, "sync_bench: %d of %d rows after %g s\n", rows, wanted, kLimit);
        return done ? took : -1.0;
    };
    const std::string listing = temp.Path() + "/listing.txt";
    auto theirs = [&] {
        const std::string db = temp.Path() + "/by-hand-" + std::to_string(round++) + ".db";
        const double start = velko::bench::NowSeconds();
        if (RunProgram({"find", project, "-mindepth", "1", "-printf", "%i|%s|%T@|%P\n"}, "/dev/null", listing) != 0)
            return -1.0;
        if (RunProgram({"sqlite3", db, "-cmd",
                        "CREATE TABLE items(inode INTEGER, size INTEGER, mtime REAL, path TEXT UNIQUE);", "-cmd",
                        ".separator |", ".import " + listing + " items"},
                       "/dev/null") != 0)
            return -1.0;
        return velko::bench::NowSeconds() - start;
    };

    // Warm both sides (page cache, first process start-ups), then the best round of each.
    ok = ours() > 0 && theirs() > 0;
    double bestOurs = 1e30, bestTheirs = 1e30;
    for (int r = 0; ok && r < rounds; ++r) {
        const double a = ours(), b = theirs();
        if (a <= 0 || b <= 0) ok = false;
        bestOurs = std::min(bestOurs, a);
        bestTheirs = std::min(bestTheirs, b);
    }
    if (!ok) {
        fprintf(stderr, "sync_bench: a round failed\n");
        return 1;
    }
    Report("first scan into sync db", double(entries), "ent/s", bestOurs, "find | sqlite3 .import", bestTheirs);
    return 0;
}
