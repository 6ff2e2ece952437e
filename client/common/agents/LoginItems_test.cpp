/*
 * Runs the login item code against real files in a fresh temporary folder that stands in for the
 * user's home and configuration folders. The fixture remembers both environment variables before
 * it changes them, and puts them back and deletes the folder after each test. The tests then look
 * at the resulting paths, modes, folder contents and entry text, and have the desktop-file
 * validator judge the entry where that tool is installed.
 */
#include "client/common/agents/LoginItems.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/common/agents/ChildProcess.h"

namespace velko::client {
namespace {

// HOME and XDG_CONFIG_HOME pointed at a temporary folder for one test, and back.
class LoginItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/loginXXXXXX";
        // mkdtemp replaces the X's in the string itself, so tmpl holds the real folder name
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Both values must be saved before the setenv calls below overwrite them.
        Save("HOME");
        Save("XDG_CONFIG_HOME");
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    }
    void TearDown() override {
        for (auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        RemoveTree(dir);
    }
    void Save(const std::string& name) {
        const char* v = getenv(name.c_str());
        // nullopt records a variable that was not set, so that TearDown unsets it again instead of
        // leaving it set but empty.
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // Depth first, as rmdir takes only an empty folder. A path that opendir cannot open is treated
    // as a file and unlinked.
    static void RemoveTree(const std::string& path) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") RemoveTree(path + "/" + name);
            }
            closedir(d);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    static std::vector<std::string> List(const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(d);
        }
        return names;
    }
    std::string dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(LoginItemsTest, AddTwiceLeavesOneFileForEveryoneToReadInAPrivateFolder) {
    EXPECT_FALSE(CLoginItems::IsInLoginItems());
    CLoginItems::AddToLoginItems();
    CLoginItems::AddToLoginItems();
    EXPECT_TRUE(CLoginItems::IsInLoginItems());
    EXPECT_EQ(CLoginItems::LoginItemPath(), dir + "/config/autostart/com.brimo.zmr.loginItem.desktop");
    // The second install replaced the first, and the ".tmp" file was renamed away, so a single
    // name is left.
    EXPECT_EQ(List(dir + "/config/autostart"), std::vector<std::string>{"com.brimo.zmr.loginItem.desktop"});
    struct stat st;
    ASSERT_EQ(stat(CLoginItems::LoginItemPath().c_str(), &st), 0);
    // The mask drops the file type bits. The file is opened with 0600, so 0644 shows that the
    // later fchmod took effect.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((dir + "/config/autostart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(CLoginItems::LoginItemPath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExec=brimo-quillfen loginItem\n"), std::string::npos);
    CLoginItems::RemoveFromLoginItems();
    EXPECT_FALSE(CLoginItems::IsInLoginItems());
}

TEST_F(LoginItemsTest, TheEntryPassesDesktopFileValidate) {
    CLoginItems::AddToLoginItems();
    const std::string tool = "/usr/bin/desktop-file-validate";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "desktop-file-utils is not installed";
    CResult<CChildProcess> child = CChildProcess::Spawn(tool, {tool, CLoginItems::LoginItemPath()});
    ASSERT_TRUE(child);
    int status = -1;
    ASSERT_TRUE(child.Value().Reap(true, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LoginItemsTest, WithoutXdgConfigHomeTheFolderIsBelowHome) {
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(CLoginItems::AutostartFolder(), dir + "/.config/autostart");
    // A relative value is treated as if the variable were unset.
    setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(CLoginItems::AutostartFolder(), dir + "/.config/autostart");
    CLoginItems::AddToLoginItems();
    struct stat st;
    // The missing parent is made by the same recursion as the autostart folder and so gets the
    // same private mode.
    ASSERT_EQ(stat((dir + "/.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(CLoginItems::IsPathInLoginItems("~/.config/autostart/com.brimo.zmr.loginItem.desktop"));
}

TEST_F(LoginItemsTest, RemovingAMissingItemAndTheLegacyListDoNothing) {
    // HOME is the empty test folder, so this names a file that is missing there; the listing below
    // also shows that none of these calls created anything.
    CLoginItems::RemoveLoginItem("~/nothing-here.desktop");
    EXPECT_FALSE(CLoginItems::IsInLegacyLoginItems("/usr/bin/brimo-quillfen"));
    CLoginItems::RemoveFromLegacyLoginItem("/usr/bin/brimo-quillfen");
    EXPECT_TRUE(List(dir).empty());
}

}  // namespace
}  // namespace velko::client
