/*
 * Runs AllFilesList on temporary folders and compares the whole returned vector, so the order
 * counts as well as the content. The log and crash paths need not exist, because the function only
 * joins or copies them. One test fills every source, the other leaves the folder alone or missing.
 */
#include "common/archive/AllFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;

TEST(AllFiles, ListsTheFolderRegularFilesSortedThenLogsThenTheCallersCrashFiles) {
    CTempFolder tmp;
    const std::string folder = tmp.MakeFolder("config");
    tmp.Write("config/user_info.plist", "u");
    tmp.Write("config/allFiles.zip", "the archive being replaced");
    tmp.Write("config/.hidden", "h");
    tmp.Write("config/account_2/user_info.plist", "another account");
    tmp.Write("config/a.db", "d");
    tmp.Write("outside.txt", "o");
    ASSERT_EQ(symlink((tmp.Path() + "/outside.txt").c_str(), (folder + "/link.txt").c_str()), 0);

    const std::vector<std::string> crash = {"/crash/zmrAgent_1.crash", "/crash/Orsetta_2.crash"};
    const std::vector<std::string> files = AllFilesList(folder, "/logs", "allFiles.zip", {crash});

    // The archive, the hidden file, the subfolder and the link drop out. user_info.plist was
    // written first but sorts after a.db.
    std::vector<std::string> expected = {folder + "/a.db", folder + "/user_info.plist"};
    for (const std::string& log : ProductLogNames()) expected.push_back("/logs/" + log);
    expected.insert(expected.end(), crash.begin(), crash.end());
    EXPECT_EQ(files, expected);
    // Five base names, each with one rotation, give ten.
    EXPECT_EQ(ProductLogNames().size(), 10u);
    EXPECT_EQ(ProductLogNames()[1], "BrimoQuillfen.log.1");
}

TEST(AllFiles, NoLogFolderAndNoCrashFilesGiveOnlyTheFolder) {
    CTempFolder tmp;
    const std::string folder = tmp.MakeFolder("config");
    tmp.Write("config/x", "x");
    EXPECT_EQ(AllFilesList(folder, "", "allfiles.zip"), std::vector<std::string>{folder + "/x"});
    EXPECT_TRUE(AllFilesList(tmp.Path() + "/missing", "", "allfiles.zip").empty());
}

}  // namespace
}  // namespace velko
