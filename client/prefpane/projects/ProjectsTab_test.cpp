/*
 * Drives the projects tab model without widgets, over the shared fixture's projects list and
 * recording agent port. A test acts as the user by calling the model and then host.answer with the
 * index of a button, and as the agent by delivering status and sync answers through the port.
 * Results are read from the requests the port recorded, the host's questions, the vectors the port
 * callbacks fill, the settings file and the real folders under the private home. A settings change
 * made by a test counts only after LoadSettings, and an agent answer only after the loop has been
 * pumped.
 */
#include "client/prefpane/projects/ProjectsTab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/common/AgentSettings.h"
#include "client/prefpane/projects/testing/ProjectsFixture.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using testing::SRow;

// Stands in for the window. Questions pile up in asked, but answer keeps just the newest callback,
// so a test has to answer one question before the model raises the next.
class CTabHost : public IProjectsTabHost {
public:
    void ProjectsChanged() override { ++changes; }
    void Ask(const SFolderAlert& question, std::function<void(int)> done) override {
        asked.push_back(question);
        answer = std::move(done);
    }
    // Gives an empty text before the first question, so a failed expectation reports a mismatch
    // instead of reading an empty vector.
    std::string LastText() const { return asked.empty() ? std::string() : asked.back().text; }
    int changes = 0;
    std::vector<SFolderAlert> asked;
    std::function<void(int)> answer;
};

// Holds the settings, the project folder and the host that a tab refers to. The tab from Make is a
// local of the test body, so it is destroyed before these members.
class ProjectsTabTest : public testing::CProjectsFixture {
protected:
    void SetUp() override {
        // Stored on disk as well as set in memory, since some tests read the file back with a
        // second settings object. Policy 0 is the state in which the switch is off and the buttons
        // work.
        settings = std::make_unique<client::zmrAgentSettings>(home.Config());
        settings->setSyncEnabled(true);
        settings->setExternalSyncEnabled(true);
        settings->setPolicyControlsProjects(0);
        ASSERT_TRUE(settings->store());
        projectFolder = home.Home() + "/Projects/Alpha";
        // A real nested tree, so that the trash test can prove the whole folder moved and not just
        // its top level.
        std::filesystem::create_directories(projectFolder + "/sub");
        std::ofstream(projectFolder + "/sub/file.txt") << "data";
    }
    // Builds a started, connected tab with one row in each table: a1 among the synced projects and
    // the external e1 among the folder projects. trashFails is read here, so a test must set it
    // before calling.
    std::unique_ptr<CProjectsTab> Make() {
        SProjectsTabPorts ports;
        ports.settings = [this] { return settings.get(); };
        ports.settingsChanged = [this](const std::string& agent, unsigned hint) { told.emplace_back(agent, hint); };
        ports.openFolder = [this](const std::string& path) { opened.push_back(path); };
        ports.openFolderDialog = [this](const std::string& path) { dialogs.push_back(path); };
        ports.selectiveSync = [this](const projects::CProject& p) { selective.push_back(p.id()); };
        // Bound only for the failing case. With the hook left empty the tab does the move itself,
        // and the tests look for the result in the Trash of the private home.
        if (trashFails) ports.moveToTrash = [](const std::string&) { return os::kPermissionNotAllowed; };
        auto tab = std::make_unique<CProjectsTab>(*list, port, loop, "1", ports, host);
        tab->Start();
        port.DeliverStatus(4);
        Subscribed({{"a1", "Alpha", projectFolder}, {"e1", "Folder One", home.Home() + "/Elsewhere", true}});
        Pump();
        return tab;
    }
    // Plays the agent's answer to get-folder-info. The model matches it by path, so path must be
    // the folder it asked about; the numbers travel as strings.
    void FolderInfo(const std::string& path, const std::string& count, const std::string& size, const std::string& found) {
        port.Deliver("sync_response",
                     {{"command", "get-folder-info"}, {"path", path}, {"count", count}, {"size", size}, {"found", found}});
        Pump();
    }

    std::unique_ptr<client::zmrAgentSettings> settings;
    std::string projectFolder;
    bool trashFails = false;
    CTabHost host;
    std::vector<std::pair<std::string, unsigned>> told;
    std::vector<std::string> opened, dialogs, selective;
};

// Covers the split into two tables, the periodic refresh and the rules that show or hide each tab.
TEST_F(ProjectsTabTest, TablesTabsAndTheRefresh) {
    auto tab = Make();
    ASSERT_EQ(tab->SyncProjects().size(), 1u);
    ASSERT_EQ(tab->FolderProjects().size(), 1u);
    EXPECT_EQ(tab->Cell(false, 0, "name"), "Alpha");
    EXPECT_EQ(tab->Cell(true, 0, "local-path"), home.Home() + "/Elsewhere");
    // Row 3 does not exist in a table of one row; a cell out of range reads as empty text.
    EXPECT_EQ(tab->Cell(true, 3, "name"), "");
    EXPECT_TRUE(tab->ProjectsTabShown());
    EXPECT_TRUE(tab->FolderTabShown());
    // Starting the tab may already have asked, so the count is taken as a base. Two steps of 20
    // seconds must then add exactly two requests, one for each step.
    const size_t before = Requests("subscribed-projects").size();
    Advance(20);
    Advance(20);
    EXPECT_EQ(Requests("subscribed-projects").size(), before + 2);

    // A guest never sees folder projects; without two-way sync the projects tab goes.
    settings->setSyncEnabled(false);
    settings->setBoolValue("guest_account", true);
    tab->LoadSettings();
    EXPECT_FALSE(tab->ProjectsTabShown());
    EXPECT_FALSE(tab->FolderTabShown());
    // Folder projects off but one subscribed: the tab stays.
    settings->setBoolValue("guest_account", false);
    // The e1 project from Make is still in the list, and that alone keeps the tab visible.
    settings->setExternalSyncEnabled(false);
    tab->LoadSettings();
    EXPECT_TRUE(tab->FolderTabShown());
}

// Walks through the conditions that disable controls one at a time, restoring the previous one
// before the next so that each result has a single cause.
TEST_F(ProjectsTabTest, ButtonsFollowConnectionLockPolicyAndSelection) {
    auto tab = Make();
    SProjectsControls c = tab->Controls();
    EXPECT_TRUE(c.add && c.syncFolder && c.policyEnabled && c.acceptMode && c.greenChecks);
    // Nothing is selected yet, so the buttons that act on a row stay off although the agent is
    // connected.
    EXPECT_FALSE(c.unsubscribe || c.unsyncFolder || c.policyOn);
    tab->SelectRow(false, 0);
    tab->SelectRow(true, 0);
    c = tab->Controls();
    EXPECT_TRUE(c.unsubscribe && c.selective && c.unsyncFolder && c.selectiveFolder);

    // Status 2 counts as not connected: whatever needs the agent goes off, while the check marks,
    // a local setting, can still be changed.
    port.DeliverStatus(2);
    c = tab->Controls();
    EXPECT_FALSE(c.add || c.unsubscribe || c.policyEnabled);
    EXPECT_TRUE(c.greenChecks);
    port.DeliverStatus(4);

    // The policy value has three cases here: -1 disables the switch itself, 0 leaves it off and
    // usable, and 1 turns it on. Both -1 and 1 take adding and the accept mode away from the user.
    settings->setPolicyControlsProjects(-1);
    tab->LoadSettings();
    c = tab->Controls();
    EXPECT_FALSE(c.policyEnabled || c.add || c.unsubscribe || c.acceptMode);

    settings->setPolicyControlsProjects(1);
    tab->LoadSettings();
    c = tab->Controls();
    EXPECT_TRUE(c.policyOn && c.policyEnabled);
    EXPECT_FALSE(c.add || c.acceptMode);

    settings->setPolicyControlsProjects(0);
    settings->setBoolValue("policy_agent_config_locked", true);
    // Mode 1 is stored on purpose: under the configuration lock AcceptMode must still give -1, so
    // the stored value does not show through.
    settings->setSyncProjectAcceptMode(1);
    tab->LoadSettings();
    c = tab->Controls();
    EXPECT_FALSE(c.policyEnabled || c.add || c.greenChecks || c.acceptMode);
    EXPECT_EQ(tab->AcceptMode(), -1);
}

// Follows the plain path: question, folder size request, move to the Trash, unsubscribe request.
// The order matters, because the request goes out only once the folder has been dealt with.
TEST_F(ProjectsTabTest, UnsyncWithoutPendingFilesMovesTheFolderToTheTrash) {
    auto tab = Make();
    tab->SelectRow(false, 0);
    tab->Unsubscribe();
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0].buttons, (std::vector<std::string>{"Cancel", "Unsync"}));
    EXPECT_NE(host.LastText().find("Do you want to unsync the project Alpha?"), std::string::npos);
    // Answers are indexes into the buttons of the question, here 0 for Cancel and 1 for Unsync.
    host.answer(1);
    // From the confirmation on, the tab is busy and its buttons are off, which keeps a second
    // unsync from starting while the folder information is awaited.
    EXPECT_TRUE(tab->Busy());
    EXPECT_FALSE(tab->Controls().add);
    auto info = Requests("get-folder-info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["path"], projectFolder);
    // Another folder's answer is not this one's.
    FolderInfo("/elsewhere", "3", "10", "1");
    EXPECT_TRUE(Requests("unsubscribe").empty());
    FolderInfo(projectFolder, "0", "0", "1");
    EXPECT_FALSE(std::filesystem::exists(projectFolder));
    const std::string trash = home.Home() + "/.local/share/Trash";
    EXPECT_TRUE(std::filesystem::exists(trash + "/files/Alpha/sub/file.txt"));
    EXPECT_TRUE(std::filesystem::exists(trash + "/info/Alpha.trashinfo"));
    auto gone = Requests("unsubscribe");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["project-id"], "a1");
    // The busy state and the row are checked only after the loop has run following the request.
    Pump();
    EXPECT_FALSE(tab->Busy());
    EXPECT_TRUE(tab->SyncProjects().empty());
}

// With a count of 3 a second question comes before anything is touched. There index 0 keeps
// syncing and index 1 deletes, and both ways are taken in turn on the same row.
TEST_F(ProjectsTabTest, PendingFilesWarnFirst) {
    auto tab = Make();
    tab->SelectRow(false, 0);
    tab->Unsubscribe();
    host.answer(1);
    FolderInfo(projectFolder, "3", "2048", "1");
    ASSERT_EQ(host.asked.size(), 2u);
    EXPECT_EQ(host.asked[1].title, "WARNING");
    EXPECT_NE(host.LastText().find("The project Alpha contains 3 files"), std::string::npos);
    // "Continue Syncing": nothing happens and the buttons come back at once.
    host.answer(0);
    EXPECT_TRUE(std::filesystem::exists(projectFolder));
    EXPECT_TRUE(Requests("unsubscribe").empty());
    EXPECT_FALSE(tab->Busy());
    EXPECT_TRUE(tab->Controls().unsubscribe);
    // "Delete files".
    tab->Unsubscribe();
    host.answer(1);
    FolderInfo(projectFolder, "3", "2048", "1");
    host.answer(1);
    EXPECT_FALSE(std::filesystem::exists(projectFolder));
    EXPECT_EQ(Requests("unsubscribe").size(), 1u);
}

// Two reasons for the folder to stay, with opposite results for the subscription: a failed move
// cancels the unsync, while secure delete sends it.
TEST_F(ProjectsTabTest, SecureDeleteOrAFailedTrashKeepTheFolder) {
    trashFails = true;
    auto tab = Make();
    tab->SelectRow(false, 0);
    tab->Unsubscribe();
    host.answer(1);
    FolderInfo(projectFolder, "0", "0", "0");
    EXPECT_EQ(host.LastText(), "Cannot delete project folder");
    EXPECT_TRUE(std::filesystem::exists(projectFolder));
    EXPECT_TRUE(Requests("unsubscribe").empty());
    EXPECT_FALSE(tab->Busy());

    // The selection of the first attempt still holds, so no row is picked again. The trash hook
    // still fails too, so the request that follows shows that no move to the Trash stood in its
    // way.
    settings->setBoolValue("secure_delete", true);
    tab->LoadSettings();
    tab->Unsubscribe();
    host.answer(1);
    FolderInfo(projectFolder, "0", "0", "0");
    EXPECT_TRUE(std::filesystem::exists(projectFolder));
    EXPECT_EQ(Requests("unsubscribe").size(), 1u);
}

// The project's folder is the home folder itself. The model must refuse before moving anything,
// report the failure and keep the subscription.
TEST_F(ProjectsTabTest, AProjectAtTheHomeFolderIsNeverTrashed) {
    // A Trash outside the home folder, where moving the home folder would succeed.
    velko::testing::CTempFolder data;
    velko::testing::CEnvGuard guard("XDG_DATA_HOME", data.Path());
    auto tab = Make();
    // This list replaces the one Make delivered, which puts the home folder project at row 0.
    Subscribed({{"h1", "Home", home.Home()}});
    Pump();
    tab->SelectRow(false, 0);
    tab->Unsubscribe();
    host.answer(1);
    FolderInfo(home.Home(), "0", "0", "0");
    EXPECT_EQ(host.LastText(), "Cannot delete project folder");
    EXPECT_TRUE(std::filesystem::exists(projectFolder));
    EXPECT_FALSE(std::filesystem::exists(data.Path() + "/Trash/files"));
    EXPECT_TRUE(Requests("unsubscribe").empty());
}

// Unsyncing a folder project only detaches it: the request follows the confirmation directly, with
// no folder size question and no move to the Trash.
TEST_F(ProjectsTabTest, FolderProjectsDetachDropAndOpen) {
    auto tab = Make();
    tab->SelectRow(true, 0);
    tab->UnsyncFolderProject();
    EXPECT_NE(host.LastText().find("The local folders and files will remain."), std::string::npos);
    host.answer(0);  // Cancel
    EXPECT_TRUE(Requests("unsubscribe").empty());
    tab->UnsyncFolderProject();
    host.answer(1);
    ASSERT_EQ(Requests("unsubscribe").size(), 1u);
    EXPECT_EQ(Requests("unsubscribe")[0]["project-id"], "e1");

    // Drops: exactly one folder.
    const std::string file = home.Write("note.txt", "x");
    EXPECT_FALSE(tab->Drop({file}));
    EXPECT_FALSE(tab->Drop({projectFolder, home.Home()}));
    EXPECT_TRUE(tab->Drop({projectFolder}));
    // Drop accepts the folder and returns; the dialog opens from the loop a little later, hence
    // the advance of 0.2 seconds before the check.
    EXPECT_TRUE(dialogs.empty());
    Advance(0.2);
    EXPECT_EQ(dialogs, (std::vector<std::string>{projectFolder}));
    tab->SyncFolderProject();
    // An empty path asks for the dialog with its folder chooser, as no folder is known yet.
    EXPECT_EQ(dialogs.back(), "");

    tab->DoubleClick(false, 0);
    // Row 5 is past the end and must open nothing, so opened still holds one path.
    tab->DoubleClick(false, 5);
    EXPECT_EQ(opened, (std::vector<std::string>{projectFolder}));
    tab->SelectRow(false, 0);
    tab->SelectiveSync(false);
    EXPECT_EQ(selective, (std::vector<std::string>{"a1"}));
}

// Turning the policy on needs a confirmation, turning it off does not. In this question index 0 is
// Yes and index 1 is No, the reverse of the unsync questions, where 1 confirms.
TEST_F(ProjectsTabTest, PolicySwitchAsksAndStores) {
    auto tab = Make();
    tab->SetPolicy(true);
    EXPECT_EQ(host.asked.back().title, "WARNING");
    host.answer(1);  // No
    EXPECT_FALSE(tab->Controls().policyOn);
    EXPECT_TRUE(told.empty());
    tab->SetPolicy(true);
    host.answer(0);  // Yes
    EXPECT_TRUE(tab->Controls().policyOn);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, unsigned>>{{"1", 0xC000u}}));
    // A second settings object reads the file, which proves the value was stored and not merely
    // changed in the shared object.
    client::zmrAgentSettings reread(home.Config());
    reread.load();
    EXPECT_EQ(reread.policyControlsProjects(), 1);
    tab->SetPolicy(false);
    EXPECT_EQ(told.back(), (std::pair<std::string, unsigned>{"1", 0xC000u}));
    reread.load();
    EXPECT_EQ(reread.policyControlsProjects(), 0);
}

// Each real change is stored and announced once with hint 0x8000, where the policy switch above
// announces 0xC000.
TEST_F(ProjectsTabTest, AcceptModeAndCheckMarksSaveWithTheProjectsHint) {
    auto tab = Make();
    tab->SetAcceptMode(2);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, unsigned>>{{"1", 0x8000u}}));
    // Setting the mode it already has must not announce again, so the count stays at 1.
    tab->SetAcceptMode(2);
    EXPECT_EQ(told.size(), 1u);
    tab->SetGreenChecks(false);
    EXPECT_EQ(told.size(), 2u);
    client::zmrAgentSettings reread(home.Config());
    reread.load();
    EXPECT_EQ(reread.syncProjectAcceptMode(), 2);
    EXPECT_FALSE(reread.greenCheckmarks());

    // The link is percent-encoded: the space becomes %20 and the percent sign %25, while the
    // slashes stay as they are.
    settings->setMasterProjectFolder("/home/ann/My Projects%");
    tab->LoadSettings();
    EXPECT_EQ(tab->MasterFolderLink(), "file:///home/ann/My%20Projects%25");
}

}  // namespace
}  // namespace velko::prefpane
