// Throughput of CBuffer's gzip compression and decompression and of CResumableMd5, side by side
// with the tools a user would otherwise run on the same data: gzip -6 and md5sum.
//
//     text_bench [size in MiB, default 64] [rounds, default 3]
//
// Like for like: both sides read the same input file from the page cache (it is read once before
// the timed rounds) and write what they make where the tools write it: the compressed stream to a
// file, the uncompressed data to /dev/null, the digest nowhere (md5sum's line goes to a file).
// Ours runs in this process; each tool round is a process of its own and pays its start-up (about
// a millisecond, below 1 % of a round at the default size). The best round of each counts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text/Buffer.h"
#include "common/text/ResumableMd5.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "bench/BenchSupport.h"

using velko::CBuffer;
using velko::CResumableMd5;
using velko::bench::BestOf;
using velko::bench::MixedData;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::WriteFile;

namespace {

void Report(const char* what, double mib, double ours, double theirs, const char* tool) {
    printf("%-12s ours %8.1f MB/s   %-10s %8.1f MB/s   ratio %.2f\n", what, mib / ours, tool, mib / theirs,
           theirs / ours);
}

// The whole file, read in 128 KiB calls as gzip and md5sum read theirs; empty on a failure.
bool ReadWhole(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[128 * 1024];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) out.append(block, size_t(n));
    close(fd);
    return n == 0;
}

bool WriteWhole(const std::string& path, const void* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        ssize_t n = write(fd, p + done, size - done);
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::max(1, atoi(argv[1]))) : 64;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const size_t size = mib << 20;

    CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string plain = dir.File("data");
    const std::string theirsGz = dir.File("data.gzip.gz");
    const std::string oursGz = dir.File("data.ours.gz");
    const std::string data = MixedData(size);
    if (!WriteFile(plain, data)) {
        fprintf(stderr, "cannot write %s\n", plain.c_str());
        return 1;
    }
    printf("%zu MiB of mixed data, best of %d rounds (MB = MiB)\n", mib, rounds);
    printf("both sides read the input file from the page cache (warm) and write their output; the tools pay "
           "their process start-up in every round, ours runs in this process\n");
    bool ok = true;
    std::string input;
    ReadWhole(plain, input);  // warms the page cache for both sides

    // Compression: file in, compressed file out.
    CBuffer compressed;
    double oursCompress = BestOf(rounds, &ok, [&] {
        compressed.Clear();
        return ReadWhole(plain, input) && compressed.Compress(input.data(), input.size(), -1) &&
               WriteWhole(oursGz, compressed.Data(), compressed.Size());
    });
    double gzipCompress = BestOf(rounds, &ok, [&] { return RunProgram({"gzip", "-6", "-c"}, plain, theirsGz) == 0; });
    Report("compress", double(mib), oursCompress, gzipCompress, "gzip -6");
    const std::string gzipOutput = ReadFile(theirsGz);
    printf("             output ours %zu bytes (%.1f%%), gzip %zu bytes (%.1f%%)\n", size_t(compressed.Size()),
           100.0 * compressed.Size() / double(size), gzipOutput.size(), 100.0 * gzipOutput.size() / double(size));

    // Decompression, each side of its own compressed form: file in, data to /dev/null.
    CBuffer restored;
    std::string packed;
    double oursUncompress = BestOf(rounds, &ok, [&] {
        restored.Clear();
        return ReadWhole(oursGz, packed) && restored.Uncompress(packed.data(), packed.size(), uint32_t(size)) &&
               WriteWhole("/dev/null", restored.Data(), restored.Size());
    });
    double gzipUncompress = BestOf(rounds, &ok, [&] { return RunProgram({"gzip", "-d", "-c"}, theirsGz, "") == 0; });
    Report("uncompress", double(mib), oursUncompress, gzipUncompress, "gzip -d");
    if (restored.Size() != size ||
        std::string(reinterpret_cast<const char*>(restored.Data()), restored.Size()) != data) {
        fprintf(stderr, "round trip mismatch\n");
        ok = false;
    }

    // MD5 of the file, read in the 64 KiB pieces a transfer feeds it, with the checkpoint log
    // written (md5sum keeps none).
    std::string ourDigest;
    const std::string log = dir.File("data.md5");
    double oursMd5 = BestOf(rounds, &ok, [&] {
        int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        CResumableMd5 md5(log);
        std::vector<char> piece(65536);
        ssize_t n;
        while ((n = read(fd, piece.data(), piece.size())) > 0) md5.Update(piece.data(), size_t(n));
        close(fd);
        ourDigest = md5.Final();
        return n == 0;
    });
    const std::string md5Out = dir.File("md5sum.out");
    double md5sum = BestOf(rounds, &ok, [&] { return RunProgram({"md5sum"}, plain, md5Out) == 0; });
    Report("md5", double(mib), oursMd5, md5sum, "md5sum");
    if (ReadFile(md5Out).substr(0, 32) != ourDigest) {
        fprintf(stderr, "digest mismatch\n");
        ok = false;
    }
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
