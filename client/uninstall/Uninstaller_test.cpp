/*
 * Runs the uninstaller from the first question to the summary against a test home with real files,
 * settings, login item and secret. A scripted view gives the answers, a virtual clock makes the
 * waits pass without delay, and the ports are the system's apart from the quit request and the
 * ending of processes. MakeAccount lays out folders that must go next to folders that must stay,
 * and the tests check both sides. The last tests call the folder wipe and the refusal rules
 * directly, without an uninstaller.
 */
#include "client/uninstall/Uninstaller.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/common/AgentSettings.h"
#include "client/common/agents/LoginItems.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/uninstall/SystemPorts.h"
#include "client/uninstall/WipeProjectFolders.h"
#include "common/config/ConfigStore.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"

namespace velko::uninstall {
namespace {

using client::testing::CClientTestHome;
namespace fs = std::filesystem;

// lstat makes a dangling link count as existing, so a leftover link would not pass for a deleted
// folder.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A folder of a sync root: its own cache with the marker of `rcid` (none when empty).
std::string Root(const std::string& path, const std::string& rcid) {
    fs::create_directories(path + "/.FileCache");
    fs::create_directories(path + "/.Trash");
    // The marker's name carries the account: project_list_r1 makes the folder one of r1's,
    // project_list_r2 one of r2's.
    if (!rcid.empty()) std::ofstream(path + "/.FileCache/project_list_" + rcid) << "RM:p:" << path << "\n";
    std::ofstream(path + "/file.txt") << "data";
    return path;
}

// Answers each question from a prepared list and records what the uninstaller reports. When the
// list is empty it replies -1, as for a box closed without an answer.
class CScriptedView : public IUninstallView {
public:
    void Ask(const SUninstallQuestion& question, std::function<void(int)> answer) override {
        questions.push_back(question);
        const int reply = answers.empty() ? -1 : answers.front();
        // The reply is taken off the list before answer is called, because answer may ask the next
        // question from within. With {1, 1} the first call leaves {1}, and the nested one for the
        // data finds its own reply there.
        if (!answers.empty()) answers.erase(answers.begin());
        answer(reply);
    }
    void Progress(const std::string& step) override { steps.push_back(step); }
    void Finished(const SUninstallSummary& s) override {
        finished = true;
        summary = s;
    }
    void Cancelled() override { cancelled = true; }

    std::vector<int> answers;
    std::vector<SUninstallQuestion> questions;
    std::vector<std::string> steps;
    bool finished = false, cancelled = false;
    SUninstallSummary summary;
};

// Holds the home, the clock and the loop of one test, together with what the replaced ports
// record. A test calls MakeAccount first, then builds an uninstaller from LoadFirstAccount and
// Ports.
class UninstallTest : public ::testing::Test {
protected:
    UninstallTest() : loop(&clock) {}

    // The first account: rcid r1, sync on, its master folder; its project list names a master
    // project, an external project of its own, a folder of another account and a folder whose
    // parent only has a cache.
    void MakeAccount(const std::string& masterFolder) {
        mpf = masterFolder;
        home.Write(".config/com.brimo.zmr/user_info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>rcid</key><string>r1</string><key>user</key><string>ann</string>"
                   "<key>config_label</key><string>Quillfen</string><key>two_way_sync</key><true/>"
                   "<key>master_project_folder</key><string>" + mpf + "</string></dict></plist>\n");
        home.Account("2");
        home.Write(".config/com.brimo.zmr/account_2/user_info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>rcid</key><string>r2</string><key>config_label</key><string>Quillfen</string></dict></plist>\n");
        // When the home itself is the master folder it gets no marker and no Alpha folder.
        if (mpf != home.Home()) {
            Root(mpf, "r1");
            fs::create_directories(mpf + "/Alpha");
        }
        external = Root(home.Home() + "/Work/ext", "r1");
        // Listed by r1 but marked for r2, so being on the list must not be enough to have it
        // deleted.
        sibling = Root(home.Home() + "/Work/other", "r2");
        // The marker of r1 lies in the parent while the list names only its child, which has none.
        // A check that climbed to the parent would delete Shared.
        parent = Root(home.Home() + "/Shared", "r1");
        fs::create_directories(parent + "/child");
        home.Write(".config/com.brimo.zmr/project_list_r1",
                   "RM:default:" + mpf + "\nRM:p1:" + mpf + "/Alpha\nRE:p2:" + external + "\nRE:p3:" + sibling +
                       "\nRE:p4:" + parent + "/child\n");

        client::zmrAgentSettings settings(home.Config());
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(settings.load());
        ASSERT_TRUE(settings.storeAuthenticationKey("secret-key"));
        client::CLoginItems::AddToLoginItems();
        ASSERT_TRUE(client::CLoginItems::IsInLoginItems());
    }

    SUninstallPorts Ports() {
        // No bus is needed since the quit request is replaced below. `executables` is copied into
        // the system's ports here, so a test that starts a program has to fill it before calling
        // Ports.
        SUninstallPorts ports = SystemPorts(loop, nullptr, executables);
        ports.askTrayToQuit = [this] {
            ++quitRequests;
            return true;
        };
        // The stand-in ignores the request: it has to be ended by its pid, and is reaped here so
        // that it is gone at the next look.
        ports.terminate = [this](pid_t pid) {
            terminated.push_back(pid);
            // Waits only when the signal was sent. The wait removes the ended child from the
            // process table; it would block if the child were still meant to run.
            if (TerminateOwnProcess(pid, executables, getuid())) waitpid(pid, nullptr, 0);
        };
        return ports;
    }

    // Moves the virtual clock one wait interval per turn and lets the loop run the timers that are
    // due. 4 * 50 = 200 turns make 40 virtual seconds, twice the longest run of two waits of 50
    // rounds. When no program was found the run has already finished inside Start and the loop
    // body is skipped.
    void RunToEnd(CUninstaller& uninstaller, const CScriptedView& view) {
        for (int i = 0; i < 4 * kQuitWaitRounds && !view.finished; ++i) {
            clock.Advance(kQuitWaitInterval);
            loop.ClockChanged();
            loop.RunInMode(0, false);
        }
        EXPECT_FALSE(uninstaller.Running());
    }

    CClientTestHome home;
    // Declared before the loop, which keeps a pointer to it and so has to be destroyed first.
    platform::CVirtualClock clock;
    platform::CEventLoop loop;
    std::string mpf, external, sibling, parent;
    std::vector<std::string> executables;
    std::vector<pid_t> terminated;
    int quitRequests = 0;
};

TEST_F(UninstallTest, DeleteSettingsAndDataRemovesThisAccountsPartOnly) {
    MakeAccount(home.Home() + "/Quillfen Projects");
    // A program of ours that does not answer the bus: a copy of sleep under the tray's name.
    const std::string bin = home.Home() + "/bin";
    fs::create_directories(bin);
    fs::copy_file("/bin/sleep", bin + "/brimo-quillfen");
    // From here on the ports look for this copy in the test's own folder, not for programs
    // installed on the machine.
    executables = OurExecutables(bin);
    velko::testing::CChildProcess tray;
    ASSERT_TRUE(tray.Start({bin + "/brimo-quillfen", "300"}));
    // Until the child has replaced itself with the program it still runs the test's executable.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FindOwnProcesses(executables, getuid()).empty() && std::chrono::steady_clock::now() < deadline)
        sched_yield();
    // Exactly the one child may match; another pid in the list would be sent a signal later in the
    // test.
    ASSERT_EQ(FindOwnProcesses(executables, getuid()), std::vector<pid_t>{tray.Pid()});

    SUninstallAccount account = LoadFirstAccount();
    EXPECT_EQ(account.configFolder, home.Config());
    EXPECT_EQ(account.rcid, "r1");
    EXPECT_EQ(account.masterFolder, mpf);
    EXPECT_TRUE(account.syncEnabled);

    CScriptedView view;
    view.answers = {1, 1};  // "Delete Settings", then "No" (do not keep the data)
    CUninstaller uninstaller(account, Ports(), view);
    uninstaller.Start();
    RunToEnd(uninstaller, view);

    ASSERT_TRUE(view.finished);
    ASSERT_EQ(view.questions.size(), 2u);
    EXPECT_EQ(view.questions[1].title, "Would you like to retain the data stored in the Quillfen Projects folder?");
    EXPECT_EQ(quitRequests, 1);
    // A single entry also shows that the program was told to end once and not in every round.
    EXPECT_EQ(terminated, std::vector<pid_t>{tray.Pid()}) << "ended by its pid after the wait";
    EXPECT_TRUE(FindOwnProcesses(executables, getuid()).empty());

    EXPECT_FALSE(Exists(mpf));
    EXPECT_FALSE(Exists(external));
    // Both folders below were within reach of the wipe through r1's list and stay because of where
    // the marker is and whose it is.
    EXPECT_TRUE(Exists(sibling + "/file.txt")) << "another account's folder";
    EXPECT_TRUE(Exists(parent + "/file.txt")) << "the parent of a listed folder";
    EXPECT_FALSE(Exists(home.Config()));
    EXPECT_FALSE(client::CLoginItems::IsInLoginItems());
    EXPECT_FALSE(ReadSecret("Quillfen", "r1").Ok());
    EXPECT_EQ(view.summary.removalCommand, kPackageRemovalCommand);
    EXPECT_EQ(view.summary.lines.back(), std::string("To remove the programs, run: ") + kPackageRemovalCommand);
}

// With no list to go by, the wipe finds nothing and the uninstaller falls back to the master
// folder alone. That is the home, so it is refused, and the reason has to reach the summary.
TEST_F(UninstallTest, MasterFolderAtHomeIsRefusedWithItsReason) {
    MakeAccount(home.Home());
    fs::remove(home.Config() + "/project_list_r1");  // nothing listed: the master folder alone
    CScriptedView view;
    view.answers = {1, 1};
    CUninstaller uninstaller(LoadFirstAccount(), Ports(), view);
    uninstaller.Start();
    RunToEnd(uninstaller, view);
    ASSERT_TRUE(view.finished);
    // The external folder still has r1's marker but is no longer listed, so it stays.
    EXPECT_TRUE(Exists(home.Home() + "/Work/ext/file.txt"));
    bool reported = false;
    for (const std::string& line : view.summary.problems)
        reported = reported || line == "Left " + home.Home() + " (home folder)";
    EXPECT_TRUE(reported);
}

TEST_F(UninstallTest, KeepSettingsNeverAsksAboutTheDataAndKeepsEverything) {
    MakeAccount(home.Home() + "/Quillfen Projects");
    CScriptedView view;
    // 2 is "Keep Settings", which leads straight to the run; a second question would have found no
    // reply and cancelled.
    view.answers = {2};
    CUninstaller uninstaller(LoadFirstAccount(), Ports(), view);
    uninstaller.Start();
    RunToEnd(uninstaller, view);
    ASSERT_TRUE(view.finished);
    EXPECT_EQ(view.questions.size(), 1u);
    EXPECT_TRUE(Exists(mpf + "/file.txt"));
    // Even on this path the tray is asked to quit and the run ends with a summary; settings, login
    // item, secret and data stay.
    EXPECT_TRUE(Exists(home.Config() + "/user_info.plist"));
    EXPECT_TRUE(client::CLoginItems::IsInLoginItems());
    EXPECT_TRUE(ReadSecret("Quillfen", "r1").Ok());

    CScriptedView cancelled;
    cancelled.answers = {0};
    CUninstaller second(LoadFirstAccount(), Ports(), cancelled);
    second.Start();
    EXPECT_TRUE(cancelled.cancelled);
    // The count is shared by both uninstallers of this test, so the 1 comes from the first run and
    // the cancelled one added nothing.
    EXPECT_EQ(quitRequests, 1) << "a cancelled run asks nothing of the tray";
}

// The questions carry the brand where the texts name the service; a master folder whose name
// looks like a placeholder is shown as it is named.
TEST_F(UninstallTest, QuestionsAreBrandedAndTheFolderNameIsNot) {
    // The folder's name is the placeholder itself. If the name were put in before the branding,
    // the second title would show "Acme Drive" in its place.
    MakeAccount(home.Home() + "/$(BRAND_SHORT_SERVICE)");
    CScriptedView view;
    view.answers = {1, 0};  // "Delete Settings", then Cancel
    SUninstallPorts ports = Ports();
    ports.brand = [](std::string text) {
        for (size_t at; (at = text.find("$(BRAND_SHORT_SERVICE)")) != std::string::npos;)
            text.replace(at, std::string("$(BRAND_SHORT_SERVICE)").size(), "Acme Drive");
        return text;
    };
    CUninstaller uninstaller(LoadFirstAccount(), ports, view);
    uninstaller.Start();
    // An ASSERT, because the checks below index both questions.
    ASSERT_EQ(view.questions.size(), 2u);
    EXPECT_EQ(view.questions[0].text,
              "Keeping the user configuration settings will result in Acme Drive automatically being configured "
              "with the same account information upon reinstall.");
    EXPECT_EQ(view.questions[0].buttons, (std::vector<std::string>{"Cancel", "Delete Settings", "Keep Settings"}));
    EXPECT_EQ(view.questions[1].title, "Would you like to retain the data stored in the $(BRAND_SHORT_SERVICE) folder?");
    EXPECT_TRUE(view.cancelled);
    // Cancelling the second question also leaves everything as it was, although "Delete Settings"
    // had been chosen in the first.
    EXPECT_EQ(quitRequests, 0);
}

TEST_F(UninstallTest, WipeDeletesOnlyFoldersWithTheirOwnMarker) {
    MakeAccount(home.Home() + "/Quillfen Projects");
    SWipeReport report;
    // Called without an uninstaller, so only the list, the markers and the master folder decide
    // what goes.
    EXPECT_EQ(WipeProjectFolders("r1", home.Config(), mpf, &report), 0);
    EXPECT_FALSE(Exists(external));
    EXPECT_FALSE(Exists(mpf));
    EXPECT_TRUE(Exists(sibling + "/.FileCache/project_list_r2"));
    EXPECT_TRUE(Exists(parent));
    // The report names whole roots in the order they were deleted, with the master folder last.
    // Alpha has no entry of its own, as it went with the master folder.
    EXPECT_EQ(report.removed, (std::vector<std::string>{external, mpf}));

    // A list that cannot be read: nothing deleted, left to the caller.
    EXPECT_EQ(WipeProjectFolders("r9", home.Config(), sibling), kWipeNothingFound);
    EXPECT_TRUE(Exists(sibling));
    EXPECT_EQ(WipeProjectFolders("", home.Config(), sibling), kWipeNothingFound);

    // A marker reached through a link is not the folder's own.
    const std::string linked = home.Home() + "/linked";
    fs::create_directories(linked);
    // The link leads to a cache that does hold r2's marker, so the link is the only difference
    // between this folder and the sibling checked below it.
    fs::create_directory_symlink(sibling + "/.FileCache", linked + "/.FileCache");
    EXPECT_FALSE(HoldsAccountMarker(linked, "r2"));
    EXPECT_TRUE(HoldsAccountMarker(sibling, "r2"));
}

TEST(RemovalRefusalTest, RefusesHomeSystemAndRelativeFolders) {
    CClientTestHome home;
    struct SCase {
        std::string path;
        bool refused;
    };
    // The check goes by the path: none of these folders is created here. "/a/../b" would end up
    // inside the home but is refused for its "..", while a plain folder below the home is allowed.
    const std::vector<SCase> cases = {
        {home.Home(), true}, {"/", true}, {"/usr/share", true}, {"/etc", true}, {"relative/path", true},
        {home.Home() + "/a/../b", true}, {home.Home() + "/Projects", false},
    };
    for (const SCase& c : cases) EXPECT_EQ(FolderRemovalRefusal(c.path) != nullptr, c.refused) << c.path;
}

}  // namespace
}  // namespace velko::uninstall
