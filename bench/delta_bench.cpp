// Signature and delta of a changed file by the delta engine, side by side with librsync's tool
// on the same files: `rdiff signature -b 2048 -H md4 -R rollsum OLD SIG` then
// `rdiff delta SIG NEW DELTA` (same block size, same strong and weak sums).
//
//     delta_bench [size in MiB, default 1024] [rounds, default 2]
//
// The new file is the old one with 1 % of its 2 KiB blocks changed in place (16 bytes each, at
// random blocks), the edit a database or a mail store sees. Both files are written once and read
// once before timing, so every side reads them from the page cache. Ours is what the delta task
// runs: `getFileHash` of the old version, then `getFileDiff` (fast calculator, new signature
// written too, no MD5: the task has the copy's MD5 already). rdiff pays its process start-up
// (a few milliseconds, negligible beside a run over a large file). The best round of each
// counts; MB are MiB. The delta sizes are compared as well (ours / rdiff's, goal at most 1.1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "Agent/store/lfs/DeltaFile.h"
#include "Agent/store/lfs/FileHash.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;

namespace {

class CQuietClient : public lfs::ClfsClient {
public:
    void updateProgress(int) override {}
    void updateSpeed(double) override {}
    bool isCancelled() override { return false; }
};

bool Warm(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return true;
}

int64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool WriteAll(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return close(fd) == 0 && done == data.size();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = size_t(bench::ArgInt(argc, argv, 1, 1024, 1, 8192));
    const int rounds = bench::ArgInt(argc, argv, 2, 2, 1, 100);
    const size_t size = mib << 20;

    velko::testing::CTempFolder dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string oldFile = dir.File("old"), newFile = dir.File("new");
    size_t changed = 0;
    {
        std::string data = bench::MixedData(size, 7);
        if (!WriteAll(oldFile, data)) {
            fprintf(stderr, "cannot write %s\n", oldFile.c_str());
            return 1;
        }
        std::mt19937_64 rng(11);
        const size_t blocks = size / 2048;
        for (size_t b = 0; b < blocks; ++b) {
            if (rng() % 100 != 0) continue;
            const size_t at = b * 2048 + size_t(rng() % (2048 - 16));
            for (int i = 0; i < 16; ++i) data[at + size_t(i)] = char(rng());
            ++changed;
        }
        if (!WriteAll(newFile, data)) {
            fprintf(stderr, "cannot write %s\n", newFile.c_str());
            return 1;
        }
    }
    if (!Warm(oldFile) || !Warm(newFile)) return 1;
    bench::PrintMachine();
    printf("signature + delta of a %zu MiB file, %zu of its 2 KiB blocks changed in place, best of %d rounds "
           "(MB = MiB)\n",
           mib, changed, rounds);
    bool ok = true;

    CQuietClient client;
    const std::string sig = dir.File("ours.sig"), newSig = dir.File("ours.newsig"), delta = dir.File("ours.delta");
    double oursSig = 1e30, oursDelta = 1e30;
    const double ours = BestOf(rounds, &ok, [&] {
        lfs::ClfsHash hash(&client);
        // Outputs are made afresh each round, as rdiff's are (ext4 writes a truncated file's
        // blocks out on close, which would charge one side only).
        for (const std::string* path : {&sig, &newSig, &delta}) unlink(path->c_str());
        double start = bench::NowSeconds();
        {
            lfs::istream_type in(oldFile);
            lfs::ostream_type out(sig);
            hash.getFileHash(in, out);
            if (!out.close()) return false;
        }
        const double middle = bench::NowSeconds();
        {
            lfs::istream_type in(newFile), prev(sig);
            lfs::ostream_type outSig(newSig), outDelta(delta);
            hash.getFileDiff(in, prev, outSig, outDelta, nullptr);
            if (!outSig.close() || !outDelta.close()) return false;
        }
        const double end = bench::NowSeconds();
        oursSig = std::min(oursSig, middle - start);
        oursDelta = std::min(oursDelta, end - middle);
        return true;
    });

    const std::string rsig = dir.File("rdiff.sig"), rdelta = dir.File("rdiff.delta");
    double rdiffSig = 1e30, rdiffDelta = 1e30;
    const double rdiff = BestOf(rounds, &ok, [&] {
        // rdiff refuses to replace its outputs; each round starts without them, as ours does.
        unlink(rsig.c_str());
        unlink(rdelta.c_str());
        double start = bench::NowSeconds();
        if (RunProgram({"rdiff", "signature", "-b", "2048", "-H", "md4", "-R", "rollsum", oldFile, rsig}) != 0) {
            return false;
        }
        const double middle = bench::NowSeconds();
        if (RunProgram({"rdiff", "delta", rsig, newFile, rdelta}) != 0) return false;
        const double end = bench::NowSeconds();
        rdiffSig = std::min(rdiffSig, middle - start);
        rdiffDelta = std::min(rdiffDelta, end - middle);
        return true;
    });
    if (!ok) fprintf(stderr, "a run failed (is rdiff installed? scripts/install-deps.sh installs it)\n");

    // Our delta must rebuild the new version (the reader checks the CRC-32 too).
    {
        lfs::istream_type base(oldFile), in(delta);
        lfs::ostream_type out(dir.File("rebuilt"));
        try {
            if (lfs::core::ApplyDelta(base, in, out) != int64_t(size)) ok = false;
        } catch (const lfs::CException& e) {
            fprintf(stderr, "our delta does not rebuild the new version: %s\n", e.what());
            ok = false;
        }
        out.close();
    }
    unlink(dir.File("rebuilt").c_str());

    Report("signature", double(mib), "MB/s", oursSig, "rdiff signature", rdiffSig);
    Report("delta", double(mib), "MB/s", oursDelta, "rdiff delta", rdiffDelta);
    Report("signature + delta", double(mib), "MB/s", ours, "rdiff sig + delta", rdiff);
    const int64_t oursSize = SizeOf(delta), rdiffSize = SizeOf(rdelta);
    printf("%-26s ours %11lld bytes  rdiff %11lld bytes  size ratio ours/rdiff %.3f (goal <= 1.1)\n", "delta size",
           static_cast<long long>(oursSize), static_cast<long long>(rdiffSize),
           rdiffSize > 0 ? double(oursSize) / double(rdiffSize) : 0.0);
    printf("speed ratio > 1: ours is faster (goal >= 1.2); rdiff pays its process start-up\n");
    return ok ? 0 : 1;
}
