/*
 * Runs the file helpers against the real file system, with TempFolder fixtures for the tests that
 * need files and a pipe for the exact reads and writes. The tests check results from outside,
 * through modes, sizes and a second descriptor, rather than trusting the return values alone.
 * Several plant a symbolic link or a missing path, because those are the inputs on which a helper
 * could act on the wrong target.
 */
#include "common/os/Files.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ModeOf;
using velko::testing::WriteFile;

// TMPDIR points into the test's own folder, so the private folder has to appear there and its name
// can be worked out from the effective user id.
TEST(Files, TempFilenameIsCreatedInAPrivateFolder) {
    CTempFolder temp;
    velko::testing::CEnvGuard tmpdir("TMPDIR", temp.Path());
    std::string first = CreateTempFilename();
    std::string second = CreateTempFilename();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    std::string folder = first.substr(0, first.rfind('/'));
    EXPECT_EQ(folder, temp / ("com.brimo.zmr-" + std::to_string(geteuid())));
    EXPECT_EQ(ModeOf(folder) & 0777, 0700u);
    EXPECT_TRUE(S_ISREG(ModeOf(first)));
    // The mask 0077 covers the group and other bits only: neither may be set, while the owner's
    // bits are left open.
    EXPECT_EQ(ModeOf(first) & 0077, 0u);
    EXPECT_EQ(GetFileSize(first), 0);

    // A folder planted under that name by someone else is not used.
    RecursiveRemoveFolder(folder);
    // The link leads to a folder that exists, so code that followed it would find a usable place.
    // The empty result shows that the link itself was turned down.
    ASSERT_EQ(symlink(temp.Path().c_str(), folder.c_str()), 0);
    EXPECT_EQ(CreateTempFilename(), "");
}

TEST(Files, ExistenceAndSize) {
    CTempFolder temp;
    ASSERT_TRUE(WriteFile(temp / "Name.txt", "12345"));
    EXPECT_EQ(GetFileSize(temp / "Name.txt"), 5);
    EXPECT_EQ(GetFileSize(temp / "none"), -1);
    EXPECT_TRUE(FileExists(temp / "Name.txt"));
    EXPECT_TRUE(FileExistsExact(temp / "Name.txt"));
    // On a file system that ignores case a plain lookup would find this name; only the comparison
    // with the folder's entries can refuse it.
    EXPECT_FALSE(FileExistsExact(temp / "name.txt"));
    EXPECT_FALSE(IsFileOffline(temp / "Name.txt"));
    EXPECT_TRUE(IsFileOffline("/run/media/nobody-here/NO_SUCH_VOLUME/file"));
    // This path stops at the user and names no volume, so it does not count as removable media
    // even though it does not exist.
    EXPECT_FALSE(IsFileOffline("/run/media/nobody-here"));
}

TEST(Files, CreateAndRemoveFolders) {
    CTempFolder temp;
    EXPECT_TRUE(CreateFolder(temp / "a/b/c", true));
    // The folders made on the way must be private too, not only the last one.
    EXPECT_EQ(ModeOf(temp / "a/b") & 0777, 0700u);
    EXPECT_TRUE(CreateFolder(temp / "a/b/c", false));
    // Without recursion the missing parent "x" makes the creation fail.
    EXPECT_FALSE(CreateFolder(temp / "x/y", false));
    EXPECT_TRUE(CreateFolderForFile(temp / "p/q/file"));
    EXPECT_TRUE(S_ISDIR(ModeOf(temp / "p/q")));

    // A link to a folder is removed as a link: what it points to survives.
    ASSERT_TRUE(WriteFile(temp / "p/q/keep", "x"));
    ASSERT_TRUE(WriteFile(temp / "a/b/c/f", "x"));
    ASSERT_EQ(symlink((temp / "p").c_str(), (temp / "a/link").c_str()), 0);
    EXPECT_EQ(RecursiveRemoveFolder(temp / "a"), 0);
    EXPECT_FALSE(FileExists(temp / "a"));
    EXPECT_TRUE(FileExists(temp / "p/q/keep"));
    EXPECT_EQ(RecursiveRemoveFolder(temp / "missing"), 0);
}

// The file in a/b keeps b, a and top alive, while e and a/c/d go. Folder c becomes empty only once
// d is removed, so the work has to run from the bottom up.
TEST(Files, DeleteEmptyFoldersKeepsThoseWithFiles) {
    CTempFolder temp;
    std::string top = temp / "top";
    for (const char* folder : {"a/b", "a/c/d", "e"}) ASSERT_TRUE(CreateFolder(top + "/" + folder, true));
    ASSERT_TRUE(WriteFile(top + "/a/b/file", "x"));
    EXPECT_FALSE(DeleteEmptyFolders(top));
    EXPECT_TRUE(FileExists(top + "/a/b/file"));
    EXPECT_FALSE(FileExists(top + "/a/c"));
    EXPECT_FALSE(FileExists(top + "/e"));
    EXPECT_TRUE(DeleteEmptyFolders(temp / "missing"));
}

TEST(Files, OpenExclusiveWaitsForTheLock) {
    CTempFolder temp;
    std::string path = temp / "settings.plist";
    int fd = OpenExclusive(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ModeOf(path) & 0777, 0600u);
    // A second open description of the same file cannot take the lock while the first holds it.
    int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // The lock belongs to the open description, not to the process, so a second open in the same
    // process is enough to conflict. LOCK_NB turns what would be an endless wait into an error.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST(Files, ExactReadsAndWrites) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    std::string data(3000, 'z');
    EXPECT_EQ(WriteExact(pipes[1], data.data(), data.size()), 3000);
    // With the write end closed, the reader meets end of file after 3000 bytes; left open, it
    // would wait for the other 1000.
    close(pipes[1]);
    char buffer[4000];
    EXPECT_EQ(ReadExact(pipes[0], buffer, sizeof buffer), 3000);  // stops at end of file
    close(pipes[0]);
}

TEST(Files, ExtendedErrorWords) {
    struct SCase {
        int error;
        const char* word;
    };
    for (const SCase& c : std::vector<SCase>{{EPERM, "PERMISSION_NOT_ALLOWED"},
                                             {EACCES, "PERMISSION_NOT_ALLOWED"},
                                             {EROFS, "PERMISSION_NOT_ALLOWED"},
                                             {ENOENT, "FILE_NOT_FOUND"},
                                             {EIO, "OPEN_FILE_FAILED"},
                                             {ENXIO, "OPEN_FILE_FAILED"},
                                             {EMFILE, "OPEN_FILE_FAILED"},
                                             {ENOSPC, "RESOURCE_UNAVAILABLE"},
                                             {EDQUOT, "RESOURCE_UNAVAILABLE"},
                                             {EBUSY, "RESOURCE_UNAVAILABLE"},
                                             {EAGAIN, "SHARING_VIOLATION"}}) {
        // Several errors share one word, so the number is printed to tell which case failed.
        EXPECT_EQ(GetExtendedError(c.error), c.word) << c.error;
    }
    // An error without a word of its own is reported by its number in parentheses.
    EXPECT_EQ(GetExtendedError(EXDEV), "MACINTOSH_ERROR(" + std::to_string(EXDEV) + ")");
}

}  // namespace
}  // namespace velko
