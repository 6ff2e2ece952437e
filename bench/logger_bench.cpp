// The agent's logger writing lines to its log file and to the system log, side by side with
// logger(1) (util-linux) doing the same per line: `logger -s` sends each line of its input to
// the system log's socket (one datagram) and writes it to standard error, here appended to a
// file (one write): the file plus system log a user would get from the shell.
//
//     logger_bench [lines, default 100000] [rounds, default 3]
//
// The system log is the benchmark's own datagram socket in a temporary folder, drained by a
// thread of the benchmark for both sides (the machine's /dev/log is never touched). Cases:
//   - system log up: ours (CLoggerLinux: file + system log) against `logger -s -i -u <socket>`;
//   - system log absent: ours (file only; the socket is tried once a second) against
//     `logger -s -i -u <missing> --socket-errors=off` (file only);
//   - only where the machine has no /dev/log (syslog(3) cannot be pointed elsewhere, and this
//     must not flood a real system log): the logger's previous per-line path, replayed in
//     process (syslog(3), then the stamp through a string stream and one write), against the
//     same logger(1) run as the absent case.
// logger(1) pays its process start-up once per round (a millisecond against seconds of lines);
// ours pays opening its file. Both sides write the same texts from one thread; the best round
// of each counts. Every round checks that each side's file holds every line and that the
// system log received every line.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/runtime/LoggerLinux.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::testing::CTempFolder;
using velko::testing::RunProgram;

namespace {

// A system log of the benchmark's own: counts the datagrams that arrive until told to stop.
class CSink {
public:
    explicit CSink(const std::string& path) : m_Path(path) {
        m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_Ok = m_Fd >= 0 && path.size() < sizeof address.sun_path &&
               bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (m_Ok) m_Reader = std::thread([this] { Drain(); });
    }
    ~CSink() {
        m_Stop = true;
        if (m_Reader.joinable()) {
            // A datagram of nothing wakes the reader.
            int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", m_Path.c_str());
            sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
            close(fd);
            m_Reader.join();
        }
        if (m_Fd >= 0) close(m_Fd);
        unlink(m_Path.c_str());
    }
    bool Ok() const { return m_Ok; }
    // Messages received so far (counted once the sender's call returned: a datagram is queued
    // by then, so waiting for the count is brief).
    size_t Count(size_t expected) {
        for (int i = 0; i < 5000 && m_Count.load() < expected; ++i) usleep(1000);
        return m_Count.load();
    }
    void Reset() { m_Count = 0; }

private:
    void Drain() {
        std::vector<char> buffer(1 << 16);
        while (!m_Stop) {
            ssize_t n = recv(m_Fd, buffer.data(), buffer.size(), 0);
            if (n > 0) m_Count.fetch_add(1);
        }
    }
    std::string m_Path;
    int m_Fd = -1;
    bool m_Ok = false;
    std::atomic<bool> m_Stop{false};
    std::atomic<size_t> m_Count{0};
    std::thread m_Reader;
};

// The logger's previous per-line path: syslog(3) per line, the date and time through a string
// stream, the line assembled by concatenation and written with one write.
class CPreviousLogger : public CLogger {
public:
    explicit CPreviousLogger(const std::string& path) : m_Previous(CLogger::m_Instance) {
        openlog(m_Ident.c_str(), LOG_PID, LOG_USER);
        m_Fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        CLogger::m_Instance = this;
    }
    ~CPreviousLogger() override {
        CLogger::m_Instance = m_Previous;
        if (m_Fd >= 0) close(m_Fd);
        closelog();
    }
    void WriteProlog(int level) override {
        m_Mutex.Lock();
        m_Level = level;
        Reset();
        CurrentThread(m_Stream);
    }
    void WriteEpilog() override {
        std::string message = TakeLine();
        syslog(SystemLogPriority(m_Level), "%s", message.c_str());
        std::ostringstream when;
        CurrentDate(when);
        CurrentTime(when);
        std::string line = when.str() + "[" + std::to_string(getpid()) + "] " + message + "\n";
        RecycleLine(std::move(message));
        if (write(m_Fd, line.data(), line.size()) < 0) m_Failed = true;
        m_Mutex.Unlock();
    }
    void InitializeLogrotate(CRunLoop&, long long, double) override {}
    bool Failed() const { return m_Failed || m_Fd < 0; }

private:
    CMutex m_Mutex;
    std::string m_Ident = "logger-bench";
    int m_Fd = -1;
    bool m_Failed = false;
    CLogger* m_Previous;
};

size_t LinesIn(const std::string& path) {
    std::string text = velko::testing::ReadFile(path);
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Texts like the sync engine's: an item, its path and a few numbers.
std::vector<std::string> Texts(size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back("Download finished: item " + std::to_string(100000 + i) + " \"Bench/folder-" +
                      std::to_string(i % 100) + "/sub-" + std::to_string(i % 7) + "/file-" + std::to_string(i) +
                      ".bin\" size " + std::to_string(1024 + (i * 7919) % 65536) + " rev " +
                      std::to_string(i * 3 + 1) + " placed in 0.00" + std::to_string(i % 10) + " s");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = bench::ArgInt(argc, argv, 1, 100000, 1000, 10000000);
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 20);
    bench::PrintMachine();
    if (access("/usr/bin/logger", X_OK) != 0) {
        printf("logger(1) is not installed (util-linux's bsdutils): nothing to compare with\n");
        return 1;
    }
    CTempFolder temp;
    const std::string socketPath = temp / "log.sock", missing = temp / "absent.sock";
    const std::string ours = temp / "ours.log", theirs = temp / "logger.log", input = temp / "lines.txt";
    CSink sink(socketPath);
    if (!sink.Ok()) {
        printf("could not bind the benchmark's socket in %s\n", temp.Path().c_str());
        return 1;
    }
    const std::vector<std::string> texts = Texts(size_t(lines));
    {
        std::string all;
        for (const std::string& t : texts) all += t + "\n";
        velko::testing::WriteFile(input, all);
    }
    printf("%d lines of about %zu bytes, best of %d rounds; logger(1) pays its start-up once a round\n", lines,
           texts[size_t(lines) / 2].size(), rounds);

    bool ok = true;
    // The best of the rounds' times of work alone; check runs after each, untimed.
    auto best = [&](const std::function<void()>& prepare, const std::function<bool()>& work,
                    const std::function<bool()>& check) {
        double fastest = 1e30;
        for (int r = 0; r < rounds; ++r) {
            prepare();
            const double start = bench::NowSeconds();
            const bool done = work();
            fastest = std::min(fastest, bench::NowSeconds() - start);
            if (!done || !check()) ok = false;
        }
        return fastest;
    };
    // The system log's count is part of the work: a line is done when it arrived.
    auto runOurs = [&](const std::string& socket, bool toSystemLog) {
        return best([&] { unlink(ours.c_str()), sink.Reset(); },
                    [&] {
                        {
                            CLoggerLinux logger("logger-bench", ours, CLoggerLinux::SSystemLog{socket, nullptr});
                            logger.SetTraceLevel(3);
                            for (const std::string& t : texts) VLOG(3, t);
                        }
                        return !toSystemLog || sink.Count(size_t(lines)) == size_t(lines);
                    },
                    [&] { return LinesIn(ours) == size_t(lines); });
    };
    auto runTool = [&](const std::string& socket, bool toSystemLog) {
        return best([&] { unlink(theirs.c_str()), sink.Reset(); },
                    [&] {
                        int status = RunProgram({"/usr/bin/logger", "-s", "-i", "--socket-errors=off", "-u", socket,
                                                 "-t", "logger-bench", "-p", "user.info"},
                                                input, "", theirs);
                        return status == 0 && (!toSystemLog || sink.Count(size_t(lines)) == size_t(lines));
                    },
                    [&] { return LinesIn(theirs) == size_t(lines); });
    };

    const double oursUp = runOurs(socketPath, true);
    const double toolUp = runTool(socketPath, true);
    bench::Report("log line, system log up", lines, "line/s", oursUp, "logger -s (file+socket)", toolUp);
    const double oursAbsent = runOurs(missing, false);
    const double toolAbsent = runTool(missing, false);
    bench::Report("log line, no system log", lines, "line/s", oursAbsent, "logger -s (file only)", toolAbsent);

    if (access("/dev/log", F_OK) == 0) {
        printf("previous path (syslog(3) per line) not replayed: this machine has a system log at /dev/log\n");
    } else {
        const double previous = best([&] { unlink(ours.c_str()); },
                                     [&] {
                                         CPreviousLogger logger(ours);
                                         logger.SetTraceLevel(3);
                                         for (const std::string& t : texts) VLOG(3, t);
                                         return !logger.Failed();
                                     },
                                     [&] { return LinesIn(ours) == size_t(lines); });
        bench::Report("previous path, no syslog", lines, "line/s", previous, "logger -s (file only)", toolAbsent);
        printf("ours (no system log) / previous path: %.2f times the lines per second\n", previous / oursAbsent);
    }
    if (!ok) printf("FAILED: a round lost lines (file or system log)\n");
    return ok ? 0 : 1;
}
