/*
 * Checks the window's logic at two levels: the button table and the folder verdict as plain
 * functions, and the controller with fakes for its sender, host, repair port and view. The fakes
 * write to one shared journal, so a test can compare the order of effects across them, not just
 * their presence. Errors enter through the dispatcher and thus pass through the real list. Tests
 * that depend on folder ownership build real folders in a temporary place, while the chosen
 * folder's other facts are set by hand in the fixture.
 */
#include "client/statusapp/syncerrors/SyncErrorsController.h"

#include <gtest/gtest.h>

#include "client/statusapp/syncerrors/testing/SyncErrorsFakes.h"
#include "common/contract/AgentEvents.h"
#include "common/contract/ProjectListFile.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using namespace statusapp::testing;

// The path is fixed because the functions tested with these entries look only at the code, the mpf
// flag and the id.
SSyncError Entry(int code, bool mpf, std::optional<std::string> id = std::nullopt) {
    SSyncError e;
    e.error = code;
    e.mpf = mpf;
    e.path = "/home/u/P";
    e.id = std::move(id);
    return e;
}

// Compares whole structs, so a button that changes unexpectedly fails its row too. Codes whose
// buttons depend on the kind, such as 6 and 9, appear once for a project and once for the master
// folder.
TEST(SyncErrorButtons, ByCodeAndKind) {
    struct SCase {
        int code;
        bool mpf;
        SSyncErrorButtons expected;  // pick, pickVisible, take, unsubscribe, resume, support
    };
    // Raw numbers pin the codes' values as well as the buttons. In the row for 12, Pick is enabled
    // but not visible and Resume is shown; in the row for 13 nothing is enabled, yet Pick stays
    // visible.
    const SCase cases[] = {
        {5, false, {true, true, false, true, false, false}},   {7, true, {true, true, false, false, false, false}},
        {6, false, {false, true, false, true, false, false}},  {6, true, {true, true, false, false, false, false}},
        {8, false, {true, true, true, true, false, false}},    {9, false, {true, true, false, true, false, false}},
        {9, true, {true, true, true, false, false, false}},    {10, false, {false, true, false, true, false, true}},
        {11, true, {true, true, false, false, false, false}},  {12, false, {true, false, false, true, true, false}},
        {20, false, {false, true, false, false, false, true}}, {13, false, {false, true, false, false, false, false}},
    };
    for (const SCase& c : cases) {
        const SSyncError e = Entry(c.code, c.mpf);
        EXPECT_EQ(ButtonsForError(&e), c.expected) << c.code << (c.mpf ? " mpf" : "");
    }
    // No selection gives the struct's defaults: Pick visible, everything else off.
    EXPECT_EQ(ButtonsForError(nullptr), (SSyncErrorButtons{false, true, false, false, false, false}));
}

// Returns the text unchanged, so the expected question below still contains its placeholder. The
// replaced name is checked in the takeover test, which goes through the host.
std::string Brand(const std::string& s) { return s; }

TEST(PickNewDestination, RefusalsWithTheirTexts) {
    // These facts are accepted for a project and for the master folder alike, so a refusal in a
    // case comes from what that case changes.
    SDestinationFacts ok;
    ok.localVolume = true;
    ok.insideHome = true;
    ok.rcid = "ME";
    ok.owner = "ME";
    ok.projectIds = {"p1"};
    struct SCase {
        const char* name;
        bool mpf;
        std::function<void(SDestinationFacts&)> change;
        SDestinationVerdict::EKind kind;
        std::string message;
    };
    // The owner markers are spelled out instead of taken from the contract's constants; a changed
    // marker would fail its row. The outside-home row for the master folder shows that the home
    // rule applies to projects only.
    const SCase cases[] = {
        {"master: volume unknown", true, [](auto& f) { f.localVolume.reset(); }, SDestinationVerdict::kRefuse, ""},
        {"master: system folder", true, [](auto& f) { f.systemPath = true; }, SDestinationVerdict::kRefuse,
         "Invalid path. Projects can not sync with a system folder"},
        {"master: not empty", true, [](auto& f) { f.owner = "<not-empty>"; }, SDestinationVerdict::kRefuse,
         "Folder is not empty. Must be empty."},
        {"master: recursion", true, [](auto& f) { f.owner = "<recursion>"; }, SDestinationVerdict::kRefuse,
         "Selected path is subfolder for another project. Unable to change path"},
        {"master: another owner", true, [](auto& f) { f.owner = "OTHER"; }, SDestinationVerdict::kRefuse,
         "Selected path is not valid"},
        {"master: no id", true, [](auto& f) { f.owner = "<no-ID>"; }, SDestinationVerdict::kAccept, ""},
        {"master: nobody's, outside home", true, [](auto& f) { f.owner = "", f.insideHome = false; },
         SDestinationVerdict::kAccept, ""},
        {"project: system folder", false, [](auto& f) { f.systemPath = true; }, SDestinationVerdict::kRefuse,
         "Invalid path. Projects can not sync with a system folder"},
        {"project: outside home", false, [](auto& f) { f.insideHome = false; }, SDestinationVerdict::kRefuse,
         "Not valid path for project. Must be inside user profile and on local volume (internal or external)"},
        {"project: network volume", false, [](auto& f) { f.localVolume = false; }, SDestinationVerdict::kRefuse,
         "Not valid path for project. Must be inside user profile and on local volume (internal or external)"},
        {"project: holds a subscribed project", false, [](auto& f) { f.containsSubscribedProject = true; },
         SDestinationVerdict::kRefuse, "Not valid path for project. Path contains another subscribed project/s"},
        {"project: another project only", false, [](auto& f) { f.projectIds = {"p2"}; },
         SDestinationVerdict::kRefuse, "Project not found on selected path"},
        {"project: several projects", false, [](auto& f) { f.projectIds = {"p1", "p2"}; },
         SDestinationVerdict::kRefuse, "Selected path is not valid"},
        {"project: recursion", false, [](auto& f) { f.owner = "<recursion>"; }, SDestinationVerdict::kRefuse,
         "Selected path is subfolder for another project. Unable to change path"},
        {"project: ours", false, [](auto&) {}, SDestinationVerdict::kAccept, ""},
        {"project: another installation's", false, [](auto& f) { f.owner = "OTHER"; },
         SDestinationVerdict::kAskTakeOwnership,
         "This Project belongs to another instance of $(BRAND_SHORT_SERVICE). Do you want to take ownership?"},
    };
    for (const SCase& c : cases) {
        SDestinationFacts f = ok;
        c.change(f);
        // The code is 5 or 8 only to form a plausible entry; the verdict depends on mpf and the
        // id.
        const SDestinationVerdict v = JudgeDestination(Entry(c.mpf ? 5 : 8, c.mpf, "p1"), f, Brand);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        EXPECT_EQ(v.message, c.message) << c.name;
    }
}

// Uses the real reader on real folders, to show that owner and project ids come from the project
// list stored inside the folder.
TEST(PickNewDestination, FactsComeFromTheFolderOnDisk) {
    velko::testing::CTempFolder home;
    const std::string cache = home.MakeFolder("Other/" + std::string(contract::kFileCacheFolderName));
    // The list is written under the name OTHER while the facts are read as ME, so the folder must
    // come out as someone else's.
    contract::CProjectListFile list("OTHER", cache, home.Path());
    list.m_Entries.push_back({contract::EProjectStorage::Regular, contract::EProjectRoot::External, "p2",
                              home / "Other", false});
    // Has to be on disk before the facts are read.
    list.Store();
    home.MakeFolder("Parent/Sub");
    // Neither subscribed path lies below Other, so containsSubscribedProject must stay false.
    const SDestinationFacts f =
        ReadDestinationFacts(home / "Other", "ME", home.Path(), {home / "Parent/Sub", "/elsewhere"});
    EXPECT_EQ(f.owner, "OTHER");
    EXPECT_EQ(f.projectIds, (std::set<std::string>{"p2"}));
    EXPECT_FALSE(f.containsSubscribedProject);
    EXPECT_FALSE(f.systemPath);
    // Where the temporary folder lies depends on the machine, so these two facts are set by hand.
    // Otherwise the volume and home check could refuse first and hide the message under test: p1
    // is wanted, but only p2 is listed.
    SDestinationFacts local = f;
    local.localVolume = true;
    local.insideHome = true;
    EXPECT_EQ(JudgeDestination(Entry(5, false, "p1"), local, Brand).message, "Project not found on selected path");

    // Here the subscribed Sub lies below the chosen Parent, the case the flag stands for.
    EXPECT_TRUE(ReadDestinationFacts(home / "Parent", "ME", home.Path(), {home / "Parent/Sub"}).containsSubscribedProject);
    EXPECT_TRUE(ReadDestinationFacts("/etc", "ME", home.Path(), {}).systemPath);
}

// The controller is declared after the fakes and the dispatcher it refers to, so it is destroyed
// before them, as its ports must outlive it.
struct SControllerFixture : ::testing::Test {
    SJournal journal;
    CFakeSender sender{journal};
    CFakeSyncErrorsHost host{journal};
    CFakeRepair repair{journal};
    CFakeSyncErrorsView view{journal};
    client::CAgentEventDispatcher dispatcher;
    CProjectSyncErrorsController controller{dispatcher, sender, host, repair};
    SDestinationFacts facts;

    void SetUp() override {
        host.projects["/home/u/P"] = {"p1", "Alpha"};
        controller.SetView(&view);
        // The reader looks at the fixture's facts on each call, whatever folder was chosen, so a
        // test can change them between two picks.
        controller.SetFactsReader([this](const std::string&) { return facts; });
        facts.localVolume = true;
        facts.insideHome = true;
        facts.rcid = "ME";
        facts.owner = "ME";
        facts.projectIds = {"p1"};
    }
    // Reports an error as an agent event, with numbers and flags as text, instead of putting an
    // entry into the list directly.
    void Error(int code, const std::string& path, bool mpf, const std::string& id = "",
               const std::string& low = "0") {
        NotificationDictionary d;
        d.SetString("error", std::to_string(code));
        d.SetString("path", path);
        d.SetString("mpf", mpf ? "1" : "0");
        d.SetString("id", id);
        d.SetString("low", low);
        dispatcher.NotifyAgentEvent(contract::events::kSyncError, d, std::string("1"));
    }
};

// Of the two codes only 10 shows the support button, so the visible state tells which row the
// buttons follow.
TEST_F(SControllerFixture, SelectingAnotherErrorUpdatesTheButtons) {
    Error(10, "/home/u/A", false, "a");
    Error(5, "/home/u/B", false, "b");
    controller.SelectRow(0);
    EXPECT_TRUE(view.buttons.contactSupportVisible);
    controller.SelectRow(1);
    EXPECT_FALSE(view.buttons.contactSupportVisible);
    controller.SelectRow(std::nullopt);
    EXPECT_FALSE(view.buttons.pickEnabled);
}

TEST_F(SControllerFixture, ShowHidesPopupsAndClosingBringsThemBack) {
    controller.Show();
    EXPECT_FALSE(view.shown);  // nothing to show: only logged
    Error(5, "/home/u/P", false, "p1");
    // Drops the lines written when the error arrived, so that only the effects of Show are
    // compared.
    journal.lines.clear();
    controller.Show();
    // One post with the shared id prefix hides the popups, and it comes before the window is
    // presented.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"post 1 show_message id=sync-error- hide=1", "present"}));
    EXPECT_FALSE(controller.Errors().NotificationsShown());
    controller.Cancel();
    EXPECT_TRUE(controller.Errors().NotificationsShown());
}

// The window goes away by itself when the last error does; the popups must come back then too,
// or every later error would stay silent.
TEST_F(SControllerFixture, PopupsComeBackWhenTheWindowHidesForAnEmptyList) {
    Error(5, "/home/u/P", false, "p1");
    controller.Show();
    // No row was selected by hand: the controller takes the first one itself when the list fills.
    controller.Unsubscribe();
    EXPECT_FALSE(view.shown);
    EXPECT_TRUE(controller.Errors().NotificationsShown());
    EXPECT_FALSE(host.syncError);
    journal.lines.clear();
    Error(5, "/home/u/P", false, "p1");
    // rfind with position 0 is a prefix test: it returns 0 only when the line starts with the
    // given text.
    EXPECT_EQ(journal.lines.front().rfind("post 1 show_message title=Quillfen", 0), 0u);
}

TEST_F(SControllerFixture, UnsubscribeByIdOrPathResumeAndSupport) {
    Error(5, "/home/u/P", false, "p1");
    // Reported without passing an id, so the unsubscription is expected to go by path.
    Error(5, "/home/u/Q", false);
    Error(12, "/media/disk", false, "", "1");
    controller.SelectRow(2);
    journal.lines.clear();
    controller.Resume();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"post 1 sync_request command=check-out-of-disk path=/media/disk"}));
    controller.SelectRow(0);
    controller.Unsubscribe();
    // After the first removal the former row 1 has moved up to row 0.
    controller.SelectRow(0);
    controller.Unsubscribe();
    // The journal still starts with the line from Resume, and one more line stands between the two
    // unsubscriptions, hence the indexes 1 and 3.
    EXPECT_EQ(journal.lines[1], "unsubscribe id p1");
    EXPECT_EQ(journal.lines[3], "unsubscribe path /home/u/Q");
    EXPECT_EQ(controller.NumberOfSyncErrors(), 1u);

    journal.lines.clear();
    repair.supportUrl = "https://support.example/";
    controller.ContactSupport();
    // The URL stays set, so the single sheet line proves that partner support wins over the web
    // site.
    repair.partner = true;
    controller.ContactSupport();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"web https://support.example/", "support sheet"}));
}

TEST_F(SControllerFixture, ANewMasterFolderIsStoredAndAnnounced) {
    Error(5, "/home/u/M", true);
    facts.owner = "<not-empty>";
    // The second answer is a cancel. It ends the loop in which each refusal opens the chooser
    // again.
    view.choices = {std::string("/home/u/Full"), std::nullopt};
    controller.SelectRow(0);
    journal.lines.clear();
    controller.PickNewDestination();
    // The message stands between two choosers, and nothing was stored or announced.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"chooser +create", "message Folder is not empty. Must be empty.",
                                                       "chooser +create"}));
    EXPECT_EQ(controller.NumberOfSyncErrors(), 1u);

    facts.owner = "";
    view.choices = {std::string("/home/u/New")};
    journal.lines.clear();
    controller.PickNewDestination();
    // The order is that of AcceptFolder: the entry goes and the icon is updated, the folder is
    // stored, and the hint follows. 32768 is kHintSyncProjectsChanged, 0x8000.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"chooser +create", "icon 0", "master /home/u/New",
                                                       "hint 1 32768"}));
    EXPECT_EQ(controller.NumberOfSyncErrors(), 0u);
}

// The facts are set by hand, but the takeover itself works on disk, so the chosen folder has to
// exist with another owner's list in it.
TEST_F(SControllerFixture, AProjectFolderOfAnotherInstallationIsTakenOverOnYes) {
    velko::testing::CTempFolder root;
    const std::string cache = root.MakeFolder("P2/" + std::string(contract::kFileCacheFolderName));
    root.Write("P2/" + std::string(contract::kFileCacheFolderName) + "/project_list_OTHER", "");
    Error(8, "/home/u/P", false, "p1");
    facts.owner = "OTHER";
    // The first pick is answered with No, which reopens the chooser; the none then cancels it.
    view.choices = {root / "P2", std::nullopt};
    view.yes = false;
    controller.SelectRow(0);
    journal.lines.clear();
    controller.PickNewDestination();
    // Declining must leave the other owner's list untouched.
    EXPECT_TRUE(velko::testing::Exists(cache + "/project_list_OTHER"));
    view.yes = true;
    view.choices = {root / "P2"};
    controller.PickNewDestination();
    const std::string ask =
        "ask This Project belongs to another instance of Quillfen. Do you want to take ownership?";
    // The journal covers both picks: chooser, question and chooser again for No, then chooser,
    // question, removal and move for Yes.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"chooser", ask, "chooser", "chooser", ask, "icon 0",
                                                       "move /home/u/P -> " + root / "P2"}));
    EXPECT_FALSE(velko::testing::Exists(cache + "/project_list_OTHER"));
}

// This action asks the disk about the entry's own path and does not use the fixture's facts, so
// real folders are needed.
TEST_F(SControllerFixture, TakeOwnershipRefusesAFolderInsideAnotherProject) {
    velko::testing::CTempFolder root;
    // The list in M makes M a project folder, which puts M/inner inside another project.
    root.Write("M/" + std::string(contract::kFileCacheFolderName) + "/project_list_OTHER", "");
    root.MakeFolder("M/inner");
    Error(8, root / "M/inner", false, "p1");
    controller.SelectRow(0);
    journal.lines.clear();
    controller.TakeOwnership();
    // The message is the only effect: nothing is posted.
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"message Unable to take ownership. Path is part of another project"}));

    Error(8, root / "M", true);
    // Row 0 must be the master folder's entry although it was reported second, since only an entry
    // with mpf posts the hint expected below.
    controller.SelectRow(0);
    journal.lines.clear();
    controller.TakeOwnership();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"hint 1 32768"}));
    EXPECT_FALSE(velko::testing::Exists(root / ("M/" + std::string(contract::kFileCacheFolderName) + "/project_list_OTHER")));
    EXPECT_EQ(controller.NumberOfSyncErrors(), 2u);  // until the agent reports again
}

}  // namespace
}  // namespace velko::statusapp
