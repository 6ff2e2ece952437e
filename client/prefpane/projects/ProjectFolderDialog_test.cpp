/*
 * Tests the folder project dialog at two levels. The first group runs the free functions for path
 * rules, merge decisions, merge methods and team users straight from tables, with no dialog. The
 * second builds a CProjectFolderDialog over the fixture's projects list and a host that records
 * alerts and closings instead of showing them. A test then plays the user through the model's
 * setters and Ok(), and the agent through port.Deliver or Answer. Queued work runs in Pump and
 * time moves in Advance, so a wait of minutes is tested at once.
 */
#include "client/prefpane/projects/ProjectFolderDialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "client/prefpane/projects/testing/ProjectsFixture.h"

namespace velko::prefpane {
namespace {

using testing::SRow;
using EField = CProjectFolderDialog::EField;
using EWindow = CProjectFolderDialog::EWindow;

// --- The path rules, as a table ------------------------------------------------------------------

TEST(ProjectFolderPathRules, RefuseSystemForeignAndNestedFolders) {
    // Both sides are compared in cleaned form: the entry "/home/ann/Other/./Beta/" has to refuse
    // "/home/ann/Other/Beta", and the candidate "/home/ann/Work/x/../Alpha/y" has to count as
    // inside Alpha. The empty entry must match nothing; taken as a root above everything, it would
    // refuse the valid "/home/ann/New".
    const std::vector<std::string> subscribed{"/home/ann/Work/Alpha", "", "/home/ann/Other/./Beta/"};
    struct SCase {
        const char* path;
        // Set for an account confined to the home folder. "/srv/data/New" is listed with both
        // values because this flag alone decides its result.
        bool restricted;
        const char* expected;  // null: valid
    } cases[] = {
        {"/", false, "Invalid path. Projects can not sync with a system folder"},
        {"/usr/share/x", false, "Invalid path. Projects can not sync with a system folder"},
        {"/etc", false, "Invalid path. Projects can not sync with a system folder"},
        {"/home/ann/New", false, nullptr},
        {"/srv/data/New", false, nullptr},
        {"/srv/data/New", true,
         "Not valid path for project. Must be inside user profile and on local volume (internal or external)"},
        {"/home/ann", true,
         "Not valid path for project. Must be inside user profile and on local volume (internal or external)"},
        {"/home/ann/net/New", true,
         "Not valid path for project. Must be inside user profile and on local volume (internal or external)"},
        {"/home/ann/New", true, nullptr},
        // Inside, equal to, or around a subscribed project; whole components only.
        {"/home/ann/Work/Alpha/sub", false, "Not valid path for project. Path contains another subscribed project/s"},
        {"/home/ann/Work/Alpha", false, "Not valid path for project. Path contains another subscribed project/s"},
        {"/home/ann/Work", false, "Not valid path for project. Path contains another subscribed project/s"},
        {"/home/ann/Other/Beta", false, "Not valid path for project. Path contains another subscribed project/s"},
        {"/home/ann/Work/x/../Alpha/y", false,
         "Not valid path for project. Path contains another subscribed project/s"},
        {"/home/ann/Work/Alphabet", false, nullptr},
        {"/home/ann/Work/Alph", false, nullptr},
    };
    // Each case gets its own rules, and the three predicates are plain string tests, so the result
    // does not depend on the machine's disks. "/home/ann/net/New" is inside home but not local,
    // and its refusal shows that a restricted account needs both to hold. insideHome wants the
    // prefix with its slash, which leaves "/home/ann" itself outside.
    for (const SCase& c : cases) {
        SFolderPathRules rules;
        rules.restrictedToHome = c.restricted;
        rules.subscribedPaths = subscribed;
        rules.isSystemPath = [](const std::string& p) { return p == "/" || p.rfind("/usr", 0) == 0 || p == "/etc"; };
        rules.isLocalPath = [](const std::string& p) { return p.rfind("/home/ann/net", 0) != 0; };
        rules.insideHome = [](const std::string& p) { return p.rfind("/home/ann/", 0) == 0; };
        const auto message = ValidateNewProjectPath(c.path, rules);
        if (c.expected) {
            // The fallback text turns a missing message into an ordinary mismatch that names the
            // path, where dereferencing the empty optional would be undefined.
            EXPECT_EQ(message.value_or("(valid)"), c.expected) << c.path;
        } else {
            // The streamed part is evaluated when the expectation fails, and in that case message
            // does hold a value.
            EXPECT_FALSE(message.has_value()) << c.path << ": " << *message;
        }
    }
}

TEST(ProjectFolderPathRules, MergeDecisionFollowsTheMarkers) {
    using D = SMergeDecision;
    // DecideMerge takes the ids found in the folder, the owner read there, this account's rcid and
    // the chosen project. So {"p1"} with "OTHER" is the chosen project held by another instance
    // and leads to the ownership question, while {"p2"} with "ME" is a different project of this
    // account and is refused. Two ids mean a master folder, refused for either owner, and no ids
    // with "OTHER" is refused without a question.
    const std::string me = "ME", p = "p1";
    struct SCase {
        std::set<std::string> ids;
        std::string owner;
        D::EKind kind;
        // Empty for kProceed. The brand token is still unexpanded at this level; the merge test on
        // the dialog sees it replaced by the branding port.
        const char* text;
    } cases[] = {
        {{"p1"}, "ME", D::kProceed, ""},
        {{"p1"}, "<recursion>", D::kMessage, "Path is subfolder of another project"},
        {{"p1"}, "<no-ID>", D::kProceed, ""},
        {{"p1"}, "", D::kProceed, ""},
        {{"p1"}, "OTHER", D::kAskOwnership,
         "The selected path is owned by another instance of $(BRAND_SHORT_SERVICE). Do you want to take ownership?"},
        {{"p2"}, "ME", D::kMessage, "The path you have specified contains a syncing Project"},
        {{"p2"}, "", D::kProceed, ""},
        {{"p2"}, "OTHER", D::kAskOwnership,
         "Path contains a folder that is being synced by another instance of $(BRAND_SHORT_SERVICE). Do you want to "
         "take ownership?"},
        {{"p1", "p2"}, "ME", D::kMessage, "Selected path is your Master Project Folder"},
        {{"p1", "p2"}, "OTHER", D::kMessage,
         "Selected path is the $(BRAND_SHORT_SERVICE) folder of another instance of $(BRAND_SHORT_SERVICE)"},
        {{}, "<recursion>", D::kMessage, "Path is subfolder of another project"},
        {{}, "<not-empty>", D::kProceed, ""},
        {{}, "<no-ID>", D::kProceed, ""},
        {{}, "", D::kProceed, ""},
        {{}, "OTHER", D::kMessage, "Path is owned by another instance of $(BRAND_SHORT_SERVICE)."},
    };
    // The whole decision is compared, so a right kind with the wrong text fails too.
    for (const SCase& c : cases) {
        EXPECT_EQ(DecideMerge(c.ids, c.owner, me, p), (D{c.kind, c.text})) << c.owner << " " << c.ids.size();
    }
    // An account without an rcid never takes an empty owner for its own.
    EXPECT_EQ(DecideMerge({"p2"}, "", "", p).kind, D::kProceed);
}

// The method is the zero-based choice in the window and the option is the agent's number, and the
// two run in opposite directions: "0" gives "2", "1" stays "1" and "2" gives "0". An empty or
// unknown method yields no option instead of a default, since a default could merge in a direction
// the user did not choose.
TEST(ProjectFolderPathRules, MergeMethodsMapToTheAgentsOptions) {
    EXPECT_EQ(MergeOptionForMethod("0"), "2");
    EXPECT_EQ(MergeOptionForMethod("1"), "1");
    EXPECT_EQ(MergeOptionForMethod("2"), "0");
    EXPECT_FALSE(MergeOptionForMethod("").has_value());
    EXPECT_FALSE(MergeOptionForMethod("3").has_value());
    EXPECT_EQ(MergeMethodDescription("0"), "Merge the local project with the service project");
    EXPECT_EQ(MergeMethodDescription("2"), "Sync the local project into the service");
}

TEST(ProjectFolderPathRules, TeamUsersAreReadAndSortedByName) {
    // Zoe comes first both in the input and by id, so the expected order can come from the name
    // alone. The stray 7 is skipped without losing its neighbours, and the numeric id 9 is read as
    // the text "9".
    auto users = ParseTeamUsers(R"([{"id":"2","nm":"Zoe","mail":"z@x"},7,{"id":9,"nm":"Adam","mail":"a@x"}])");
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(*users, (std::vector<STeamUser>{{"9", "Adam", "a@x"}, {"2", "Zoe", "z@x"}}));
    // Broken JSON and a top level that is not an array give no value, which a caller can tell from
    // an empty list. The dialog's own test for team users shows the use: a broken answer leaves
    // the users it already has.
    EXPECT_FALSE(ParseTeamUsers("{").has_value());
    EXPECT_FALSE(ParseTeamUsers(R"({"id":"1"})").has_value());
}

// --- The dialog over the projects list ---------------------------------------------------------------

class CDialogHost : public IFolderDialogHost {
public:
    void DialogChanged() override { ++changes; }
    // Leaves the question open: the callback is kept, not called, so the test chooses the moment
    // and the button by calling answer with the button's index. A later alert replaces the
    // callback of an earlier one.
    void Alert(const SFolderAlert& alert, std::function<void(int)> done) override {
        alerts.push_back(alert);
        answer = std::move(done);
    }
    void CloseDialog() override { ++closed; }
    // Gives an empty text when nothing was shown, so a comparison fails in the normal way instead
    // of calling back() on an empty vector.
    std::string LastText() const { return alerts.empty() ? std::string() : alerts.back().text; }

    // closed is a count, which lets a test see that a failed attempt left the dialog open (0) and
    // that success closed it exactly once (1).
    int changes = 0, closed = 0;
    std::vector<SFolderAlert> alerts;
    std::function<void(int)> answer;
};

class ProjectFolderDialogTest : public testing::CProjectsFixture {
protected:
    // The names and paths here carry the later tests. "Plans" is not subscribed, so it can be
    // synced or merged, yet it still collides as the name of a new project; s1 occupies
    // Projects/Synced, which makes that folder, its parent and its children unusable.
    void SetUp() override {
        Subscribed({{"s1", "Synced", home.Home() + "/Projects/Synced"}});
        NotSubscribed({{"p1", "Plans", ""}, {"p2", "Drawings", ""}});
    }
    // The ports read the fixture's members when they are called, so a test may set markerIds after
    // the dialog exists. The lambdas capture this, so a dialog must not outlive the fixture;
    // keeping it a local of the test body ensures that.
    std::unique_ptr<CProjectFolderDialog> Make(SFolderDialogSettings settings = {}) {
        // "ME" has to agree with the marker file name project_list_ME used below; another suffix,
        // such as OTHER, reads as another instance.
        if (settings.rcid.empty()) settings.rcid = "ME";
        SFolderDialogPorts ports;
        ports.volumeExcluded = [this](unsigned mask, const std::string& path) {
            masks.push_back(mask);
            // A path containing "/netdrive" is excluded unless the mask has bit 0x2. With mask 0
            // the share is refused, with 0x2 it passes, and other paths are not affected by the
            // mask.
            return path.find("/netdrive") != std::string::npos && !(mask & 0x2);
        };
        ports.folderProjectIds = [this](const std::string&, const std::string&) { return markerIds; };
        ports.branding = [](const std::string& text) {
            std::string out = text;
            // The token is 22 characters long and the replacement does not contain it, so each
            // pass removes one token and the loop comes to an end.
            for (size_t at; (at = out.find("$(BRAND_SHORT_SERVICE)")) != std::string::npos;)
                out.replace(at, 22, "Quillfen");
            return out;
        };
        auto dialog = std::make_unique<CProjectFolderDialog>(*list, port, loop, settings, ports, host);
        Pump();
        return dialog;
    }
    // Creates the folder with its parents under the fixture's home and returns the full path. A
    // second call for the same folder changes nothing, which lets a case table use it once for the
    // path and once for the expected text. withFile makes the difference between an empty folder
    // and one with content.
    std::string Folder(const std::string& relative, bool withFile = false) {
        const std::string path = home.Home() + "/" + relative;
        std::filesystem::create_directories(path);
        if (withFile) std::ofstream(path + "/readme.txt") << "x";
        return path;
    }
    // The connect-project or subscribe answer of the agent.
    void Answer(const std::string& command, const std::string& id, const std::string& result) {
        port.Deliver("sync_response", {{"command", command}, {"project-id", id}, {"result", result}});
        Pump();
    }

    CDialogHost host;
    // What folderProjectIds returns for whatever folder is asked about, so a test sets it to fit
    // the folder it is about to use.
    std::set<std::string> markerIds;
    // Masks in the order the dialog passed them; back() is the one of the latest check.
    std::vector<unsigned> masks;
};

// The name is proposed from the last part of the folder, here "Plans", which p1 already has
// although it is not subscribed. An empty name is refused with its own text, and "plans" passes
// because letter case counts.
TEST_F(ProjectFolderDialogTest, ProjectNameMustBeSetAndUnused) {
    auto dialog = Make();
    const std::string folder = Folder("Docs/Plans");
    dialog->OpenCreateFor(folder);
    // The folder's name is a project's name already: exactly, letter case counted.
    EXPECT_EQ(dialog->FieldText(EField::kProjectName), "Plans");
    EXPECT_EQ(dialog->NameError(), "A project of the same name exists. Please set a different name for this project.");
    EXPECT_FALSE(dialog->CreateEnabled());
    dialog->SetFieldText(EField::kProjectName, "");
    EXPECT_EQ(dialog->NameError(), "A project name can not be empty, you must set a name for this project.");
    EXPECT_FALSE(dialog->CreateEnabled());
    dialog->SetFieldText(EField::kProjectName, "plans");
    EXPECT_EQ(dialog->NameError(), "");
    EXPECT_TRUE(dialog->CreateEnabled());
    dialog->Ok();
    auto sent = Requests("create-external");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], folder);
    EXPECT_EQ(sent[0]["name"], "plans");
    EXPECT_EQ(port.Posted.back().AgentId, "1");
    // No owner was chosen, so the key is left out of the request altogether instead of being sent
    // empty.
    EXPECT_EQ(sent[0].count("owner"), 0u);
}

TEST_F(ProjectFolderDialogTest, CreateRefusesBadFoldersAndSendsNothing) {
    auto dialog = Make();
    struct SCase {
        std::string path;
        std::string text;
    } cases[] = {
        {home.Home() + "/missing", "Folder path doesn't exist!"},
        {Folder("Projects/Synced/inner"), "Not valid path for project. Path contains another subscribed project/s"},
        {Folder("Projects"), "Not valid path for project. Path contains another subscribed project/s"},
        {"/usr", "Invalid path. Projects can not sync with a system folder"},
        {Folder("netdrive/share"), Folder("netdrive/share") + " is not allowed path for Folder Sync"},
    };
    // OpenCreateFor proposes a name from the folder, so "Fresh" is set again in each round. With
    // an unused name in place, the alert can only be about the path.
    for (const SCase& c : cases) {
        dialog->OpenCreateFor(c.path);
        dialog->SetFieldText(EField::kProjectName, "Fresh");
        dialog->Ok();
        EXPECT_EQ(host.LastText(), c.text) << c.path;
        EXPECT_TRUE(Requests("create-external").empty()) << c.path;
    }
    // The mark on the path field is left from the last case, the excluded network folder.
    EXPECT_TRUE(dialog->FieldRed(EField::kImportPath));
    // Network volumes allowed by the account: the folder passes.
    SFolderDialogSettings network;
    network.allowNetwork = true;
    auto other = Make(network);
    other->OpenCreateFor(Folder("netdrive/share"));
    other->SetFieldText(EField::kProjectName, "Fresh");
    other->Ok();
    // One request in total also proves that the five refusals above sent nothing later on.
    EXPECT_EQ(Requests("create-external").size(), 1u);
    EXPECT_EQ(masks.back(), 0x2u);
}

TEST_F(ProjectFolderDialogTest, CreateOnRestrictedOrLimitedAccountsIsRefused) {
    SFolderDialogSettings limited;
    limited.limitedAccount = true;
    limited.limitedProjectCount = 1;
    auto dialog = Make(limited);
    // "New" is proposed from the folder and no project has that name, so the name check does not
    // stand in the way and the account's limit gives the alert.
    dialog->OpenCreateFor(Folder("Docs/New"));
    dialog->Ok();
    ASSERT_FALSE(host.alerts.empty());
    EXPECT_EQ(host.alerts.back().title, "Cannot create project");
    EXPECT_TRUE(Requests("create-external").empty());

    SFolderDialogSettings restricted;
    restricted.restrictedToHome = true;
    auto second = Make(restricted);
    // "/tmp" exists and is not a system folder by these rules, so the refusal has to come from the
    // restriction to home.
    second->OpenCreateFor("/tmp");
    second->SetFieldText(EField::kProjectName, "Tmp");
    second->Ok();
    EXPECT_EQ(host.LastText(),
              "Not valid path for project. Must be inside user profile and on local volume (internal or external)");
    EXPECT_TRUE(Requests("create-external").empty());
}

// Walks one dialog through three attempts on the same folder: an error from the agent, the
// time-out, then success. The first two have to leave the dialog open and idle, because the next
// Ok() starts from there.
TEST_F(ProjectFolderDialogTest, CreateEndsWithTheProjectAnErrorOrTheTimeOut) {
    auto dialog = Make();
    const std::string folder = Folder("Docs/Fresh");
    dialog->OpenCreateFor(folder);
    dialog->Ok();
    Pump();
    EXPECT_TRUE(dialog->Busy());
    // Cancelling is blocked while the request is with the agent; the answer, an error or the
    // time-out ends the wait.
    EXPECT_FALSE(dialog->CancelEnabled());
    // Another folder's error is not ours; an unknown detail is only logged.
    port.Deliver("sync_error", {{"path", "/elsewhere"}, {"error-detail", "EXISTS"}});
    port.Deliver("sync_error", {{"path", folder}, {"error-detail", "SOMETHING"}});
    EXPECT_TRUE(host.alerts.empty());
    // A detail the dialog knows, for the folder it asked about: both must fit before the wait ends
    // with an alert.
    port.Deliver("sync_error", {{"path", folder}, {"error-detail", "OUT_OF_PROJECTS"}});
    Pump();
    EXPECT_EQ(host.LastText(), "Reached projects quota");
    EXPECT_EQ(host.alerts.back().title, "Unable to create project");
    EXPECT_FALSE(dialog->Busy());
    EXPECT_EQ(host.closed, 0);

    // The time-out of the list's wait.
    dialog->Ok();
    Pump();
    // The limit lies between 179 and 181 seconds. At 179 the quota text from the first attempt
    // must still be the latest alert, which shows that nothing new was raised; two seconds later
    // the time-out replaces it.
    Advance(179);
    EXPECT_EQ(host.LastText(), "Reached projects quota");
    Advance(2);
    EXPECT_EQ(host.alerts.back().title, "Create project failed");
    EXPECT_EQ(host.LastText(), "Request timeout.");
    EXPECT_EQ(host.closed, 0);

    // The project arrives: the dialog closes.
    dialog->Ok();
    Pump();
    // Success is recognised by the list: a subscribed project with the requested folder appears,
    // and no direct answer to create-external is delivered.
    Subscribed({{"s1", "Synced", home.Home() + "/Projects/Synced"}, {"n1", "Fresh", folder, true}});
    Pump();
    EXPECT_EQ(host.closed, 1);
}

TEST_F(ProjectFolderDialogTest, SyncIntoANewFolderCreatesItAndWaitsForTheAgent) {
    auto dialog = Make();
    dialog->OpenChooser();
    dialog->ChooseSync();
    Pump();
    ASSERT_EQ(dialog->Window(), EWindow::kSync);
    dialog->SetProject(*list->projectWithId("p1"));
    const std::string parent = Folder("Work");
    EXPECT_EQ(dialog->BrowsedFolder(EField::kExportPath, parent), std::nullopt);
    // The user picks the parent, and the project's name is added as the last part: Work plus
    // "Plans" gives Work/Plans.
    EXPECT_EQ(dialog->FullPath(), parent + "/Plans");
    EXPECT_EQ(dialog->TargetLabel(), "The Project will be synced into this folder:");
    ASSERT_TRUE(dialog->SyncEnabled());
    dialog->Ok();
    struct stat st {};
    // Ok() itself creates the missing target before the agent is asked, so the folder exists as
    // soon as the request has gone out.
    EXPECT_EQ(::stat((parent + "/Plans").c_str(), &st), 0);
    auto sent = Requests("subscribe");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["project-id"], "p1");
    EXPECT_EQ(sent[0]["full-path"], parent + "/Plans");
    EXPECT_EQ(sent[0]["folder-id"], "");
    // Another project's answer and "already subscribed" keep it waiting, to the time-out.
    Answer("subscribe", "p2", "PS_SUCCEEDED");
    Answer("subscribe", "p1", "PS_ALREADY_SUBSCRIBED");
    EXPECT_TRUE(dialog->Busy());
    // As with creating, the limit lies between 179 and 181 seconds. The two answers delivered
    // before must not end the wait or raise an alert.
    Advance(179);
    EXPECT_TRUE(host.alerts.empty());
    Advance(2);
    EXPECT_EQ(host.alerts.back().title, "Sync failed");
    EXPECT_EQ(host.LastText(), "Request timeout.");
    EXPECT_FALSE(dialog->Busy());
    // Again: a refusal, then success.
    dialog->Ok();
    Answer("subscribe", "p1", "PS_FAILED");
    EXPECT_EQ(host.LastText(), "Cannot sync project Plans");
    dialog->Ok();
    Answer("subscribe", "p1", "PS_SUCCEEDED");
    Pump();
    EXPECT_EQ(host.closed, 1);
}

TEST_F(ProjectFolderDialogTest, SyncIntoAFolderWithContentSaysUseMerge) {
    auto dialog = Make();
    dialog->OpenChooser();
    dialog->ChooseSync();
    Pump();
    dialog->SetProject(*list->projectWithId("p1"));
    // The file inside is what matters: the retry in the test before shows that an existing but
    // empty target is accepted.
    Folder("Work/Plans", true);
    dialog->BrowsedFolder(EField::kExportPath, home.Home() + "/Work");
    EXPECT_EQ(dialog->TargetLabel(), "Folder exists, use merge instead, or change path");
    // Ok() checks the target again by itself, so a call made despite the label's warning ends in
    // an alert and sends nothing.
    dialog->Ok();
    EXPECT_EQ(host.LastText(), "Target folder is not empty. Use merge instead");
    EXPECT_EQ(host.alerts.back().title, "Unable to sync project");
    EXPECT_TRUE(Requests("subscribe").empty());
}

// The owner is the ending of the marker file's name, here OTHER, and the ids come from markerIds.
// Together they give the case {"p1"} with "OTHER" from the decision table, so the merge has to
// wait for the answer to the ownership question.
TEST_F(ProjectFolderDialogTest, MergeSendsTheChosenOptionAfterTheOwnershipQuestion) {
    auto dialog = Make();
    dialog->OpenChooser();
    dialog->ChooseMerge();
    Pump();
    ASSERT_EQ(dialog->Window(), EWindow::kMerge);
    const std::string folder = Folder("Merge/Plans", true);
    // Another computer's marker for the chosen project.
    std::filesystem::create_directories(folder + "/.FileCache");
    std::ofstream(folder + "/.FileCache/project_list_OTHER") << "";
    markerIds = {"p1"};
    dialog->SetProject(*list->projectWithId("p1"));
    dialog->SetFieldText(EField::kMergePath, folder);
    // Project and path are set, but without a merge method the button stays off; there is no
    // default choice.
    EXPECT_FALSE(dialog->MergeEnabled());
    dialog->SetMergeMethod("2");
    ASSERT_TRUE(dialog->MergeEnabled());
    dialog->Ok();
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.LastText(),
              "The selected path is owned by another instance of Quillfen. Do you want to take ownership?");
    EXPECT_EQ(host.alerts.back().buttons, (std::vector<std::string>{"Yes", "No"}));
    // "No": nothing more, nothing sent, the marker stays.
    host.answer(1);
    EXPECT_EQ(host.alerts.size(), 1u);
    EXPECT_TRUE(Requests("connect-project").empty());
    EXPECT_TRUE(std::filesystem::exists(folder + "/.FileCache/project_list_OTHER"));
    // "Yes": the marker goes and the merge is sent with option 3's value.
    dialog->Ok();
    host.answer(0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/.FileCache/project_list_OTHER"));
    auto sent = Requests("connect-project");
    // Exactly one request in total, so the refused first round sent none.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["merge-option"], "0");
    EXPECT_EQ(sent[0]["full-path"], folder);
    EXPECT_EQ(sent[0]["project-id"], "p1");
    // For connect-project the result "0" counts as success and closes the dialog.
    Answer("connect-project", "p1", "0");
    Pump();
    EXPECT_EQ(host.closed, 1);
}

TEST_F(ProjectFolderDialogTest, MergeRefusesMissingForeignAndMasterFolders) {
    auto dialog = Make();
    dialog->OpenChooser();
    dialog->ChooseMerge();
    Pump();
    dialog->SetProject(*list->projectWithId("p2"));
    dialog->SetMergeMethod("0");
    dialog->SetFieldText(EField::kMergePath, home.Home() + "/nowhere");
    dialog->Ok();
    EXPECT_EQ(host.LastText(), "Selected path does not exist. \"" + home.Home() + "/nowhere\"");

    const std::string master = Folder("Master", true);
    std::filesystem::create_directories(master + "/.FileCache");
    std::ofstream(master + "/.FileCache/project_list_ME") << "";
    // Two ids together with the marker of "ME" make this the account's own master folder. The
    // chosen p2 is not among the ids and does not change that.
    markerIds = {"a", "b"};
    dialog->SetFieldText(EField::kMergePath, master);
    dialog->Ok();
    EXPECT_EQ(host.LastText(), "Selected path is your Master Project Folder");
    EXPECT_TRUE(Requests("connect-project").empty());

    // Every method reaches the agent as its option.
    markerIds.clear();
    const std::string plain = Folder("Plain", true);
    // With no ids and no marker the merge goes ahead without a question. Requests pile up over the
    // rounds, so back() picks the newest, and the PS_FAILED answer ends each wait so that the next
    // Ok() can send again.
    for (auto [method, option] : {std::pair{"0", "2"}, {"1", "1"}, {"2", "0"}}) {
        dialog->SetMergeMethod(method);
        dialog->SetFieldText(EField::kMergePath, plain);
        dialog->Ok();
        ASSERT_FALSE(Requests("connect-project").empty());
        EXPECT_EQ(Requests("connect-project").back()["merge-option"], option) << method;
        Answer("connect-project", "p2", "PS_FAILED");
    }
}

// The list is emptied before the dialog is made. Choosing create is ignored under the policy even
// when it is called directly, not just greyed out, and choosing sync stays on the chooser because
// the count of available projects is zero.
TEST_F(ProjectFolderDialogTest, ChooserWithNothingToSyncWarnsAndPolicyBlocksCreate) {
    NotSubscribed({});
    SFolderDialogSettings settings;
    settings.preventProjectCreation = true;
    auto dialog = Make(settings);
    dialog->OpenChooser();
    EXPECT_FALSE(dialog->CreateChoiceEnabled());
    dialog->ChooseCreate();
    EXPECT_EQ(dialog->Window(), EWindow::kChooser);
    dialog->ChooseSync();
    Pump();
    EXPECT_EQ(dialog->Window(), EWindow::kChooser);
    EXPECT_EQ(host.LastText(), "No projects available to sync (all projects are already synced)");
}

TEST_F(ProjectFolderDialogTest, TeamUsersAreAskedForAndArriveSorted) {
    auto dialog = Make();
    // The request goes out while the dialog is being built, before a window is opened.
    const auto asked = Requests("sync-lists");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (projects::TAgentEvent{{"command", "sync-lists"}, {"list-name", "users"}}));
    // The loop finds the matching post among the others, to check which agent it was addressed to.
    for (const auto& posted : port.Posted) {
        if (posted.Values == asked[0]) {
            EXPECT_EQ(posted.AgentId, "1");
        }
    }
    port.Deliver("sync_response",
                 {{"command", "sync-lists"}, {"lid", "users"}, {"items", R"([{"id":"1","nm":"b","mail":"m"},{"id":"2","nm":"a"}])"}});
    // The entry without "mail" is kept, and the list is sorted on arrival: "b" was delivered
    // first, "a" is read first.
    ASSERT_EQ(dialog->Users().size(), 2u);
    EXPECT_EQ(dialog->Users()[0].name, "a");
    port.Deliver("sync_response", {{"command", "sync-lists"}, {"lid", "users"}, {"items", "[{"}});
    EXPECT_EQ(dialog->Users().size(), 2u);
}

// The dialog is destroyed in the middle of a wait. Its registration at the port and its time-out
// must go with it: a late success would otherwise reach a dead object, and 200 seconds is well
// past the limit of about 180.
TEST_F(ProjectFolderDialogTest, DestroyedDialogLeavesNothingBehind) {
    auto dialog = Make();
    dialog->OpenChooser();
    dialog->ChooseSync();
    Pump();
    dialog->SetProject(*list->projectWithId("p1"));
    dialog->BrowsedFolder(EField::kExportPath, Folder("Work"));
    dialog->Ok();
    dialog.reset();
    Answer("subscribe", "p1", "PS_SUCCEEDED");
    Advance(200);
    EXPECT_EQ(host.closed, 0);
    EXPECT_TRUE(host.alerts.empty());
}

}  // namespace
}  // namespace velko::prefpane
