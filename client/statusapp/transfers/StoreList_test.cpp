/*
 * Feeds the list the reports and file events an agent would send and checks the rows, counters and
 * history that result. The fixture supplies a virtual clock, a team name made from the agent id
 * and quota records a test can change. Byte and file numbers are small so that the session rules
 * can be worked out by hand; the two limits are tested by really filling the lists.
 */
#include "client/statusapp/transfers/StoreList.h"

#include <gtest/gtest.h>

namespace velko::statusapp {
namespace {

class StoreListTest : public ::testing::Test {
protected:
    StoreListTest()
        : m_List(m_Clock, SStoreListAccounts{[](const std::string& id) { return "team" + id; },
                                             [this] { return m_Quota; }}) {}

    platform::CVirtualClock m_Clock{1000.0, 800000000.0};
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> m_Quota;
    // Declared after the clock because members are built in order and the list takes the clock in
    // its constructor.
    CStoreList m_List;
};

TEST_F(StoreListTest, SessionStartsAgainWhenStoredBytesFallBelowItsStart) {
    // The share goes from 0 to 0.5, more than the 0.2 allowed, so this report already sets the
    // start.
    m_List.UpdateTotalBytes(1000, 10, 500, 5, "1");
    m_List.AddStoreFile("/h/a", "f1", 10, 0, false, "1");  // the session starts at 500 / 5
    EXPECT_EQ(m_List.InitialStoredBytes(), 500);
    // 300 is below the start of 500, which forces the reset even though the share moves from 0 to
    // -0.2.
    m_List.UpdateTotalBytes(1000, 10, 300, 5, "1");
    EXPECT_EQ(m_List.InitialStoredBytes(), 300);
    EXPECT_EQ(m_List.BytesStoredInSession(), 0);  // no bytes of the file in flight were sent yet
}

// The middle report puts the share at 0.1; from there 400 is a jump of 0.3, 250 one of 0.15 and 50
// one of -0.05, and only the first passes 0.2.
TEST_F(StoreListTest, SessionShareJumpOfMoreThanATenthFifthStartsANewSession) {
    struct SCase {
        int64_t storedAfter;
        bool reset;
    } cases[] = {{400, true}, {250, false}, {100 - 50, false} /* -5 %: small */};
    for (const SCase& c : cases) {
        // A fresh list for each case keeps one case's session out of the next. Its callbacks are
        // empty, so this also runs the path where no team can be looked up.
        CStoreList list(m_Clock, {});
        list.UpdateTotalBytes(1000, 10, 0, 1, "1");
        list.AddStoreFile("/h/a", "f1", 0, 0, false, "1");  // session at 0 bytes, 1 file
        ASSERT_EQ(list.InitialStoredBytes(), 0);
        list.UpdateTotalBytes(1000, 10, 100, 1, "1");  // 10 %
        ASSERT_EQ(list.InitialStoredBytes(), 0);
        list.UpdateTotalBytes(1000, 10, c.storedAfter, 1, "1");
        EXPECT_EQ(list.InitialStoredBytes(), c.reset ? c.storedAfter : 0) << c.storedAfter;
    }
}

TEST_F(StoreListTest, FailedUploadGivesItsBytesBackAndAddsNoRecord) {
    m_List.UpdateTotalBytes(10000, 2, 0, 0, "1");
    m_List.AddStoreFile("/h/a", "f1", 5000, 1000, false, "1");
    m_List.StoreProgress("f1", 2000, "1");
    EXPECT_EQ(m_List.StoredBytes(), 3000);
    // A nonzero result takes back the 1000 bytes known at the start and the 2000 reported later.
    EXPECT_TRUE(m_List.FinishFileStore("f1", 2, "1"));
    EXPECT_EQ(m_List.StoredBytes(), 0);
    EXPECT_TRUE(m_List.CompleteList().empty());
    EXPECT_TRUE(m_List.ActiveList().empty());
    // The row went with the first finish, so a second one for the same id is turned down.
    EXPECT_FALSE(m_List.FinishFileStore("f1", 0, "1"));
    EXPECT_FALSE(m_List.StoreProgress("nope", 5, "1"));
}

TEST_F(StoreListTest, SuccessKeepsRecordsNewestFirstAndThe1001stDropsTheOldest) {
    // The file total lies well above 1001, or the stored count checked at the end would stop at
    // the total.
    m_List.UpdateTotalBytes(0, 5000, 0, 0, "1");
    for (int i = 0; i < 1001; ++i) {
        const std::string id = std::to_string(i);
        // Only the last file is a delta, so the suffix must show on the newest record and not on
        // the one after it.
        m_List.AddStoreFile("/h/f" + id, id, 2048, 0, i == 1000, "1");
        ASSERT_TRUE(m_List.FinishFileStore(id, 0, "1"));
    }
    ASSERT_EQ(m_List.CompleteList().size(), 1000u);
    EXPECT_EQ(m_List.CompleteList().front().file, "/h/f1000");
    EXPECT_EQ(m_List.CompleteList().front().size, "2.0 KB (incremental)");
    EXPECT_EQ(m_List.CompleteList().front().team, "team1");
    // File 0 was the oldest of 1001 records and fell off the end.
    EXPECT_EQ(m_List.CompleteList().back().file, "/h/f1");
    EXPECT_EQ(m_List.CompleteList()[1].size, "2.0 KB");
    EXPECT_EQ(m_List.StoredFiles(), 1001);
}

TEST_F(StoreListTest, StoredFilesNeverPassTheTotalAndTheSessionEndsWithTheLastFile) {
    m_List.UpdateTotalBytes(100, 1, 0, 0, "1");
    m_List.AddStoreFile("/h/a", "a", 10, 0, false, "1");
    m_List.AddStoreFile("/h/b", "b", 10, 0, false, "1");
    m_List.FinishFileStore("a", 0, "1");
    m_List.FinishFileStore("b", 0, "1");
    // The second finish finds 1 of 1 files stored and leaves the count alone.
    EXPECT_EQ(m_List.StoredFiles(), 1);
    EXPECT_EQ(m_List.InitialStoredBytes(), 0);
}

TEST_F(StoreListTest, BackedUpOnlyWithNothingInFlight) {
    m_List.UpdateTotalBytes(100, 1, 100, 1, "1");
    EXPECT_TRUE(m_List.IsBackedUp());
    // The counters still say 1 of 1; the waiting row alone makes the answer false.
    m_List.SetWaitStatusForFile("/h/a", "1");
    EXPECT_FALSE(m_List.IsBackedUp());
    m_List.RemoveFileByName("/h/a");
    m_List.AddStoreFile("/h/a", "a", 0, 0, false, "1");
    EXPECT_FALSE(m_List.IsBackedUp());
}

TEST_F(StoreListTest, MissingCountersReadAsZeroAndSumOverAgents) {
    EXPECT_EQ(m_List.TotalBytes(), 0);
    m_List.UpdateTotalBytes(100, 3, 40, 1, "1");
    m_List.UpdateTotalBytes(50, 2, 10, 1, "2");
    EXPECT_EQ(m_List.TotalBytes(), 150);
    // Five files in total less two stored, summed over both agents; the bytes are 150 less 50.
    EXPECT_EQ(m_List.FilesPending(), 3);
    EXPECT_EQ(m_List.BytesPending(), 100);
}

TEST_F(StoreListTest, ClearKeepsHistoryAndReloadsCountersFromTheQuotaRecords) {
    m_List.UpdateTotalBytes(100, 3, 40, 1, "1");
    m_List.AddStoreFile("/h/a", "a", 10, 0, false, "1");
    m_List.FinishFileStore("a", 0, "1");
    m_List.AddStoreFile("/h/b", "b", 10, 0, false, "1");
    // Agent 2 never reported, yet its record counts after the clear: 7000 + 10 and 3000 + 10.
    m_Quota = {{"1", {7000, 3000}}, {"2", {10, 10}}};
    m_List.ClearAllStores();
    EXPECT_TRUE(m_List.ActiveList().empty());
    EXPECT_EQ(m_List.CompleteList().size(), 1u);
    EXPECT_EQ(m_List.TotalBytes(), 7010);
    EXPECT_EQ(m_List.StoredBytes(), 3010);
    // The quota records hold bytes only, so no file count comes back.
    EXPECT_EQ(m_List.TotalFiles(), 0);
}

// The cases build on each other and must run in this order: the copy step leaves the size of 1000
// that the delta step needs to turn 33 percent into 330 bytes. Ready then sets new numbers, 3072 -
// 1024 = 2048 bytes left.
TEST_F(StoreListTest, PreparationStatesAndTheirTexts) {
    struct SCase {
        std::function<void(CStoreList&)> set;
        int status;
        std::string text;
    } cases[] = {
        {[](CStoreList& l) { l.SetWaitStatusForFile("/h/a", "1"); }, 0, "Waiting for file"},
        {[](CStoreList& l) { l.SetCopyStatusForFile("/h/a", 250, 1000, "1"); }, 1, "Copying to cache (25%)"},
        {[](CStoreList& l) { l.SetDeltaStatusForFile("/h/a", 33, "1"); }, 2, "Processing delta (33%)"},
        {[](CStoreList& l) { l.SetReadyStatusForFile("/h/a", 1024, 3072, "1"); }, 3, "Ready to send (2.0 KB)"},
    };
    for (const SCase& c : cases) {
        c.set(m_List);
        // Still one row after each step, as every setter finds it by the same path.
        ASSERT_EQ(m_List.ActiveList().size(), 1u);
        CFileStoreStatus& row = *m_List.ActiveList()[0];
        EXPECT_EQ(row.Status(), c.status);
        EXPECT_EQ(row.StatusText(), c.text);
        EXPECT_TRUE(row.FileId().empty());
    }
    // The upload takes the same row over.
    m_List.AddStoreFile("/h/a", "id", 2048, 1024, false, "1");
    ASSERT_EQ(m_List.ActiveList().size(), 1u);
    EXPECT_EQ(m_List.ActiveList()[0]->StatusText(), "1.0 KB of 2.0 KB");
    m_List.StoreProgress("id", 1024, "1");
    EXPECT_EQ(m_List.ActiveList()[0]->StatusText(), "2.0 KB of 2.0 KB");
}

TEST_F(StoreListTest, RowsInFlightAreCappedAndFurtherFilesOnlyCounted) {
    m_List.UpdateTotalBytes(0, 0, 0, 0, "1");
    for (size_t i = 0; i < CStoreList::kMaxActive + 5; ++i) {
        m_List.AddStoreFile("/h/" + std::to_string(i), std::to_string(i), 10, 5, false, "1");
    }
    EXPECT_EQ(m_List.ActiveList().size(), CStoreList::kMaxActive);
    EXPECT_EQ(m_List.RefusedRows(), 5u);
    // Each accepted row adds its 5 processed bytes; the five refused files add none.
    EXPECT_EQ(m_List.StoredBytes(), static_cast<int64_t>(CStoreList::kMaxActive) * 5);
    // This id belongs to a refused file, so there is no row to move forward.
    EXPECT_FALSE(m_List.StoreProgress(std::to_string(CStoreList::kMaxActive + 1), 5, "1"));
}

}  // namespace
}  // namespace velko::statusapp
