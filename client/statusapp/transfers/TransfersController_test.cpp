/*
 * Drives a transfers controller with fake agent events and a virtual clock, then checks the texts,
 * counters, lists and refresh masks that result. An event passes through the dispatcher straight
 * into the controller's handler, so rows and rates can be checked at once. Texts and view updates
 * come from a delayed refresh, so a test first moves the clock, usually by 0.3 s, which is more
 * than the quarter second between refreshes. Posts to the settings program collect in a journal
 * shared with the fake sender, and Posts() empties it.
 */
#include "client/statusapp/transfers/TransfersController.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/statusapp/events/testing/Fakes.h"
#include "client/statusapp/transfers/testing/FakeTransferPorts.h"
#include "common/contract/AgentEvents.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

using namespace velko::statusapp::testing;

// Keeps one entry per call, so a test can tell a single refresh that carries several bits from
// several refreshes with one bit each.
class CRecordingView : public ITransfersView {
public:
    void Update(unsigned parts) override { updates.push_back(parts); }
    void BringToFront() override { ++raised; }
    std::vector<unsigned> updates;
    int raised = 0;
};

class TransfersTest : public ::testing::Test {
protected:
    TransfersTest() : m_Loop(&m_Clock), m_Sender(m_J) {
        // The folder has to be set before Start(), which reads the saved journal; a fresh
        // temporary folder means the lists begin empty.
        m_Accounts.folder = m_Dir.Path();
        m_Controller = std::make_unique<CTransfersController>(
            m_Loop, m_Dispatcher, STransfersPorts{&m_Sender, &m_Accounts, &m_Revealer, nullptr});
        m_Controller->SetView(&m_View);
        m_Controller->Start();
    }

    // Numbers travel as strings too, so the handlers' parsing is exercised. The agent id is
    // written after the pairs and therefore wins over one given in them. The loop is not run here:
    // whatever a timer does waits for Advance().
    void Event(const std::string& name, const TEventPairs& pairs, const std::string& agentId = "1") {
        NotificationDictionary dict;
        for (const auto& p : pairs) dict.SetString(p.first, p.second);
        dict.SetString(contract::events::kAgentIdKey, agentId);
        m_Dispatcher.NotifyAgentEvent(name, dict, agentId);
    }
    // Moving the clock alone fires nothing. The loop must be told of the change and then run once,
    // with no waiting, before due timers call the controller.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }
    // Taking the lines also clears them, so a second call returns just what was posted in between.
    // Call it once before the step under test to drop earlier posts.
    std::vector<std::string> Posts() {
        std::vector<std::string> out;
        for (auto& line : std::exchange(m_J.lines, {})) out.push_back(line);
        return out;
    }

    // Order matters here: the clock and the journal come before the loop and the sender that are
    // built on them, and the controller comes last so that it is destroyed first, while the loop,
    // dispatcher, ports and view it points to still exist.
    velko::testing::CTempFolder m_Dir;
    platform::CVirtualClock m_Clock{1000.0, 800000000.0};
    platform::CEventLoop m_Loop;
    client::CAgentEventDispatcher m_Dispatcher;
    SJournal m_J;
    CFakeSender m_Sender;
    CFakeTransfersAccounts m_Accounts;
    CFakeRevealer m_Revealer;
    CRecordingView m_View;
    std::unique_ptr<CTransfersController> m_Controller;
};

// A count of 1 catches both a forgotten and a doubled registration. The second loop can still ask
// for the names because EventNames() is static, and the count of 0 proves that the destructor
// unregistered.
TEST_F(TransfersTest, EveryEventOfTheTableHasOneHandlerUntilTheControllerGoes) {
    for (const std::string& name : CTransfersController::EventNames()) {
        EXPECT_EQ(m_Dispatcher.HandlerCount(name), 1u) << name;
    }
    m_Controller.reset();
    for (const std::string& name : CTransfersController::EventNames()) {
        EXPECT_EQ(m_Dispatcher.HandlerCount(name), 0u) << name;
    }
}

TEST_F(TransfersTest, TenProgressReportsWithinAQuarterSecondGiveOneRefresh) {
    Event("store_status", {{"total-bytes", "100000"}, {"total-files", "2"}, {"stored-bytes", "0"}, {"stored-files", "0"}});
    Event("store_file_start", {{"filename", "/h/a"}, {"file-id", "7"}, {"size", "50000"}, {"start-offset", "0"}});
    // Lets the refresh caused by the two setup events happen first, so that it is not counted
    // among those of the progress reports.
    Advance(0.3);
    const unsigned before = m_Controller->BackupRefreshes();
    m_View.updates.clear();
    for (int i = 0; i < 10; ++i) {
        Event("store_progress", {{"file-id", "7"}, {"count", "1000"}});
        Advance(0.02);
    }
    // Ten steps of 0.02 s make 0.2 s, still short of the 0.25 s delay counted from the first
    // report; the next 0.1 s brings it to 0.3 s and the one refresh runs.
    EXPECT_EQ(m_Controller->BackupRefreshes(), before);
    Advance(0.1);
    EXPECT_EQ(m_Controller->BackupRefreshes(), before + 1);
    // One mask holds both bits. The completed table is not in it because no file has ended. The
    // value below is 10 reports of 1000 bytes.
    EXPECT_EQ(m_View.updates, std::vector<unsigned>{kViewBackupInfo | kViewStoreTable});
    EXPECT_EQ(m_Controller->ProgressValue(), 10000);
    EXPECT_EQ(m_Controller->StoreList().ActiveList()[0]->Processed(), 10000);
}

TEST_F(TransfersTest, TheBackupEstimateUsesTheSafetyFactorAndTheOverheadPerFile) {
    m_Accounts.safetyFactor = 0.5;
    m_Accounts.overhead = 2;
    m_Controller->LoadProperties();
    Event("speed_status", {{"output", "800000"}, {"outputmax", "1000000"}, {"inputmax", "1000000"}});
    Event("store_status",
          {{"total-bytes", "5000000"}, {"total-files", "3"}, {"stored-bytes", "0"}, {"stored-files", "0"}});
    Event("store_file_start", {{"filename", "/h/a"}, {"file-id", "7"}, {"size", "1000"}, {"start-offset", "0"}});
    Advance(0.3);
    // The limit counts here, not the current speed: 5000000 / (1000000 * 0.5) = 10 s for the
    // bytes, plus 3 files * 2 s overhead = 16 s.
    EXPECT_EQ(m_Controller->BackupSecondsLeft(), std::optional<int64_t>(16));
    // The speed shown is the measured 800000 bytes per second divided by 1000, while sizes use
    // 1024: 5000000 / 1048576 gives 4.8 MB.
    EXPECT_EQ(m_Controller->TimeLeftText(), "16 seconds (800.0 KB per second)");
    EXPECT_EQ(m_Controller->ProgressText(), "3 files (4.8 MB) pending backup of 4.8 MB total");
    EXPECT_FALSE(m_Controller->ProgressHidden());
}

TEST_F(TransfersTest, SilenceOrANextUploadTimeShowsTheNoSpeedText) {
    Event("speed_status", {{"output", "800000"}, {"outputmax", "1000000"}, {"inputmax", "1000000"}});
    Event("store_status", {{"total-bytes", "5000000"}, {"total-files", "3"}});
    Event("store_file_start", {{"filename", "/h/a"}, {"file-id", "7"}, {"size", "1000"}});
    Advance(15.1);
    // A status report does not end the silence: it asks for a refresh, yet the text still says
    // there is no speed 15.1 s after the file started.
    Event("store_status", {{"total-bytes", "5000000"}, {"total-files", "3"}});
    Advance(0.3);
    EXPECT_EQ(m_Controller->TimeLeftText(), "--- (0 KB per second)");
    // New progress ends the silence, so the second no-speed text can come only from the next
    // upload time in the following report.
    Event("store_progress", {{"file-id", "7"}, {"count", "10"}});
    Event("store_status", {{"total-bytes", "5000000"}, {"total-files", "3"}, {"next-upload-timestamp", "1800000000"}});
    Advance(0.3);
    EXPECT_EQ(m_Controller->TimeLeftText(), "--- (0 KB per second)");
    EXPECT_NE(m_Controller->BannedFilesText().find("Start of next upload: "), std::string::npos);
}

TEST_F(TransfersTest, BackedUpListShowsCompleteAndWarningsComeFromTheAgent) {
    Event("store_status", {{"total-bytes", "10"}, {"total-files", "1"}, {"stored-bytes", "10"}, {"stored-files", "1"}});
    // Requests the refresh directly. With stored equal to total nothing is pending, so the bar
    // hides and the text counts 0 files rather than 1 of 1.
    m_Controller->RequestUpdate(1);
    Advance(0.3);
    EXPECT_TRUE(m_Controller->ProgressHidden());
    EXPECT_EQ(m_Controller->TimeLeftText(), "Backup Complete");
    EXPECT_EQ(m_Controller->ProgressText(), "0 files pending backup of 0 total");
    Event("store_status", {{"total-bytes", "20"}, {"total-files", "2"}, {"stored-bytes", "10"}, {"stored-files", "1"},
                           {"banned-files", "1"}, {"warn-url", "https://x"}, {"info-url", "https://y"}});
    Advance(0.3);
    EXPECT_EQ(m_Controller->BannedFilesText(), "1 banned file. ");
    // The report carries an address but no warning text, and the controller then supplies this
    // general sentence.
    EXPECT_EQ(m_Controller->WarnMsgText(), "There is a problem. ");
    EXPECT_EQ(m_Controller->ProgressValue(), 0);  // a problem address holds the bar at 0
}

TEST_F(TransfersTest, AReport12SecondsAfterThePreviousClearsTheRateWindow) {
    m_Controller->ProjectsListUpdated({{"/p", "P"}});
    Event("sync_up_file_start", {{"filename", "/p/a"}, {"file-id", "u"}, {"size", "100000"}});
    Event("sync_up_progress", {{"file-id", "u"}, {"count", "100"}});
    Advance(1);
    Event("sync_up_progress", {{"file-id", "u"}, {"count", "200"}});
    Advance(2);
    Event("sync_up_progress", {{"file-id", "u"}, {"count", "300"}});
    // The newest second is slot 0 and older ones move up: 300 now, 200 two seconds ago in slot 2,
    // 100 three seconds ago in slot 3. Slot 1 had no report.
    EXPECT_EQ(m_Controller->UploadRates().Slots()[0], 300);
    EXPECT_EQ(m_Controller->UploadRates().Slots()[2], 200);
    EXPECT_EQ(m_Controller->UploadRates().Slots()[3], 100);
    // 12 s is longer than the ten slots reach, so none of the old counts may survive, not even by
    // wrapping round into a slot.
    Advance(12);
    Event("sync_up_progress", {{"file-id", "u"}, {"count", "50"}});
    std::array<int64_t, 10> expected{};
    expected[0] = 50;
    EXPECT_EQ(m_Controller->UploadRates().Slots(), expected);
}

TEST_F(TransfersTest, FilesPerSecondStartsAtTwoAndNeverDecreases) {
    CFilesPerSecond rate;
    EXPECT_EQ(rate.Rate(), 2);
    // 50 files within one 10 s bucket, then the next bucket begins: 50 / 10 = 5.
    for (int i = 0; i < 50; ++i) rate.FileFinished(1000 + i / 10);
    rate.FileFinished(1011);
    EXPECT_EQ(rate.Rate(), 5);
    // The bucket that began at 1011 holds a single file, far below 5 per second, and the rate must
    // keep its earlier value.
    rate.FileFinished(1021);
    EXPECT_EQ(rate.Rate(), 5);
}

TEST_F(TransfersTest, SyncTextsAndTheTimeLeftGoToTheSettingsProgram) {
    Event("speed_status", {{"output", "0"}, {"outputmax", "1000"}, {"inputmax", "2000"}});
    Advance(0.3);
    // Drops the post caused by the speed report, so the comparison below sees only what the sync
    // report caused.
    Posts();
    Event("sync_status", {{"send-count", "4"}, {"send-size", "10000"}, {"receive-count", "1"}, {"receive-size", "2000"}});
    Advance(0.3);
    EXPECT_EQ(m_Controller->OutboundText(), "4 files 9.8 KB");
    EXPECT_EQ(m_Controller->InboundText(), "1 file 2.0 KB");
    // Uploads: 4 / 2 + 10000 / 1000 = 12 s; downloads: 1 / 2 + 2000 / 2000 = 1 s.
    EXPECT_EQ(m_Controller->SyncTimeLeftText(), "--- (0 KB per second)");
    // The estimate exists, but with an output speed of 0 the text has no time to show. The
    // settings program gets exactly the text the window shows.
    EXPECT_EQ(Posts(), std::vector<std::string>{"post 0 progress-info-update time-left=--- (0 KB per second)"});
    Event("sync_status", {{"send-count", "0"}, {"send-size", "0"}, {"receive-count", "0"}, {"receive-size", "0"}});
    Advance(0.3);
    EXPECT_EQ(m_Controller->SyncTimeLeftText(), "");
    // The empty text is posted as well; otherwise the settings program would keep showing the old
    // one.
    EXPECT_EQ(Posts(), std::vector<std::string>{"post 0 progress-info-update time-left="});
}

TEST_F(TransfersTest, ADisconnectClearsBackupRowsAndReloadsTheCountersFromTheQuotaFiles) {
    Event("store_status", {{"total-bytes", "100"}, {"total-files", "2"}});
    Event("store_file_start", {{"filename", "/h/a"}, {"file-id", "7"}, {"size", "10"}});
    Event("store_status", {{"total-bytes", "100"}, {"total-files", "2"}, {"banned-files", "3"}});
    // The pair is total bytes, then stored bytes. It differs from the 100 reported above, so the
    // check proves that the counters were read again.
    m_Accounts.quota = {{"1", {9000, 4000}}};
    m_Controller->NotifyConnectionStatus(1, 0, "1");
    EXPECT_TRUE(m_Controller->StoreList().ActiveList().empty());
    EXPECT_EQ(m_Controller->StoreList().TotalBytes(), 9000);
    EXPECT_EQ(m_Controller->StoreList().StoredBytes(), 4000);
    // A later change to status 4 must leave the reloaded counters as they are until the agent
    // reports new ones.
    m_Controller->NotifyConnectionStatus(4, 0, "1");
    EXPECT_EQ(m_Controller->StoreList().TotalBytes(), 9000);
}

TEST_F(TransfersTest, SyncEventsFeedTheListAndUnknownIdsChangeNothing) {
    Event("sync_dw_file_start", {{"filename", "/p/a"}, {"file-id", "d"}, {"size", "100"}, {"changedby", "Ann"}});
    Event("sync_dw_progress", {{"file-id", "d"}, {"chunk-size", "100"}});
    Event("sync_dw_file_end", {{"file-id", "d"}, {"result", "0"}});
    // An end for an id that never started adds no completed row, and neither does the op below
    // that is not a number; hence exactly 2 rows.
    Event("sync_up_file_end", {{"file-id", "nope"}, {"result", "3"}, {"sent", "5"}});
    Event("sync_cache_status", {{"filename", "/p/b"}, {"push-status", "copy"}, {"copied", "5"}, {"size", "10"}});
    Event("sync_item", {{"op", "17"}, {"path", "/p/c"}});
    Event("sync_item", {{"op", "not a number"}, {"path", "/p/d"}});
    const auto& done = m_Controller->SyncList().CompleteList();
    ASSERT_EQ(done.size(), 2u);
    // Newest first: the sync item came after the download and stands at row 0. For such an item
    // the size column holds the name of the operation.
    EXPECT_EQ(done[0].size, "Lock File");
    EXPECT_EQ(done[1].size, "100 B (Ann)");
    // The finished download has left the active list. The remaining row comes from the cache
    // report, which creates one without a file start.
    ASSERT_EQ(m_Controller->SyncList().ActiveList().size(), 1u);
    EXPECT_EQ(m_Controller->SyncList().ActiveList()[0]->Status(), CFileSyncStatus::kCopying);
}

TEST_F(TransfersTest, TheJournalIsSavedEvery300SecondsWhenChangedAndAtTheEnd) {
    const std::string log = m_Dir.Path() + "/sync_log.plist";
    Event("sync_item", {{"op", "3"}, {"path", "/p/c"}});
    // The save interval runs from Start(), not from the change: nothing is written at 299 s, and
    // the file exists at 301 s.
    Advance(299);
    EXPECT_FALSE(std::ifstream(log).good());
    Advance(2);
    EXPECT_TRUE(std::ifstream(log).good());
    std::remove(log.c_str());
    // Passes the second tick at 600 s. The file was removed by hand, so its absence shows that an
    // unchanged journal is not written again.
    Advance(300);
    EXPECT_FALSE(std::ifstream(log).good());  // nothing changed since
    Event("sync_item", {{"op", "4"}, {"path", "/p/d"}});
    m_Controller->ApplicationWillTerminate();
    EXPECT_TRUE(std::ifstream(log).good());
    // The next start reads it back.
    CTransfersController again(m_Loop, m_Dispatcher, STransfersPorts{&m_Sender, &m_Accounts, &m_Revealer, nullptr});
    again.Start();
    EXPECT_EQ(again.SyncList().CompleteList().size(), 2u);
}

TEST_F(TransfersTest, DoubleClickRevealsOnlyFilesThatExist) {
    const std::string file = m_Dir.Path() + "/restored.txt";
    std::ofstream(file) << "x";
    m_Controller->SyncList().AddJournalEntry(26, file, "", "1");
    m_Controller->SyncList().AddJournalEntry(26, m_Dir.Path() + "/gone.txt", "", "1");
    // Rows are newest first: row 0 is the missing file, row 1 the existing one, and row 7 lies
    // beyond the list. Only row 1 reveals something; the backup row below gives the second entry.
    m_Controller->SyncRowDoubleClicked(0);
    m_Controller->SyncRowDoubleClicked(1);
    m_Controller->SyncRowDoubleClicked(7);
    Event("store_file_start", {{"filename", file}, {"file-id", "7"}, {"size", "1"}});
    Event("store_file_end", {{"file-id", "7"}, {"result", "0"}, {"total-files", "1"}, {"stored-files", "1"}});
    m_Controller->StoredRowDoubleClicked(0);
    EXPECT_EQ(m_Revealer.revealed, (std::vector<std::string>{file, file}));
}

TEST_F(TransfersTest, ShowAndTheSettingsProgramsButtonBringTheWindowForwardWithFreshTabs) {
    m_Accounts.sync = false;
    m_Accounts.debugTab = true;
    Event("store_show_status", {}, "0");
    EXPECT_EQ(m_View.raised, 1);
    EXPECT_FALSE(m_Controller->SyncTab());
    EXPECT_TRUE(m_Controller->LanServersTab());
    m_Accounts.sync = true;
    // Tab settings are cached: this hint does not concern them, so the change made above stays
    // unseen until the hint 0x4000 makes the controller load the properties again.
    m_Controller->NotifyAgentSettings(0x2, "1");
    EXPECT_FALSE(m_Controller->SyncTab());
    m_Controller->NotifyAgentSettings(0x4000, "1");
    EXPECT_TRUE(m_Controller->SyncTab());
}

}  // namespace
}  // namespace velko::statusapp
