/*
 * Tests the search for open files in two ways: on descriptors this process really holds, and on a
 * made-up process tree built from folders and symbolic links. The second gives exact control over
 * cases that are hard to stage with live processes. The results are paths relative to the searched
 * folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/os/FileSystem.h"
#include "common/os/Files.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;
using velko::testing::WriteFile;

TEST(OpenFiles, FindsOwnDescriptorThroughProc) {
    CTempFolder temp;
    ASSERT_TRUE(CreateFolder(temp / "sub dir", false));
    std::string path = temp / "sub dir/held.txt";
    ASSERT_TRUE(WriteFile(path, "x"));
    // Exists in the folder but is not open, so it must not be listed.
    ASSERT_TRUE(WriteFile(temp / "closed.txt", "x"));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Opened and then unlinked while the descriptor stays open: its link target ends in "
    // (deleted)" and no such file exists, so it is skipped.
    int gone = open((temp / "gone.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(unlink((temp / "gone.txt").c_str()), 0);

    std::set<std::string> open;
    EXPECT_EQ(os::ListOpenFiles(temp.Path(), open), os::kSuccess);
    EXPECT_EQ(open, (std::set<std::string>{"sub dir/held.txt"}));
    // Through a folder path that is a link, and with a trailing slash.
    ASSERT_EQ(symlink(temp.Path().c_str(), (temp / "sub dir/back").c_str()), 0);
    std::set<std::string> viaLink;
    // The descriptor's link names the resolved path, so the folder as given matches nothing and
    // only its resolved form finds the file.
    EXPECT_EQ(os::ListOpenFiles(temp / "sub dir/back/", viaLink), os::kSuccess);
    EXPECT_EQ(viaLink, (std::set<std::string>{"sub dir/held.txt"}));

    close(fd);
    close(gone);
    // The search adds to the set without emptying it, so old results would hide an empty answer.
    open.clear();
    EXPECT_EQ(os::ListOpenFiles(temp.Path(), open), os::kSuccess);
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(os::ListOpenFiles(temp / "missing", open), os::kFileNotFound);
}

TEST(OpenFiles, ReadsAFixtureRoot) {
    CTempFolder temp;
    CTempFolder proc;
    std::string folder = temp / "watched";
    ASSERT_TRUE(CreateFolder(folder, false));
    struct SLink {
        const char* process;
        const char* fd;
        std::string target;
    };
    // Only a.txt and deep/b.doc may come out. The socket is not a path, "-other" shares only a
    // character prefix, the folder itself is not below itself, and "self" is not a number.
    // Processes 42 and 44 hold the same file, which the set keeps once.
    for (const SLink& link : std::vector<SLink>{{"42", "3", folder + "/a.txt"},
                                                {"42", "4", "socket:[1234]"},
                                                {"42", "5", folder + "/deep/b.doc"},
                                                {"43", "0", folder + "-other/c"},
                                                {"43", "1", folder},
                                                {"44", "7", folder + "/a.txt"},
                                                {"self", "9", folder + "/not-a-process"}}) {
        std::string fdFolder = proc / (std::string(link.process) + "/fd");
        // The result is not checked, since process 42 and 43 come up repeatedly; a folder that
        // could not be made shows in the symlink below.
        CreateFolder(fdFolder, true);
        ASSERT_EQ(symlink(link.target.c_str(), (fdFolder + "/" + link.fd).c_str()), 0);
    }
    // It has no fd folder, so opening that fails and the process is skipped without failing the
    // whole search.
    ASSERT_TRUE(CreateFolder(proc / "45", false));  // a process whose descriptors we cannot see
    std::set<std::string> open;
    EXPECT_EQ(os::ListOpenFiles(folder, open, proc.Path()), os::kSuccess);
    EXPECT_EQ(open, (std::set<std::string>{"a.txt", "deep/b.doc"}));
    EXPECT_EQ(os::ListOpenFiles(folder, open, proc / "missing"), os::kFailure);
}

}  // namespace
}  // namespace velko
