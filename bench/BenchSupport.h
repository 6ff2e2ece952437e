#pragma once
// Shared pieces of the benchmark programs: data that looks like what the agent moves, a best-of-N
// timer, the result line every program prints (run_all.sh collects the lines holding "ratio"),
// and a child process with pipes, run by argv.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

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

// A program run by argv with each standard stream taken from a file, a pipe end or inherited.
class CChild {
public:
    CChild() = default;
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    ~CChild() { Kill(); }

    // A stream: an open descriptor to dup2 onto it (>= 0), or a path to open; both empty leave
    // it as inherited.
    struct SStream {
        int fd = -1;
        std::string path;
    };

    bool Start(const std::vector<std::string>& argv, const SStream& in, const SStream& out, const SStream& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        Redirect(actions, 0, in, O_RDONLY);
        Redirect(actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC);
        Redirect(actions, 2, err, O_WRONLY | O_CREAT | O_TRUNC);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_Pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) m_Pid = -1;
        return rc == 0;
    }
    // Exit status, -1 for a signal or a failure.
    int Wait() {
        if (m_Pid <= 0) return -1;
        int status = 0;
        while (waitpid(m_Pid, &status, 0) < 0) {
            if (errno != EINTR) {
                m_Pid = -1;
                return -1;
            }
        }
        m_Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill() {
        if (m_Pid <= 0) return;
        kill(m_Pid, SIGKILL);
        Wait();
    }
    bool Running() {
        if (m_Pid <= 0) return false;
        int status = 0;
        if (waitpid(m_Pid, &status, WNOHANG) == 0) return true;
        m_Pid = -1;
        return false;
    }

private:
    static void Redirect(posix_spawn_file_actions_t& actions, int target, const SStream& s, int flags) {
        if (s.fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, s.fd, target);
        } else if (!s.path.empty()) {
            posix_spawn_file_actions_addopen(&actions, target, s.path.c_str(), flags, 0600);
        }
    }

    pid_t m_Pid = -1;
};

// Runs a program to its end; stdin from a file (or /dev/null), stdout to a file (or /dev/null).
inline int Run(const std::vector<std::string>& argv, const std::string& in = "/dev/null",
               const std::string& out = "/dev/null", const std::string& err = "") {
    CChild child;
    if (!child.Start(argv, {-1, in}, {-1, out}, {-1, err})) return -1;
    return child.Wait();
}

inline void PrintMachine() {
    printf("machine: %ld cores online\n", sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace velko::bench
