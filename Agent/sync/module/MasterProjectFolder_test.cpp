// Choosing the master project folder from the company's candidates on real folders, the
// out-of-storage status, and moving a file dropped at the top of the master project folder.
#include "Agent/sync/module/MasterProjectFolder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "common/os/Paths.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using testing::CTempFolder;
using testing::ReadFile;

constexpr char kRcid[] = "R1";

// Every entry below root, relative to it ("a/", "a/b.txt").
void Walk(const std::string& root, const std::string& relative, std::set<std::string>& out) {
    DIR* dir = ::opendir((root + relative).c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = relative + "/" + name;
        if (::lstat((root + path).c_str(), &st) != 0) continue;
        out.insert(path + (S_ISDIR(st.st_mode) ? "/" : ""));
        if (S_ISDIR(st.st_mode)) Walk(root, path, out);
    }
    ::closedir(dir);
}

std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    Walk(root, "", out);
    return out;
}

TEST(OutOfStorageStatusTest, OverQuotaProjectsOfTheUserOrOfOthers) {
    auto project = [](int64_t owner, bool over) {
        SProjectInfo p;
        p.OwnerId = owner;
        p.OutOfQuota = over;
        return p;
    };
    struct SCase {
        const char* label;
        std::vector<SProjectInfo> projects;
        uint32_t status;
    } cases[] = {
        {"no projects", {}, 0},
        {"none over quota", {project(7, false), project(8, false)}, 0},
        {"another's over quota", {project(8, true), project(7, false)}, 1},
        {"the user's over quota", {project(7, true)}, 2},
        {"another's first, then the user's", {project(8, true), project(9, false), project(7, true)}, 2},
        {"the user's within quota, another's over", {project(7, false), project(9, true)}, 1},
    };
    for (const SCase& k : cases) EXPECT_EQ(OutOfStorageStatus(k.projects, 7), k.status) << k.label;
}

class LorvaneFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Root.Path().empty());
        // A master project folder of this account with one project in it.
        m_Root.Write("owned/.FileCache/project_list_R1", "");
        m_Root.MakeFolder("owned/Project A");
        m_Root.Write("foreign/notes.txt", "mine");
        m_Root.MakeFolder("empty");
        m_Root.MakeFolder("config/com.brimo.zmr");
        // A ".test" that is no folder: the write test cannot pass in that folder.
        m_Root.Write("blocked/.test", "not a folder");
    }
    std::string Expand(const std::string& raw) {
        std::string path = raw;
        const size_t at = path.find("<root>");
        if (at != std::string::npos) path.replace(at, 6, m_Root.Path());
        return ExpandTildeInPath(path);
    }
    std::vector<std::string> OwnFolders() { return {m_Root / "config/com.brimo.zmr"}; }

    CTempFolder m_Root;
    // The candidates lie in the user's home.
    testing::CEnvGuard m_HomeGuard{"HOME", m_Root.Path()};
};

// Each candidate alone: whether it is taken, and that a refused one leaves the disk as it was.
TEST_F(LorvaneFolderTest, CandidatesAreTakenOrRefusedWithoutLeavingFolders) {
    struct SCase {
        const char* label;
        const char* raw;
        bool taken;
    } cases[] = {
        {"inside a project of the account", "<root>/owned/Project A/new", false},
        {"the account's project itself", "<root>/owned/Project A", false},
        {"foreign, not empty", "<root>/foreign", false},
        {"hidden component", "<root>/.hidden/Projects", false},
        {"hidden component made of a dot", "<root>/./Projects", false},
        {"relative", "Projects", false},
        {"another user's home, unknown user", "~no-such-user-zmr/x", false},
        {"climbs with ..", "<root>/empty/../Projects", false},
        {"control character", "<root>/Pro\njects", false},
        {"inside the agent's configuration folder", "<root>/config/com.brimo.zmr/Projects", false},
        {"write test cannot pass", "<root>/blocked", false},
        {"missing below a file", "<root>/foreign/notes.txt/Projects", false},
        {"existing, empty", "<root>/empty", true},
        {"missing, parents made", "<root>/new/deeper/Projects", true},
    };
    for (const SCase& k : cases) {
        const std::set<std::string> before = Tree(m_Root.Path());
        const std::string path = Expand(k.raw);
        const std::string chosen = ChooseLorvaneFolder({k.raw}, [&](const std::string& r) { return Expand(r); },
                                                       OwnFolders(), kRcid);
        EXPECT_EQ(chosen, k.taken ? path : std::string()) << k.label;
        std::set<std::string> after = Tree(m_Root.Path());
        if (k.taken) {
            struct stat st {};
            EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << k.label;
            EXPECT_EQ(::access((path + "/.test").c_str(), F_OK), -1) << k.label << ": the test folder is gone";
        } else {
            EXPECT_EQ(after, before) << k.label;
        }
    }
}

TEST_F(LorvaneFolderTest, ARefusedCandidateGivesWayToTheNext) {
    const std::vector<std::string> list = {"Projects", "<root>/.hidden/Projects", "<root>/foreign", "<root>/a/b",
                                           "<root>/empty"};
    EXPECT_EQ(ChooseLorvaneFolder(list, [&](const std::string& r) { return Expand(r); }, OwnFolders(), kRcid),
              m_Root / "a/b");
    EXPECT_EQ(ChooseLorvaneFolder({}, [&](const std::string& r) { return Expand(r); }, OwnFolders(), kRcid), "");
}

// The service names the candidates, and the agent may run as root: outside the home folder and
// the user's volumes nothing is made, however writable the place (a RAM disk below /dev, a link
// from the home into one, a folder beside the home).
TEST_F(LorvaneFolderTest, CandidatesOutsideTheHomeOrInSystemFoldersAreRefused) {
    CTempFolder ramDisk("/dev/shm");
    ASSERT_FALSE(ramDisk.Path().empty());
    CTempFolder beside;
    m_Root.Link("to-ram-disk", ramDisk.Path());
    for (const std::string& candidate : {ramDisk / "Projects", m_Root / "to-ram-disk/Projects", beside / "Projects"}) {
        EXPECT_EQ(ChooseLorvaneFolder({candidate}, [&](const std::string& r) { return Expand(r); }, OwnFolders(), kRcid),
                  "")
            << candidate;
        EXPECT_EQ(::access((ramDisk / "Projects").c_str(), F_OK), -1) << candidate;
        EXPECT_EQ(::access((beside / "Projects").c_str(), F_OK), -1) << candidate;
    }
}

// Without root's rights a folder of mode 0555 cannot take the write test or new folders.
TEST_F(LorvaneFolderTest, AReadOnlyPlaceLeavesNoFoldersBehind) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: a read-only folder is writable";
    const std::string readOnly = m_Root.MakeFolder("ro");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    const std::set<std::string> before = Tree(m_Root.Path());
    EXPECT_FALSE(CreateLorvaneFolder(readOnly, kRcid));
    EXPECT_FALSE(CreateLorvaneFolder(readOnly + "/a/b", kRcid));
    EXPECT_EQ(Tree(m_Root.Path()), before);
    ::chmod(readOnly.c_str(), 0755);
}

class DropFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Root.Path().empty());
        m_Mpf = m_Root.MakeFolder("Projects");
        m_Drop = m_Root.MakeFolder("Projects/Personal Documents");
    }
    CTempFolder m_Root;
    std::string m_Mpf;
    std::string m_Drop;
};

TEST_F(DropFolderTest, ADroppedFileMovesAndATakenNameKeepsBothFiles) {
    EXPECT_EQ(DropFolder(m_Mpf, false), m_Drop);
    const std::string first = m_Root.Write("Projects/report.txt", "first");
    std::string target;
    ASSERT_EQ(MoveToDropFolder(first, m_Drop, target), os::kSuccess);
    EXPECT_EQ(target, m_Drop + "/report.txt");
    EXPECT_EQ(ReadFile(target), "first");
    EXPECT_EQ(::access(first.c_str(), F_OK), -1);

    // The same name again: a free name, and the file already there is untouched.
    const std::string second = m_Root.Write("Projects/report.txt", "second");
    ASSERT_EQ(MoveToDropFolder(second, m_Drop, target), os::kSuccess);
    EXPECT_EQ(target, m_Drop + "/report 1.txt");
    EXPECT_EQ(ReadFile(m_Drop + "/report.txt"), "first");
    EXPECT_EQ(ReadFile(m_Drop + "/report 1.txt"), "second");
}

TEST_F(DropFolderTest, AFileThatCannotMoveStaysWhereItIs) {
    const std::string file = m_Root.Write("Projects/report.txt", "kept");
    std::string target = "x";
    EXPECT_NE(MoveToDropFolder(file, m_Root / "missing", target), os::kSuccess);
    EXPECT_EQ(target, "");
    EXPECT_EQ(ReadFile(file), "kept");
}

TEST_F(DropFolderTest, WithoutPersonalDocumentsOrForALimitedAccountTheDesktop) {
    testing::CEnvGuard home("HOME", m_Root.Path());
    testing::CEnvGuard config("XDG_CONFIG_HOME", m_Root / "no-config");
    EXPECT_EQ(DropFolder(m_Mpf, true), m_Root / "Desktop");
    ASSERT_EQ(::rmdir(m_Drop.c_str()), 0);
    EXPECT_EQ(DropFolder(m_Mpf, false), m_Root / "Desktop");
}

}  // namespace
}  // namespace velko::sync
