/*
 * Drives the transfers and restore windows from the agent's events down to the widgets, with fakes
 * standing in for the sender, the accounts and the file revealer. Each fixture test feeds named
 * events through the real dispatcher, moves a virtual clock past the controllers' refresh delay,
 * and then reads table cells, labels and tabs as a user would see them. Since refreshes are
 * coalesced on loop timers, a check made before the clock moves can still see the old widgets. The
 * last test stands apart and exercises the file manager fallback on a private D-Bus session.
 */
#include "client/statusapp/transfers/TransferWindows.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <fstream>

#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/events/testing/Fakes.h"
#include "client/statusapp/transfers/FileManagerReveal.h"
#include "client/statusapp/transfers/RestoreWindow.h"
#include "client/statusapp/transfers/TransfersWindow.h"
#include "client/statusapp/transfers/testing/FakeTransferPorts.h"
#include "common/contract/AgentEvents.h"
#include "common/system/testing/PrivateBus.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using namespace velko::statusapp::testing;

// The members' order matters: the clock precedes the loop that points to it, the journal precedes
// the fakes that write to it, and the windows come last so that they are destroyed while the loop,
// dispatcher and ports still exist.
class TransferWindowsTest : public ::testing::Test {
protected:
    TransferWindowsTest() : m_Loop(&m_Clock), m_Sender(m_J), m_Ui(m_J) {
        // The application has to exist before Start(), which makes the two windows only when it
        // finds a QApplication; without it TransfersWindow() would return null.
        ui::testing::UiTestApp();
        m_Accounts.folder = m_Dir.Path();
        // The LAN server list is null here, so both LAN tables count zero rows even when their tab
        // is shown.
        m_Windows = std::make_unique<CTransferWindows>(
            m_Loop, m_Dispatcher, STransferWindowsPorts{&m_Sender, &m_Ui, &m_Accounts, &m_Revealer, nullptr});
        m_Windows->Start();
    }

    // The agent id goes both into the dictionary, where the handlers read it, and to the
    // dispatcher as its own argument. It is set after the pairs, so it replaces an id given among
    // them.
    void Event(const std::string& name, const TEventPairs& pairs, const std::string& agentId = "1") {
        NotificationDictionary dict;
        for (const auto& p : pairs) dict.SetString(p.first, p.second);
        dict.SetString(contract::events::kAgentIdKey, agentId);
        m_Dispatcher.NotifyAgentEvent(name, dict, agentId);
    }
    // Moves the virtual time, tells the loop about it and then makes one pass without waiting, in
    // which the timers that have come due run. No real time is spent.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }
    // A cell without an item reads as an empty string, so a missing cell fails the comparison
    // instead of crashing the test.
    static QString Cell(QTableWidget* t, int r, int c) { return t->item(r, c) ? t->item(r, c)->text() : QString(); }

    velko::testing::CTempFolder m_Dir;
    platform::CVirtualClock m_Clock{1000.0, 800000000.0};
    platform::CEventLoop m_Loop;
    client::CAgentEventDispatcher m_Dispatcher;
    SJournal m_J;
    CFakeSender m_Sender;
    CFakeUi m_Ui;
    CFakeTransfersAccounts m_Accounts;
    CFakeRevealer m_Revealer;
    std::unique_ptr<CTransferWindows> m_Windows;
};

TEST_F(TransferWindowsTest, TheBackupTabShowsRowsProgressAndTheCompletedRecord) {
    CTransfersWindow* w = m_Windows->TransfersWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Tabs()->count(), 2);  // sync and backup; no LAN servers without the debug tab
    EXPECT_EQ(w->Tabs()->tabText(0), "Sync");
    Event("store_status", {{"total-bytes", "4096"}, {"total-files", "1"}});
    Event("store_file_start", {{"filename", "/home/u/Docs/a.txt"}, {"file-id", "7"}, {"size", "4096"}});
    Event("store_progress", {{"file-id", "7"}, {"count", "1024"}});
    // 0.3 s is just past the controller's 0.25 s delay, so the requests gathered from the three
    // events are drawn in one refresh.
    Advance(0.3);
    QTableWidget* store = w->Table(ETransfersTable::kStore);
    ASSERT_EQ(store->rowCount(), 1);
    EXPECT_EQ(Cell(store, 0, 0), "/home/u/Docs");
    EXPECT_EQ(Cell(store, 0, 1), "a.txt");
    // 1024 of 4096 bytes; the same two numbers are the bar's value and maximum below.
    EXPECT_EQ(Cell(store, 0, 2), "1.0 KB of 4.0 KB");
    EXPECT_EQ(Cell(store, 0, 3), "team1");
    EXPECT_FALSE(w->Progress()->isHidden());
    EXPECT_EQ(w->Progress()->maximum(), 4096);
    EXPECT_EQ(w->Progress()->value(), 1024);
    // The end event carries the counters too: all 4096 bytes and the one file are stored, so
    // nothing is pending and the label turns to the completed text.
    Event("store_file_end", {{"file-id", "7"}, {"result", "0"}, {"total-bytes", "4096"}, {"total-files", "1"},
                             {"stored-bytes", "4096"}, {"stored-files", "1"}});
    Advance(0.3);
    EXPECT_EQ(store->rowCount(), 0);
    QTableWidget* done = w->Table(ETransfersTable::kCompletedStore);
    ASSERT_EQ(done->rowCount(), 1);
    EXPECT_EQ(Cell(done, 0, 2), "a.txt");
    EXPECT_EQ(Cell(done, 0, 3), "4.0 KB");
    EXPECT_EQ(w->TimeLeftLabel()->text(), "Backup Complete");
}

TEST_F(TransferWindowsTest, TabsFollowTheSettingsWithoutReopening) {
    CTransfersWindow* w = m_Windows->TransfersWindow();
    m_Accounts.sync = false;
    m_Accounts.debugTab = true;
    // No Advance() is needed: this hint makes the controller reread the accounts and tell the view
    // about the tabs at once, outside the coalesced refresh.
    m_Windows->Transfers().NotifyAgentSettings(0x1, "1");
    ASSERT_EQ(w->Tabs()->count(), 2);
    EXPECT_EQ(w->Tabs()->tabText(0), "Backup");
    EXPECT_EQ(w->Tabs()->tabText(1), "LAN Servers");
    m_Accounts.sync = true;
    m_Windows->Transfers().NotifyAgentSettings(0x4000, "1");
    EXPECT_EQ(w->Tabs()->count(), 3);
    EXPECT_EQ(w->Tabs()->tabText(0), "Sync");
}

TEST_F(TransferWindowsTest, SyncRowsShowDirectionAndTheDoubleClickRevealsAnExistingFile) {
    const std::string project = m_Dir.MakeFolder("Projects/Alpha");
    // The project is made known before the file starts, so that the row can show "Alpha" and a
    // name inside the project in place of the full folder.
    m_Windows->Transfers().ProjectsListUpdated({{project, "Alpha"}});
    Event("sync_dw_file_start", {{"filename", project + "/in.txt"}, {"file-id", "d"}, {"size", "10"}});
    Advance(0.3);
    QTableWidget* sync = m_Windows->TransfersWindow()->Table(ETransfersTable::kSync);
    ASSERT_EQ(sync->rowCount(), 1);
    EXPECT_EQ(sync->item(0, 0)->data(Qt::AccessibleTextRole).toString(), "inbound");
    EXPECT_FALSE(sync->item(0, 0)->icon().isNull());
    EXPECT_EQ(Cell(sync, 0, 1), "Alpha");
    EXPECT_EQ(Cell(sync, 0, 2), "in.txt");
    // The file has to be on disk before the double click, because the controller checks that the
    // path exists before it reveals it.
    std::ofstream(project + "/in.txt") << "0123456789";
    Event("sync_dw_file_end", {{"file-id", "d"}, {"result", "0"}});
    Advance(0.3);
    QTableWidget* done = m_Windows->TransfersWindow()->Table(ETransfersTable::kCompletedSync);
    ASSERT_EQ(done->rowCount(), 1);
    emit done->cellDoubleClicked(0, 2);
    EXPECT_EQ(m_Revealer.revealed, std::vector<std::string>{project + "/in.txt"});
}

TEST_F(TransferWindowsTest, RestoreWindowCancelsAndTheMenuItemFollowsTheRestores) {
    CRestoreWindow* w = m_Windows->RestoreWindow();
    EXPECT_FALSE(w->CancelButton()->isEnabled());
    EXPECT_EQ(w->StatusLine()->text(), "No restore in progress");
    EXPECT_FALSE(m_Windows->RestoreMenuItemVisible());
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/R"}, {"file-count", "2"}, {"byte-count", "200"}});
    Event("restore_file", {{"restore-id", "r1"}, {"file-id", "f"}, {"filename", "/R/a"}, {"size", "100"}});
    Event("restore_transfered", {{"file-id", "f"}, {"chunk-size", "25"}});
    // One file of 100 bytes has received 25, hence "25" in the first column, while the status line
    // counts whole files and still says 0 of 2.
    Advance(1);
    EXPECT_TRUE(m_Windows->RestoreMenuItemVisible());
    ASSERT_EQ(w->TransfersTable()->rowCount(), 1);
    EXPECT_EQ(Cell(w->TransfersTable(), 0, 0), "25");
    EXPECT_EQ(Cell(w->TransfersTable(), 0, 1), "a");
    EXPECT_EQ(Cell(w->TransfersTable(), 0, 2), "25 B");
    EXPECT_EQ(w->StatusLine()->text(), "Restored 0 of 2 files");
    ASSERT_TRUE(w->CancelButton()->isEnabled());
    // Emptied so that the first line after the click is the cancel request, not something posted
    // by the events above.
    m_J.lines.clear();
    w->CancelButton()->click();
    ASSERT_FALSE(m_J.lines.empty());
    EXPECT_EQ(m_J.lines[0], "post 1 cancel_restore restore-id=r1");
    // Menu item and button are checked without moving the clock: cancelling has to take effect in
    // the same call.
    EXPECT_FALSE(m_Windows->RestoreMenuItemVisible());
    EXPECT_FALSE(w->CancelButton()->isEnabled());
    Event("restore_show_status", {}, "0");
    EXPECT_TRUE(w->isVisible());
    w->hide();
}

TEST_F(TransferWindowsTest, RecentlySyncedEntriesRevealOnlyListedFilesThatExist) {
    const std::string file = m_Dir.Path() + "/arrived.txt";
    std::ofstream(file) << "x";
    Event("sync_item", {{"op", "22"}, {"path", file}});
    // This path is listed like the first, though no such file was made; existence is checked when
    // an entry is revealed, not when it is added.
    Event("sync_item", {{"op", "22"}, {"path", m_Dir.Path() + "/gone.txt"}});
    EXPECT_EQ(m_Windows->RecentlySynced().size(), 2u);
    m_Windows->RevealRecentlySynced(file);
    m_Windows->RevealRecentlySynced(m_Dir.Path() + "/gone.txt");
    // Not in the list, so it is refused before the disk is looked at, whether or not the file
    // exists.
    m_Windows->RevealRecentlySynced("/etc/passwd");
    EXPECT_EQ(m_Revealer.revealed, std::vector<std::string>{file});
}

TEST(FileManagerReveal, WithoutAFileManagerOnTheBusTheFolderOpensInstead) {
    // A private bus keeps a file manager running on the user's own session from answering the
    // call.
    if (!velko::testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    ui::testing::UiTestApp();
    std::vector<std::string> fallbacks;
    CFileManagerRevealer revealer([&](const std::string& path) { fallbacks.push_back(path); });
    // The space in the path shows that the fallback gets the plain path back, not an escaped form
    // of it.
    revealer.RevealFile("/tmp/some file.txt");
    QElapsedTimer timer;
    // The fallback may come later, through the Qt event loop, so events are pumped until it
    // arrives or ten seconds have passed; a timeout then shows as an empty list below.
    timer.start();
    while (fallbacks.empty() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(fallbacks, std::vector<std::string>{"/tmp/some file.txt"});
}

}  // namespace
}  // namespace velko::statusapp
