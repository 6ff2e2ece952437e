// The import window's logic against real folders, a recording agent port and a virtual clock:
// the checks on a request, the database it prepares, the hand-over to the agent, the agent's
// events up to the summary, and stopping.
#include "client/statusapp/import/ProjectLoaderController.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/common/projects/testing/RecordingPort.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using projects::TAgentEvent;
using velko::testing::CTempFolder;
using velko::testing::Exists;

// Stands in for the app's project list, with names and accepted root paths that a test can change.
class CFakeProjects : public IImportProjects {
public:
    std::string ProjectName(const std::string& id) const override {
        auto it = Names.find(id);
        return it == Names.end() ? std::string() : it->second;
    }
    bool IsProjectRoot(const std::string& path) const override { return Roots.count(path) != 0; }
    void RequestProjects() override { ++Requests; }

    std::map<std::string, std::string> Names{{"p1", "Alpha"}, {"p2", "Beta"}};
    std::set<std::string> Roots;
    int Requests = 0;
};

// Keeps only the latest display, so an assertion on Shown sees the state after the last Update.
// Alerts pile up instead, so their counts run over the whole test.
class CFakeView : public IProjectLoaderView {
public:
    void Update(const SImportDisplay& display) override { Shown = display; }
    void Show() override { Visible = true; }
    void Hide() override { Visible = false; }
    // Holds the callback back, so the controller returns from raising the alert before the answer
    // comes. A test picks that moment by calling Answer.
    void ShowAlert(const SImportAlert& alert, std::function<void(int)> done) override {
        Alerts.push_back(alert);
        Pending = std::move(done);
    }
    // button is an index into the alert's Buttons: for the stop question 0 is "Yes" and 1 is "No".
    void Answer(int button) {
        auto done = std::move(Pending);
        // Pending is emptied before the callback runs, because the callback may raise another
        // alert, as a refused stop does. Clearing it afterwards would lose that second alert's
        // callback.
        Pending = nullptr;
        ASSERT_TRUE(done);
        done(button);
    }

    SImportDisplay Shown;
    bool Visible = false;
    std::vector<SImportAlert> Alerts;
    std::function<void(int)> Pending;
};

class ProjectLoaderControllerTest : public ::testing::Test {
protected:
    // Makes root the one accepted project folder and lays out three source files, 5 + 5 + 70000 =
    // 70010 bytes in all.
    ProjectLoaderControllerTest() : loop(&clock), controller(port, loop, projects) {
        projects.Roots.insert(root.Path());
        controller.SetView(&view);
        source.Write("Docs/a.txt", "alpha");
        source.Write("Docs/Sub/b.txt", "beta!");
        source.Write("Docs/c.bin", std::string(70000, 'c'));
    }

    // The end of a copy is acted on only when the loop turns. Several turns let work queued by one
    // run in a later one.
    void Pump() {
        for (int i = 0; i < 3; ++i) loop.RunInMode(0, false);
    }
    // Time stands still unless a test calls this. The loop is told of the jump before it turns, so
    // that timers that have come due can fire.
    void Advance(double seconds) {
        clock.Advance(seconds);
        loop.ClockChanged();
        Pump();
    }
    // Builds a request the controller accepts. Ids and subscription requests are comma-separated
    // and paired by position: "p1,p2" with "0,<partial/>" asks for the whole of p1 and gives p2
    // the text as written.
    TAgentEvent Request(const std::string& ids = "p1", const std::string& xmls = "0") const {
        return {{"project-ids", ids}, {"subscribe-xmls", xmls}, {"path", source.File("Docs")}, {"project-root", root.Path()}};
    }
    // The replies to the requests, in order.
    std::vector<TAgentEvent> Replies() const {
        std::vector<TAgentEvent> out;
        for (const auto& p : port.Posted)
            if (p.EventName == kProjectImportResponse) out.push_back(p.Values);
        return out;
    }
    // Looks through what was posted since the last clear. A start command with the wrong agent or
    // root fails the test even though true is returned.
    bool HandedOver() const {
        for (const auto& p : port.Posted) {
            if (p.EventName == "sync_request" && p.Values.at("command") == "project-import-start") {
                EXPECT_EQ(p.AgentId, "1");
                EXPECT_EQ(p.Values.at("root-path"), root.Path());
                return true;
            }
        }
        return false;
    }
    // Starts an import and lets the loader finish.
    void Copied(const std::string& ids = "p1", const std::string& xmls = "0") {
        port.Deliver(kProjectImportStart, Request(ids, xmls));
        ASSERT_EQ(Replies().back().at("result"), "0");
        // Waiting for the thread is not enough: the hand-over happens when the loop deals with the
        // thread's end, so Pump has to come second.
        controller.WaitForLoader();
        Pump();
    }
    void Event(int number, const std::string& params) {
        port.Deliver(kProjectImportEventName, {{"event", std::to_string(number)}, {"params", params}});
    }
    // Each item, the last included, ends with the separator, since ParseImportParams drops a tail
    // without one. Processed counts stay 0.
    static std::string Stats(const std::string& id, int match, int total, int64_t matchSize, int64_t totalSize) {
        return "project_id=" + id + "\x18" "match_files=" + std::to_string(match) + "\x18" "processed_files=0\x18" +
               "total_files=" + std::to_string(total) + "\x18" "match_size=" + std::to_string(matchSize) + "\x18" +
               "processed_size=0\x18" "total_size=" + std::to_string(totalSize) + "\x18";
    }

    // Declaration order is construction order: the loop needs the clock, and the controller needs
    // the port, loop and projects. Being last, the controller is destroyed first, while the others
    // still exist.
    CTempFolder root;
    CTempFolder source;
    platform::CVirtualClock clock;
    platform::CEventLoop loop;
    projects::testing::CRecordingPort port;
    CFakeProjects projects;
    CFakeView view;
    CProjectLoaderController controller;
};

TEST(ImportParams, ItemsEndAtTheSeparatorAndValuesAtASecondEquals) {
    using TParams = std::vector<std::pair<std::string, std::string>>;
    // "b=x=y" is cut at its second equals sign to ("b", "x"), and the tail is dropped because no
    // separator ends it. The literal is split after \x18 because b is a hex digit and would
    // otherwise be read as part of the escape.
    EXPECT_EQ(ParseImportParams("a=1\x18" "b=x=y\x18" "tail=not an item"), (TParams{{"a", "1"}, {"b", "x"}}));
    EXPECT_EQ(ParseImportParams(""), TParams{});
    EXPECT_EQ(ParseImportParams("noequals\x18" "=v\x18"), (TParams{{"noequals", ""}, {"", "v"}}));
}

TEST_F(ProjectLoaderControllerTest, RequestsNamingOtherFoldersAreRefusedAndTouchNothing) {
    CTempFolder other;
    source.Write("file.txt", "x");
    root.MakeFolder("Inside");
    struct SCase {
        const char* what;
        TAgentEvent request;
    };
    // Each changed request differs from a valid one in a single key, so the refusal can be put
    // down to that key.
    auto with = [&](const char* key, const std::string& value) {
        TAgentEvent r = Request();
        r[key] = value;
        return r;
    };
    // Copying the root would take in the staging folder that the copy is being written to. One id
    // against "0,0" leaves a request without a project.
    const SCase cases[] = {
        {"root that is no project folder", with("project-root", other.Path())},
        {"missing source", with("path", source.File("missing"))},
        {"source that is a file", with("path", source.File("file.txt"))},
        {"source holding the staging folder", with("path", root.Path())},
        {"source inside the staging folder", with("path", root.File(".Import/x"))},
        {"ids and requests that do not pair", with("subscribe-xmls", "0,0")},
        {"an empty id", with("project-ids", "")},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        port.Posted.clear();
        port.Deliver(kProjectImportStart, c.request);
        ASSERT_EQ(Replies().size(), 1u);
        EXPECT_EQ(Replies()[0].at("result"), "9");
        EXPECT_FALSE(Exists(root.File(".Import")));
        EXPECT_FALSE(Exists(other.File(".Import")));
        EXPECT_FALSE(controller.IsExecuting());
        EXPECT_FALSE(view.Visible);
    }
    // A request missing a key is not answered at all.
    port.Posted.clear();
    TAgentEvent missing = Request();
    missing.erase("path");
    port.Deliver(kProjectImportStart, missing);
    EXPECT_TRUE(port.Posted.empty());
}

TEST_F(ProjectLoaderControllerTest, AnImportCopiesRecordsAndHandsOverToTheAgent) {
    port.Deliver(kProjectImportStart, Request("p1,p2", "0,<partial/>"));
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0], (TAgentEvent{{"result", "0"}}));
    EXPECT_TRUE(view.Visible);
    // The loader may already have ended on its own thread, but the progress timer runs until the
    // loop has dealt with that end. Accepting either keeps the check independent of the thread's
    // speed.
    EXPECT_TRUE(controller.IsExecuting() || controller.ProgressTimerRunning());
    EXPECT_TRUE(controller.MenuItemVisible());
    controller.WaitForLoader();
    Pump();
    EXPECT_TRUE(HandedOver());
    EXPECT_FALSE(controller.ProgressTimerRunning());
    EXPECT_FALSE(view.Shown.CancelVisible);
    EXPECT_EQ(view.Shown.Step, "Copying and Indexing...");
    // 70010 / 1024 = 68.37, shown as 68.4 KB.
    EXPECT_EQ(view.Shown.Progress.Value, "3 of 3 files (68.4 KB of 68.4 KB) - 100.0% done");

    // The database is closed for the agent and holds the projects and the copies.
    sync::CProjectImport agent;
    ASSERT_EQ(agent.Open(root.Path()), os::kSuccess);
    auto& db = agent.Connection();
    EXPECT_EQ(db.executestring("select group_concat(project_id, ',') from project_list order by id"), "p1,p2");
    const std::string whole = db.executestring("select req_xml from project_list where project_id='p1'");
    EXPECT_NE(whole.find("<project id=\"p1\" hassource=\"true\"><item id=\"p1\" include=\"1\"/>"), std::string::npos)
        << whole;
    EXPECT_EQ(db.executestring("select req_xml from project_list where project_id='p2'"), "<partial/>");
    EXPECT_EQ(db.executestring("select group_concat(path || ':' || md5 || ':' || size, ',') from "
                               "(select * from files order by path)"),
              "Docs/Sub/b.txt:" "5e6e75b0d24ebf2b4ddaddcd3a1888db:5,"
              "Docs/a.txt:2c1743a391305fbf367df8e4f069f9f9:5,"
              "Docs/c.bin:" + db.executestring("select md5 from files where path='Docs/c.bin'") + ":70000");
    agent.Halt();

    // Until the agent says otherwise, the staging folder is the agent's: a second request is busy.
    port.Posted.clear();
    port.Deliver(kProjectImportStart, Request());
    EXPECT_EQ(Replies().at(0), (TAgentEvent{{"result", "1"}, {"running", "1"}}));
    EXPECT_TRUE(Exists(root.File(".Import/import.db")));
}

TEST_F(ProjectLoaderControllerTest, ProgressIsShownEveryFifthOfASecondWhileCopying) {
    port.Deliver(kProjectImportStart, Request());
    EXPECT_TRUE(controller.ProgressTimerRunning());
    // The thread has ended, so the counts are final, but the loop has not turned since. The
    // timer's turn therefore has a predictable text to draw.
    controller.WaitForLoader();
    // Whatever the loader reached, the timer's next turn draws it.
    Advance(kImportProgressInterval);
    EXPECT_NE(view.Shown.Progress.Value.find("3 of 3 files"), std::string::npos) << view.Shown.Progress.Value;
    EXPECT_NE(view.Shown.File.Value.find("100% done"), std::string::npos) << view.Shown.File.Value;
}

TEST_F(ProjectLoaderControllerTest, ALeftOverStagingFolderIsRemovedAndTheImportProceeds) {
    // The stale file lies under the same folder name as the new copies, so its absence shows that
    // the old staging folder was removed and not merged into.
    root.Write(".Import/Docs/stale.txt", "from a killed run");
    Copied();
    EXPECT_FALSE(Exists(root.File(".Import/Docs/stale.txt")));
    EXPECT_TRUE(Exists(root.File(".Import/Docs/a.txt")));
    EXPECT_TRUE(HandedOver());
}

TEST_F(ProjectLoaderControllerTest, TwoProjectsEndInOneSummaryOverBoth) {
    Copied("p1,p2", "0,0");
    Event(kImportStarted, "project_id=p1\x18");
    EXPECT_TRUE(controller.IsExecuting());
    Event(kImportReqSubscribe, "project_id=p1\x18");
    EXPECT_EQ(view.Shown.Step, "Initializing Sync with server...");
    EXPECT_EQ(view.Shown.Project.Value, "Alpha");
    EXPECT_EQ(view.Shown.Status.Value, "Requesting file data from service...");
    // 1000 stays in bytes as it is below 1024, and 3000 / 1024 = 2.93 becomes 2.9 KB.
    Event(kImportStatistics, Stats("p1", 100, 200, 1000, 3000));
    EXPECT_EQ(view.Shown.Matched.Value, "100 of 200 files (1000 B of 2.9 KB)");
    Event(kImportFile, "project_id=p1\x18");
    EXPECT_EQ(view.Shown.Progress.Value, "1 of 200 files");
    // The first project's end is not the import's.
    Event(kImportFinished, "project_id=p1\x18");
    EXPECT_NE(view.Shown.Step, "Import Finished");
    EXPECT_TRUE(Exists(root.File(".Import")));
    Event(kImportStarted, "project_id=p2\x18");
    Event(kImportStatistics, Stats("p2", 0, 50, 0, 1000));
    Event(kImportFinished, "project_id=p2\x18");
    EXPECT_EQ(view.Shown.Step, "Import Finished");
    EXPECT_EQ(view.Shown.Project.Value, "Multiple projects");
    // Both projects' figures are added: 100 + 0 of 200 + 50 files, and 1000 + 0 of 3000 + 1000
    // bytes.
    EXPECT_EQ(view.Shown.Matched.Value, "100 of 250 files (1000 B of 3.9 KB)");
    EXPECT_EQ(view.Shown.ToBeSynced.Value, "150 of 250 files (2.9 KB of 3.9 KB)");
    // The shares go by bytes, not files: 1000 of 4000 bytes is 25%, while 100 of 250 files would
    // be 40%.
    EXPECT_EQ(view.Shown.ToBeSynced2ndLine,
              "25% of content from locally matched files. Rest 75% will be synced from service");
    EXPECT_EQ(view.Shown.Status.Value, "Project Loader completed successfully");
    EXPECT_EQ(view.Shown.HideTitle, "Close");
    EXPECT_FALSE(controller.IsExecuting());
    EXPECT_FALSE(Exists(root.File(".Import")));
    EXPECT_EQ(projects.Requests, 1);
}

TEST_F(ProjectLoaderControllerTest, ASingleProjectWithNoBytesHasNoSecondSummaryLine) {
    Copied();
    Event(kImportStarted, "project_id=p1\x18");
    // With a total of 0 bytes there is no share to work out, so the percentage line stays empty.
    Event(kImportStatistics, Stats("p1", 0, 0, 0, 0));
    Event(kImportFinished, "project_id=p1\x18");
    EXPECT_EQ(view.Shown.Project.Value, "Alpha");
    EXPECT_EQ(view.Shown.ToBeSynced2ndLine, "");
}

TEST_F(ProjectLoaderControllerTest, AnEventWithoutParamsChangesNothing) {
    Copied();
    const SImportDisplay before = view.Shown;
    port.Deliver(kProjectImportEventName, {{"event", std::to_string(kImportStarted)}});
    port.Deliver(kProjectImportEventName, {{"event", std::to_string(kImportStartFailed)}});
    EXPECT_EQ(view.Shown.Step, before.Step);
    EXPECT_TRUE(view.Alerts.empty());
    // With params the failure is told, and after the alert the import is over.
    Event(kImportSubscriptionFailed, "project_id=p1\x18");
    ASSERT_EQ(view.Alerts.size(), 1u);
    EXPECT_EQ(view.Alerts[0].Message, "Project Loader failed");
    EXPECT_EQ(view.Alerts[0].Details, "Import subscription failed.");
    view.Answer(0);
    EXPECT_FALSE(controller.IsExecuting());
    EXPECT_FALSE(view.Visible);
    EXPECT_FALSE(Exists(root.File(".Import")));
}

TEST_F(ProjectLoaderControllerTest, StopWhileCopyingRemovesTheCopiesAndNeverHandsOver) {
    port.Deliver(kProjectImportStart, Request());
    // The loader is not waited for, so the stop may come at any point of the copy or after it. The
    // end state has to be the same in each case.
    controller.StopButtonPressed();
    ASSERT_EQ(view.Alerts.size(), 1u);
    EXPECT_EQ(view.Alerts[0].Buttons, (std::vector<std::string>{"Yes", "No"}));
    view.Answer(0);
    EXPECT_FALSE(view.Visible);
    // Even when the loader had finished before the cancel reached it.
    controller.WaitForLoader();
    Pump();
    EXPECT_FALSE(HandedOver());
    EXPECT_FALSE(Exists(root.File(".Import")));
    EXPECT_FALSE(controller.IsExecuting());
    // And a new import can start.
    port.Posted.clear();
    Copied();
    EXPECT_TRUE(HandedOver());
}

TEST_F(ProjectLoaderControllerTest, TheCloseBoxAfterTheLoaderEndedButBeforeTheLoopSawItStillStops) {
    port.Deliver(kProjectImportStart, Request());
    // The thread ends; its last change waits for the loop's next turn.
    while (controller.IsExecuting()) std::this_thread::yield();
    // The thread is done, yet the timer still runs because the controller has not acted on the
    // end. Only Pump turns the loop here, which holds this gap open for the close box.
    EXPECT_TRUE(controller.ProgressTimerRunning());
    controller.WindowWillClose();
    Pump();
    EXPECT_FALSE(HandedOver());
    EXPECT_FALSE(Exists(root.File(".Import")));
    EXPECT_FALSE(controller.IsExecuting());
}

TEST_F(ProjectLoaderControllerTest, StopInTheAgentsPhaseIsRefusedAndTheImportGoesOn) {
    Copied();
    Event(kImportStarted, "project_id=p1\x18");
    controller.StopButtonPressed();
    // "Yes" to the stop question brings a second alert instead of a stop, since the agent already
    // has the import.
    view.Answer(0);
    ASSERT_EQ(view.Alerts.size(), 2u);
    EXPECT_EQ(view.Alerts[1].Message, "Operation invalid");
    EXPECT_EQ(view.Alerts[1].Details, "Unable to cancel Project Loader. Syncing phase has already started");
    view.Answer(0);
    EXPECT_TRUE(controller.IsExecuting());
    EXPECT_TRUE(Exists(root.File(".Import/import.db")));
    // "No" does nothing either.
    controller.StopButtonPressed();
    // The third alert is the question itself, so the count of 3 shows that no refusal followed the
    // "No".
    view.Answer(1);
    EXPECT_EQ(view.Alerts.size(), 3u);
}

// The two conditions are ended one at a time: the import finishes first, and only Close() then
// takes the item away.
TEST_F(ProjectLoaderControllerTest, TheMenuItemShowsWhileTheWindowIsOpenOrSomethingRuns) {
    EXPECT_FALSE(controller.MenuItemVisible());
    EXPECT_EQ(CProjectLoaderController::MenuItemTitle(), "Project loading...");
    Copied();
    controller.HideButtonPressed();
    EXPECT_TRUE(controller.MenuItemVisible());  // the agent's phase runs
    Event(kImportStarted, "project_id=p1\x18");
    Event(kImportFinished, "project_id=p1\x18");
    EXPECT_TRUE(controller.MenuItemVisible());  // not closed by the user yet
    controller.Close();
    EXPECT_FALSE(controller.MenuItemVisible());
}

}  // namespace
}  // namespace velko::statusapp
