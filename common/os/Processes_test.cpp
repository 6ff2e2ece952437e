#include "common/os/Processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;
using velko::testing::WriteFile;

void AddProcess(const CTempFolder& root, int pid, const std::string& stat) {
    std::string folder = root / std::to_string(pid);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(folder + "/stat", stat));
}

TEST(Processes, FindsByCommandNameInAFixture) {
    CTempFolder root;
    AddProcess(root, 100, "100 (zmrAgent) S 1 100 100 0 -1");
    AddProcess(root, 101, "101 (zmrAgent) Z 1 101 101 0 -1");                 // zombie
    AddProcess(root, 102, "102 (a) (zmrAgent) R 1 102 102 0 -1");          // ")" in the name
    AddProcess(root, 103, "103 (zmrStatusApplic) R 1 103 103 0 -1");        // kernel-truncated
    AddProcess(root, 104, "104 (zmrAgentX) R 1 104 104 0 -1");
    ASSERT_EQ(mkdir((root / "self").c_str(), 0700), 0);

    EXPECT_EQ(FindProcessesByName("zmrAgent", root.Path()), std::vector<pid_t>{100});
    EXPECT_EQ(FindProcessesByName("a) (zmrAgent", root.Path()), std::vector<pid_t>{102});
    // Names longer than the kernel keeps match on their first 15 bytes.
    EXPECT_EQ(FindProcessesByName("zmrStatusApplication", root.Path()), std::vector<pid_t>{103});
    EXPECT_TRUE(FindProcessesByName("nothing", root.Path()).empty());
}

TEST(Processes, KillAllSignalsALiveChild) {
    // A name no other process on the machine carries.
    std::string name = "vkt" + std::to_string(getpid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test binary that failed or crashed
        prctl(PR_SET_NAME, name.c_str());
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        while (true) pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // the child carries its name from here on
    close(ready[0]);
    ASSERT_EQ(FindProcessesByName(name), std::vector<pid_t>{child});
    EXPECT_EQ(KillAll(SIGTERM, name), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(KillAll(SIGTERM, name), ESRCH);
}

}  // namespace
}  // namespace velko
