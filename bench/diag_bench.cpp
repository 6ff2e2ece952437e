// The diagnostics module's "$allfiles" archive of a configuration folder, side by side with
// `zip -j -q` of the same files: what a support engineer would otherwise run by hand.
//
//     diag_bench [database size in MiB, default 500] [small files, default 200] [rounds, default 3]
//
// The folder holds one database-sized file (the sync database's size in a large account, filled
// with the mix a backup sees: text, noise, zeros) and the small settings files around it (1 to
// 64 KiB of property-list text). Ours: CDiagnosticsModule::CreateAllFilesZip, in process
// (libarchive, deflate), written beside the folder's files and renamed into place. The tool:
// `zip -j -q` (deflate level 6, its default) of exactly the files ours takes, into a fresh
// archive each round. Both sides read the files from the page cache (read once before timing);
// zip pays its process start-up in every round (a few milliseconds). Both archives must list the
// same member names, checked with `unzip -Z1`. The best round of each counts; MB = MiB of input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "Agent/modules/DiagnosticsModule.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::testing::CEnvGuard;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::RunProgram;

namespace {

bool WriteBig(const std::string& path, size_t mib) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    constexpr size_t kPiece = 16;
    for (size_t done = 0; ok && done < mib; done += kPiece) {
        const std::string piece = bench::MixedData(std::min(kPiece, mib - done) << 20, 100 + done);
        ok = write(fd, piece.data(), piece.size()) == ssize_t(piece.size());
    }
    return close(fd) == 0 && ok;
}

bool Warm(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buffer(1 << 20, '\0');
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return true;
}

std::set<std::string> Members(const std::string& archive, const std::string& listing) {
    std::set<std::string> names;
    if (RunProgram({"unzip", "-Z1", archive}, "", listing) != 0) return names;
    std::istringstream in(ReadFile(listing));
    for (std::string line; std::getline(in, line);) names.insert(line);
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t databaseMib = size_t(bench::ArgInt(argc, argv, 1, 500, 1, 8192));
    const int smallFiles = bench::ArgInt(argc, argv, 2, 200, 0, 100000);
    const int rounds = bench::ArgInt(argc, argv, 3, 3, 1, 100);

    CTempFolder dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    // No product log is found: the archive holds the configuration folder only, as zip's does.
    CEnvGuard state("XDG_STATE_HOME", dir.MakeFolder("state"));
    const std::string folder = dir.MakeFolder("config");
    if (!WriteBig(folder + "/sync_R1.db", databaseMib)) {
        fprintf(stderr, "cannot write the database file\n");
        return 1;
    }
    for (int i = 0; i < smallFiles; ++i) {
        const size_t size = 1024 + size_t(i * 7919) % (63 * 1024);
        dir.Write("config/settings_" + std::to_string(i) + ".plist", bench::MixedData(size, 7 + i));
    }
    std::vector<std::string> files = CDiagnosticsModule::AllFilesList(folder, "", "allfiles.zip");
    uint64_t bytes = 0;
    for (const std::string& file : files) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0 || !Warm(file)) {
            fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        bytes += uint64_t(st.st_size);
    }
    bench::PrintMachine();
    printf("flat zip of a configuration folder: one %zu MiB database and %d small files (%zu files, %.1f MiB), "
           "best of %d rounds, warm; zip pays its start-up (MB = MiB of input)\n",
           databaseMib, smallFiles, files.size(), double(bytes) / 1048576.0, rounds);

    bool ok = true;
    const double ours = bench::BestOf(rounds, &ok, [&] { return CDiagnosticsModule::CreateAllFilesZip(folder, "allfiles.zip"); });
    const std::string peer = dir.File("peer.zip");
    std::vector<std::string> zipArgs = {"zip", "-j", "-q", peer};
    zipArgs.insert(zipArgs.end(), files.begin(), files.end());
    const double theirs = bench::BestOf(rounds, &ok, [&] {
        unlink(peer.c_str());
        return RunProgram(zipArgs) == 0;
    });
    if (!ok) {
        fprintf(stderr, "an archive could not be written\n");
        return 1;
    }
    const std::set<std::string> ourMembers = Members(folder + "/allfiles.zip", dir.File("ours.txt"));
    const std::set<std::string> theirMembers = Members(peer, dir.File("theirs.txt"));
    if (ourMembers.empty() || ourMembers != theirMembers) {
        fprintf(stderr, "the archives differ: %zu members against %zu\n", ourMembers.size(), theirMembers.size());
        return 1;
    }
    struct stat ourSize {}, theirSize {};
    stat((folder + "/allfiles.zip").c_str(), &ourSize);
    stat(peer.c_str(), &theirSize);
    printf("archive sizes: ours %.1f MiB, zip %.1f MiB\n", double(ourSize.st_size) / 1048576.0,
           double(theirSize.st_size) / 1048576.0);
    bench::Report("$allfiles archive", double(bytes) / 1048576.0, "MB/s", ours, "zip -j -q", theirs);
    return 0;
}
