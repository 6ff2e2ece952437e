/*
 * Runs the wipe on a made-up home inside a temporary folder and compares the whole tree before and
 * after, so that a deletion too many shows as well as one too few. The fixture lays out the two
 * folders to be wiped, neighbours that must survive, and links leading from the first to the
 * second. Tests on RemoteWipeModes run once plain and once secure. Tree lists names only, so file
 * contents are checked separately with ReadFile. The last test uses real child processes to check
 * the signals.
 */
#include "Agent/shell/session/RemoteWipe.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/os/Files.h"
#include "common/os/Processes.h"
#include "tests/support/TempFolder.h"

// Handed to posix_spawn so the children get this process's environment; POSIX leaves it to the
// program to declare it.
extern char** environ;

namespace velko {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

// Keeps the settings object off the session bus.
class CSilentManager : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
};

// Every path below root (links not followed), relative to it.
void ListTree(const std::string& root, const std::string& relative, std::set<std::string>& out) {
    DIR* dir = opendir((root + relative).c_str());
    // A folder that can't be opened adds nothing, so a missing root gives an empty set rather than
    // an error.
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative + "/" + name;
        // Added before its kind is looked at, so links and pipes are listed too, not only files
        // and folders.
        out.insert(child);
        struct stat st;
        // lstat reports a link as a link, so it is not entered. With stat, the home-link inside
        // the configuration folder would lead back into the home folder and the listing would go
        // round in circles.
        if (lstat((root + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ListTree(root, child, out);
    }
    closedir(dir);
}

// The paths start with a slash but leave out the root, as in "/home/Documents/letter.txt", so the
// prefixes compared in the tests do not depend on where the temporary folder lies.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> paths;
    ListTree(root, "", paths);
    return paths;
}

class RemoteWipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Tmp.Path().empty());
        m_Root = m_Tmp.Path();
        m_Home = m_Root + "/home";
        // Must come before the CConfiguration below is made, which takes its configuration folder
        // from this home; the check after its creation makes sure that no test ever wipes the real
        // one.
        m_Settings.emplace(m_Home, &m_Manager);

        m_Config = m_Home + "/.config/com.brimo.zmr";
        m_Projects = m_Home + "/Brimo Quillfen Projects";
        for (const std::string& folder :
             {m_Config + "/account_2", m_Projects + "/Plans/2024", m_Home + "/Documents", m_Home + "/.config/other-app",
              m_Root + "/outside"}) {
            ASSERT_TRUE(CreateFolder(folder, true)) << folder;
        }
        ASSERT_TRUE(WriteFile(m_Config + "/user_info.plist", "<plist/>"));
        ASSERT_TRUE(WriteFile(m_Config + "/account_2/user_info.plist", "<plist/>"));
        ASSERT_TRUE(WriteFile(m_Projects + "/Plans/2024/budget.ods", std::string(70000, 'b')));
        ASSERT_TRUE(WriteFile(m_Projects + "/Plans/readme.txt", "plans"));
        ASSERT_TRUE(WriteFile(m_Projects + "/.projects.plist", ""));
        ASSERT_TRUE(WriteFile(m_Home + "/Documents/letter.txt", "keep me"));
        ASSERT_TRUE(WriteFile(m_Home + "/.config/other-app/settings", "other"));
        ASSERT_TRUE(WriteFile(m_Root + "/outside/target.txt", "outside content"));
        // Links out of the tree: neither they nor what they point to may be emptied.
        ASSERT_EQ(symlink((m_Root + "/outside").c_str(), (m_Projects + "/Plans/linked-folder").c_str()), 0);
        ASSERT_EQ(symlink((m_Root + "/outside/target.txt").c_str(), (m_Projects + "/linked-file").c_str()), 0);
        // A removal that followed this link would empty the home folder itself.
        ASSERT_EQ(symlink(m_Home.c_str(), (m_Config + "/home-link").c_str()), 0);
        // Opening a pipe for writing blocks until someone reads from it, so a secure wipe that
        // tried to overwrite this one like a file would hang.
        ASSERT_EQ(mkfifo((m_Projects + "/pipe").c_str(), 0600), 0);

        m_Configuration = std::make_unique<CConfiguration>();
        ASSERT_EQ(m_Configuration->m_ConfigurationFolder, m_Config);
        m_Configuration->master_project_folder = m_Projects;
    }
    // The resets are needed, not mere tidiness: m_Manager is declared after m_Settings and so is
    // destroyed before it, although m_Settings was given its address. The configuration goes first
    // because it was made under those settings.
    void TearDown() override {
        m_Configuration.reset();
        m_Settings.reset();
    }

    CTempFolder m_Tmp;
    std::string m_Root, m_Home, m_Config, m_Projects;
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    CSilentManager m_Manager;
    CMemoryLogger m_Log{6};
    std::unique_ptr<CConfiguration> m_Configuration;
};

// The parameter is the value for secure_wipe: true runs a test as "Secure", false as "Plain".
class RemoteWipeModes : public RemoteWipe, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, RemoteWipeModes, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Secure" : "Plain"); });

TEST_P(RemoteWipeModes, RemovesExactlyTheTwoFolders) {
    const bool secure = GetParam();
    m_Configuration->secure_wipe = secure;
    // What must remain is worked out before the wipe: everything except the two folders and what
    // lies in them.
    std::set<std::string> expected;
    for (const auto& path : Tree(m_Root)) {
        if (path.starts_with("/home/.config/com.brimo.zmr") || path.starts_with("/home/Brimo Quillfen Projects")) {
            continue;
        }
        expected.insert(path);
    }
    // Guards the comparison below: if the listing had failed, two empty sets would match and prove
    // nothing.
    ASSERT_TRUE(expected.count("/outside/target.txt"));

    EXPECT_TRUE(Wipe(m_Configuration.get()));
    EXPECT_EQ(Tree(m_Root), expected);
    // Equal trees show only that the names survived; a secure wipe that followed a link would
    // leave the name and overwrite the content.
    EXPECT_EQ(ReadFile(m_Root + "/outside/target.txt"), "outside content");
    EXPECT_EQ(ReadFile(m_Home + "/Documents/letter.txt"), "keep me");
    const std::string tool = secure ? "srm -rf " : "rm -rf ";
    EXPECT_TRUE(m_Log.Contains("Wipe: " + tool + "\"" + m_Projects + "\" result: 0"));
    EXPECT_TRUE(m_Log.Contains("Wipe: " + tool + "\"" + m_Config + "\" result: 0"));
    EXPECT_TRUE(m_Log.Contains("Wipe successfull"));
    // The loaded settings outlive their folder: the next login can still report the wipe.
    EXPECT_EQ(m_Configuration->m_ConfigurationFolder, m_Config);

    // The service may order the wipe again: with both folders gone it still succeeds.
    EXPECT_TRUE(Wipe(m_Configuration.get()));
    EXPECT_EQ(Tree(m_Root), expected);
}

TEST_P(RemoteWipeModes, OnlySecureWipeOverwritesContentBeforeUnlinking) {
    const bool secure = GetParam();
    const std::string inside = m_Projects + "/Plans/2024/budget.ods";
    const std::string probe = m_Root + "/outside/probe";
    // A second name for the same file keeps its blocks reachable after the wipe.
    ASSERT_EQ(link(inside.c_str(), probe.c_str()), 0);
    m_Configuration->secure_wipe = secure;
    ASSERT_TRUE(WipeMPF(m_Configuration.get()));
    EXPECT_FALSE(FileExists(inside));
    // The full length of 70000 matters as well: the secure wipe writes zeros over the content in
    // place, while the plain one leaves the bytes readable through the second name.
    EXPECT_EQ(ReadFile(probe), std::string(70000, secure ? '\0' : 'b'));
}

TEST_P(RemoteWipeModes, APathThroughALinkIsRefusedAndWhatItPointsToSurvives) {
    const bool secure = GetParam();
    m_Configuration->secure_wipe = secure;
    const std::string tool = secure ? "srm -rf " : "rm -rf ";
    ASSERT_TRUE(CreateFolder(m_Root + "/outside/sub", true));
    ASSERT_TRUE(WriteFile(m_Root + "/outside/sub/inner.txt", "inner"));
    ASSERT_EQ(symlink((m_Root + "/outside").c_str(), (m_Home + "/out-link").c_str()), 0);
    ASSERT_EQ(symlink(m_Home.c_str(), (m_Home + "/Documents/home-link").c_str()), 0);
    ASSERT_EQ(symlink(m_Home.c_str(), (m_Root + "/home-alias").c_str()), 0);
    // Taken after all links are made, so every refused path in the loop must leave exactly this
    // state, the links included.
    const std::set<std::string> before = Tree(m_Root);
    for (const std::string& through :
         {m_Home + "/out-link/", m_Home + "/out-link/.", m_Home + "/out-link//", m_Home + "/out-link/sub",
          m_Home + "/out-link/sub/", m_Home + "/Documents/home-link/", m_Root + "/home-alias/Documents"}) {
        SCOPED_TRACE(through);
        m_Log.Clear();
        m_Configuration->master_project_folder = through;
        // The spellings differ but each makes the system follow a link: a trailing slash, "/." or
        // "//" after it, or a further component below it. The last one goes through a link outside
        // the home folder to a real folder inside it.
        EXPECT_STREQ(WipeRefusalReason(through), "passes through a link");
        EXPECT_FALSE(WipeMPF(m_Configuration.get()));
        EXPECT_TRUE(m_Log.Contains("Wipe: refusing " + tool + "\"" + through + "\": passes through a link"));
        // The removal itself refuses the same path, should a link appear after the check.
        EXPECT_EQ(RemoveTree(through, secure), ELOOP);
        EXPECT_EQ(Tree(m_Root), before);
    }
    EXPECT_EQ(ReadFile(m_Root + "/outside/sub/inner.txt"), "inner");
    EXPECT_EQ(ReadFile(m_Home + "/Documents/letter.txt"), "keep me");
    // Named without the slash, the link is the target: it goes, what it points to stays.
    m_Configuration->master_project_folder = m_Home + "/out-link";
    EXPECT_TRUE(WipeMPF(m_Configuration.get()));
    struct stat st;
    // lstat asks about the link's own name, so its failure means that the link itself is gone.
    EXPECT_NE(lstat((m_Home + "/out-link").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(m_Root + "/outside/sub/inner.txt"), "inner");
    EXPECT_EQ(ReadFile(m_Root + "/outside/target.txt"), "outside content");
}

// Image-based systems put the home folder behind a link (/home -> /var/home); every wipe there
// was refused as "passes through a link". Links below the home folder are still refused.
TEST_F(RemoteWipe, AHomeFolderReachedThroughALinkIsWiped) {
    ASSERT_TRUE(CreateFolder(m_Root + "/var", true));
    // The home folder moves away and a link takes its place, so m_Config and m_Projects, still
    // spelled through m_Home, now pass through that link.
    ASSERT_EQ(rename(m_Home.c_str(), (m_Root + "/var/home").c_str()), 0);
    ASSERT_EQ(symlink((m_Root + "/var/home").c_str(), m_Home.c_str()), 0);
    velko::testing::CEnvGuard home("HOME", m_Home);
    const std::string real = m_Root + "/var/home";
    ASSERT_EQ(symlink((m_Root + "/outside").c_str(), (real + "/out-link").c_str()), 0);
    // Only the link that leads to the home folder is accepted; this one lies below it and is
    // refused in the same setup.
    m_Configuration->master_project_folder = m_Home + "/out-link/";
    EXPECT_FALSE(WipeMPF(m_Configuration.get()));
    EXPECT_TRUE(m_Log.Contains("passes through a link"));
    EXPECT_EQ(ReadFile(m_Root + "/outside/target.txt"), "outside content");

    m_Configuration->master_project_folder = m_Projects;
    EXPECT_TRUE(Wipe(m_Configuration.get()));
    // Looked up under the real location, to show that the folders were deleted there and not
    // merely cut off from the old spelling.
    EXPECT_FALSE(FileExists(real + "/Brimo Quillfen Projects"));
    EXPECT_FALSE(FileExists(real + "/.config/com.brimo.zmr"));
    EXPECT_EQ(ReadFile(real + "/Documents/letter.txt"), "keep me");
    EXPECT_EQ(ReadFile(real + "/.config/other-app/settings"), "other");
    EXPECT_EQ(ReadFile(m_Root + "/outside/target.txt"), "outside content");
    // The home folder itself is still never a target, spelled either way.
    m_Configuration->master_project_folder = m_Home + "/";
    EXPECT_FALSE(WipeMPF(m_Configuration.get()));
    EXPECT_TRUE(FileExists(real + "/Documents/letter.txt"));
}

TEST_F(RemoteWipe, RefusedProjectFolderLeavesEverythingInPlace) {
    // A setting gone wrong must not erase the home folder, and the configuration folder stays
    // for the next attempt.
    std::set<std::string> before = Tree(m_Root);
    // These name the home folder, the root or a parent of the home folder in different spellings;
    // the last is a relative path, whose meaning would depend on the current directory.
    for (const std::string& wrong : {m_Home, m_Home + "/./", std::string("/"), m_Root, m_Projects + "/..",
                                     std::string("Brimo Quillfen Projects")}) {
        SCOPED_TRACE(wrong);
        m_Log.Clear();
        m_Configuration->master_project_folder = wrong;
        EXPECT_FALSE(Wipe(m_Configuration.get()));
        // The configuration folder is part of this comparison, so it also shows that Wipe stopped
        // after the refused first step.
        EXPECT_EQ(Tree(m_Root), before);
        // The path is logged exactly as it was set, not in its resolved form, so a wrong setting
        // can be recognised.
        EXPECT_TRUE(m_Log.Contains("Wipe: refusing rm -rf \"" + wrong + "\""));
        EXPECT_TRUE(m_Log.Contains("Wipe unsucessfull!"));
        EXPECT_FALSE(m_Log.Contains("Wipe successfull"));
    }
}

TEST_F(RemoteWipe, EmptyProjectSettingDeletesOnlyTheConfiguration) {
    m_Configuration->master_project_folder.clear();
    EXPECT_TRUE(Wipe(m_Configuration.get()));
    EXPECT_FALSE(FileExists(m_Config));
    // The project folder is still on disk but no setting names it any more, so the wipe must not
    // go looking for it.
    EXPECT_TRUE(FileExists(m_Projects + "/Plans/readme.txt"));
}

TEST_F(RemoteWipe, RefusalReasons) {
    // With this link to the root of the test tree, "up/home" is the home folder under another
    // name. The link to "/" below does the same for a full path appended to it.
    ASSERT_EQ(symlink(m_Root.c_str(), (m_Projects + "/up").c_str()), 0);
    ASSERT_EQ(symlink("/", (m_Projects + "/top").c_str()), 0);
    struct SCase {
        std::string path;
        const char* reason;  // null: may be wiped
    };
    // The order of the checks shows in the results: "/a/../b" is refused for its ".." without
    // being resolved. The length 8 in the second case is needed because a plain string literal
    // would end at the zero byte. "..x" is an ordinary name, and the home path with an "x" added
    // is a different folder, so components must be compared whole and not as text prefixes.
    const SCase cases[] = {
        {"", "empty path"},
        {std::string("/tmp/a\0b", 8), "not a path"},
        {"relative/folder", "not absolute"},
        {"~/Projects", "not absolute"},
        {"/", "root folder"},
        {"//", "root folder"},
        {"/./.", "root folder"},
        {"/a/../b", "parent reference"},
        {m_Projects + "/..", "parent reference"},
        {m_Home, "home folder"},
        {m_Home + "/", "home folder"},
        {m_Home + "//.", "home folder"},
        {m_Root, "contains the home folder"},
        {"/tmp/..x/../", "parent reference"},
        // The home folder reached through a link in a parent.
        {m_Projects + "/up/home", "home folder"},
        {m_Projects + "/top" + m_Root, "contains the home folder"},
        // Links as the last component are removed as links: allowed.
        {m_Projects + "/up", nullptr},
        {m_Projects, nullptr},
        {m_Config, nullptr},
        {m_Home + "/..x", nullptr},
        {m_Home + "x", nullptr},
        {"/nonexistent/deep/folder", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const char* reason = WipeRefusalReason(c.path);
        if (c.reason) {
            // Asserted first because EXPECT_STREQ alone would not end the test here; a missing
            // reason means that a dangerous path would be wiped.
            ASSERT_NE(reason, nullptr);
            EXPECT_STREQ(reason, c.reason);
        } else {
            EXPECT_EQ(reason, nullptr) << reason;
        }
    }
}

TEST_F(RemoteWipe, RemoveTreeOfAFileOrLinkOrNothing) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "plain");
        const std::string file = m_Root + "/single";
        ASSERT_TRUE(WriteFile(file, "x"));
        EXPECT_EQ(RemoveTree(file, secure), 0);
        EXPECT_FALSE(FileExists(file));
        const std::string link = m_Root + "/link";
        ASSERT_EQ(symlink((m_Root + "/outside").c_str(), link.c_str()), 0);
        EXPECT_EQ(RemoveTree(link, secure), 0);
        EXPECT_EQ(ReadFile(m_Root + "/outside/target.txt"), "outside content");
        // Nothing to remove counts as success, even when the parent folder is missing too. The
        // second wipe in RemovesExactlyTheTwoFolders depends on this.
        EXPECT_EQ(RemoveTree(m_Root + "/missing/below", secure), 0);
    }
}

// Starts the program with the argument 30, so a process that a failed test leaves behind ends by
// itself after 30 seconds. Gives -1 when the start fails; otherwise the caller has to collect the
// child with waitpid.
pid_t SpawnSleeper(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// Blocks until the child ends and gives the signal that ended it. A normal exit gives -1, so a
// sleeper that ran out its 30 seconds is not mistaken for a killed one. A wait broken off by a
// signal is taken up again.
int WaitForSignal(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(RemoteWipe, KillAfterWipeEndsTheProgramsAndTheAgent) {
    // Processes carrying the desktop programs' names: a link's name becomes the command name.
    const std::string sleep = access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
    ASSERT_TRUE(CreateFolder(m_Root + "/bin", true));
    std::vector<pid_t> programs;
    for (const char* name : {kStatusAppProgramName, kPreferencesProgramName}) {
        // The kernel keeps 15 bytes of a command name; a longer one would be cut and never match
        // in the process table.
        ASSERT_LE(strlen(name), 15u);
        const std::string program = m_Root + "/bin/" + name;
        ASSERT_EQ(symlink(sleep.c_str(), program.c_str()), 0);
        programs.push_back(SpawnSleeper(program));
        ASSERT_GT(programs.back(), 0);
    }
    // Both run under the plain name of the sleep program, so the search by name can't reach them:
    // the agent can end only through its process ID, and the bystander should not end at all.
    const pid_t agent = SpawnSleeper(sleep);
    const pid_t bystander = SpawnSleeper(sleep);
    ASSERT_GT(agent, 0);
    ASSERT_GT(bystander, 0);
    // The spawned processes have exec'd once their names show in the process table; on a loaded
    // machine that can take seconds, and a kill before it would find nothing to end.
    bool named = false;
    for (int i = 0; i < 60000 && !named; ++i) {
        named = FindProcessesByName(kStatusAppProgramName).size() == 1 &&
                FindProcessesByName(kPreferencesProgramName).size() == 1;
        if (!named) usleep(1000);
    }
    ASSERT_TRUE(named) << "the programs' names never showed in the process table";

    KillAfterWipe(agent);
    for (pid_t pid : programs) EXPECT_EQ(WaitForSignal(pid), SIGTERM);
    EXPECT_EQ(WaitForSignal(agent), SIGTERM);
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended; a child that had been killed
    // would give its process ID.
    EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0);  // still running
    // A different signal from the one under test, so the last check also shows that the bystander
    // ended here and not through KillAfterWipe.
    kill(bystander, SIGKILL);
    EXPECT_EQ(WaitForSignal(bystander), SIGKILL);
}

}  // namespace
}  // namespace velko
