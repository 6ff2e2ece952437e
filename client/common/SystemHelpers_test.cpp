#include "client/common/SystemHelpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::client {
namespace {

using velko::testing::CTempFolder;

// Time that moves half a second whenever it is read: a run-time limit passes after a few
// rounds of the waiting loop, whatever the machine's speed.
class CSteppingClock : public platform::IClock {
public:
    double Now() override { return m_Now += 0.5; }
    double AbsoluteNow() override { return 800000000.0 + m_Now; }
    int TimedWait(pthread_cond_t*, pthread_mutex_t*, double) override { return ETIMEDOUT; }

private:
    double m_Now = 1000;
};

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Ends the started program's group however the test leaves; the sleeps are short enough that a
// crashed test leaves nothing for long.
struct SGroupGuard {
    pid_t pid = -1;
    ~SGroupGuard() {
        if (pid > 0) kill(-pid, SIGKILL);
    }
};

TEST(RunTask, ReturnsTheOutput) {
    EXPECT_EQ(runTaskWithArguments("/bin/echo", {"hello", "world; $HOME"}), "hello world; $HOME\n");
    EXPECT_EQ(runTaskWithArguments("/nonexistent/tool", {}), "");
}

TEST(RunTask, AProgramThatKeepsRunningIsEndedAfterTheLimit) {
    CSteppingClock clock;
    SRunTaskOptions options;
    options.clock = &clock;
    SGroupGuard guard;
    options.startedPid = &guard.pid;
    EXPECT_EQ(runTaskWithArguments("/bin/sleep", {"20"}, options), "");
    const pid_t pid = guard.pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Gone(pid)) << "the program was ended and reaped";
    if (Gone(pid)) guard.pid = -1;  // reaped: its number may belong to someone else by now
    EXPECT_GE(clock.Now(), 1010) << "it was given its ten seconds";
}

// A program that leaves a descendant behind with the output still open: the call returns what
// came once the program itself ended, without waiting for the descendant to close the pipe.
TEST(RunTask, ADescendantHoldingTheOutputDoesNotKeepTheCallerWaiting) {
    CSteppingClock clock;
    SRunTaskOptions options;
    options.clock = &clock;
    options.timeLimit = 1000;  // never reached while the call works as it should
    SGroupGuard guard;  // the descendant is in the program's group
    options.startedPid = &guard.pid;
    std::string output = runTaskWithArguments("/bin/sh", {"-c", "echo first; /bin/sleep 20 & echo second"}, options);
    ASSERT_GT(guard.pid, 0);
    EXPECT_EQ(output, "first\nsecond\n");
    EXPECT_LT(clock.Now(), 1000 + 1000) << "returned before the limit";
}

TEST(RunTask, OutputIsBoundedAndTheProgramIsNotHeldOnAFullPipe) {
    SRunTaskOptions options;
    options.maxOutput = 1 << 20;
    std::string output = runTaskWithArguments("/usr/bin/head", {"-c", "3000000", "/dev/zero"}, options);
    EXPECT_EQ(output.size(), size_t(1) << 20);
}

TEST(SystemHelpers, FilesInFolderByPattern) {
    CTempFolder temp;
    for (const char* name : {"a.TXT", "b.txt", "c.doc", "back\\slash.txt", "d.txt.bak"}) temp.Write(name, "x");
    auto names = [&](const std::string& pattern) {
        std::vector<std::string> out;
        for (const auto& path : GetFilesInFolder(temp.Path(), pattern)) out.push_back(path.substr(temp.Path().size() + 1));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names("*.txt"), (std::vector<std::string>{"a.TXT", "b.txt", "back\\slash.txt"}));
    EXPECT_EQ(names("back\\slash*"), (std::vector<std::string>{"back\\slash.txt"}));
    EXPECT_EQ(names("?.doc"), (std::vector<std::string>{"c.doc"}));
    EXPECT_TRUE(GetFilesInFolder(temp.Path() + "/missing", "*").empty());
    EXPECT_EQ(GetFilesInFolder(temp.Path(), "b.txt").front(), temp.Path() + "/b.txt");
}

TEST(SystemHelpers, SystemPaths) {
    const std::pair<const char*, bool> cases[] = {
        {"/", true},          {"/usr", true},         {"/usr/share/doc", true}, {"/etc/passwd", true},
        {"/lib", true},       {"/lib64/x", true},     {"/libx32", true},        {"/var/tmp", true},
        {"/proc/1", true},    {"/run/user", true},    {"/opt/app", true},       {"/boot", true},
        {"/home/bob", false}, {"/usrdata", false},    {"/media/usb", false},    {"/tmp/x", false},
        {"", false},
    };
    for (const auto& [path, system] : cases) EXPECT_EQ(IsSystemPath(path), system) << path;
}

TEST(SystemHelpers, InsideUserHome) {
    velko::testing::CEnvGuard home("HOME", "/home/bob");
    const std::pair<const char*, bool> cases[] = {
        {"/home/bob", false}, {"/home/bob/", true}, {"/home/bob/Docs", true}, {"/home/bobby", false}, {"/etc", false},
    };
    for (const auto& [path, inside] : cases) EXPECT_EQ(isInsideUserHome(path), inside) << path;
}

TEST(SystemHelpers, LocalPathsByVolumeType) {
    CTempFolder temp;
    const std::string file = temp.Write("f", "x");
    std::string asked;
    auto typeIs = [&](const char* type) {
        return [&asked, type](const std::string& path) {
            asked = path;
            return std::string(type);
        };
    };
    EXPECT_TRUE(isLocalPath(file, typeIs("FIXED")));
    EXPECT_TRUE(isLocalPath(file, typeIs("REMOVABLE")));
    EXPECT_FALSE(isLocalPath(file, typeIs("REMOTE")));
    CMemoryLogger log(1);
    EXPECT_FALSE(isLocalPath(file, typeIs("UNKNOWN")));
    EXPECT_TRUE(log.Contains("ERROR: getting resource for volume URL: "));
    // A path that does not exist answers for its nearest existing parent.
    EXPECT_TRUE(isLocalPath(temp.Path() + "/no/such/file", typeIs("FIXED")));
    EXPECT_EQ(asked, temp.Path());
    EXPECT_FALSE(isLocalPath("", typeIs("FIXED")));
}

TEST(SystemHelpers, NoPrivilegedTools) {
    CMemoryLogger log(2);
    EXPECT_FALSE(ExecuteAndWait(Authorize(), "/usr/bin/true", {}));
    EXPECT_TRUE(log.Contains("not running /usr/bin/true with administrator rights"));
    EXPECT_FALSE(isFSA());
    EXPECT_FALSE(isVFS());
}

}  // namespace
}  // namespace velko::client
