/*
 * Exercises crash-file writing from both sides: a process that dies of a signal, and a supervisor
 * recording a child's death. The parameterized test forks, because the signal must really end a
 * process; the child installs the handler and raises the signal, while the parent reaps it and
 * then reads what it left behind. The remaining tests call the naming, writing and lookup
 * functions directly, with made-up process ids. Each test that touches the disk works in a
 * temporary folder of its own, so a count of crash files there covers that test alone.
 */
#include "common/runtime/FatalSignal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using testing::CTempFolder;

// A folder that cannot be opened gives an empty list, so a missing crash folder shows up as a
// wrong count. The names come in readdir order, which is unspecified.
std::vector<std::string> CrashFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The size test keeps size() - 6 from wrapping around on short names such as "." and
            // "..".
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".crash") == 0) names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Kept out of line so that the crash has a stack frame of its own below the test body.
__attribute__((noinline)) void CrashWith(int signal) {
    if (signal == SIGABRT) abort();
    raise(signal);
}

struct SCrashCase {
    int signal;
    const char* name;
};

// gtest finds this by argument-dependent lookup and shows the signal's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const SCrashCase& c, std::ostream* out) { *out << c.name; }

class FatalSignalTest : public ::testing::TestWithParam<SCrashCase> {};

// A child that dies of the signal leaves one crash file naming the signal, with a backtrace, and
// still dies of that signal (the handler does not swallow it).
TEST_P(FatalSignalTest, ChildLeavesCrashFileWithBacktrace) {
    CTempFolder temp;
    const std::string folder = temp / "DiagnosticReports";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit skips the atexit handlers and stdio buffers copied from the parent. Status 3 means
        // the installation failed, 4 that the signal did not end the child; the parent prints the
        // status in either case.
        if (!InstallFatalSignalHandler("zmrAgent", folder)) _exit(3);
        CrashWith(GetParam().signal);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);

    const std::vector<std::string> files = CrashFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("zmrAgent_", 0), 0u) << files[0];
    const std::string text = testing::ReadFile(folder + "/" + files[0]);
    EXPECT_NE(text.find(std::string("(") + GetParam().name + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("Process: " + std::to_string(child)), std::string::npos) << text;
    // A supervisor seeing this end finds the child's own file and writes none.
    EXPECT_TRUE(HasCrashFileFor(folder, "zmrAgent", child));
    const size_t backtrace = text.find("Backtrace:\n");
    ASSERT_NE(backtrace, std::string::npos) << text;
    // backtrace_symbols_fd writes one line per frame, each with its address in brackets.
    const std::string frames = text.substr(backtrace);
    EXPECT_GE(std::count(frames.begin(), frames.end(), '['), 3) << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalTest,
                         ::testing::Values(SCrashCase{SIGABRT, "SIGABRT"}, SCrashCase{SIGSEGV, "SIGSEGV"},
                                           SCrashCase{SIGBUS, "SIGBUS"}, SCrashCase{SIGFPE, "SIGFPE"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatalSignal, FileNameCarriesUtcDate) {
    // The last case is 55781 seconds past midnight: 15 * 3600 + 29 * 60 + 41, hence 152941.
    struct {
        long time;
        const char* expected;
    } cases[] = {
        {0, "zmrAgent_1970-01-01-000000.crash"},
        {951782400, "zmrAgent_2000-02-29-000000.crash"},      // leap day of a century year
        {1797521381, "zmrAgent_2026-12-17-152941.crash"},
    };
    for (const auto& c : cases) EXPECT_EQ(CrashFileName("zmrAgent", c.time), c.expected) << c.time;
}

TEST(FatalSignal, SupervisorWritesFileForChildEndedBySignal) {
    CTempFolder temp;
    CResult<std::string> first = WriteChildCrashFile(temp.Path(), "zmrAgent", 4242, SIGSEGV);
    CResult<std::string> second = WriteChildCrashFile(temp.Path(), "zmrAgent", 4243, SIGSEGV);
    ASSERT_TRUE(first) << first.Error().Text();
    ASSERT_TRUE(second) << second.Error().Text();
    // Two crashes in the same second keep both files.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(CrashFiles(temp.Path()).size(), 2u);
    const std::string text = testing::ReadFile(*first);
    EXPECT_NE(text.find("Signal: 11 (SIGSEGV)"), std::string::npos) << text;
    EXPECT_NE(text.find("Process: 4242"), std::string::npos) << text;
}

TEST(FatalSignal, CrashFileIsFoundByProgramAndProcess) {
    CTempFolder temp;
    // SIGKILL cannot be caught, so only a supervisor can record such an end.
    ASSERT_TRUE(WriteChildCrashFile(temp.Path(), "zmrAgent", 4242, SIGKILL));
    ASSERT_TRUE(WriteChildCrashFile(temp.Path(), "Brimo Quillfen", 777, SIGSEGV));
    struct {
        const char* program;
        pid_t pid;
        bool found;
    } cases[] = {
        {"zmrAgent", 4242, true},
        {"zmrAgent", 424, false},    // a prefix of the process id is another process
        {"zmrAgent", 42420, false},
        {"zmrAgent", 777, false},    // another program's crash
        {"Brimo Quillfen", 777, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasCrashFileFor(temp.Path(), c.program, c.pid), c.found) << c.program << " " << c.pid;
    // A folder that does not exist counts as holding no crash file.
    EXPECT_FALSE(HasCrashFileFor(temp.Path() + "/missing", "zmrAgent", 4242));
}

}  // namespace
}  // namespace velko
