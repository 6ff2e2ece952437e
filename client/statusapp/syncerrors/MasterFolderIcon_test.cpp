/*
 * Runs the icon and sidebar functions on real files in a temporary folder and compares whole file
 * contents, so a lost or reordered line fails as well as a wrong one. Each test builds its own
 * CTempFolder and passes its own bookmarks path, so the user's real bookmarks are not touched. The
 * sidebar tests cover adding, finding and removing an entry, then repeated and parallel checks.
 * The icon tests cover the metadata, skipped where no store answers, and the edits of the
 * .directory file.
 */
#include "client/statusapp/syncerrors/MasterFolderIcon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;

TEST(MasterFolderSidebar, AddFindRemoveKeepingOtherLines) {
    CTempFolder root;
    const std::string file = root / "config/gtk-3.0/bookmarks";
    const std::string folder = root.MakeFolder("Lorvane Drive");
    // No bookmarks file yet, so ReadLines fails and both calls return false.
    EXPECT_FALSE(IsInSidebar(folder, file));
    EXPECT_FALSE(RemoveFromSidebar(folder, file));
    root.Write("config/gtk-3.0/bookmarks", "file:///home/u/Music Music\nsftp://host/x\n");
    ASSERT_TRUE(AddToSidebar(folder, file));
    // The space in the folder name becomes %20, and the labelled line and the sftp line stay in
    // front unchanged.
    EXPECT_EQ(ReadFile(file), "file:///home/u/Music Music\nsftp://host/x\nfile://" + root.Path() + "/Lorvane%20Drive\n");
    EXPECT_TRUE(IsInSidebar(folder, file));
    // A link to the folder names it too (paths are compared resolved).
    root.Link("via-link", folder);
    EXPECT_TRUE(IsInSidebar(root / "via-link", file));
    // The trailing slash must not matter: realpath drops it before the comparison.
    EXPECT_TRUE(RemoveFromSidebar(folder + "/", file));
    EXPECT_EQ(ReadFile(file), "file:///home/u/Music Music\nsftp://host/x\n");
    EXPECT_FALSE(IsInSidebar(folder, file));
}

TEST(MasterFolderSidebar, CheckAddsOnceAndOnlyWithSyncAndAnExistingFolder) {
    CTempFolder root;
    SMasterFolderIconSettings s;
    s.bookmarksFile = root / "bookmarks";
    s.masterFolder = root.MakeFolder("M");
    s.iconFile = root.Write("icon.png", "x");
    CheckMasterProjectFolderIcon(s);
    // The early return comes before any write, so not even an empty bookmarks file appears.
    EXPECT_FALSE(velko::testing::Exists(s.bookmarksFile));
    s.syncEnabled = true;
    s.masterFolder = root / "missing";
    CheckMasterProjectFolderIcon(s);
    EXPECT_FALSE(velko::testing::Exists(s.bookmarksFile));
    s.masterFolder = root / "M";
    CheckMasterProjectFolderIcon(s);
    // The second check finds the line the first one added and leaves the file alone.
    CheckMasterProjectFolderIcon(s);
    EXPECT_EQ(ReadFile(s.bookmarksFile), "file://" + root.Path() + "/M\n");
}

// The tray runs the check on its thread pool: two at once must still add one line.
TEST(MasterFolderSidebar, ChecksRunningTogetherAddOneLine) {
    CTempFolder root;
    SMasterFolderIconSettings s;
    s.syncEnabled = true;
    s.bookmarksFile = root / "bookmarks";
    s.masterFolder = root.MakeFolder("M");
    s.iconFile = root.Write("icon.png", "x");
    for (int round = 0; round < 50; ++round) {
        // Each round starts without an entry, so all four threads have a reason to add one; a
        // check that did its lookup outside the lock could write a second line.
        std::remove(s.bookmarksFile.c_str());
        // The latch count must equal the number of threads, or arrive_and_wait would never let
        // them go. It releases them together, to make their checks overlap.
        std::latch start(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&s, &start] {
                start.arrive_and_wait();
                CheckMasterProjectFolderIcon(s);
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(ReadFile(s.bookmarksFile), "file://" + root.Path() + "/M\n");
    }
}

TEST(MasterFolderIcon, SetWhereTheMetadataStoreAnswers) {
    CTempFolder root;
    const std::string folder = root.MakeFolder("M");
    const std::string icon = root.Write("icon.png", "x");
    if (!SetFolderMetadataIcon(folder, icon)) GTEST_SKIP() << "no GIO metadata store in this session";
    EXPECT_EQ(FolderMetadataIcon(folder), "file://" + icon);
    // FolderCustomIcon asks the metadata first, so it returns the same URI.
    EXPECT_EQ(FolderCustomIcon(folder), "file://" + icon);
}

// The icon in the folder's .directory file, which needs no metadata service: a first check sets
// it and keeps what the file holds besides; a check leaves an icon the folder has, the start after
// an update replaces it.
TEST(MasterFolderIcon, DirectoryFileIconKeepsTheFilesOtherLines) {
    struct SCase {
        const char* name;
        const char* before;  // nullptr: no file
        bool afterUpdate;
        const char* after;  // "@" stands for the icon file
    } cases[] = {
        {"none", nullptr, false, "[Desktop Entry]\nIcon=@\n"},
        {"other group only", "[Dolphin]\nViewMode=1\n", false, "[Desktop Entry]\nIcon=@\n\n[Dolphin]\nViewMode=1\n"},
        {"entry without icon", "[Desktop Entry]\nComment=x\n[Dolphin]\nViewMode=1\n", false,
         "[Desktop Entry]\nComment=x\nIcon=@\n[Dolphin]\nViewMode=1\n"},
        {"entry last without icon", "[Dolphin]\nViewMode=1\n[Desktop Entry]\n", false,
         "[Dolphin]\nViewMode=1\n[Desktop Entry]\nIcon=@\n"},
        {"icon kept by a check", "[Desktop Entry]\nIcon=old\n[Dolphin]\nViewMode=1\n", false,
         "[Desktop Entry]\nIcon=old\n[Dolphin]\nViewMode=1\n"},
        {"icon replaced after an update", "[Desktop Entry]\nIcon=old\n[Dolphin]\nViewMode=1\n", true,
         "[Desktop Entry]\nIcon=@\n[Dolphin]\nViewMode=1\n"},
        {"an Icon= of another group is not the folder's", "[Dolphin]\nIcon=old\n", false,
         "[Desktop Entry]\nIcon=@\n\n[Dolphin]\nIcon=old\n"},
    };
    for (const SCase& c : cases) {
        CTempFolder root;
        SMasterFolderIconSettings s;
        s.syncEnabled = true;
        s.masterFolder = root.MakeFolder("Quillfen");
        s.iconFile = root.Write("brimo-quillfen.svg", "<svg/>");
        s.bookmarksFile = root / "config/gtk-3.0/bookmarks";
        const std::string file = s.masterFolder + "/.directory";
        if (c.before) root.Write("Quillfen/.directory", c.before);
        if (c.afterUpdate) ReplaceMasterProjectFolderIcon(s);
        else CheckMasterProjectFolderIcon(s);
        std::string expected = c.after;
        // Each pass replaces the first '@' and searches again from the start, so the loop ends
        // only if the icon path holds no '@' itself.
        for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, s.iconFile);
        EXPECT_EQ(ReadFile(file), expected) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << c.name;
        // The code creates the file with 0644, which the process umask may narrow; a umask such as
        // 022 leaves it whole.
        EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
        // empty() must equal afterUpdate: false after a check, which wrote the entry, and true
        // after a replace, which did not.
        EXPECT_EQ(ReadFile(s.bookmarksFile).empty(), c.afterUpdate) << c.name << ": only the check adds the bookmark";
    }
}

TEST(MasterFolderIcon, NothingWithoutSyncOrFolderAndNoWriteThroughALink) {
    CTempFolder root;
    SMasterFolderIconSettings s;
    s.masterFolder = root.MakeFolder("Quillfen");
    s.iconFile = root.Write("brimo-quillfen.svg", "<svg/>");
    s.bookmarksFile = root / "bookmarks";
    ReplaceMasterProjectFolderIcon(s);  // sync off
    CheckMasterProjectFolderIcon(s);
    EXPECT_FALSE(FolderCustomIcon(s.masterFolder));
    s.syncEnabled = true;
    s.masterFolder = root / "Missing";
    // Sync is on now, so only the missing folder stops the call.
    ReplaceMasterProjectFolderIcon(s);
    EXPECT_FALSE(FolderCustomIcon(s.masterFolder));

    // A .directory that is a link to a file elsewhere: replaced by a file of its own.
    s.masterFolder = root / "Quillfen";
    const std::string outside = root.Write("outside.ini", "[Desktop Entry]\nIcon=theirs\n");
    ASSERT_EQ(symlink(outside.c_str(), (s.masterFolder + "/.directory").c_str()), 0);
    // O_NOFOLLOW makes the read of the link fail, so the new file starts from no lines and takes
    // nothing from outside.ini.
    ReplaceMasterProjectFolderIcon(s);
    EXPECT_EQ(ReadFile(outside), "[Desktop Entry]\nIcon=theirs\n");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(lstat((s.masterFolder + "/.directory").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(FolderCustomIcon(s.masterFolder), s.iconFile);
    // No temporary left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(s.masterFolder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".directory"});
}

}  // namespace
}  // namespace velko::statusapp
