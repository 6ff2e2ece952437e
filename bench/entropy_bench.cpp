// Encrypted-file detection's statistics (byte counts, whole and per-256-byte-block entropy, mean,
// Monte Carlo pi) side by side with `ent` (Debian's ent), which computes the same kinds of
// statistics (entropy, mean, Monte Carlo pi, plus chi-square and serial correlation) over a file.
//
//     entropy_bench [files, default 256] [rounds, default 3]
//
// The calculator looks at 2,048 + 262,144 bytes of each file, so every file here is exactly that
// long: both sides read the same bytes, from the page cache.
//   - per file: ours opens, reads (128 KiB buffers, as the copy task feeds it) and judges each
//     file; `ent FILE` runs once per file and pays its process start-up every time.
//   - throughput: the same files concatenated into one, for `ent` (start-up paid once), against
//     ours over all the files; MB are MiB of bytes examined.
// The best round of each counts.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Agent/store/entropy/EntropyCalculator.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;
using velko::testing::WriteFile;

namespace {

constexpr size_t kFileSize = 2048 + 262144;

bool JudgeFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::unique_ptr<sync::CEntropyCalculatorInterface> calc(
        sync::CEntropyCalculator::CreateEntropyCalculator(int64_t(kFileSize), path));
    static std::vector<uint8_t> buffer(128 << 10);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) calc->CalculateBufferData(int32_t(n), buffer.data());
    close(fd);
    text.clear();
    calc->FinalizeCalculation(text);
    return n == 0 && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const int files = bench::ArgInt(argc, argv, 1, 256, 1, 4096);
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 100);
    if (RunProgram({"/usr/bin/ent", "/dev/null"}, "/dev/null", "/dev/null", "/dev/null") < 0) {
        fprintf(stderr, "ent is not installed (scripts/install-deps.sh installs it)\n");
        return 1;
    }
    velko::testing::CTempFolder dir;
    std::vector<std::string> paths;
    std::string all;
    for (int i = 0; i < files; ++i) {
        std::string data = bench::MixedData(kFileSize, uint64_t(i + 1));
        paths.push_back(dir.File("f" + std::to_string(i)));
        if (!WriteFile(paths.back(), data)) return 1;
        all += data;
    }
    const std::string whole = dir.File("all");
    if (!WriteFile(whole, all)) return 1;
    all.clear();
    bench::PrintMachine();
    printf("entropy statistics of %d files of %zu bytes in the page cache, best of %d rounds (MB = MiB)\n", files,
           kFileSize, rounds);
    bool ok = true;
    std::string text;
    // One pass to fill the page cache for both sides.
    for (const auto& p : paths) ok = JudgeFile(p, text) && ok;
    RunProgram({"/usr/bin/ent", whole}, "/dev/null", "/dev/null");

    const double ours = BestOf(rounds, &ok, [&] {
        for (const auto& p : paths)
            if (!JudgeFile(p, text)) return false;
        return true;
    });
    const double entPerFile = BestOf(rounds, &ok, [&] {
        for (const auto& p : paths)
            if (RunProgram({"/usr/bin/ent", p}, "/dev/null", "/dev/null") != 0) return false;
        return true;
    });
    const double entWhole =
        BestOf(rounds, &ok, [&] { return RunProgram({"/usr/bin/ent", whole}, "/dev/null", "/dev/null") == 0; });
    const double mib = double(kFileSize) * files / (1 << 20);
    Report("entropy per file", double(files), "files/s", ours, "ent FILE (each)", entPerFile);
    Report("entropy throughput", mib, "MB/s", ours, "ent ALL (once)", entWhole);
    printf("ratio > 1: ours is faster; the per-file line includes ent's process start-up per file\n");
    return ok ? 0 : 1;
}
