/*
 * Runs the sync list, the recently synced list and the event value readers through their public
 * calls, on a virtual clock so that minutes of quiet pass at once. The fixture holds the clock, a
 * debug switch and one list; a test feeds it transfers, cache states or journal operations and
 * then reads rows, counters or records. Time moves only through Advance, and quiet rows are
 * expected to hide or go only once CheckAbandoned has run. The last two tests need no fixture: one
 * sends events through a dispatcher, the other reads values straight from a dictionary.
 */
#include "client/statusapp/transfers/ProjectSyncList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/contract/AgentEvents.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

class SyncListTest : public ::testing::Test {
protected:
    // The team lookup answers "team" plus the agent id, so agent "1" is in "team1". The debug
    // switch is read through this at each call, so a test can turn it on after the list exists.
    SyncListTest()
        : m_List(m_Clock, SSyncListAccounts{[](const std::string& id) { return "team" + id; }, [this] { return m_Debug; }}) {}

    void Advance(double s) { m_Clock.Advance(s); }
    // Hidden rows are missing here although RowCount still counts them; the tests compare the two
    // to tell hiding from dropping.
    std::vector<std::string> Visible() const {
        std::vector<std::string> paths;
        for (const CFileSyncStatus* row : m_List.ActiveList()) paths.push_back(row->FullPath());
        return paths;
    }

    // The list keeps a reference to this clock and a callback that reads m_Debug, so both stand
    // before m_List: built first, destroyed last.
    platform::CVirtualClock m_Clock{1000.0, 800000000.0};
    bool m_Debug = false;
    CProjectSyncList m_List;
};

// One row for each status. After 16 s the copying and sending rows (1 and 3) are out of view,
// while ready and waiting (2 and 0) stay until more than 300 s have passed. At 16 + 284 + 1 + 600
// = 901 s all four rows are dropped.
TEST_F(SyncListTest, QuietRowsHideByStatusAndEveryRowGoesAfter900Seconds) {
    m_List.SetCopyStatusForFile("/p/copying", 10, 100, "1");   // status 1
    m_List.SetReadyStatusForFile("/p/ready", 10, 100, "1");    // status 2
    m_List.AddUploadFile("/p/sending", "u1", 100, 0, "1");     // status 3
    m_List.SetWaitStatusForFile("/p/waiting", "1");           // status 0
    Advance(16);
    EXPECT_TRUE(m_List.CheckAbandoned());
    EXPECT_EQ(Visible(), (std::vector<std::string>{"/p/ready", "/p/waiting"}));
    EXPECT_EQ(m_List.RowCount(), 4u);
    Advance(284);  // 300 s: not yet more than 300
    EXPECT_FALSE(m_List.CheckAbandoned());
    Advance(1);
    EXPECT_TRUE(m_List.CheckAbandoned());
    EXPECT_TRUE(Visible().empty());
    EXPECT_EQ(m_List.RowCount(), 4u);
    Advance(600);
    EXPECT_FALSE(m_List.CheckAbandoned());  // hidden rows going away change no visibility
    EXPECT_EQ(m_List.RowCount(), 0u);
    EXPECT_FALSE(m_List.UploadProgress("u1", 5, "1"));  // out of its map too
}

// Progress on a hidden row also restarts its quiet time: the second check, at 26 s, finds only 10
// s since the progress made at 16 s.
TEST_F(SyncListTest, ActivityBringsAHiddenRowBack) {
    m_List.AddDownloadFile("/p/a", "d1", 100, 0, "bob", "1", "");
    Advance(16);
    m_List.CheckAbandoned();
    EXPECT_TRUE(Visible().empty());
    EXPECT_TRUE(m_List.DownloadProgress("d1", 10, "1"));
    EXPECT_EQ(Visible(), std::vector<std::string>{"/p/a"});
    Advance(10);
    m_List.CheckAbandoned();
    EXPECT_EQ(Visible(), std::vector<std::string>{"/p/a"});
}

// Starts from a report of 10000 bytes to send and 8000 to receive. The upload begins with 1000 of
// its bytes done, so 9000 remain; the download's 3000 bytes leave 8000 - 3000 = 5000.
TEST_F(SyncListTest, RemainingBytesAreBookedAndClamped) {
    m_List.UpdateUploadBytes(10000, 2, 8000, 2, "1");
    m_List.AddUploadFile("/p/up", "u1", 5000, 1000, "1");  // an offset counts at once
    EXPECT_EQ(m_List.UploadBytes(), 9000);
    m_List.UploadProgress("u1", 20000, "1");
    EXPECT_EQ(m_List.UploadBytes(), 0);  // not below 0
    m_List.AddDownloadFile("/p/down", "d1", 4000, 0, "", "1", "");
    m_List.DownloadProgress("d1", 3000, "1");
    EXPECT_EQ(m_List.DownloadBytes(), 5000);
    bool isFsa = true;
    // The failure gives the 3000 received bytes back, 5000 + 3000 = 8000, leaves the file count at
    // 2, and puts the error text where a record otherwise shows the size.
    EXPECT_TRUE(m_List.FinishDownloadFile("d1", std::string("Failed"), "1", isFsa));
    EXPECT_FALSE(isFsa);
    EXPECT_EQ(m_List.DownloadBytes(), 8000);  // the bytes come back
    EXPECT_EQ(m_List.DownloadFiles(), 2);
    ASSERT_EQ(m_List.CompleteList().size(), 1u);
    EXPECT_EQ(m_List.CompleteList()[0].sync, 2);
    EXPECT_EQ(m_List.CompleteList()[0].size, "Failed");
    // The row went with the first finish, so the same id now returns false, and isFsa comes back
    // true although it was false before the call.
    EXPECT_FALSE(m_List.FinishDownloadFile("d1", std::nullopt, "1", isFsa));
    EXPECT_TRUE(isFsa);
    // A report that leaves less than what is in flight clamps bytes and files to 0.
    m_List.UpdateUploadBytes(10, 3, 10, 3, "1");
    EXPECT_EQ(m_List.UploadBytes(), 0);
    EXPECT_EQ(m_List.UploadFiles(), 0);
    // No download is in flight any more, so the 3 files reported for that direction stand.
    EXPECT_EQ(m_List.DownloadFiles(), 3);
}

// The report comes from agent "1" alone, yet the row of agent "2" is hidden as well. Hiding keeps
// the rows, so RowCount stays 2.
TEST_F(SyncListTest, AReportOfNoFilesHidesEveryRow) {
    m_List.AddUploadFile("/p/a", "u1", 10, 0, "1");
    m_List.SetWaitStatusForFile("/p/b", "2");
    m_List.UpdateUploadBytes(0, 0, 0, 0, "1");
    EXPECT_TRUE(Visible().empty());
    EXPECT_EQ(m_List.RowCount(), 2u);
}

TEST_F(SyncListTest, RowsByPathPreferTheOneWithoutIdElseTheLastWithOne) {
    m_List.AddUploadFile("/p/a", "u1", 10, 0, "1");
    m_List.AddDownloadFile("/p/b", "d1", 10, 0, "", "1", "");
    m_List.SetWaitStatusForFile("/p/c", "1");
    EXPECT_EQ(m_List.FindFileByName("/p/c")->FileId(), std::nullopt);
    // A transfer of a file with a cache row takes that row over.
    m_List.AddUploadFile("/p/c", "u2", 10, 0, "1");
    // Still three rows: the waiting row of "/p/c" received the id "u2" instead of a second row
    // being added for the same path.
    EXPECT_EQ(m_List.RowCount(), 3u);
    EXPECT_EQ(m_List.FindFileByName("/p/c")->FileId(), std::optional<std::string>("u2"));
    // Reused for the other direction, the row answers only under its new id.
    m_List.AddDownloadFile("/p/c", "d2", 10, 0, "", "1", "");
    EXPECT_FALSE(m_List.UploadProgress("u2", 1, "1"));
    EXPECT_TRUE(m_List.DownloadProgress("d2", 1, "1"));
    bool isFsa = false;
    // A finish without an error removes the row, which leaves "/p/a" and "/p/b".
    EXPECT_TRUE(m_List.FinishDownloadFile("d2", std::nullopt, "1", isFsa));
    EXPECT_EQ(m_List.RowCount(), 2u);
}

TEST_F(SyncListTest, StatusAndRecordTextsShowTheLanComputerOnlyWithTheDebugTab) {
    m_List.AddDownloadFile("/p/a", "d1", 2048, 1024, "Ann", "1", "nas1");
    CFileSyncStatus* row = m_List.FindFileByName("/p/a");
    EXPECT_EQ(row->StatusText(m_List.ShowFsa()), "1.0 KB of 2.0 KB");
    // Empties the row's stored text, so the next StatusText call cannot answer with the one made
    // while the debug tab was off.
    row->ClearStatusText();
    m_Debug = true;
    EXPECT_EQ(row->StatusText(m_List.ShowFsa()), "1.0 KB of 2.0 KB (LAN: nas1)");
    EXPECT_TRUE(m_List.AnyFileIncomingFromFsa());
    EXPECT_EQ(row->LogText(), "2.0 KB (Ann) (LAN: nas1)");
    bool isFsa = false;
    m_List.FinishDownloadFile("d1", std::nullopt, "1", isFsa);
    EXPECT_TRUE(isFsa);
    // The record written on finish carries the same text that LogText gave for the row.
    EXPECT_EQ(m_List.CompleteList()[0].size, "2.0 KB (Ann) (LAN: nas1)");
}

// Sync 0 marks the operations that leave no record. Outside a subscribed project the folder is the
// parent directory, as for "/elsewhere/b.txt". For 15 and 16 the path is the project itself, so
// the folder is its last name, subscribed or not, and the file is empty.
TEST_F(SyncListTest, JournalOperationsAndProjectRecords) {
    m_List.SetProjectPaths({{"/home/u/Projects/Alpha", "Alpha"}});
    struct SCase {
        int op;
        std::string path;
        int sync;  // 0: no record
        std::string folder, file, text;
    } cases[] = {
        {1, "/home/u/Projects/Alpha/a.txt", 2, "Alpha", "a.txt", "File Renamed"},
        {4, "/elsewhere/b.txt", 1, "/elsewhere", "b.txt", "Delete File"},
        {15, "/home/u/Projects/Gone", 2, "Gone", "", "Project Unsynced"},
        {16, "/home/u/Projects/Alpha", 1, "Alpha", "", "Unsync Project"},
        {18, "/home/u/Projects/Alpha/c.doc", 2, "Alpha", "c.doc", "File Locked by Ann"},
        {27, "/home/u/Projects/Alpha/sub", 2, "Alpha", "sub", "Folder Imported"},
        {0, "/x", 0, "", "", ""},
        {21, "/x", 0, "", "", ""},
        {22, "/x", 0, "", "", ""},
        {28, "/x", 0, "", "", ""},
    };
    for (const SCase& c : cases) {
        // The cases share one growing list, so each compares with the count just before it and
        // then looks at the front, where the newest record stands.
        const size_t before = m_List.CompleteList().size();
        m_List.AddJournalEntry(c.op, c.path, "Ann", "1");
        if (c.sync == 0) {
            EXPECT_EQ(m_List.CompleteList().size(), before) << c.op;
            continue;
        }
        // Fatal when it fails, because front() on an empty vector is undefined.
        ASSERT_EQ(m_List.CompleteList().size(), before + 1) << c.op;
        const SSyncRecord& r = m_List.CompleteList().front();
        EXPECT_EQ(r.sync, c.sync) << c.op;
        EXPECT_EQ(r.folder, c.folder) << c.op;
        EXPECT_EQ(r.file, c.file) << c.op;
        EXPECT_EQ(r.size, c.text) << c.op;
        EXPECT_EQ(r.path.has_value(), c.op != 15 && c.op != 16) << c.op;
        // Journal records keep the default "N/A" even though the fixture could name a team for
        // agent "1".
        EXPECT_EQ(r.team, "N/A");
    }
    EXPECT_TRUE(m_List.IsModified());
}

TEST_F(SyncListTest, ARecordMadeOutsideAnyProjectGetsTheProjectOnceSubscribed) {
    m_List.AddJournalEntry(3, "/home/u/New/doc.txt", "", "1");
    m_List.SetWaitStatusForFile("/home/u/New/wait.txt", "1");
    EXPECT_EQ(m_List.CompleteList()[0].folder, "/home/u/New");
    // Subscribing reworks what is already stored: the record's folder changes from the full path
    // to the project's name, and the waiting row gets its project and the path below it.
    m_List.SetProjectPaths({{"/home/u/New", "New"}});
    EXPECT_EQ(m_List.CompleteList()[0].folder, "New");
    EXPECT_EQ(m_List.CompleteList()[0].file, "doc.txt");
    EXPECT_EQ(m_List.FindFileByName("/home/u/New/wait.txt")->Project(), std::optional<std::string>("New"));
    EXPECT_EQ(m_List.FindFileByName("/home/u/New/wait.txt")->FilePath(), "wait.txt");
    // Paths of records: their own, or the project's folder with the file for project records.
    m_List.AddJournalEntry(16, "/home/u/New", "", "1");
    EXPECT_EQ(m_List.PathForIndex(1), std::optional<std::string>("/home/u/New/doc.txt"));
    // Index 0 is the newest record, the project one. It has no path of its own, so folder, slash
    // and empty file name give "/home/u/New/".
    EXPECT_EQ(m_List.PathForIndex(0), std::optional<std::string>("/home/u/New/"));
    EXPECT_EQ(m_List.PathForIndex(2), std::nullopt);
    // A folder that only shares its first characters is not the project's.
    m_List.AddJournalEntry(3, "/home/u/Newer/x.txt", "", "1");
    EXPECT_EQ(m_List.CompleteList()[0].folder, "/home/u/Newer");
}

TEST_F(SyncListTest, TheJournalKeeps1000RecordsAndSurvivesSaving) {
    // Entries f0 to f1000 are 1001, one over the limit, so the oldest, f0, falls off.
    for (int i = 0; i < 1001; ++i) m_List.AddJournalEntry(3, "/p/f" + std::to_string(i), "", "1");
    ASSERT_EQ(m_List.CompleteList().size(), 1000u);
    EXPECT_EQ(m_List.CompleteList().front().file, "f1000");
    EXPECT_EQ(m_List.CompleteList().back().file, "f1");
    velko::testing::CTempFolder dir;
    const std::string path = dir.Path() + "/sync_log.plist";
    ASSERT_TRUE(m_List.StoreToFile(path));
    EXPECT_FALSE(m_List.IsModified());
    // Built without callbacks: loading a journal needs neither the team lookup nor the debug
    // switch.
    CProjectSyncList other(m_Clock, {});
    ASSERT_TRUE(other.LoadFromFile(path));
    EXPECT_EQ(other.CompleteList(), m_List.CompleteList());
    // A failed save keeps the flag so the next one tries again; an unreadable file keeps the list.
    m_List.AddJournalEntry(3, "/p/again", "", "1");
    // The folder "missing" does not exist, so the file cannot be created there.
    EXPECT_FALSE(m_List.StoreToFile(dir.Path() + "/missing/sync_log.plist"));
    EXPECT_TRUE(m_List.IsModified());
    EXPECT_FALSE(other.LoadFromFile(dir.Path() + "/none.plist"));
    EXPECT_EQ(other.CompleteList().size(), 1000u);
    struct stat st {};
    // The failed load must not leave a file behind.
    EXPECT_NE(stat((dir.Path() + "/none.plist").c_str(), &st), 0);
}

TEST_F(SyncListTest, RowsAreCappedAndTheRestOnlyCounted) {
    m_List.UpdateUploadBytes(1000000, 20000, 0, 1, "1");
    // Offers 10003 distinct paths to a list that holds 10000 rows. The three refused ones are
    // counted, and the upload count stays at the reported 20000 because it does not depend on
    // rows.
    for (size_t i = 0; i < CProjectSyncList::kMaxRows + 3; ++i) {
        m_List.SetWaitStatusForFile("/p/" + std::to_string(i), "1");
    }
    EXPECT_EQ(m_List.RowCount(), CProjectSyncList::kMaxRows);
    EXPECT_EQ(m_List.RefusedRows(), 3u);
    EXPECT_EQ(m_List.UploadFiles(), 20000);
}

// With room for five, "/f" pushes out "/a"; the ops "21" and "x" change nothing; the repeated "/c"
// moves to the end instead of appearing twice.
TEST(RecentlySyncedList, KeepsTheLastFiveDistinctDownloadedPaths) {
    client::CAgentEventDispatcher dispatcher;
    auto send = [&](const std::string& op, const std::string& path) {
        NotificationDictionary d;
        d.SetString(contract::events::kOp, op);
        d.SetString(contract::events::kPath, path);
        dispatcher.NotifyAgentEvent(contract::events::kSyncItem, d, "1");
    };
    {
        // Lives in an inner block so that it unregisters before the dispatcher it refers to goes:
        // one handler inside the block, none after it.
        CRecentlySyncedList list(dispatcher, 5);
        for (const char* p : {"/a", "/b", "/c", "/d", "/e", "/f"}) send("22", p);
        send("21", "/g");
        send("x", "/h");
        send("22", "/c");
        EXPECT_EQ(list.List(), (std::vector<std::string>{"/b", "/d", "/e", "/f", "/c"}));
        EXPECT_EQ(dispatcher.HandlerCount(contract::events::kSyncItem), 1u);
    }
    EXPECT_EQ(dispatcher.HandlerCount(contract::events::kSyncItem), 0u);
}

// Reading stops at the first character that cannot belong to the number, so " -42 bytes" gives
// -42. Text without a number, a value too large for 64 bits and a missing key all give 0.
// 10000000000 and 1 << 40 do not fit 32 bits and would expose a narrowing on the way.
TEST(EventValues, NumbersAreReadAs64BitAndAnythingElseIsZero) {
    NotificationDictionary d;
    d.SetString("big", "10000000000");
    d.SetString("neg", " -42 bytes");
    d.SetString("junk", "abc");
    d.SetString("huge", "99999999999999999999999");
    d.SetInt64("i64", 1LL << 40);
    d.SetInt32("i32", -7);
    EXPECT_EQ(EventNumber(d, "big"), 10000000000LL);
    EXPECT_EQ(EventNumber(d, "neg"), -42);
    EXPECT_EQ(EventNumber(d, "junk"), 0);
    EXPECT_EQ(EventNumber(d, "huge"), 0);
    EXPECT_EQ(EventNumber(d, "missing"), 0);
    EXPECT_EQ(EventNumber(d, "i64"), 1LL << 40);
    EXPECT_EQ(EventNumber(d, "i32"), -7);
}

}  // namespace
}  // namespace velko::statusapp
