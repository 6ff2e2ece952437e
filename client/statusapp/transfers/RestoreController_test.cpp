/*
 * Drives a CRestoreController from outside: text events enter through the dispatcher as an agent's
 * would, and results are read from the controller's getters and from a shared journal. The fake
 * sender and the fake popup interface both write to that journal, so posts and popups show up as
 * text lines that the tests pick out by prefix. Time comes from a virtual clock, which gives
 * speeds and estimates exact expected values. Each test gets its own fixture, with the controller
 * already started and the journal emptied.
 */
#include "client/statusapp/transfers/RestoreController.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/statusapp/events/testing/Fakes.h"
#include "client/statusapp/transfers/testing/FakeTransferPorts.h"
#include "common/contract/AgentEvents.h"

namespace velko::statusapp {
namespace {

using namespace velko::statusapp::testing;

// Member order matters here. The clock, loop, dispatcher, journal and ports are declared before
// the controller, so they are built first and destroyed after it, as the controller requires of
// the things it points to.
class RestoreTest : public ::testing::Test {
protected:
    RestoreTest() : m_Loop(&m_Clock), m_Sender(m_J), m_Ui(m_J) {
        m_Controller = std::make_unique<CRestoreController>(m_Loop, m_Dispatcher,
                                                            SRestorePorts{&m_Sender, &m_Ui, &m_Accounts});
        m_Controller->Start();
        // Drops whatever Start() wrote, so a test sees just the lines its own events cause.
        m_J.lines.clear();
    }

    // Delivers one agent event synchronously. The agent id goes both into the dictionary and to
    // the dispatcher as an argument, so the two agree; pass "2" to act as a second agent.
    void Event(const std::string& name, const TEventPairs& pairs, const std::string& agentId = "1") {
        NotificationDictionary dict;
        for (const auto& p : pairs) dict.SetString(p.first, p.second);
        dict.SetString(contract::events::kAgentIdKey, agentId);
        m_Dispatcher.NotifyAgentEvent(name, dict, agentId);
    }
    // Moves the virtual time first, then tells the loop, then runs it with a zero timeout so that
    // due timers fire without real waiting. A timer would not be seen as due if the loop ran
    // before the clock moved.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }
    std::vector<std::string> Lines(const std::string& prefix) {
        std::vector<std::string> out;
        // rfind with position 0 matches at the start of the line only, so "post" does not pick up
        // a line that merely contains the word.
        for (const auto& l : m_J.lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    platform::CVirtualClock m_Clock{1000.0, 800000000.0};
    platform::CEventLoop m_Loop;
    client::CAgentEventDispatcher m_Dispatcher;
    SJournal m_J;
    CFakeSender m_Sender;
    CFakeUi m_Ui;
    CFakeTransfersAccounts m_Accounts;
    std::unique_ptr<CRestoreController> m_Controller;
};

TEST_F(RestoreTest, AResumedRestoreCountsOnlyWhatRemains) {
    Event("restore_resume", {{"restore-id", "r1"}, {"path", "/home/u/Restore"}, {"file-count", "100"},
                             {"byte-count", "10000000000"}, {"transfers-completed", "40"},
                             {"bytes-completed", "4000000000"}});
    EXPECT_EQ(m_Controller->FileCount(), 100);
    EXPECT_EQ(m_Controller->FilesCompleted(), 40);
    // File counts keep the whole restore (40 of 100), but the byte total covers what is still to
    // come: 10000000000 - 4000000000 = 6000000000.
    EXPECT_EQ(m_Controller->TotalSize(), 6000000000LL);
    EXPECT_TRUE(m_Controller->MenuItemVisible());
    EXPECT_TRUE(m_Controller->CancelEnabled());
    EXPECT_EQ(Lines("post").back(),
              "post 1 restore_progress processed=40 count=100 estimate=0 remaining=6000000000");
}

TEST_F(RestoreTest, AFileCompletedByChunksIsNotCountedAgainByItsEnd) {
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/R"}, {"file-count", "2"}, {"byte-count", "300"}});
    Event("restore_file", {{"restore-id", "r1"}, {"file-id", "f1"}, {"filename", "/R/sub/a.txt"}, {"size", "100"},
                           {"start-offset", "40"}});
    // The start offset counts as already received: 40 + 60 reaches the size of 100, so this chunk
    // completes the file and takes it out of the transfers before its end event arrives.
    Event("restore_transfered", {{"file-id", "f1"}, {"chunk-size", "60"}});
    EXPECT_EQ(m_Controller->FilesCompleted(), 1);
    EXPECT_TRUE(m_Controller->Transfers().empty());
    Event("restore_file_end", {{"file-id", "f1"}, {"success", "1"}});
    EXPECT_EQ(m_Controller->FilesCompleted(), 1);
    EXPECT_EQ(m_Controller->FindRestore("r1")->FilesCompleted(), 1);
    // Stops the test here on a mismatch, since the next lines index the first record.
    ASSERT_EQ(m_Controller->Completed().size(), 1u);
    EXPECT_EQ(m_Controller->Completed()[0].file, "sub/a.txt");
    EXPECT_EQ(m_Controller->Completed()[0].team, "team1");
    // A failed file is counted as done but not listed as restored.
    Event("restore_file", {{"restore-id", "r1"}, {"file-id", "f2"}, {"filename", "/R/b"}, {"size", "200"}});
    Event("restore_file_end", {{"file-id", "f2"}, {"success", "0"}});
    EXPECT_EQ(m_Controller->FilesCompleted(), 2);
    EXPECT_EQ(m_Controller->Completed().size(), 1u);
    // A file of an unknown restore is ignored.
    Event("restore_file", {{"restore-id", "r9"}, {"file-id", "f3"}, {"filename", "/R/c"}, {"size", "1"}});
    EXPECT_TRUE(m_Controller->Transfers().empty());
}

TEST_F(RestoreTest, TwoRestoresEndSeparatelyEachWithItsPopup) {
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/R1"}, {"file-count", "2"}, {"byte-count", "10"}});
    Event("restore_start", {{"restore-id", "r2"}, {"path", "/R2"}, {"file-count", "3"}, {"byte-count", "10"}});
    EXPECT_EQ(m_Controller->FileCount(), 5);
    // Ending one of two restores removes it from the running ones but leaves the refresh timer on
    // and the file total at 2 + 3 = 5.
    Event("restore_end", {{"restore-id", "r1"}, {"end-reason", "0"}});
    EXPECT_EQ(m_Controller->RunningRestores(), 1u);
    EXPECT_EQ(m_Controller->FileCount(), 5);  // the totals stay until the last one ends
    EXPECT_TRUE(m_Controller->RefreshTimerRunning());
    // Reason 7 is not among the EEndReason values, and the popup then reports a failure.
    Event("restore_end", {{"restore-id", "r2"}, {"end-reason", "7"}});
    EXPECT_EQ(m_Controller->FileCount(), 0);
    EXPECT_FALSE(m_Controller->RefreshTimerRunning());
    EXPECT_FALSE(m_Controller->MenuItemVisible());
    EXPECT_EQ(m_Controller->StatusLine(), "No restore in progress");
    EXPECT_EQ(Lines("popup"), (std::vector<std::string>{"popup Restore Finished\n/R1|0|||", "popup Restore Failed\n/R2|0|||"}));
    // A repeated end for a restore that is already gone must not raise a third popup.
    Event("restore_end", {{"restore-id", "r2"}, {"end-reason", "0"}});
    EXPECT_EQ(Lines("popup").size(), 2u);
}

// Guards the order of posts at a restore's end: the final count has to go out before the totals
// are reset. No time passes in this test, so the periodic refresh cannot be what delivers it.
TEST_F(RestoreTest, ARestoreEndingBeforeTheFirstRefreshStillReportsItsFilesDone) {
    struct SCase {
        const char* name;
        const char* reason;
        const char* popup;
    };
    const SCase cases[] = {{"finished", "0", "popup Restore Finished\n/R|0|||"},
                           {"failed", "7", "popup Restore Failed\n/R|0|||"}};
    // Both cases run on the same controller with the same ids, so the second also shows that the
    // first end left nothing behind. The journal is cleared per case to keep their posts apart.
    for (const SCase& c : cases) {
        m_J.lines.clear();
        Event("restore_start", {{"restore-id", "r1"}, {"path", "/R"}, {"file-count", "3"}, {"byte-count", "30"}});
        for (const char* id : {"f1", "f2", "f3"}) {
            Event("restore_file", {{"restore-id", "r1"}, {"file-id", id}, {"filename", std::string("/R/") + id},
                                   {"size", "10"}});
            Event("restore_transfered", {{"file-id", id}, {"chunk-size", "10"}});
            Event("restore_file_end", {{"file-id", id}, {"success", "1"}});
        }
        Event("restore_end", {{"restore-id", "r1"}, {"end-reason", c.reason}});
        const std::vector<std::string> posts = Lines("post");
        // Matches up to the space after count=3 and leaves the estimate and remaining bytes open,
        // as they are not the point here.
        const auto done = std::find_if(posts.begin(), posts.end(), [](const std::string& line) {
            return line.rfind("post 1 restore_progress processed=3 count=3 ", 0) == 0;
        });
        EXPECT_NE(done, posts.end()) << c.name << ": the settings program never hears 3 of 3";
        ASSERT_FALSE(posts.empty()) << c.name;
        EXPECT_EQ(posts.back(), "post 1 restore_progress processed=0 count=0 estimate=0 remaining=0") << c.name;
        EXPECT_EQ(Lines("popup"), std::vector<std::string>{c.popup}) << c.name;
        EXPECT_FALSE(m_Controller->RefreshTimerRunning()) << c.name;
        EXPECT_EQ(m_Controller->FileCount(), 0) << c.name;
    }
}

TEST_F(RestoreTest, TheFirstRefreshAfterTenSecondsShowsHalfTheFirstSample) {
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/R"}, {"file-count", "1"}, {"byte-count", "20000000"}});
    Event("restore_file", {{"restore-id", "r1"}, {"file-id", "f1"}, {"filename", "/R/a"}, {"size", "20000000"}});
    Advance(9.5);  // nine refreshes with nothing received: the speed stays 0
    EXPECT_EQ(m_Controller->LastSpeed(), 0);
    // Arrives between two refreshes, so the one at ten seconds is the first to see any bytes.
    Event("restore_transfered", {{"file-id", "f1"}, {"chunk-size", "10000000"}});
    Advance(0.5);
    // The sample is 10000000 bytes over 10 seconds, or 1000000 per second; averaged with the
    // previous speed of 0 it gives 500000. The 10000000 bytes left at that speed take 20 seconds.
    EXPECT_EQ(m_Controller->LastSpeed(), 500000);
    EXPECT_EQ(m_Controller->SecondsLeft(), 20);
    EXPECT_EQ(m_Controller->TimeLeftText(), "20 seconds (500.0 KB per second)");
    EXPECT_EQ(m_Controller->StatusLine(), "Restored 0 of 1 files");
    EXPECT_EQ(m_Controller->ProgressValue(), 10000000);
    EXPECT_EQ(Lines("post").back(), "post 1 restore_progress processed=0 count=1 estimate=20 remaining=10000000");
}

TEST_F(RestoreTest, CancelSendsOneRequestPerRunningRestoreAndIsOffUnderALockedConfiguration) {
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/R1"}, {"file-count", "1"}, {"byte-count", "1"}});
    Event("restore_start", {{"restore-id", "r2"}, {"path", "/R2"}, {"file-count", "1"}, {"byte-count", "1"}}, "2");
    m_J.lines.clear();
    // The restores are gone as soon as this returns: no restore_end event is sent, yet both popups
    // and the zeroed progress post are expected.
    m_Controller->CancelRestore();
    // Each to the agent that runs it: the second account's agent must hear of its own.
    std::vector<std::string> cancels;
    for (const std::string& line : Lines("post")) {
        if (line.find(" cancel_restore ") != std::string::npos) cancels.push_back(line);
    }
    EXPECT_EQ(cancels, (std::vector<std::string>{"post 1 cancel_restore restore-id=r1",
                                                 "post 2 cancel_restore restore-id=r2"}));
    EXPECT_EQ(Lines("post").back(), "post 1 restore_progress processed=0 count=0 estimate=0 remaining=0");
    EXPECT_EQ(Lines("popup").size(), 2u);
    EXPECT_EQ(m_Controller->RunningRestores(), 0u);
    EXPECT_FALSE(m_Controller->CancelEnabled());
    // Locked before the restore starts, so a running restore alone must not be enough to enable
    // Cancel.
    m_Accounts.locked = true;
    Event("restore_start", {{"restore-id", "r3"}, {"path", "/R3"}, {"file-count", "1"}, {"byte-count", "1"}});
    EXPECT_FALSE(m_Controller->CancelEnabled());
}

TEST_F(RestoreTest, ADisconnectClearsTheRestoresAndHidesTheMenuItem) {
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/R"}, {"file-count", "4"}, {"byte-count", "10"}});
    Event("restore_file", {{"restore-id", "r1"}, {"file-id", "f1"}, {"filename", "/R/a"}, {"size", "10"}});
    m_Controller->NotifyConnectionStatus(2, 0, "1");
    EXPECT_FALSE(m_Controller->MenuItemVisible());
    EXPECT_TRUE(m_Controller->Transfers().empty());
    EXPECT_EQ(m_Controller->RunningRestores(), 0u);
}

// The folder must match up to a path separator. "/home/u/Restored/b.txt" begins with the text
// "/home/u/Restore", but the next character is "d", so the full path is kept. A trailing slash on
// the folder changes nothing, the root folder strips just the leading slash, and an empty folder
// leaves the path as it is.
TEST_F(RestoreTest, PathsRelativeToTheRestoreFolderOnlyByWholeComponents) {
    struct SCase {
        std::string path, folder, relative;
    } cases[] = {
        {"/home/u/Restore/a/b.txt", "/home/u/Restore", "a/b.txt"},
        {"/home/u/Restore/a/b.txt", "/home/u/Restore/", "a/b.txt"},
        {"/home/u/Restore", "/home/u/Restore", "Restore"},
        {"/home/u/Restored/b.txt", "/home/u/Restore", "/home/u/Restored/b.txt"},
        {"/elsewhere/file", "/home/u/Restore", "/elsewhere/file"},
        {"/x", "/home/u/Restore", "/x"},
        {"/a/b", "/", "a/b"},
        {"/a/b", "", "/a/b"},
    };
    for (const SCase& c : cases) EXPECT_EQ(RelativePathBelow(c.path, c.folder), c.relative) << c.path << " " << c.folder;
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/home/u/Restore"}, {"file-count", "3"}, {"byte-count", "9"}});
    Event("restore_folder", {{"restore-id", "r1"}, {"path", "/home/u/Restore/docs/old"}});
    EXPECT_EQ(m_Controller->StatusLine(), "Creating folder docs/old");
    // A file outside the restore folder is still accepted as a transfer and shown by its full
    // path.
    Event("restore_file", {{"restore-id", "r1"}, {"file-id", "f"}, {"filename", "/home/u/Restored/x"}, {"size", "1"}});
    EXPECT_EQ(m_Controller->Transfers()[0]->RelativeFilepath(), "/home/u/Restored/x");
}

TEST_F(RestoreTest, RunningRestoresAndFilesAreCappedAndFurtherOnesOnlyCounted) {
    for (size_t i = 0; i < CRestoreController::kMaxRestores + 2; ++i) {
        Event("restore_start", {{"restore-id", "r" + std::to_string(i)}, {"path", "/R"}, {"file-count", "1"},
                                {"byte-count", "1"}});
    }
    EXPECT_EQ(m_Controller->RunningRestores(), CRestoreController::kMaxRestores);
    EXPECT_EQ(m_Controller->RefusedRestores(), 2u);
    // Refused restores still add their files to the total: 102 starts of one file each give 102,
    // though 100 are held.
    EXPECT_EQ(m_Controller->FileCount(), static_cast<int64_t>(CRestoreController::kMaxRestores) + 2);
    // The files go to r0, which was accepted before the cap was reached. None of them receives
    // data or an end event, so they all stay in the list and the last of the 10001 is refused.
    for (size_t i = 0; i < CRestoreController::kMaxTransfers + 1; ++i) {
        Event("restore_file", {{"restore-id", "r0"}, {"file-id", std::to_string(i)}, {"filename", "/R/f"},
                               {"size", "5"}});
    }
    EXPECT_EQ(m_Controller->Transfers().size(), CRestoreController::kMaxTransfers);
    EXPECT_EQ(m_Controller->RefusedTransfers(), 1u);
}

// Text without leading digits, such as "lots", reads as 0, while "1e99x" reads as 1: the digits
// before the first other character count. The restore itself is still accepted with zero files,
// and a chunk without a size for an unknown file does no harm to it.
TEST_F(RestoreTest, NumbersThatAreNotNumbersReadAsZero) {
    Event("restore_start", {{"restore-id", "r1"}, {"path", "/R"}, {"file-count", "lots"}, {"byte-count", "1e99x"}});
    Event("restore_transfered", {{"file-id", "f1"}});
    EXPECT_EQ(m_Controller->FileCount(), 0);
    EXPECT_EQ(m_Controller->TotalSize(), 1);
    EXPECT_EQ(m_Controller->RunningRestores(), 1u);
}

}  // namespace
}  // namespace velko::statusapp
