#pragma once
// Shared pieces of the benchmark programs: data that looks like what the agent moves, a best-of-N
// timer and the result line every program prints (run_all.sh collects the lines holding "ratio").
// Programs, temporary folders and TLS peers come from the shared test support (tests/support).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace velko::bench {

// Text and markup, incompressible noise and runs of zeros, in the mix a backup sees.
inline std::string MixedData(size_t n, uint64_t seed = 2024) {
    std::mt19937_64 rng(seed);
    static const char* words[] = {"<file name=\"", "\" size=\"", "\" modified=\"", "\"/>\n", "Documents/",
                                  "report ", "the ", "and ", "quarterly ", "%20;", "2024-05-17 ", "backup "};
    std::string out;
    out.reserve(n + 4096);
    while (out.size() < n) {
        switch (rng() % 8) {
            case 0:
                for (int i = 0; i < 64; ++i) {
                    uint64_t v = rng();
                    out.append(reinterpret_cast<const char*>(&v), 8);
                }
                break;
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

// Keeps the compiler from dropping stores into memory nothing reads afterwards.
inline void Touch(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

inline double NowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The best of `rounds` runs, in seconds; a run returning false clears *ok.
inline double BestOf(int rounds, bool* ok, const std::function<bool()>& work) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        double start = NowSeconds();
        if (!work()) *ok = false;
        best = std::min(best, NowSeconds() - start);
    }
    return best;
}

// One comparison: `amount` units (MB or operations) done by ours in `ours` seconds and by the tool
// in `theirs` seconds. The ratio is theirs / ours: above 1 ours is faster.
inline void Report(const char* what, double amount, const char* unit, double ours, const char* tool, double theirs) {
    printf("%-26s ours %11.1f %-6s  %-24s %11.1f %-6s  ratio %5.2f\n", what, amount / ours, unit, tool,
           amount / theirs, unit, theirs / ours);
    fflush(stdout);
}

inline int ArgInt(int argc, char** argv, int index, int fallback, int low, int high) {
    if (argc <= index) return fallback;
    return std::clamp(atoi(argv[index]), low, high);
}

inline void PrintMachine() {
    printf("machine: %ld cores online\n", sysconf(_SC_NPROCESSORS_ONLN));
}

// The emulator's arguments that hand each connection's TLS to its front (built with the
// benchmarks): Python's ssl module takes one 16 KiB record per call and would bound the upload
// benchmark far below the agent. Prints which side of the emulator runs TLS.
inline std::vector<std::string> EmulatorTlsFront() {
#ifdef VELKO_TLS_FRONT
    if (access(VELKO_TLS_FRONT, X_OK) == 0) {
        printf("emulator's TLS: %s (C++, one process per connection); the emulator reads and writes plain bytes\n",
               VELKO_TLS_FRONT);
        return {"--tls-front", VELKO_TLS_FRONT};
    }
#endif
    printf("emulator's TLS: Python's ssl module (no TLS front built)\n");
    return {};
}

// The scanning benchmarks' tree below root: groups of 20 folders of 50 sparse files of varied
// sizes. Returns the number of entries made (files and folders), 0 on failure.
inline size_t MakeScanTree(const std::string& root, size_t files) {
    std::mt19937_64 rng(3);
    size_t made = 0, entries = 0;
    for (int group = 0; made < files; ++group) {
        std::string g = root + "/group-" + std::to_string(group);
        if (mkdir(g.c_str(), 0755) != 0) return 0;
        ++entries;
        for (int f = 0; f < 20 && made < files; ++f) {
            std::string folder = g + "/folder " + std::to_string(f);
            if (mkdir(folder.c_str(), 0755) != 0) return 0;
            ++entries;
            for (int i = 0; i < 50 && made < files; ++i, ++made, ++entries) {
                std::string path = folder + "/document-" + std::to_string(i) + (i % 3 ? ".txt" : ".jpeg");
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) return 0;
                // Sparse: sizes vary without writing the bytes.
                bool sized = ftruncate(fd, off_t(rng() % (1 << 20))) == 0;
                close(fd);
                if (!sized) return 0;
            }
        }
    }
    return entries;
}

}  // namespace velko::bench
