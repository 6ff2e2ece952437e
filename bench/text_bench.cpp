// Throughput of CBuffer's gzip compression and decompression and of CResumableMd5, side by side
// with the tools a user would otherwise run on the same data: gzip -6 and md5sum.
//
//     text_bench [size in MiB, default 64] [rounds, default 3]
//
// Our side works on data already in memory; the tools read the same data from a temporary file
// (in the page cache after the first round) and write to a file or /dev/null. The best round of
// each counts.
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
    bool ok = true;

    // Compression.
    CBuffer compressed;
    double oursCompress = BestOf(rounds, &ok, [&] {
        compressed.Clear();
        return compressed.Compress(data.data(), data.size(), -1);
    });
    double gzipCompress = BestOf(rounds, &ok, [&] { return RunProgram({"gzip", "-6", "-c"}, plain, theirsGz) == 0; });
    Report("compress", double(mib), oursCompress, gzipCompress, "gzip -6");
    const std::string gzipOutput = ReadFile(theirsGz);
    printf("             output ours %zu bytes (%.1f%%), gzip %zu bytes (%.1f%%)\n", size_t(compressed.Size()),
           100.0 * compressed.Size() / double(size), gzipOutput.size(), 100.0 * gzipOutput.size() / double(size));

    // Decompression, each side of its own compressed form.
    WriteFile(oursGz, std::string(reinterpret_cast<const char*>(compressed.Data()), compressed.Size()));
    CBuffer restored;
    double oursUncompress = BestOf(rounds, &ok, [&] {
        restored.Clear();
        return restored.Uncompress(compressed.Data(), compressed.Size(), uint32_t(size));
    });
    double gzipUncompress = BestOf(rounds, &ok, [&] { return RunProgram({"gzip", "-d", "-c"}, theirsGz, "") == 0; });
    Report("uncompress", double(mib), oursUncompress, gzipUncompress, "gzip -d");
    if (restored.Size() != size ||
        std::string(reinterpret_cast<const char*>(restored.Data()), restored.Size()) != data) {
        fprintf(stderr, "round trip mismatch\n");
        ok = false;
    }

    // MD5, in the 64 KiB pieces a transfer feeds it, with the checkpoint log written.
    std::string ourDigest;
    const std::string log = dir.File("data.md5");
    double oursMd5 = BestOf(rounds, &ok, [&] {
        CResumableMd5 md5(log);
        for (size_t at = 0; at < size; at += 65536) md5.Update(data.data() + at, std::min<size_t>(65536, size - at));
        ourDigest = md5.Final();
        return true;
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
