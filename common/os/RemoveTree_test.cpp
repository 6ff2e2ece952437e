/*
 * Checks that entries removed through an open folder descriptor disappear while whatever their
 * links point to stays, and that path splitting works on the text alone. The first test builds a
 * real tree in a temporary folder; the second touches no file.
 */
#include "common/os/RemoveTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;

// Uses lstat, so a link left behind counts as present even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(RemoveTreeAt, RemovesEntriesOfAnOpenFolderWithoutFollowingLinks) {
    CTempFolder tmp;
    tmp.Write("outside/keep.txt", "keep");
    tmp.Write("folder/tree/a/b.txt", "b");
    tmp.Link("folder/tree/a/out", tmp.Path() + "/outside");
    tmp.Link("folder/link", tmp.Path() + "/outside");
    tmp.Write("folder/file", "f");
    int fd = open((tmp.Path() + "/folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // "missing" was never created, so the 0 expected for it shows that an absent entry is no
    // error.
    for (const char* name : {"tree", "link", "file", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RemoveTreeAt(fd, name, false), 0);
        EXPECT_FALSE(Exists(tmp.Path() + "/folder/" + name));
    }
    close(fd);
    // Both links lead to this folder, one at the top and one deep inside the tree; following
    // either would have emptied it.
    EXPECT_EQ(ReadFile(tmp.Path() + "/outside/keep.txt"), "keep");
}

TEST(RemoveTree, PathComponentsAndTheFollowedLastComponent) {
    EXPECT_EQ(PathComponents("/a//b/./c/"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(PathComponents("/").empty());
    struct Case {
        const char* path;
        bool followed;
    } cases[] = {{"/a/b", false}, {"/a/b/", true}, {"/a/b/.", true}, {"name", false}};
    for (const Case& c : cases) EXPECT_EQ(LastComponentIsFollowed(c.path), c.followed) << c.path;
}

}  // namespace
}  // namespace velko
