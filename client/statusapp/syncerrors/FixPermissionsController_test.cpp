/*
 * Drives the controller from outside with agent events and button calls, and checks what it sends
 * and shows. Events pass through a real dispatcher, and timers run on a real loop with a virtual
 * clock, so no test waits in real time. The fake sender, host and view write into one shared
 * journal, which lets a test check the order of calls across them. The controller's first list
 * request lands there during SetUp, so tests that count lines clear the journal first.
 */
#include "client/statusapp/syncerrors/FixPermissionsController.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "client/statusapp/events/testing/Fakes.h"
#include "common/contract/AgentEvents.h"
#include "platform/clock/Clock.h"

namespace velko::statusapp {
namespace {

using namespace sync::perms;
using namespace sync;
using statusapp::testing::CFakeSender;
using statusapp::testing::SJournal;

// Tests change the public fields to alter the environment. There is no master folder at first, so
// the controller starts without a drop folder.
class CFakeHost : public IFixPermissionsHost {
public:
    explicit CFakeHost(SJournal& j) : m_J(j) {}
    bool SyncEnabled() const override { return sync; }
    std::optional<std::string> MasterProjectFolder() const override { return master; }
    bool FolderExists(const std::string& path) const override { return existing.count(path) != 0; }
    // The trailing slash gives SendForSolving something to strip.
    std::string DesktopFolder() const override { return "/home/u/Schreibtisch/"; }
    void SetPermissionsViolation(bool on) override { flag = on; }
    bool SplitPath(const std::string& path, std::optional<std::string>& project, std::string& relative) const override {
        // Only paths under this ten-character prefix belong to a project: "/home/u/P/a.txt" gives
        // "Alpha" and "a.txt", while "/home/u/Q/c.txt" is refused.
        if (path.rfind("/home/u/P/", 0) != 0) return false;
        project = "Alpha";
        relative = path.substr(10);
        return true;
    }
    void RevealPath(const std::string& path) override { m_J.Add("reveal " + path); }

    bool sync = true;
    std::optional<std::string> master;
    std::set<std::string> existing;
    bool flag = false;
    SJournal& m_J;
};

// Hiding and the sheet calls go to the journal because their order matters; reloads are only
// counted, and the button states keep the last values set.
class CFakeView : public IFixPermissionsView {
public:
    explicit CFakeView(SJournal& j) : m_J(j) {}
    void ReloadRows() override { ++reloads; }
    void SetButtons(bool fix, bool all, bool allEnabled) override {
        fixEnabled = fix;
        allChecked = all;
        allEnabledState = allEnabled;
    }
    void Present() override { shown = true; }
    void Hide() override { shown = false; m_J.Add("hide window"); }
    bool IsShown() const override { return shown; }
    void ShowActionSheet(const std::string& d) override { m_J.Add("sheet " + d); }
    void CloseActionSheet() override { m_J.Add("sheet closed"); }

    int reloads = 0;
    bool shown = false, fixEnabled = false, allChecked = false, allEnabledState = false;
    SJournal& m_J;
};

// The order of the actions matters, as the save and discard choices take the first match.
CViolationPtr Make(int64_t id, const std::string& path, EPermissionsDenied reason, std::vector<EActionType> actions) {
    CViolationPtr v(new CViolation(id, path, "", PERM_VIEW, reason));
    for (EActionType a : actions) v->AddAction(a);
    return v;
}

// Uses the list's own Serialize, so the answers have the format that the controller's Unserialize
// reads.
std::string ListText(const std::vector<CViolationPtr>& violations) {
    CViolationList list;
    for (const auto& v : violations) list.Add(v);
    std::ostringstream out;
    list.Serialize(out);
    return out.str();
}

// The journal's form of a list request: target, event name, then the pairs in the order they were
// passed.
const std::string kListRequest = "post 0 sync_request command=permissions-violations-list disable-move=0";

// The order of the members matters: the fakes need the journal, the loop needs the clock, and the
// controller comes last so that it is destroyed before the objects it refers to.
struct SFixture : ::testing::Test {
    platform::CVirtualClock clock{1000.0, 800000000.0};
    platform::CEventLoop loop{&clock};
    client::CAgentEventDispatcher dispatcher;
    SJournal journal;
    CFakeSender sender{journal};
    CFakeHost host{journal};
    CFakeView view{journal};
    std::unique_ptr<CFixPermissionsController> controller;

    void SetUp() override {
        controller = std::make_unique<CFixPermissionsController>(loop, dispatcher, sender, host);
        controller->SetView(&view);
    }
    // Sent through the dispatcher rather than to a handler, so the registrations and event names
    // are tested too.
    void Event(const std::string& name, const std::vector<std::pair<std::string, std::string>>& pairs) {
        NotificationDictionary d;
        for (const auto& [k, v] : pairs) d.SetString(k, v);
        dispatcher.NotifyAgentEvent(name, d, std::string("1"));
    }
    void Answer(const std::string& text) {
        Event(contract::events::kSyncResponse,
              {{"command", "permissions-violations-list"}, {"permissions-violation", text}});
    }
    std::string Sample() {
        return ListText({Make(1, "/home/u/P/a.txt", UPDATE_PERMISSIONS_DENIED, {ACTION_MOVE_DOWNLOAD, ACTION_DELETE_DOWNLOAD}),
                         Make(2, "/home/u/P/b.txt", DELETE_PERMISSIONS_DENIED, {ACTION_DELETE}),
                         Make(3, "/home/u/Q/c.txt", ACCESS_DENIED, {ACTION_MOVE})});
    }
    // The loop must be told that the clock has moved; the run with a zero timeout then fires the
    // timers that are due and returns.
    void Advance(double seconds) {
        clock.Advance(seconds);
        loop.ClockChanged();
        loop.RunInMode(0, false);
    }
};

TEST_F(SFixture, CreationAsksForTheListOnlyWithTwoWaySync) {
    EXPECT_EQ(journal.lines, std::vector<std::string>{kListRequest});
    host.sync = false;
    journal.lines.clear();
    // A second controller is needed because the request is made in the constructor, and the
    // fixture's one was built with sync on.
    CFixPermissionsController off(loop, dispatcher, sender, host);
    EXPECT_TRUE(journal.lines.empty());
}

TEST_F(SFixture, ASameListRefreshChangesNothingAndKeepsAnUntick) {
    Answer(Sample());
    ASSERT_EQ(controller->NumberOfViolations(), 3u);
    EXPECT_TRUE(host.flag);
    EXPECT_EQ(controller->RowValue(0, "project"), "Alpha");
    EXPECT_EQ(controller->RowValue(0, "file"), "a.txt");
    EXPECT_EQ(controller->RowValue(0, "issue"), "Update not allowed");
    EXPECT_EQ(controller->RowValue(2, "issue"), "File locked by another user");
    // This path lies in no project, so the whole of it is shown.
    EXPECT_EQ(controller->RowValue(2, "file"), "/home/u/Q/c.txt");
    controller->SetRowChecked(1, false);
    EXPECT_EQ(controller->RowValue(1, "checkbox"), "0");
    // Two of the three rows are still ticked: enough for Fix, not for select-all.
    EXPECT_TRUE(view.fixEnabled);
    EXPECT_FALSE(view.allChecked);
    const int reloads = view.reloads;
    Answer(Sample());
    // An equal list must not reload the rows, and the untick of row 1 must survive the merge.
    EXPECT_EQ(view.reloads, reloads);
    EXPECT_EQ(controller->RowValue(1, "checkbox"), "0");

    // Changed fixes for item 1: the agent's selection wins there.
    controller->SetRowChecked(0, false);
    Answer(ListText({Make(1, "/home/u/P/a.txt", UPDATE_PERMISSIONS_DENIED, {ACTION_DELETE_DOWNLOAD}),
                     Make(2, "/home/u/P/b.txt", DELETE_PERMISSIONS_DENIED, {ACTION_DELETE}),
                     Make(3, "/home/u/Q/c.txt", ACCESS_DENIED, {ACTION_MOVE})}));
    EXPECT_EQ(view.reloads, reloads + 1);
    EXPECT_EQ(controller->List().Violations()[0]->m_Selected, ACTION_DELETE_DOWNLOAD);
    EXPECT_EQ(controller->RowValue(1, "checkbox"), "0");
}

TEST_F(SFixture, FiveViolationEventsWithinTheDelayGiveOneRequest) {
    journal.lines.clear();
    for (int i = 0; i < 5; ++i) {
        Event(contract::events::kPermissionsViolations, {});
        // Each step is shorter than the 0.4 s delay, so the next event always finds the timer
        // still pending.
        Advance(0.09);
    }
    // By now 0.45 s have passed since the first event. A timer that was not restarted would have
    // fired at 0.4 s.
    EXPECT_TRUE(journal.lines.empty());
    // The last event came at 0.36 s, so the request is due at 0.76 s; this step reaches 0.84 s.
    Advance(0.39);
    EXPECT_EQ(journal.lines, std::vector<std::string>{kListRequest});
    // The timer fires once and does not repeat.
    Advance(5);
    EXPECT_EQ(journal.lines.size(), 1u);
    // Closing cancels a pending request.
    Event(contract::events::kPermissionsViolations, {});
    controller->Close();
    Advance(1);
    EXPECT_EQ(journal.lines.size(), 1u);
}

// The text is cut three bytes into the third violation, so decoding fails after two have been
// read. The controller must catch the failure and still merge those two.
TEST_F(SFixture, ATruncatedListKeepsTheViolationsBeforeTheCut) {
    const std::string whole = Sample();
    const std::string two = ListText({Make(1, "/home/u/P/a.txt", UPDATE_PERMISSIONS_DENIED, {ACTION_MOVE_DOWNLOAD, ACTION_DELETE_DOWNLOAD}),
                                      Make(2, "/home/u/P/b.txt", DELETE_PERMISSIONS_DENIED, {ACTION_DELETE})});
    // The third violation's text starts where the two-violation text's body ends (same header
    // length: the counts have one digit each).
    Answer(whole.substr(0, two.size() + 3));
    EXPECT_EQ(controller->NumberOfViolations(), 2u);
    Answer("garbage");
    // Here the fault comes before the first violation, so an empty list is merged and the old
    // entries go.
    EXPECT_EQ(controller->NumberOfViolations(), 0u);
}

TEST_F(SFixture, ItemReportsRemoveRowsOrFetchTheList) {
    Answer(Sample());
    view.shown = true;
    journal.lines.clear();
    // This report removes item 2 from the local list without a new request. Its path starts no
    // fetch either, as there is no drop folder.
    Event(contract::events::kSyncItem, {{"item_id", "2"}, {"status", "0"}, {"op", "0"}, {"path", "/home/u/P/b.txt"}});
    EXPECT_EQ(controller->NumberOfViolations(), 2u);
    EXPECT_TRUE(journal.lines.empty());
    // Item 1 is listed too, but this status calls for a new list instead of a removal.
    Event(contract::events::kSyncItem, {{"item_id", "1"}, {"status", "3"}, {"op", "0"}});
    EXPECT_EQ(journal.lines, std::vector<std::string>{kListRequest});
    journal.lines.clear();
    Event(contract::events::kSyncItem, {{"item_id", "99"}, {"status", "6"}, {"op", "2"}});
    Event(contract::events::kSyncItem, {{"item_id", "99"}, {"status", "6"}, {"op", "1"}});
    // Item 99 is not in the list, and only one of its two reports leads to a request.
    EXPECT_EQ(journal.lines, std::vector<std::string>{kListRequest});
    // The last violations resolved: popups hidden, icon off, window closed.
    journal.lines.clear();
    // These two reports carry no op and still remove their items.
    Event(contract::events::kSyncItem, {{"item_id", "1"}, {"status", "7"}});
    Event(contract::events::kSyncItem, {{"item_id", "3"}, {"status", "1"}});
    EXPECT_FALSE(host.flag);
    EXPECT_FALSE(view.shown);
    // The notification is withdrawn while the removal is handled; the window closes at the end of
    // HandleSyncItem, so its line comes second.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"post 1 show_message id=sync-perms-prj- hide=1", "hide window"}));
}

TEST_F(SFixture, FixOffersTheDesktopUntilPersonalDocumentsExists) {
    Answer(Sample());
    journal.lines.clear();
    controller->FixClicked();
    ASSERT_EQ(journal.lines.size(), 1u);
    // Only the desktop text contains this quoted word, so finding it shows which text was chosen.
    EXPECT_NE(journal.lines[0].find("\"Desktop\""), std::string::npos);
    controller->SaveClicked();
    ASSERT_EQ(journal.lines.size(), 3u);
    EXPECT_NE(journal.lines[1].find("command=fix-permissions-list"), std::string::npos);
    EXPECT_NE(journal.lines[1].find("default-folder=/home/u/Schreibtisch"), std::string::npos);
    // The request is posted before the sheet closes.
    EXPECT_EQ(journal.lines[2], "sheet closed");

    host.master = "/home/u/Lorvane";
    host.existing = {"/home/u/Lorvane/Personal Documents"};
    // The host's new master folder has no effect until the controller is told that the settings
    // changed. The existing folder must be exactly the master path plus "/Personal Documents".
    controller->NotifyAgentSettings();
    journal.lines.clear();
    controller->FixClicked();
    EXPECT_NE(journal.lines[0].find("\"Personal Documents\" Project"), std::string::npos);
    controller->DiscardClicked();
    // Discard: every chosen violation gets its discard action; the list goes with the drop folder.
    EXPECT_EQ(controller->List().Violations()[0]->m_Selected, ACTION_DELETE_DOWNLOAD);
    EXPECT_EQ(controller->List().Violations()[2]->m_Selected, ACTION_NONE);  // only a move offered
    EXPECT_NE(journal.lines[1].find("default-folder=/home/u/Lorvane/Personal Documents"), std::string::npos);
}

TEST_F(SFixture, WithoutSaveActionsFixSendsAtOnceAndClosingRestoresDefaults) {
    Answer(ListText({Make(2, "/home/u/P/b.txt", DELETE_PERMISSIONS_DENIED, {ACTION_DELETE})}));
    journal.lines.clear();
    // The only action offered is a delete, so there is nothing to save: one request goes out and
    // no sheet is shown.
    controller->FixClicked();
    ASSERT_EQ(journal.lines.size(), 1u);
    // rfind with position 0 tests for a prefix, so the list text and the folder after it are left
    // unchecked.
    EXPECT_EQ(journal.lines[0].rfind("post 1 sync_request command=fix-permissions-list", 0), 0u);

    controller->SelectAll(false);
    EXPECT_FALSE(view.fixEnabled);
    // Select-all must stay usable when nothing is ticked, or the rows could not be ticked again
    // with it.
    EXPECT_TRUE(view.allEnabledState);
    controller->SelectAll(true);
    EXPECT_TRUE(view.allChecked);
    controller->SetRowChecked(0, false);
    controller->Close();
    // Close has put the unticked row back on its default action.
    EXPECT_EQ(controller->RowValue(0, "checkbox"), "1");
    controller->DoubleClickRow(0);
    EXPECT_EQ(journal.lines.back(), "reveal /home/u/P/b.txt");
    // With an empty list the select-all box is disabled as well, unlike after SelectAll(false).
    Answer(ListText({}));
    EXPECT_FALSE(view.allEnabledState);
    EXPECT_FALSE(view.fixEnabled);
}

}  // namespace
}  // namespace velko::statusapp
