/*
 * Checks taking over and reading a project folder on real trees in temporary folders. The cases go
 * from a missing cache folder through none, one and several markers to links, both as a marker and
 * as the cache folder itself. Files outside the probed folder hold known text, so a removal or
 * write that went through a link would show.
 */
#include "common/contract/ProjectFolderOwnership.h"

#include <gtest/gtest.h>

#include "common/contract/ProjectListFile.h"
#include "tests/support/TempFolder.h"

namespace velko::contract {
namespace {

using testing::CTempFolder;
using testing::Exists;

const std::string FC = kFileCacheFolderName;

// The same folder is read before and after the takeover: unreadable while the cache folder is
// missing, without an owner once the takeover has made it.
TEST(ProjectFolderOwnership, WithoutCacheFolderTakingCreatesItAndReadingFails) {
    CTempFolder root;
    root.MakeFolder("p");
    EXPECT_EQ(LoadProjectFolderInfo(root / "p", root.Path()).status, kFolderInfoUnreadable);
    EXPECT_EQ(TakeProjectFolderOwnership(root / "p"), os::kSuccess);
    // S_IFMT keeps the file type bits only, so the permissions the folder was created with do not
    // matter.
    EXPECT_EQ(testing::ModeOf(root / ("p/" + FC)) & S_IFMT, static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(LoadProjectFolderInfo(root / "p", root.Path()).status, kFolderInfoNoOwner);
}

TEST(ProjectFolderOwnership, CountsMarkersOnly) {
    CTempFolder root;
    root.MakeFolder("p/" + FC);
    root.Write("p/" + FC + "/other", "x");
    EXPECT_EQ(LoadProjectFolderInfo(root / "p", root.Path()).status, kFolderInfoNoOwner);

    root.Write("p/" + FC + "/project_list_A", "");
    root.Write("p/" + FC + "/project_list_B", "");
    const SProjectFolderInfo two = LoadProjectFolderInfo(root / "p", root.Path());
    EXPECT_EQ(two.status, kFolderInfoSeveralOwners);
    // With two markers neither id is chosen, unlike DetectOwner, which would name the first.
    EXPECT_EQ(two.owner, "");
    EXPECT_TRUE(two.projectIds.empty());
}

// The list is written by Store and read back by Load, so this also covers the round trip of the
// file format.
TEST(ProjectFolderOwnership, ReadsTheOwnersProjectIds) {
    CTempFolder root;
    root.MakeFolder("p/" + FC);
    CProjectListFile list("A", root / ("p/" + FC), root.Path());
    // This root entry has no project id and must not show up in projectIds.
    list.AddProjectFolder(EProjectStorage::Regular, EProjectRoot::External, root / "p", false);
    // Pushed directly, because AddProjectFolder takes no id and skips a path that is already
    // listed, as this one is.
    list.m_Entries.push_back({EProjectStorage::Regular, EProjectRoot::External, "P1", root / "p", false});
    list.m_Entries.push_back({EProjectStorage::Regular, EProjectRoot::External, "P2", root / "p/q", false});
    list.Store();
    const SProjectFolderInfo info = LoadProjectFolderInfo(root / "p", root.Path());
    EXPECT_EQ(info.status, kFolderInfoOwned);
    EXPECT_EQ(info.owner, "A");
    EXPECT_EQ(info.projectIds, (std::set<std::string>{"P1", "P2"}));
}

// The markers A and B are regular files and go; D is a folder and E a link, so the file type check
// passes over them although their names match.
TEST(ProjectFolderOwnership, TakingRemovesEveryRegularMarkerAndNothingElse) {
    CTempFolder root;
    root.MakeFolder("p/" + FC);
    root.Write("p/" + FC + "/project_list_A", "");
    root.Write("p/" + FC + "/project_list_B", "");
    root.Write("p/" + FC + "/keep", "");
    root.Write("elsewhere/project_list_C", "precious");
    root.MakeFolder("p/" + FC + "/project_list_D");
    root.Link("p/" + FC + "/project_list_E", root / "elsewhere/project_list_C");
    EXPECT_EQ(TakeProjectFolderOwnership(root / "p"), os::kSuccess);
    EXPECT_FALSE(Exists(root / ("p/" + FC + "/project_list_A")));
    EXPECT_FALSE(Exists(root / ("p/" + FC + "/project_list_B")));
    EXPECT_TRUE(Exists(root / ("p/" + FC + "/keep")));
    // Neither a folder nor a link is a marker file to remove.
    EXPECT_TRUE(Exists(root / ("p/" + FC + "/project_list_D")));
    EXPECT_TRUE(Exists(root / ("p/" + FC + "/project_list_E")));
    EXPECT_EQ(testing::ReadFile(root / "elsewhere/project_list_C"), "precious");
}

// Taking over reports kInvalidPath for the link, while reading has no such distinction and reports
// the folder as unreadable.
TEST(ProjectFolderOwnership, ACacheFolderThatIsALinkIsNeverFollowed) {
    CTempFolder root;
    root.MakeFolder("p");
    root.Write("victim/project_list_A", "precious");
    root.Link("p/" + FC, root / "victim");
    EXPECT_EQ(TakeProjectFolderOwnership(root / "p"), os::kInvalidPath);
    EXPECT_EQ(testing::ReadFile(root / "victim/project_list_A"), "precious");
    EXPECT_EQ(LoadProjectFolderInfo(root / "p", root.Path()).status, kFolderInfoUnreadable);
}

}  // namespace
}  // namespace velko::contract
