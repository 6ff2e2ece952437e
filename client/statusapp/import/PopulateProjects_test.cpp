// The populate dialog's logic: the project line, Start's checks, handing over to a delegate or
// asking the import window and waiting 5 s (virtual clock) for its answer.
#include "client/statusapp/import/PopulateProjects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/common/projects/testing/RecordingPort.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using projects::CProject;

// Stands in for the Qt dialog and keeps the last value of each view call, while alerts pile up in
// a list so that tests can count them. The callback of ShowAlert is dropped, so an alert here is
// never answered.
class CFakeDialog : public IPopulateProjectsView {
public:
    void SetProjectName(const std::string& l, const std::string& n) override {
        Label = l;
        Name = n;
    }
    void SetLocation(const std::string& path) override { Location = path; }
    void SetStartEnabled(bool enabled) override { StartEnabled = enabled; }
    void SetWaiting(bool waiting) override { Waiting = waiting; }
    void ShowAlert(const SImportAlert& alert, std::function<void(int)>) override { Alerts.push_back(alert); }
    void CloseDialog() override { Closed = true; }

    std::string Label, Name, Location;
    // StartEnabled begins true on purpose: a test that finds it false right after building the
    // model proves that the constructor switched it off.
    bool StartEnabled = true, Waiting = false, Closed = false;
    std::vector<SImportAlert> Alerts;
};

// Sets no loader source path, so a path found on a project later must have come from the model.
CProject Project(const std::string& id, const std::string& name) {
    CProject p;
    p.setId(id);
    p.setName(name);
    return p;
}

class PopulateProjectsTest : public ::testing::Test {
protected:
    PopulateProjectsTest() : loop(&clock) {}
    // Moving the clock fires nothing by itself. The loop is told of the new time and then run for
    // three passes without waiting, so due timers run, along with work they queue.
    void Advance(double seconds) {
        clock.Advance(seconds);
        loop.ClockChanged();
        for (int i = 0; i < 3; ++i) loop.RunInMode(0, false);
    }

    velko::testing::CTempFolder source;
    platform::CVirtualClock clock;
    // Declared after clock because it is built with a pointer to it, and is therefore destroyed
    // before it.
    platform::CEventLoop loop;
    projects::testing::CRecordingPort port;
    CFakeDialog dialog;
    std::vector<std::pair<std::vector<CProject>, std::string>> started;
    // Records the request in place of starting an import, so a test can check both the projects
    // and the path.
    CPopulateProjects::TStarter starter = [this](const std::vector<CProject>& p, const std::string& path) {
        started.emplace_back(p, path);
    };
};

TEST_F(PopulateProjectsTest, TheProjectLineAndStartFollowTheChoice) {
    CPopulateProjects model(port, loop, dialog, starter);
    EXPECT_FALSE(dialog.StartEnabled);
    model.SetProjectsList({Project("p1", "Alpha")});
    EXPECT_EQ(dialog.Label, "Project being synced:");
    EXPECT_EQ(dialog.Name, "Alpha");
    model.SetProjectsList({Project("p1", "Alpha"), Project("p2", "Beta")});
    EXPECT_EQ(dialog.Label, "Projects being synced:");
    // With more than one project the line shows a fixed phrase in place of the names.
    EXPECT_EQ(dialog.Name, "multiple projects");
    model.LocationChanged("/x");
    // "/x" is enough to enable Start: the field only has to be non-empty here, and the path itself
    // is checked when Start is pressed.
    EXPECT_TRUE(dialog.StartEnabled);
    model.LocationChanged("");
    EXPECT_FALSE(dialog.StartEnabled);
    model.FolderChosen(source.Path());
    EXPECT_EQ(dialog.Location, source.Path());
    // The model sets the field and enables Start itself; the fake dialog sends no text change
    // back.
    EXPECT_TRUE(dialog.StartEnabled);
}

TEST_F(PopulateProjectsTest, APathThatDoesNotExistIsRefused) {
    CPopulateProjects model(port, loop, dialog, starter);
    model.SetProjectsList({Project("p1", "Alpha")});
    model.LocationChanged(source.File("missing"));
    model.Start();
    ASSERT_EQ(dialog.Alerts.size(), 1u);
    EXPECT_EQ(dialog.Alerts[0].Message, "Unable to start Project Loader.");
    EXPECT_EQ(dialog.Alerts[0].Details, "Path " + source.File("missing") + " is invalid");
    EXPECT_FALSE(dialog.Alerts[0].Critical);
    EXPECT_TRUE(started.empty());
    // A refused path leaves the dialog open, so the user can correct it and press Start again.
    EXPECT_FALSE(dialog.Closed);
}

TEST_F(PopulateProjectsTest, WithADelegateTheProjectsGoThereAndNoEventIsSent) {
    std::vector<CProject> handed;
    CPopulateProjects model(port, loop, dialog, starter, [&](const std::vector<CProject>& p) { handed = p; });
    model.SetProjectsList({Project("p1", "Alpha"), Project("p2", "Beta")});
    model.FolderChosen(source.Path());
    model.Start();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].projectLoaderSourcePath(), source.Path());
    // Only the first project carries the source path, so a delegate has to read it from there.
    EXPECT_FALSE(handed[1].projectLoaderSourcePath());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(port.Posted.empty());
    EXPECT_TRUE(dialog.Closed);
}

TEST_F(PopulateProjectsTest, WithoutADelegateItWaitsForTheImportWindowsAnswer) {
    CPopulateProjects model(port, loop, dialog, starter);
    model.SetProjectsList({Project("p1", "Alpha")});
    model.FolderChosen(source.Path());
    // An answer nobody waits for is not this dialog's.
    port.Deliver(kProjectImportResponse, {{"result", "0"}});
    // Start has not been pressed, so even a successful result "0" must leave the dialog open.
    EXPECT_FALSE(dialog.Closed);

    model.Start();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].second, source.Path());
    EXPECT_TRUE(dialog.Waiting);
    // Busy elsewhere: the dialog stays, usable again.
    port.Deliver(kProjectImportResponse, {{"result", "1"}, {"running", "1"}});
    // A result of "1" ends the wait without closing, which is what makes the second Start below
    // possible.
    EXPECT_FALSE(dialog.Waiting);
    EXPECT_FALSE(dialog.Closed);
    model.Start();
    port.Deliver(kProjectImportResponse, {{"result", "0"}});
    EXPECT_TRUE(dialog.Closed);
    // The second request is answered with "0", which both closes the dialog and ends the model's
    // wait.
    EXPECT_FALSE(model.Waiting());
}

TEST_F(PopulateProjectsTest, NoAnswerWithinFiveSecondsIsATimeout) {
    CPopulateProjects model(port, loop, dialog, starter);
    model.SetProjectsList({Project("p1", "Alpha")});
    model.FolderChosen(source.Path());
    model.Start();
    // Stops a tenth of a second short, at 4.9 of 5 seconds, to show that the timeout does not fire
    // early; the next Advance reaches the limit exactly.
    Advance(kPopulateRequestTimeout - 0.1);
    EXPECT_TRUE(dialog.Alerts.empty());
    EXPECT_TRUE(dialog.Waiting);
    Advance(0.1);
    ASSERT_EQ(dialog.Alerts.size(), 1u);
    EXPECT_EQ(dialog.Alerts[0].Message, "Project Loader failed");
    EXPECT_EQ(dialog.Alerts[0].Details, "Request timeout.");
    EXPECT_EQ(dialog.Alerts[0].Buttons, std::vector<std::string>{"Close"});
    EXPECT_FALSE(dialog.Waiting);
    // A timeout ends the wait but keeps the dialog, so the request can be made again.
    EXPECT_FALSE(dialog.Closed);
}

}  // namespace
}  // namespace velko::statusapp
