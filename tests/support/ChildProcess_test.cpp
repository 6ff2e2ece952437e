/*
 * Runs real programs (python3, sleep, ls and others) to check that CChildProcess leaves no process
 * behind and wires streams and environment as asked. The group tests learn a process id through a
 * pipe, end its parent in one of three ways, and poll /proc until that process is gone. The last
 * test covers CTempFolder's cleanup of locked folders and links.
 */
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::testing {
namespace {

// Gone, or a zombie waiting for whoever adopted it: either way no longer running.
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return true;
    // In "12 (sleep) Z 1" the state letter stands two characters after the closing parenthesis.
    // The last one is taken because a program name may itself contain one.
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

// A child that starts a grandchild (sleep 60) in its group and prints the grandchild's pid.
const std::vector<std::string> kParentOfSleeper = {
    "python3", "-c",
    "import subprocess, sys\n"
    "p = subprocess.Popen(['sleep', '60'])\n"
    "print(p.pid, flush=True)\n"
    "p.wait()\n"};

pid_t ReadPid(CChildProcess& child) {
    // Waiting for the newline ensures that the whole number has arrived, since a read may deliver
    // only its first digits.
    if (!child.ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }, 10)) return -1;
    return pid_t(atoi(child.Output().c_str()));
}

TEST(ChildProcess, StoppingEndsTheWholeGroup) {
    pid_t grandchild = -1;
    {
        CChildProcess child;
        ASSERT_TRUE(child.Start(kParentOfSleeper));
        grandchild = ReadPid(child);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(child.Running());
        EXPECT_FALSE(Ended(grandchild));
    }  // destroyed as a failing test would leave it
    // The sleeper is not our child, so waitpid cannot collect it and its end has to be polled for.
    EXPECT_TRUE(WaitUntil([&] { return Ended(grandchild); }));
}

TEST(ChildProcess, AChildThatExitedTakesItsGroupAlong) {
    CChildProcess child;
    ASSERT_TRUE(child.Start({"python3", "-c",
                             "import subprocess\n"
                             "p = subprocess.Popen(['sleep', '60'])\n"
                             "print(p.pid, flush=True)\n"}));
    pid_t grandchild = ReadPid(child);
    ASSERT_GT(grandchild, 0);
    // Python exits at once while its sleeper lives on; the Reap inside WaitExit is what kills it.
    EXPECT_EQ(0, child.WaitExit(10));
    EXPECT_TRUE(WaitUntil([&] { return Ended(grandchild); }));
}

TEST(ChildProcess, ACrashedParentTakesItsChildAlong) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // Stands for a test binary that crashes: no destructor runs.
        CChildProcess child;
        pid_t pid = child.Start({"sleep", "60"}) ? child.Pid() : -1;
        (void)!write(fds[1], &pid, sizeof pid);
        // With no destructor run, only the parent-death signal can end the sleep.
        raise(SIGKILL);
    }
    // Without this close, a middle process that died before writing would leave the read below
    // blocked forever.
    close(fds[1]);
    pid_t orphan = -1;
    ASSERT_EQ(ssize_t(sizeof orphan), read(fds[0], &orphan, sizeof orphan));
    close(fds[0]);
    ASSERT_EQ(middle, waitpid(middle, nullptr, 0));
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(WaitUntil([&] { return Ended(orphan); }));
}

TEST(ChildProcess, StreamsAndEnvironment) {
    CTempFolder dir;
    WriteFile(dir.File("in"), "from a file\n");
    EXPECT_EQ(0, RunProgram({"cat"}, dir.File("in"), dir.File("out")));
    EXPECT_EQ("from a file\n", ReadFile(dir.File("out")));

    // The guard sets the variable in this process, so "new" in the output proves that the extra
    // entry replaced the inherited one.
    CEnvGuard old("VELKO_PROBE", "old");
    EXPECT_EQ(0, RunProgram({"printenv", "VELKO_PROBE"}, "", dir.File("env"), "", {"VELKO_PROBE=new"}));
    EXPECT_EQ("new\n", ReadFile(dir.File("env")));

    // GNU ls exits with 2 when it cannot access a path named on its command line.
    EXPECT_EQ(2, RunProgram({"ls", "/velko-no-such-path"}, "", dir.File("out"), dir.File("err")));
    EXPECT_EQ("", ReadFile(dir.File("out")));
    EXPECT_NE("", ReadFile(dir.File("err")));

    // Both streams into one log, appended.
    WriteFile(dir.File("log"), "before\n");
    CChildProcess logged;
    ASSERT_TRUE(logged.Start({"ls", "-d", dir.Path(), "/velko-no-such-path"}, dir.File("log")));
    // Any value but -1 means that ls ended within the 10 seconds; its failure over the missing
    // path is expected.
    EXPECT_NE(-1, logged.WaitExit(10));
    const std::string log = ReadFile(dir.File("log"));
    // Finding the old line at position 0 shows that the log was appended to, not truncated.
    EXPECT_EQ(0u, log.find("before\n")) << log;
    EXPECT_NE(std::string::npos, log.find(dir.Path() + "\n")) << log;
    EXPECT_NE(std::string::npos, log.find("velko-no-such-path")) << log;

    EXPECT_EQ(1, RunProgram({"false"}));
    EXPECT_EQ(-1, RunProgram({"velko-no-such-program"}));
}

TEST(TempFolder, RemovedWithWhatATestMadeUnwritable) {
    std::string path;
    {
        CTempFolder dir;
        path = dir.Path();
        ASSERT_FALSE(path.empty());
        dir.Write("locked/inner/file", "x");
        // The inner folder comes first: once "locked" has mode 0, an ordinary user can no longer
        // reach anything inside it.
        ASSERT_EQ(0, chmod(dir.File("locked/inner").c_str(), 0500));
        ASSERT_EQ(0, chmod(dir.File("locked").c_str(), 0));
        dir.Link("link", "/");
    }
    struct stat st;
    EXPECT_NE(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0, lstat("/", &st)) << "the link's target stays";
}

}  // namespace
}  // namespace velko::testing
