/*
 * Runs the trash code against real folders, with HOME, XDG_DATA_HOME and TZ pointed at values the
 * fixture controls. The name and encoding tests are pure string checks; the others move files and
 * then read back both halves of a trash entry, the moved file and its info record. A fixed
 * deletion time makes names and dates predictable. One test needs a second writable mount and
 * skips itself without it.
 */
#include "common/os/Trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CEnvGuard;
using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

// 2023-11-14 22:13:20 UTC.
constexpr time_t kDeletionTime = 1700000000;

class TrashTest : public ::testing::Test {
protected:
    // tzset comes after TZ is set because localtime_r need not reread the variable by itself. Only
    // "home" and "docs" are made here: "home/data" is left out, so the first move has to create
    // the parent of the trash too.
    TrashTest()
        : m_Tz("TZ", "UTC"), m_Home("HOME", m_Temp / "home"), m_Data("XDG_DATA_HOME", m_Temp / "home/data") {
        tzset();
        mkdir((m_Temp / "home").c_str(), 0700);
        mkdir((m_Temp / "docs").c_str(), 0700);
        m_Trash = m_Temp / "home/data/Trash";
    }
    ~TrashTest() override { tzset(); }

    // The file lies in the same temporary folder as the home, so both share a device and the home
    // trash is chosen. Once a file has been moved away, the same name can be used again.
    std::string Doc(const std::string& name, const std::string& content = "x") {
        std::string path = m_Temp / ("docs/" + name);
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }
    std::string Info(const std::string& name) { return ReadFile(m_Trash + "/info/" + name + ".trashinfo"); }
    // Valid only for the home trash, which records absolute paths, and only for moves made at
    // kDeletionTime. The path goes through the encoder under test, so the encoding itself has to
    // be checked elsewhere against literal strings.
    std::string ExpectedInfo(const std::string& path) {
        return "[Trash Info]\nPath=" + os::EncodeTrashInfoPath(GetAbsolutePath(path)) +
               "\nDeletionDate=2023-11-14T22:13:20\n";
    }

    // Must stay declared before the guards: members are initialised in declaration order, and the
    // values of m_Home and m_Data are built from this folder.
    CTempFolder m_Temp;
    CEnvGuard m_Tz, m_Home, m_Data;
    std::string m_Trash;
};

TEST(TrashNames, TimeAndCounterGoBeforeTheExtension) {
    // Only hour, minute and second matter to the name format; hour 15 prints as 3 PM without
    // padding.
    struct tm time = {};
    time.tm_hour = 15;
    time.tm_min = 5;
    time.tm_sec = 9;
    struct SCase {
        const char* name;
        int counter;
        const char* expected;
    };
    // The extension is found by scanning back from the end. ".profile" has none because the scan
    // stops before index 0, "v1.0 final" because a space comes before the dot is reached, "ab"
    // because it is too short and "name." because it ends in the dot. In "my file.tar.gz" the last
    // dot wins, so only ".gz" stays behind the time.
    for (const SCase& c : std::vector<SCase>{{"report.pdf", 0, "report.pdf"},
                                             {"report.pdf", 1, "report 3.05.09 PM.pdf"},
                                             {"report.pdf", 2, "report 3.05.09 PM 2.pdf"},
                                             {"report.pdf", 3, "report 3.05.09 PM 3.pdf"},
                                             {".profile", 1, ".profile 3.05.09 PM"},
                                             {"a.b", 1, "a 3.05.09 PM.b"},
                                             {"ab", 1, "ab 3.05.09 PM"},
                                             {"name.", 1, "name. 3.05.09 PM"},
                                             {"v1.0 final", 1, "v1.0 final 3.05.09 PM"},
                                             {"my file.tar.gz", 2, "my file.tar 3.05.09 PM 2.gz"}}) {
        EXPECT_EQ(os::TrashEntryName(c.name, time, c.counter), c.expected) << c.name;
    }
    // Midnight is the edge of the 12-hour clock: hour 0 prints as 12 AM, not 0.
    time.tm_hour = 0;
    EXPECT_EQ(os::TrashEntryName("x.txt", time, 1), "x 12.05.09 AM.txt");
}

// Encoding works byte by byte, so the two UTF-8 bytes of one accented letter give two escapes. The
// newline must be escaped as well, or a file name could add lines to the record.
TEST(TrashNames, InfoPathIsPercentEncoded) {
    EXPECT_EQ(os::EncodeTrashInfoPath("/home/me/My Report 100%.pdf"), "/home/me/My%20Report%20100%25.pdf");
    EXPECT_EQ(os::EncodeTrashInfoPath("/a/caf\xc3\xa9~_-.x"), "/a/caf%C3%A9~_-.x");
    EXPECT_EQ(os::EncodeTrashInfoPath("/a\nb#?"), "/a%0Ab%23%3F");
}

TEST_F(TrashTest, HomeTrashFolderFollowsXdg) {
    EXPECT_EQ(os::GetHomeTrashFolder(), m_Trash);
    {
        // With this value ignored, the expected folder comes from HOME, which the fixture still
        // sets.
        CEnvGuard relative("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
        EXPECT_EQ(os::GetHomeTrashFolder(), m_Temp / "home/.local/share/Trash");
    }
}

TEST_F(TrashTest, MovesIntoFilesAndWritesInfo) {
    std::string path = Doc("My Report 100%.pdf", "content");
    ASSERT_EQ(os::MoveToTrash(path, kDeletionTime), os::kSuccess);
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(ReadFile(m_Trash + "/files/My Report 100%.pdf"), "content");
    std::string expected = ExpectedInfo(path);
    // The expected text was made with the same encoder as the record, so literal pieces are
    // checked too; otherwise a mistake in the encoder would match itself.
    EXPECT_NE(expected.find("Path=/"), std::string::npos);
    EXPECT_NE(expected.find("My%20Report%20100%25.pdf\n"), std::string::npos);
    EXPECT_EQ(Info("My Report 100%.pdf"), expected);

    struct stat st;
    // The empty suffix stands for the trash folder itself.
    for (const char* folder : {"", "/files", "/info"}) {
        ASSERT_EQ(lstat((m_Trash + folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(TrashTest, CollisionsGetTimeAndCounter) {
    // Each round creates the same path anew, and the content tells the rounds apart. The time is
    // the same throughout, 22:13:20 or 10.13.20 PM, so the second file gets the time and the third
    // also needs the counter.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(os::MoveToTrash(Doc("report.pdf", std::to_string(i)), kDeletionTime), os::kSuccess);
    }
    EXPECT_EQ(ReadFile(m_Trash + "/files/report.pdf"), "0");
    EXPECT_EQ(ReadFile(m_Trash + "/files/report 10.13.20 PM.pdf"), "1");
    EXPECT_EQ(ReadFile(m_Trash + "/files/report 10.13.20 PM 2.pdf"), "2");
    // The record keeps the original path, not the changed name, so a restore can bring back
    // "report.pdf".
    EXPECT_EQ(Info("report 10.13.20 PM 2.pdf"), ExpectedInfo(m_Temp / "docs/report.pdf"));

    // A leftover record without its file, or a file without its record, still takes the name.
    ASSERT_TRUE(WriteFile(m_Trash + "/info/notes.trashinfo", "stale"));
    ASSERT_TRUE(WriteFile(m_Trash + "/files/notes 10.13.20 PM", "orphan"));
    // Attempt 0 fails because the stale record already exists. Attempt 1 creates its record, but
    // the rename refuses to replace the orphan, so that record is deleted again. Attempt 2 finds
    // both names free and ends as "notes 10.13.20 PM 2".
    ASSERT_EQ(os::MoveToTrash(Doc("notes", "fresh"), kDeletionTime), os::kSuccess);
    EXPECT_EQ(Info("notes"), "stale");
    EXPECT_EQ(ReadFile(m_Trash + "/files/notes 10.13.20 PM"), "orphan");
    EXPECT_FALSE(FileExists(m_Trash + "/info/notes 10.13.20 PM.trashinfo"));
    EXPECT_EQ(ReadFile(m_Trash + "/files/notes 10.13.20 PM 2"), "fresh");
    EXPECT_FALSE(FileExists(m_Trash + "/files/notes"));
}

TEST_F(TrashTest, FoldersLinksAndMissingPaths) {
    std::string folder = m_Temp / "docs/Project";
    ASSERT_TRUE(CreateFolder(folder + "/sub", true));
    // The trailing slash is trimmed before the name is taken, so the entry is "Project" and the
    // recorded path has no slash at the end.
    ASSERT_EQ(os::MoveToTrash(folder + "/", kDeletionTime), os::kSuccess);
    EXPECT_TRUE(FileExists(m_Trash + "/files/Project/sub"));
    EXPECT_EQ(Info("Project"), ExpectedInfo(folder));

    // A link is trashed as the link; its target stays.
    std::string target = Doc("target.txt");
    ASSERT_EQ(symlink(target.c_str(), (m_Temp / "docs/link").c_str()), 0);
    ASSERT_EQ(os::MoveToTrash(m_Temp / "docs/link", kDeletionTime), os::kSuccess);
    EXPECT_TRUE(FileExists(target));
    struct stat st;
    ASSERT_EQ(lstat((m_Trash + "/files/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The lstat in TrashFolderForPath fails before a name is claimed, so no record may be left
    // behind.
    EXPECT_EQ(os::MoveToTrash(m_Temp / "docs/missing", kDeletionTime), os::kFileNotFound);
    EXPECT_FALSE(FileExists(m_Trash + "/info/missing.trashinfo"));
}

// A file on another mount goes to that mount's own trash, recorded relative to its top folder.
TEST_F(TrashTest, OtherDeviceUsesTopDirectoryTrash) {
    const std::string mount = "/dev/shm";
    struct stat shm, home;
    // The other-mount branch is reached only when the two device numbers differ; with equal ones
    // the file would go to the home trash.
    if (stat(mount.c_str(), &shm) != 0 || stat(m_Temp.Path().c_str(), &home) != 0 ||
        shm.st_dev == home.st_dev || access(mount.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second writable mount";
    }
    std::string topTrash = mount + "/.Trash-" + std::to_string(geteuid());
    struct stat sharedTrash;
    // A shared ".Trash" could be preferred over the expected folder. An existing trash of the user
    // must not be touched either, because the test ends by removing the whole of topTrash.
    if (lstat((mount + "/.Trash").c_str(), &sharedTrash) == 0 || access(topTrash.c_str(), F_OK) == 0) {
        GTEST_SKIP() << "a trash already exists on " << mount;
    }
    velko::testing::CTempFolder away("/dev/shm");
    ASSERT_FALSE(away.Path().empty());
    std::string folder = away.Path();
    std::string file = folder + "/away file.txt";
    ASSERT_TRUE(WriteFile(file, "far"));

    EXPECT_EQ(os::MoveToTrash(file, kDeletionTime), os::kSuccess);
    EXPECT_EQ(ReadFile(topTrash + "/files/away file.txt"), "far");
    // Dropping mount.size() + 1 characters removes "/dev/shm/", which leaves the path relative to
    // the top of the mount.
    EXPECT_EQ(ReadFile(topTrash + "/info/away file.txt.trashinfo"),
              "[Trash Info]\nPath=" + os::EncodeTrashInfoPath(folder.substr(mount.size() + 1)) +
                  "/away%20file.txt\nDeletionDate=2023-11-14T22:13:20\n");
    struct stat st;
    ASSERT_EQ(lstat(topTrash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(FileExists(m_Trash + "/files/away file.txt"));
    RecursiveRemoveFolder(topTrash);
}

}  // namespace
}  // namespace velko
