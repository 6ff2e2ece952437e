// The crash report archive side by side with what one would run by hand: `tar cjf` of the same
// files, each database first copied consistently with VACUUM INTO (as ours does), in one run.
//
//     crash_archive_bench [database size in MiB, default 200] [rounds, default 1]
//
// The configuration folder holds one sync database of the given size (rows of the mix a backup
// sees: text, noise, zeros) and the agent's log with its rotated copy (4 MiB each). Ours:
// BuildCrashArchive (snapshots through SQLite, then the bzip2 tar writer in process). The tool:
// SnapshotDatabaseTo of the database, then `tar cjf` of the copy and the logs, timed together.
// Both archives must list the same members (`tar tjf`). The best round of each counts; MB = MiB
// of input (database and logs).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bench/BenchSupport.h"
#include "client/common/reports/CrashReportFiles.h"
#include "common/data/DatabaseSnapshot.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::RunProgram;

namespace {

bool MakeDatabase(const std::string& path, size_t mib) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY, data BLOB);"
                               "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO items(data) VALUES(?)", -1, &insert, nullptr) == SQLITE_OK;
    constexpr size_t kRow = 64 * 1024;
    for (size_t done = 0; ok && done < (mib << 20); done += kRow) {
        const std::string row = bench::MixedData(kRow, 7 + done);
        ok = sqlite3_bind_blob(insert, 1, row.data(), int(row.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

std::string Listing(const std::string& archive, const std::string& out) {
    return RunProgram({"tar", "tjf", archive}, "", out) == 0 ? ReadFile(out) : std::string("(unreadable)");
}

off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int mib = bench::ArgInt(argc, argv, 1, 200, 1, 4096);
    const int rounds = bench::ArgInt(argc, argv, 2, 1, 1, 20);
    bench::PrintMachine();
    CTempFolder temp;
    const std::string config = temp.MakeFolder("config");
    const std::string reports = temp.MakeFolder("reports");
    const std::string logs = temp.MakeFolder("logs");
    const std::string log = logs + "/BrimoQuillfen.log";
    if (!MakeDatabase(config + "/sync_1.db", size_t(mib)) ||
        !velko::testing::WriteFile(log, bench::MixedData(4 << 20, 1)) ||
        !velko::testing::WriteFile(log + ".1", bench::MixedData(4 << 20, 2))) {
        fprintf(stderr, "cannot make the input files\n");
        return 1;
    }
    const double inputMiB = double(SizeOf(config + "/sync_1.db") + SizeOf(log) + SizeOf(log + ".1")) / 1048576.0;
    printf("crash archive: a %.0f MiB sync database and two 4 MiB logs, bzip2 tar, best of %d\n",
           double(SizeOf(config + "/sync_1.db")) / 1048576.0, rounds);

    bool ok = true;
    std::string ourArchive;
    const double ours = bench::BestOf(rounds, &ok, [&] {
        if (!ourArchive.empty()) unlink(ourArchive.c_str());
        reports::SCrashArchiveSources sources{reports, log, config, {}, 5000};
        CResult<reports::SCrashArchive> archive = reports::BuildCrashArchive(sources);
        if (archive) ourArchive = archive->path;
        return bool(archive);
    });

    const std::string work = temp.MakeFolder("by-hand");
    const std::string theirArchive = temp / "by-hand.tar.bz2";
    const double theirs = bench::BestOf(rounds, &ok, [&] {
        unlink((work + "/sync_1.db").c_str());
        unlink(theirArchive.c_str());
        if (!SnapshotDatabaseTo(config + "/sync_1.db", work + "/sync_1.db")) return false;
        // The logs by link, as tar's "h" follows them: the same bytes, no copy in the timing.
        if (symlink(log.c_str(), (work + "/BrimoQuillfen.log").c_str()) != 0 && errno != EEXIST) return false;
        if (symlink((log + ".1").c_str(), (work + "/BrimoQuillfen.log.1").c_str()) != 0 && errno != EEXIST) return false;
        return RunProgram({"tar", "cjhf", theirArchive, "-C", work, "BrimoQuillfen.log", "BrimoQuillfen.log.1",
                           "sync_1.db"}) == 0;
    });

    const std::string a = Listing(ourArchive, temp / "ours.txt"), b = Listing(theirArchive, temp / "theirs.txt");
    if (!ok || a != b) {
        fprintf(stderr, "archives differ or failed:\nours:\n%stheirs:\n%s", a.c_str(), b.c_str());
        return 1;
    }
    bench::Report("crash archive", inputMiB, "MB/s", ours, "VACUUM INTO + tar cjf", theirs);
    return 0;
}
