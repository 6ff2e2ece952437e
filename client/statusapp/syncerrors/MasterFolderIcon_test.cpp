#include "client/statusapp/syncerrors/MasterFolderIcon.h"

#include <gtest/gtest.h>

#include <cstdio>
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
    EXPECT_FALSE(IsInSidebar(folder, file));
    EXPECT_FALSE(RemoveFromSidebar(folder, file));
    root.Write("config/gtk-3.0/bookmarks", "file:///home/u/Music Music\nsftp://host/x\n");
    ASSERT_TRUE(AddToSidebar(folder, file));
    EXPECT_EQ(ReadFile(file), "file:///home/u/Music Music\nsftp://host/x\nfile://" + root.Path() + "/Lorvane%20Drive\n");
    EXPECT_TRUE(IsInSidebar(folder, file));
    // A link to the folder names it too (paths are compared resolved).
    root.Link("via-link", folder);
    EXPECT_TRUE(IsInSidebar(root / "via-link", file));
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
    EXPECT_FALSE(velko::testing::Exists(s.bookmarksFile));
    s.syncEnabled = true;
    s.masterFolder = root / "missing";
    CheckMasterProjectFolderIcon(s);
    EXPECT_FALSE(velko::testing::Exists(s.bookmarksFile));
    s.masterFolder = root / "M";
    CheckMasterProjectFolderIcon(s);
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
        std::remove(s.bookmarksFile.c_str());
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
    if (!SetFolderCustomIcon(folder, icon)) GTEST_SKIP() << "no GIO metadata store in this session";
    EXPECT_EQ(FolderCustomIcon(folder), "file://" + icon);
}

}  // namespace
}  // namespace velko::statusapp
