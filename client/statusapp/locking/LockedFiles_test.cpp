#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>

#include "client/collaboration/testing/CollabFixture.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/locking/LockedFilesController.h"
#include "client/statusapp/locking/LockedFilesWindow.h"

namespace velko::statusapp {
namespace {

using collab::TEventValues;

// Keeps the paths in call order, so a test can show both which file was revealed and that no other
// was.
class CRecordingRevealer : public IFileRevealer {
public:
    void RevealFile(const std::string& path) override { revealed.push_back(path); }
    std::vector<std::string> revealed;
};

class CountingView : public ILockedFilesView {
public:
    void Reload() override { ++reloads; }
    void BringToFront() override { ++raised; }
    void CloseWindow() override { ++closed; }
    int reloads = 0, raised = 0, closed = 0;
};

// The agent's report of a file's lock: status 2 ours, 3 ours with the unlock pending, 1 another
// user's, 0 unlocked.
TEventValues Item(const std::string& item, const std::string& path, int lock) {
    // Only the lock status varies between tests. The item id ties reports together: a second
    // report for "1" with lock 0 takes away the row that the first one added.
    return {{"path", path}, {"item_id", item}, {"lock", std::to_string(lock)}, {"status", "0"},
            {"locktime", "1700000000"}, {"lock_holder_id", "u-1"}, {"agent-id", "1"}};
}

class LockedFilesRules : public ::testing::Test {
protected:
    LockedFilesRules() {
        SProjectNames names;
        // The prefix is 11 characters long, so "/sync/team/a.docx" becomes "a.docx". A path
        // shorter than the prefix would make substr throw, so test paths must lie under it.
        names.relativePath = [](const std::string& path) { return path.substr(std::string("/sync/team/").size()); };
        names.projectName = [](const std::string&) { return std::string("team"); };
        m_Controller = std::make_unique<CLockedFilesController>(m_World.lockedFiles, m_World.agent, names, m_Revealer);
        m_Controller->SetView(&m_View);
    }
    void Report(const TEventValues& item) { m_World.lockedFiles.HandleEvent("sync_item", item); }
    // Returns the paths of the unlock requests posted since the last call and empties the agent's
    // record, so each check sees only its own step. Requests of other kinds are skipped but
    // cleared too. An unlock request must go to agent "1" and hold exactly two values, the command
    // and the path.
    std::vector<std::string> Unlocked() {
        std::vector<std::string> paths;
        for (const auto& posted : m_World.agent.posted) {
            if (posted.name != "sync_request" || collab::Value(posted.values, "command") != "unlock") continue;
            EXPECT_EQ(posted.agentId, "1");
            EXPECT_EQ(posted.values.size(), 2u);
            paths.push_back(collab::Value(posted.values, "path"));
        }
        m_World.agent.posted.clear();
        return paths;
    }

    // Members are destroyed in reverse order, so the controller, declared last, goes before the
    // world, revealer and view it was given.
    collab::testing::CCollabWorld m_World;
    CRecordingRevealer m_Revealer;
    CountingView m_View;
    std::unique_ptr<CLockedFilesController> m_Controller;
};

TEST_F(LockedFilesRules, OwnLocksOnlyWithPendingUnlockListedButNotSelectable) {
    Report(Item("1", "/sync/team/b.docx", 2));
    Report(Item("2", "/sync/team/a.docx", 3));
    Report(Item("3", "/sync/team/c.docx", 1));  // another user's: not in this window
    ASSERT_EQ(m_Controller->RowCount(), 2u);
    // a.docx was reported second but is row 0, so row indexes do not follow the order of the
    // reports.
    const SLockedFileRow pending = m_Controller->Row(0);
    EXPECT_EQ(pending.path, "/sync/team/a.docx");
    EXPECT_EQ(pending.relativePath, "a.docx");
    EXPECT_EQ(pending.project, "team");
    EXPECT_EQ(pending.team, "team-1");
    EXPECT_EQ(pending.lockTime, 1700000000);
    EXPECT_FALSE(pending.selectable);
    EXPECT_TRUE(m_Controller->Row(1).selectable);

    // Select all ticks the selectable row only; the pending one cannot be ticked by hand either.
    m_Controller->setConnected(true);
    m_Controller->selectAllClicked(true);
    m_Controller->setTicked(0, true);
    EXPECT_FALSE(m_Controller->Row(0).ticked);
    EXPECT_TRUE(m_Controller->Row(1).ticked);
    // The box counts selectable rows only: one of one is ticked here, although the list has two
    // rows.
    EXPECT_TRUE(m_Controller->SelectAllChecked());
    EXPECT_TRUE(m_Controller->SelectAllEnabled());
    m_Controller->unlockFiles();
    EXPECT_EQ(Unlocked(), std::vector<std::string>{"/sync/team/b.docx"});

    // Only pending rows left: nothing to select.
    Report(Item("1", "/sync/team/b.docx", 3));
    EXPECT_FALSE(m_Controller->SelectAllEnabled());
    EXPECT_FALSE(m_Controller->SelectAllChecked());
    EXPECT_FALSE(m_Controller->UnlockEnabled());
}

// Runs one controller through all cases in turn. The button needs both a connection and at least
// one tick, while the select-all box depends on the ticks alone: with three ticks and no
// connection the button is off and the box is on.
TEST_F(LockedFilesRules, UnlockButtonFollowsTicksAndConnection) {
    Report(Item("1", "/sync/team/a.docx", 2));
    Report(Item("2", "/sync/team/b.docx", 2));
    Report(Item("3", "/sync/team/c.docx", 2));
    struct Case {
        bool connected;
        std::vector<size_t> ticked;
        bool enabled;
        bool allChecked;
    };
    const Case cases[] = {
        {true, {}, false, false},
        {true, {1}, true, false},
        {false, {1}, false, false},
        {false, {0, 1, 2}, false, true},
        {true, {0, 1, 2}, true, true},
    };
    for (const auto& c : cases) {
        // Clears the ticks left by the case before. This and the ticking below run under the
        // previous case's connection state, so the fourth case also shows that ticks are accepted
        // while disconnected.
        m_Controller->selectAllClicked(false);
        for (size_t row : c.ticked) m_Controller->setTicked(row, true);
        m_Controller->setConnected(c.connected);
        EXPECT_EQ(m_Controller->UnlockEnabled(), c.enabled) << c.ticked.size() << " connected " << c.connected;
        EXPECT_EQ(m_Controller->SelectAllChecked(), c.allChecked) << c.ticked.size();
        // Disconnected, the button's action sends nothing either.
        m_Controller->unlockFiles();
        // Three ticks give three requests when connected and none when disconnected.
        EXPECT_EQ(Unlocked().size(), c.connected ? c.ticked.size() : 0u);
    }
}

TEST_F(LockedFilesRules, OneRequestPerTickedFileAndRowsGoOnlyWhenTheAgentReportsThem) {
    Report(Item("1", "/sync/team/a.docx", 2));
    Report(Item("2", "/sync/team/b.docx", 2));
    Report(Item("3", "/sync/team/c.docx", 2));
    m_Controller->setConnected(true);
    m_Controller->setTicked(0, true);
    m_Controller->setTicked(2, true);
    m_Controller->unlockFiles();
    EXPECT_EQ(Unlocked(), (std::vector<std::string>{"/sync/team/a.docx", "/sync/team/c.docx"}));
    // Sending the requests removes nothing; a row goes only when the agent reports its file
    // unlocked.
    EXPECT_EQ(m_Controller->RowCount(), 3u);
    // The agent reports a.docx unlocked and c.docx waiting for its upload: both lose their tick.
    Report(Item("1", "/sync/team/a.docx", 0));
    Report(Item("3", "/sync/team/c.docx", 3));
    // a.docx has gone, which leaves b.docx and the pending c.docx. b.docx was never ticked and
    // c.docx lost its tick, so the button is off.
    ASSERT_EQ(m_Controller->RowCount(), 2u);
    EXPECT_FALSE(m_Controller->Row(0).ticked);
    EXPECT_FALSE(m_Controller->Row(1).ticked);
    EXPECT_FALSE(m_Controller->UnlockEnabled());
    EXPECT_EQ(m_View.closed, 0);
}

TEST_F(LockedFilesRules, WindowClosesWithTheLastLockAndTheMenuItemFollowsTheCount) {
    EXPECT_FALSE(m_Controller->MenuItemVisible());
    Report(Item("1", "/sync/team/a.docx", 2));
    EXPECT_TRUE(m_Controller->MenuItemVisible());
    EXPECT_EQ(m_Controller->MenuItemTitle(), "1 locked file...");
    Report(Item("2", "/sync/team/b.docx", 3));
    // A lock whose unlock is pending still counts, both in the title and for keeping the window
    // open.
    EXPECT_EQ(m_Controller->MenuItemTitle(), "2 locked files...");
    m_Controller->show();
    EXPECT_EQ(m_View.raised, 1);
    Report(Item("1", "/sync/team/a.docx", 0));
    // One lock is left, so the window stays; the close call comes once, when the count falls from
    // one to zero.
    EXPECT_EQ(m_View.closed, 0);
    Report(Item("2", "/sync/team/b.docx", 0));
    EXPECT_EQ(m_View.closed, 1);
    EXPECT_FALSE(m_Controller->MenuItemVisible());
}

// With a single row, -1 and 1 lie just outside the valid range on either side. Both must be
// ignored, so the only path recorded comes from row 0.
TEST_F(LockedFilesRules, DoubleClickRevealsTheRowsFileOnly) {
    Report(Item("1", "/sync/team/a.docx", 2));
    m_Controller->onDoubleClick(-1);
    m_Controller->onDoubleClick(1);
    m_Controller->onDoubleClick(0);
    EXPECT_EQ(m_Revealer.revealed, std::vector<std::string>{"/sync/team/a.docx"});
}

TEST_F(LockedFilesRules, WindowDrawsPendingRowsDisabledAndForwardsTicks) {
    // Qt widgets need an application object before they are constructed, so this has to come
    // before the window.
    velko::ui::testing::UiTestApp();
    // Detaches the counting view; the window registers itself in its constructor and unregisters
    // in its destructor, which runs before the fixture is torn down.
    m_Controller->SetView(nullptr);
    Report(Item("1", "/sync/team/a.docx", 3));
    Report(Item("2", "/sync/team/b.docx", 2));
    CLockedFilesWindow window(*m_Controller);
    m_Controller->setConnected(true);
    m_Controller->show();
    QTableWidget* table = window.Table();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_FALSE(table->item(0, CLockedFilesWindow::kCheckbox)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(table->item(0, CLockedFilesWindow::kPath)->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(table->item(1, CLockedFilesWindow::kCheckbox)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(table->item(1, CLockedFilesWindow::kPath)->text(), "b.docx");
    EXPECT_FALSE(window.UnlockButton()->isEnabled());
    // A change made outside Reload takes the same route as a user's click: itemChanged, then
    // setTicked. The item is fetched anew at each use because a Reload replaces the items.
    table->item(1, CLockedFilesWindow::kCheckbox)->setCheckState(Qt::Checked);
    EXPECT_TRUE(m_Controller->Row(1).ticked);
    EXPECT_TRUE(window.UnlockButton()->isEnabled());
    // b.docx is the only selectable row, so ticking it alone fills the select-all box.
    EXPECT_TRUE(window.SelectAll()->isChecked());
    window.UnlockButton()->click();
    EXPECT_EQ(Unlocked(), std::vector<std::string>{"/sync/team/b.docx"});
    m_Controller->setConnected(false);
    EXPECT_FALSE(window.UnlockButton()->isEnabled());
    // Losing the connection only disables the button; the window closes when the last lock is
    // reported gone.
    EXPECT_TRUE(window.isVisible());
    Report(Item("1", "/sync/team/a.docx", 0));
    Report(Item("2", "/sync/team/b.docx", 0));
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace velko::statusapp
