// Throughput of CBuffer's gzip compression and decompression and of CResumableMd5, side by side
// with the tools a user would otherwise run on the same data: gzip -6 and md5sum.
//
//     text_bench [size in MiB, default 64] [rounds, default 3]
//
// Our side works on data already in memory; the tools read the same data from a temporary file
// (in the page cache after the first round) and write to a file or /dev/null. The best round of
// each counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "common/text/Buffer.h"
#include "common/text/ResumableMd5.h"
#include "common/text/testing/TestSupport.h"

using velko::CBuffer;
using velko::CResumableMd5;
using velko::testing::CTempDir;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::WriteFile;

namespace {

// Roughly what a backup sees: text and markup, binary noise and runs of zeros.
std::string MixedData(size_t n) {
    std::mt19937_64 rng(2024);
    static const char* words[] = {"<file name=\"", "\" size=\"", "\" modified=\"", "\"/>\n", "Documents/",
                                  "report ", "the ", "and ", "quarterly ", "%20;", "2024-05-17 ", "backup "};
    std::string out;
    out.reserve(n + 4096);
    while (out.size() < n) {
        switch (rng() % 8) {
            case 0: {  // incompressible block
                for (int i = 0; i < 64; ++i) {
                    uint64_t v = rng();
                    out.append(reinterpret_cast<const char*>(&v), 8);
                }
                break;
            }
            case 1:
                out.append(size_t(rng() % 256), '\0');
                break;
            default:
                for (int i = 0; i < 16; ++i) out += words[rng() % 12];
                out += std::to_string(rng() % 100000);
        }
    }
    out.resize(n);
    return out;
}

double Seconds(const std::function<bool()>& work, int rounds, bool* ok) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        if (!work()) *ok = false;
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        if (d.count() < best) best = d.count();
    }
    return best;
}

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
    double oursCompress = Seconds(
        [&] {
            compressed.Clear();
            return compressed.Compress(data.data(), data.size(), -1);
        },
        rounds, &ok);
    double gzipCompress =
        Seconds([&] { return RunProgram({"gzip", "-6", "-c"}, plain, theirsGz) == 0; }, rounds, &ok);
    Report("compress", double(mib), oursCompress, gzipCompress, "gzip -6");
    const std::string gzipOutput = ReadFile(theirsGz);
    printf("             output ours %zu bytes (%.1f%%), gzip %zu bytes (%.1f%%)\n", size_t(compressed.Size()),
           100.0 * compressed.Size() / double(size), gzipOutput.size(), 100.0 * gzipOutput.size() / double(size));

    // Decompression, each side of its own compressed form.
    WriteFile(oursGz, std::string(reinterpret_cast<const char*>(compressed.Data()), compressed.Size()));
    CBuffer restored;
    double oursUncompress = Seconds(
        [&] {
            restored.Clear();
            return restored.Uncompress(compressed.Data(), compressed.Size(), uint32_t(size));
        },
        rounds, &ok);
    double gzipUncompress =
        Seconds([&] { return RunProgram({"gzip", "-d", "-c"}, theirsGz, "") == 0; }, rounds, &ok);
    Report("uncompress", double(mib), oursUncompress, gzipUncompress, "gzip -d");
    if (restored.Size() != size ||
        std::string(reinterpret_cast<const char*>(restored.Data()), restored.Size()) != data) {
        fprintf(stderr, "round trip mismatch\n");
        ok = false;
    }

    // MD5, in the 64 KiB pieces a transfer feeds it, with the checkpoint log written.
    std::string ourDigest;
    const std::string log = dir.File("data.md5");
    double oursMd5 = Seconds(
        [&] {
            CResumableMd5 md5(log);
            for (size_t at = 0; at < size; at += 65536) md5.Update(data.data() + at, std::min<size_t>(65536, size - at));
            ourDigest = md5.Final();
            return true;
        },
        rounds, &ok);
    const std::string md5Out = dir.File("md5sum.out");
    double md5sum = Seconds([&] { return RunProgram({"md5sum"}, plain, md5Out) == 0; }, rounds, &ok);
    Report("md5", double(mib), oursMd5, md5sum, "md5sum");
    if (ReadFile(md5Out).substr(0, 32) != ourDigest) {
        fprintf(stderr, "digest mismatch\n");
        ok = false;
    }
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
