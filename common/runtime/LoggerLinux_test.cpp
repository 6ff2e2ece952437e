#include "common/runtime/LoggerLinux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "common/runtime/StatePaths.h"
#include "common/text/testing/AllocatedBytes.h"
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
