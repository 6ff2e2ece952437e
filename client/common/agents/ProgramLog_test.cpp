/*
 * Checks the log redirection, the rotation and the stamped logger on real files. A descriptor
 * opened on /dev/null takes the place of standard error, so the test program's own output is left
 * alone. The tests point it at a log, write through it as a program would, and then read back the
 * log and its ".1" file. Timed rotation runs on a virtual clock and needs no waiting.
 */
#include "client/common/agents/ProgramLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>
#include <iterator>
#include <string>

#include "platform/clock/Clock.h"

namespace velko::client {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProgramLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/plogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        log = dir + "/BrimoStatusItem.log";
        target = open("/dev/null", O_WRONLY | O_CLOEXEC);  // stands for standard error
        ASSERT_GE(target, 0);
    }
    void TearDown() override {
        close(target);
        unlink(log.c_str());
        unlink((log + ".1").c_str());
        rmdir(dir.c_str());
    }
    // Replaces the log's content through a descriptor of its own. An existing file is truncated in
    // place, so a target already redirected to it goes on appending to the same file.
    void Fill(off_t size) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string chunk(size_t(size), 'x');
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
        close(fd);
    }
    void Write(const std::string& text) { ASSERT_EQ(write(target, text.data(), text.size()), ssize_t(text.size())); }
    std::string dir, log;
    int target = -1;
};

TEST_F(ProgramLogTest, RotatesAtExactlyFiveMebibytes) {
    struct SCase {
        off_t size;
        bool rotated;
    };
    for (SCase k : {SCase{5242879, false}, SCase{5242880, true}, SCase{6000000, true}}) {
        SCOPED_TRACE(k.size);
        // Removes what an earlier case left behind, so that the check below sees only this case's
        // rotation.
        unlink((log + ".1").c_str());
        Fill(k.size);
        CLoggerToFile logger(target);
        ASSERT_TRUE(logger.RedirectToFile(log));
        logger.CheckLogSize();
        struct stat st;
        EXPECT_EQ(stat((log + ".1").c_str(), &st) == 0, k.rotated);
        if (k.rotated) {
            EXPECT_EQ(st.st_size, k.size);
            // Goes through the target, so finding it in the new log proves that the descriptor
            // moved along with the rotation.
            Write("ERROR: after\n");
            std::string text = ReadFile(log);
            EXPECT_EQ(text.rfind("INFO: Log rotated after log size: ", 0), 0u) << text;
            EXPECT_NE(text.find("ERROR: after\n"), std::string::npos);
        }
    }
}

TEST_F(ProgramLogTest, SecondRotationReplacesTheEarlierOneAndMissingLogIsNotRotated) {
    CLoggerToFile missing(target);
    ASSERT_TRUE(missing.RedirectToFile(log));
    // The target still has the deleted file open, but the size is asked for by path, so the check
    // finds nothing to rotate.
    unlink(log.c_str());
    missing.CheckLogSize();  // size unknown: nothing happens
    struct stat st;
    EXPECT_NE(stat((log + ".1").c_str(), &st), 0);

    Fill(5242880);
    CLoggerToFile logger(target);
    ASSERT_TRUE(logger.RedirectToFile(log));
    logger.CheckLogSize();
    // Comes after the "INFO: Log rotated" line in the new log, which puts it just over the limit.
    // The second rotation must therefore leave a ".1" that starts with that line and ends in 'y',
    // in place of the earlier one full of 'x'.
    Write(std::string(5242880, 'y'));
    logger.CheckLogSize();
    std::string rotated = ReadFile(log + ".1");
    EXPECT_EQ(rotated.rfind("INFO: Log rotated", 0), 0u);
    EXPECT_EQ(rotated.back(), 'y');
    EXPECT_EQ(ReadFile(log).rfind("INFO: Log rotated after log size: 5.0 MB\n", 0), 0u);
}

TEST_F(ProgramLogTest, RedirectAppendsAndCreatesTheFileForTheUserOnly) {
    CLoggerToFile logger(target);
    ASSERT_TRUE(logger.RedirectToFile(log));
    Write("INFO: one\n");
    // Redirecting again to the same file must keep its first line.
    ASSERT_TRUE(logger.RedirectToFile(log));
    Write("INFO: two\n");
    EXPECT_EQ(ReadFile(log), "INFO: one\nINFO: two\n");
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file is created, not its folder, so the open fails and the error is returned.
    EXPECT_FALSE(logger.RedirectToFile(dir + "/missing/x.log"));
}

TEST_F(ProgramLogTest, RotatorChecksAtOnceAndEveryHalfHourOnTheLoopClock) {
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CLoggerToFile logger(target);
    ASSERT_TRUE(logger.RedirectToFile(log));
    Fill(5242880);
    logger.StartRotator(loop);
    struct stat st;
    EXPECT_EQ(stat((log + ".1").c_str(), &st), 0);
    // Clears the result of the immediate check, so that a new ".1" can come only from the timer.
    unlink((log + ".1").c_str());
    Write(std::string(5242880, 'z'));
    // One second short of the 1800 s interval the timer is not due, although the log is already
    // large enough; one more second makes it due.
    clock.Advance(1799);
    loop.RunInMode(0, false);
    EXPECT_NE(stat((log + ".1").c_str(), &st), 0);
    clock.Advance(1);
    loop.RunInMode(0, false);
    EXPECT_EQ(stat((log + ".1").c_str(), &st), 0);
}

// VLOG lines reach the log at the account's level, stamped, whole (threads never mix their
// lines), and the terminal too; the logger before it comes back after it.
TEST_F(ProgramLogTest, ProgramLoggerWritesStampedWholeLinesAtItsLevel) {
    CMemoryLogger outer(6);
    const std::string shown = dir + "/terminal";
    const int terminal = open(shown.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(terminal, 0);
    {
        CLoggerToFile file(target);
        ASSERT_TRUE(file.RedirectToFile(log));
        // Declared after file and so destroyed first. Its end brings the outer logger back, which
        // the line after this block relies on.
        CProgramLogger logger(3, target, terminal);  // owns the terminal's descriptor
        VLOG(3, "INFO: shown " << 3);
        VLOG(4, "DEBUG: not shown");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i) VLOG(2, "WARNING: thread " << t << " line " << i << ' ' << std::string(300, 'x'));
            });
        // The threads must end before the logger they write to goes out of scope.
        for (auto& thread : threads) thread.join();
        VLOG(1, "ERROR: the last");
    }
    VLOG(3, "INFO: back to the outer logger");
    EXPECT_TRUE(outer.Contains("INFO: back to the outer logger"));

    const std::string text = ReadFile(log);
    // Matches a whole line, from the stamp to the last of the 300 x's, so two lines mixed together
    // would fail.
    const std::regex stamped(R"(^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (INFO: shown 3|ERROR: the last|WARNING: thread [0-3] line \d+ x{300})$)");
    size_t lines = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, stamped)) << line.substr(0, 80);
        ++lines;
        start = end + 1;
    }
    // One line for "shown 3", 4 threads with 200 lines each and one last line: 802.
    EXPECT_EQ(lines, 1u + 4 * 200 + 1);
    EXPECT_EQ(text.find("not shown"), std::string::npos);
    // Both copies are written under the same lock, so even the order of the threads' lines is
    // equal.
    EXPECT_EQ(ReadFile(shown), text);
    unlink(shown.c_str());
}

}  // namespace
}  // namespace velko::client
