#include "common/runtime/LoggerLinux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/base/Error.h"
#include "common/runtime/StatePaths.h"
#include "common/text/testing/AllocatedBytes.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

namespace fs = std::filesystem;
using platform::CEventLoop;
using platform::CVirtualClock;

class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Temp.Path().empty());
        m_Dir = m_Temp.Path();
        m_Home.emplace("HOME", m_Dir);
        m_State.emplace("XDG_STATE_HOME", m_Dir + "/state");
    }
    void TearDown() override {
        m_State.reset();
        m_Home.reset();
    }
    static std::string Read(const std::string& path) { return velko::testing::ReadFile(path); }
    static std::vector<std::string> Lines(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream s(Read(path));
        for (std::string l; std::getline(s, l);) out.push_back(l);
        return out;
    }
    static long long Size(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    }

    velko::testing::CTempFolder m_Temp;
    std::string m_Dir;
    std::optional<velko::testing::CEnvGuard> m_Home, m_State;
};

using LogPaths = TempHome;

TEST_F(LogPaths, FolderFollowsXdgStateHomeThenHomeAndIsPrivate) {
    std::string folder = GetLogFolder();
    EXPECT_EQ(folder, m_Dir + "/state/com.brimo.zmr");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(GetLogFilePath(kAgentLogFileName), folder + "/BrimoQuillfen.log");

    for (const char* value : {"", "relative/state"}) {  // unset or invalid: the default place
        setenv("XDG_STATE_HOME", value, 1);
        EXPECT_EQ(GetLogFolder(), m_Dir + "/.local/state/com.brimo.zmr") << value;
    }
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(GetLogFolder(), m_Dir + "/.local/state/com.brimo.zmr");
    EXPECT_TRUE(fs::is_directory(m_Dir + "/.local/state/com.brimo.zmr"));
}

class LoggerFile : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        m_Path = GetLogFilePath(kAgentLogFileName);
        m_Logger = std::make_unique<CLoggerLinux>("velko-test", m_Path, false);
        m_Logger->SetTraceLevel(3);
    }
    void TearDown() override {
        m_Logger.reset();
        TempHome::TearDown();
    }
    void Pass() { m_Loop.RunInMode(0, false); }
    void AdvanceAndPass(double seconds) {
        m_Clock.Advance(seconds);
        Pass();
    }

    std::string m_Path;
    std::unique_ptr<CLoggerLinux> m_Logger;
    CVirtualClock m_Clock;
    CEventLoop m_EventLoop{&m_Clock};
    CRunLoop m_Loop{&m_EventLoop};
};

TEST_F(LoggerFile, LineFormatLevelsAndNoLeakingManipulators) {
    VLOG(3, "info line");
    VLOG(4, "trace line");
    VLOG(1, "hex " << std::hex << 255);
    VLOG(2, "dec " << 255);
    m_Logger->SetTraceLevel(0);
    VLOG(1, "never at level 0");
    std::vector<std::string> lines = Lines(m_Path);
    ASSERT_EQ(lines.size(), 3u) << Read(m_Path);
    std::regex format("\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[" + std::to_string(getpid()) +
                      "\\] \\[0x[0-9a-f]+\\|" + AgentID() + "\\] (.*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    EXPECT_EQ(m[1], "info line");
    ASSERT_TRUE(std::regex_match(lines[1], m, format)) << lines[1];
    EXPECT_EQ(m[1], "hex ff");
    ASSERT_TRUE(std::regex_match(lines[2], m, format)) << lines[2];
    EXPECT_EQ(m[1], "dec 255");
}

TEST_F(LoggerFile, FirstCheckAtTheNextPassThenEveryInterval) {
    VLOG(3, "generation one");
    long long size = Size(m_Path);
    ASSERT_GT(size, 0);
    m_Logger->InitializeLogrotate(m_Loop, size, 1800);
    Pass();  // exactly the limit: kept
    EXPECT_FALSE(fs::exists(m_Path + ".1"));

    // The timer covers a file that grew by other means than this logger's lines.
    std::ofstream(m_Path, std::ios::app) << "one byte more is enough\n";
    AdvanceAndPass(1799);
    EXPECT_FALSE(fs::exists(m_Path + ".1"));
    AdvanceAndPass(1);  // the 1,800 s check, in virtual time
    ASSERT_TRUE(fs::exists(m_Path + ".1"));
    EXPECT_NE(Read(m_Path + ".1").find("generation one"), std::string::npos);
    EXPECT_EQ(Size(m_Path), 0);

    // Lines go to the new file; a second rotation replaces the old ".1".
    VLOG(3, "generation two, long enough to pass the limit of the first generation's line");
    AdvanceAndPass(1800);
    EXPECT_NE(Read(m_Path + ".1").find("generation two"), std::string::npos);
    EXPECT_EQ(Read(m_Path + ".1").find("generation one"), std::string::npos);
    VLOG(3, "generation 3");  // a line below the limit stays in the new file
    EXPECT_NE(Read(m_Path).find("generation 3"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_Path + ".2"));
}

// A flood of lines (a service sending one huge message after another) must not outgrow the limit
// between two timer checks: the size is checked as each line is written.
TEST_F(LoggerFile, FloodRotatesAsItIsWrittenWithoutWaitingForTheTimer) {
    const long long limit = 64 * 1024;
    m_Logger->InitializeLogrotate(m_Loop, limit, 1800);
    Pass();
    const std::string text(1000, 'x');
    for (int i = 0; i < 1000; ++i) VLOG(3, "flood " << i << " " << text);  // about 1 MB, no loop pass
    EXPECT_LE(Size(m_Path), limit + 1100);
    EXPECT_LE(Size(m_Path + ".1"), limit + 1100);
    EXPECT_NE(Read(m_Path).find("flood 999 "), std::string::npos);
    EXPECT_FALSE(fs::exists(m_Path + ".2"));
}

// One huge line must not pin its memory in the logger's stream afterwards.
TEST_F(LoggerFile, LongLineReleasesItsMemory) {
    testing::CAllocationWatch watch;
    {
        const std::string big(32u << 20, 'y');
        VLOG(3, big);
    }
    EXPECT_LT(watch.Now(), 1u << 20);
    EXPECT_GT(Size(m_Path), 32 << 20);
    // Ordinary lines keep reusing their storage.
    VLOG(3, "short");
    EXPECT_NE(Read(m_Path).find("short"), std::string::npos);
}

TEST_F(LoggerFile, ReInitializingReplacesTheLimitAndTheTimer) {
    VLOG(3, "some text");
    m_Logger->InitializeLogrotate(m_Loop, 1 << 20, 1800);
    Pass();
    m_Logger->InitializeLogrotate(m_Loop, 1, 60);
    Pass();  // the new limit applies at once
    EXPECT_TRUE(fs::exists(m_Path + ".1"));
    VLOG(3, "more text");
    AdvanceAndPass(60);  // and the new interval
    EXPECT_NE(Read(m_Path + ".1").find("more text"), std::string::npos);
}

TEST_F(LoggerFile, FailedRenameKeepsTheLog) {
    fs::create_directories(m_Path + ".1/occupied");
    VLOG(3, "must survive");
    m_Logger->InitializeLogrotate(m_Loop, 1, 1800);
    Pass();
    VLOG(3, "still appended");
    std::string content = Read(m_Path);
    EXPECT_NE(content.find("must survive"), std::string::npos);
    EXPECT_NE(content.find("still appended"), std::string::npos);
}

TEST_F(LoggerFile, UnopenableFileStillLogsAndSkipsRotation) {
    m_Logger.reset();
    CLoggerLinux logger("velko-test", m_Dir + "/missing/folder/x.log", false);
    logger.SetTraceLevel(3);
    VLOG(3, "to the system log only");
    logger.InitializeLogrotate(m_Loop, 0, 1800);
    Pass();
    EXPECT_FALSE(fs::exists(m_Dir + "/missing"));
}

TEST(LoggerSystemLog, PriorityOfEachLevel) {
    const std::pair<int, int> cases[] = {{1, LOG_ERR},   {2, LOG_WARNING}, {3, LOG_INFO},
                                         {4, LOG_DEBUG}, {6, LOG_DEBUG},   {0, LOG_DEBUG}};
    for (auto [level, priority] : cases) EXPECT_EQ(SystemLogPriority(level), priority) << level;
}

// A system log of the test's own: a socket bound in the test's folder, datagram or stream (a
// stream carries NUL-ended messages, one connection per client connection).
class CSystemLogSink {
public:
    CSystemLogSink(std::string path, int type) : m_Path(std::move(path)), m_Type(type) { Open(); }
    ~CSystemLogSink() { Close(); }

    bool Open() {
        m_Listen = socket(AF_UNIX, m_Type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_Listen < 0 || m_Path.size() >= sizeof address.sun_path) return false;
        memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
        if (bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        return m_Type != SOCK_STREAM || listen(m_Listen, 16) == 0;
    }
    // The system log stops: its socket and connections are gone.
    void Close() {
        for (auto& [fd, partial] : m_Connections) close(fd);
        m_Connections.clear();
        if (m_Listen >= 0) close(m_Listen);
        m_Listen = -1;
        unlink(m_Path.c_str());
    }
    // Messages as they arrive until `count` came; waits at most `waitMs` for the next one (a
    // bound against hanging: what was sent is there as soon as the send returned).
    std::vector<std::string> Take(size_t count, int waitMs = 20000) {
        std::vector<std::string> out;
        std::vector<char> buffer(1 << 20);
        while (out.size() < count) {
            std::vector<pollfd> fds{{m_Listen, POLLIN, 0}};
            for (auto& [fd, partial] : m_Connections) fds.push_back({fd, POLLIN, 0});
            int ready = poll(fds.data(), fds.size(), waitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            for (const pollfd& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP))) continue;
                if (p.fd == m_Listen && m_Type == SOCK_STREAM) {
                    int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) m_Connections[fd];
                    continue;
                }
                ssize_t n = recv(p.fd, buffer.data(), buffer.size(), 0);
                if (p.fd == m_Listen) {
                    if (n >= 0) out.emplace_back(buffer.data(), size_t(n));
                    continue;
                }
                std::string& partial = m_Connections[p.fd];
                if (n <= 0) {
                    close(p.fd);
                    m_Connections.erase(p.fd);
                    continue;
                }
                partial.append(buffer.data(), size_t(n));
                for (size_t end; (end = partial.find('\0')) != std::string::npos;) {
                    out.push_back(partial.substr(0, end));
                    partial.erase(0, end + 1);
                }
            }
        }
        return out;
    }
    // What arrived so far, without waiting.
    std::vector<std::string> Ready() { return Take(SIZE_MAX, 0); }

private:
    std::string m_Path;
    int m_Type;
    int m_Listen = -1;
    std::map<int, std::string> m_Connections;  // accepted stream connections, with a partial message
};

const char* TypeName(int type) { return type == SOCK_STREAM ? "stream" : "datagram"; }

// The text of a system-log message after its "ident[pid]: " header.
std::string TextOf(const std::string& message) {
    size_t at = message.find("]: ");
    return at == std::string::npos ? "<no header: " + message + ">" : message.substr(at + 3);
}

// The text of a log file line after its date, time and "[pid] ".
std::string TextOfLine(const std::string& line) {
    size_t at = line.find("] ");
    return at == std::string::npos ? "<no prefix: " + line + ">" : line.substr(at + 2);
}

class LoggerToSystemLog : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        m_Path = m_Dir + "/agent.log";
        m_Socket = m_Dir + "/log.sock";
    }
    void TearDown() override {
        m_Logger.reset();
        TempHome::TearDown();
    }
    void Start(const std::string& file) {
        m_Logger.reset();
        m_Logger = std::make_unique<CLoggerLinux>("velko-test", file, CLoggerLinux::SSystemLog{m_Socket, &m_Clock});
        m_Logger->SetTraceLevel(4);
    }
    // The local time of the clock's wall time, as a test works it out.
    std::pair<std::string, std::string> Expected() {
        const double now = m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
        const time_t second = time_t(std::floor(now));
        struct tm local {};
        localtime_r(&second, &local);
        char header[32], line[48];
        strftime(header, sizeof header, "%b %e %T", &local);
        char date[32];
        strftime(date, sizeof date, "%Y.%m.%d %H:%M:%S", &local);
        snprintf(line, sizeof line, "%s.%03d", date, int((now - std::floor(now)) * 1000));
        return {header, line};
    }

    std::string m_Path, m_Socket;
    // 2026-05-08 05:33:20.25 UTC.
    CVirtualClock m_Clock{1000.0, 800000000.25};
    std::unique_ptr<CLoggerLinux> m_Logger;
};

// Header, priority and text as syslog(3) sends them, and logger(1) too (from util-linux, when
// installed): the same bytes but for its own clock reading.
TEST_F(LoggerToSystemLog, MessagesAsSyslogSendsThemAtEachLevelsPriority) {
    CSystemLogSink sink(m_Socket, SOCK_DGRAM);
    Start(m_Path);
    const std::string pid = std::to_string(getpid());
    const std::string thread = "\\[0x[0-9a-f]+\\|" + AgentID() + "\\] ";
    const std::pair<int, int> cases[] = {{1, 11}, {2, 12}, {3, 14}, {4, 15}};
    for (auto [level, pri] : cases) {
        VLOG(level, "level " << level << " with [brackets]: and % signs %s");
        std::vector<std::string> got = sink.Ready();
        ASSERT_EQ(got.size(), 1u) << level;
        auto [stamp, line] = Expected();
        std::regex form("<" + std::to_string(pri) + ">" + stamp + " velko-test\\[" + pid + "\\]: " + thread +
                        "level " + std::to_string(level) + " with \\[brackets\\]: and % signs %s");
        EXPECT_TRUE(std::regex_match(got[0], form)) << got[0];
        // The file's line of the same reading of the clock.
        std::vector<std::string> lines = Lines(m_Path);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().substr(0, line.size() + pid.size() + 4), line + " [" + pid + "] ") << lines.back();
        EXPECT_EQ(TextOfLine(lines.back()), TextOf(got[0]));
        m_Clock.Advance(0.5);
    }

    VLOG(3, "as logger(1) sends it");
    std::vector<std::string> ours = sink.Ready();
    ASSERT_EQ(ours.size(), 1u);
    if (access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "no logger(1) to compare with";
    ASSERT_EQ(velko::testing::RunProgram({"/usr/bin/logger", "-u", m_Socket, "--id=" + pid, "-t", "velko-test", "-p",
                                          "user.info", "--", TextOf(ours[0])}),
              0);
    std::vector<std::string> theirs = sink.Take(1);
    ASSERT_EQ(theirs.size(), 1u);
    // "<14>Mmm dd hh:mm:ss ": the timestamp is each one's own clock.
    ASSERT_EQ(ours[0].size(), theirs[0].size()) << ours[0] << "\n" << theirs[0];
    EXPECT_EQ(ours[0].substr(0, 4), theirs[0].substr(0, 4));
    EXPECT_EQ(ours[0].substr(19), theirs[0].substr(19));
}

// The date and time are one reading of the clock, worked out anew when the second changes,
// whichever way the wall clock moved.
TEST_F(LoggerToSystemLog, StampFollowsTheWallClockAcrossSecondsAndJumps) {
    CSystemLogSink sink(m_Socket, SOCK_DGRAM);
    Start(m_Path);
    struct SStep {
        double advance, jump;
    };
    const SStep steps[] = {{0.7493, 0},  // 0.9993 s: same second
                           {0.0004, 0},  // 0.9997: same second
                           {0.0006, 0},  // the next second's first millisecond
                           {0, -86400},  // the wall clock set back a day, the same time of day
                           {0, 86400 * 40 + 3600 * 5 + 61},
                           {1e-6, 0}};
    int index = 0;
    for (const SStep& step : steps) {
        m_Clock.Advance(step.advance);
        m_Clock.JumpWallClock(step.jump);
        VLOG(3, "step " << index);
        auto [stamp, line] = Expected();
        std::vector<std::string> got = sink.Ready();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(4, stamp.size() + 1), stamp + " ") << index;
        std::vector<std::string> lines = Lines(m_Path);
        ASSERT_EQ(lines.size(), size_t(index + 1));
        EXPECT_EQ(lines.back().substr(0, line.size() + 1), line + " ") << index;
        ++index;
    }
}

TEST_F(LoggerToSystemLog, UnopenableFileIsReportedAsCritical) {
    CSystemLogSink sink(m_Socket, SOCK_DGRAM);
    const std::string missing = m_Dir + "/missing/x.log";
    Start(missing);
    VLOG(2, "still reaches the system log");
    std::vector<std::string> got = sink.Ready();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 4), "<10>");
    EXPECT_EQ(TextOf(got[0]), "Unable to open log file " + missing + ".");
    EXPECT_EQ(got[1].substr(0, 4), "<12>");
    EXPECT_FALSE(fs::exists(m_Dir + "/missing"));
}

// The process id is kept between lines; a forked child's lines carry its own.
TEST_F(LoggerToSystemLog, ForkedChildLogsWithItsOwnProcessId) {
    CSystemLogSink sink(m_Socket, SOCK_DGRAM);
    Start(m_Path);
    VLOG(3, "parent");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VLOG(3, "child");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    VLOG(3, "parent again");
    const std::vector<std::pair<std::string, pid_t>> expected = {
        {"parent", getpid()}, {"child", child}, {"parent again", getpid()}};
    std::vector<std::string> lines = Lines(m_Path), got = sink.Ready();
    ASSERT_EQ(lines.size(), expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        const std::string id = std::to_string(expected[k].second);
        EXPECT_NE(lines[k].find(" [" + id + "] ["), std::string::npos) << lines[k];
        EXPECT_NE(got[k].find("velko-test[" + id + "]: "), std::string::npos) << got[k];
        EXPECT_EQ(TextOf(got[k]).substr(TextOf(got[k]).find("] ") + 2), expected[k].first);
    }
}

// Both destinations see the lines of several threads in one order, each thread's in its own.
TEST_F(LoggerToSystemLog, LinesOfManyThreadsReachFileAndSystemLogInOneOrder) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(TypeName(type));
        std::remove(m_Path.c_str());
        CSystemLogSink sink(m_Socket, type);
        Start(m_Path);
        constexpr int kThreads = 4, kLines = 300;
        std::vector<std::string> received;
        std::thread reader([&] { received = sink.Take(kThreads * kLines); });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) VLOG(3, "thread " << t << " line " << i << std::string(size_t(i % 7) * 40, '.'));
            });
        }
        for (auto& w : writers) w.join();
        reader.join();
        m_Logger.reset();

        std::vector<std::string> lines = Lines(m_Path);
        ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
        ASSERT_EQ(received.size(), lines.size());
        int next[kThreads] = {};
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string text = TextOfLine(lines[k]);
            ASSERT_EQ(TextOf(received[k]), text) << k;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(text, m, std::regex("thread (\\d) line (\\d+)"))) << text;
            const int t = std::stoi(m[1]);
            ASSERT_EQ(std::stoi(m[2]), next[t]++) << text;
        }
    }
}

// While the system log is absent a line costs no connection attempt: the next comes after the
// interval, on the monotonic clock. A system log that restarts gets the next line at once.
TEST_F(LoggerToSystemLog, AbsentSystemLogIsTriedAgainAfterTheIntervalARestartedOneAtOnce) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(TypeName(type));
        std::remove(m_Path.c_str());
        Start(m_Path);
        VLOG(3, "absent");
        CSystemLogSink sink(m_Socket, type);
        VLOG(3, "present, but not tried yet");
        m_Clock.JumpWallClock(3600);  // the wall clock does not count
        VLOG(3, "still not tried");
        EXPECT_TRUE(sink.Ready().empty());
        m_Clock.Advance(CSystemLogClient::kRetryInterval - 0.001);
        VLOG(3, "not yet either");
        EXPECT_TRUE(sink.Ready().empty());
        m_Clock.Advance(0.001);
        VLOG(3, "after the interval");
        VLOG(3, "and the next");
        std::vector<std::string> got = sink.Ready();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(TextOf(got[0]).substr(TextOf(got[0]).find("] ") + 2), "after the interval");

        // Restarted: a new socket at the same path.
        sink.Close();
        ASSERT_TRUE(sink.Open());
        VLOG(3, "after the restart");
        got = sink.Ready();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find("after the restart"), std::string::npos);

        // Stopped: the line is lost to it as with syslog(3); the next attempt waits again.
        sink.Close();
        VLOG(3, "stopped");
        ASSERT_TRUE(sink.Open());
        VLOG(3, "back, but within the interval");
        EXPECT_TRUE(sink.Ready().empty());
        m_Clock.Advance(CSystemLogClient::kRetryInterval);
        VLOG(3, "back");
        got = sink.Ready();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find("] back"), std::string::npos);

        // The file had every line, in order.
        std::vector<std::string> lines = Lines(m_Path);
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_NE(lines.front().find("] absent"), std::string::npos);
        EXPECT_NE(lines.back().find("] back"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(LoggerHelpers, HexdumpLinesOf24BytesWithTheCharacterColumnAt83) {
    CMemoryLogger logger(6);
    unsigned char data[30];
    for (unsigned i = 0; i < 30; ++i) data[i] = static_cast<unsigned char>(0x30 + i);
    data[0] = 0x41;
    data[1] = 0x0A;
    data[2] = 0xC3;
    TraceHexdump(6, data, sizeof data);
    std::vector<std::string> lines = logger.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 28), "   41 0a c3 33 34 35 36 37  ");
    EXPECT_EQ(lines[0].size(), 83u + 24u);
    EXPECT_EQ(lines[0].substr(83, 4), "A..3");
    EXPECT_EQ(lines[1].size(), 83u + 6u);
    EXPECT_EQ(lines[1].substr(83), std::string(reinterpret_cast<char*>(data + 24), 6));
    logger.Clear();
    logger.SetTraceLevel(5);
    TraceHexdump(6, data, sizeof data);  // the level is the caller's test, but VLOG still filters
    EXPECT_TRUE(logger.Lines().empty());
}

TEST(LoggerHelpers, ErrorMessagesAndKeywordNames) {
    const std::pair<TError, std::string> cases[] = {
        {{TError::kPosix, 2}, std::string("(2): ") + strerror(2)},
        {{TError::kSSL, -9800}, "SSL(-9800): SSL protocol error."},
        {{TError::kSSL, -9848}, "SSL(-9848): A configuration error occurred."},
        {{TError::kSSL, -9842}, "SSL(-9842): <unknown>"},
        {{7, 5}, "Domain: 7 Error code: 5"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(GetErrorMessage(error), text);
    const SKeyword table[] = {{1, "one"}, {2, "two"}, {2, "second two"}, {0, nullptr}};
    EXPECT_STREQ(GetKeywordName(table, 2), "two");
    EXPECT_STREQ(GetKeywordName(table, 3), "<unknown>");
}

TEST(LoggerHelpers, ResetRestoresTheStreamFormat) {
    CMemoryLogger logger(3);
    VLOG(3, std::hex << std::uppercase << std::setfill('0') << std::setw(6) << 255);
    VLOG(3, 255 << " " << 1.5);
    std::vector<std::string> lines = logger.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0000FF");
    EXPECT_EQ(lines[1], "255 1.5");
}

}  // namespace
}  // namespace velko
