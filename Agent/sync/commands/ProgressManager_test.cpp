// What is left to send and to receive, on a started engine over a real database file with the
// virtual clock: the spacing of the update-info requests (176) by the service's pending count,
// the one outstanding request and its 300 s guard, the answers and the folders' download counts
// they set, transit mode and its large-download rule, the send side's 3 s tick.
#include "Agent/sync/commands/ProgressManager.h"

#include <gtest/gtest.h>

#include <climits>

#include "Agent/sync/commands/testing/ItemCommandFixture.h"

namespace velko::sync {
namespace {

using testing::SRequest;

constexpr uint16_t kUpdateInfo = 176;

TEST(ProgressManagerDelay, TheSpacingOfRequestsByThePendingCountAndItsChange) {
    struct SCase {
        long pending, last, delay;
    } cases[] = {
        {500, 480, 0},         // 4 %: below 1,000 no wait at all
        {999, 999, 0},
        {1000, 1000, 420},     // base 120, no change: + 300
        {9999, 9500, 420},     // 4 %
        {10000, 10000, 900},   // base 300, no change above 9,999: + 600
        {20000, 18000, 900},   // 10 %
        {20000, 17000, 600},   // 15 %: base + 300
        {20000, 15000, 480},   // 25 %: base + 180
        {20000, 13400, 420},   // 33 %: base + 120
        {20000, 10000, 60},    // 50 %: flat
        {60000, 60000, 1200},  // base 600 + 600
        {60000, 30000, 60},
        {5000, 20000, 60},     // a falling count changes by the larger of the two
        {0, 0, 0},             // nothing announced before or now: no change
        {0, 500, 60},
        {-5, 0, 0},            // nonsense from the service computes, never fails
        {LONG_MAX, 1, 60},
        {LONG_MAX, LONG_MAX, 1200},
        {LONG_MIN, LONG_MAX, 60},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CProgressManager::CalculateRequestInfoDelay(c.pending, c.last), c.delay)
            << c.pending << " after " << c.last;
}

class ProgressManagerTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        SetUpEngine();
        AnswerErrorReports();
        m_Agent.ClearReports();
    }
    void TearDown() override {
        if (m_Core) m_Core->Halt();
    }

    CProgressManager& Progress() { return Engine().ProgressManager(); }
    std::vector<SRequest> InfoRequests() { return Requests({kUpdateInfo}); }
    size_t InfoCount() { return InfoRequests().size(); }
    void Announce(const std::string& pending) {
        StringMap params;
        if (!pending.empty()) params["pending"] = pending;
        m_Core->NotifyUpdates(0, params);
        Settle();
    }
    // The service's answer to the last update-info request.
    void AnswerInfo(const std::string& body) {
        const auto requests = InfoRequests();
        ASSERT_FALSE(requests.empty());
        Commit(requests.back().msgId, body);
    }
    static std::string Info(long count, long long size, const std::string& folders = "") {
        return "<request id=\"cl_sync_req_updateinfo\"><parameters><dirtyfiles count=\"" + std::to_string(count) +
               "\" size=\"" + std::to_string(size) + "\"/>" + folders + "</parameters></request>";
    }
    SProgressStatus LastProgress() {
        auto all = m_Agent.Progress();
        return all.empty() ? SProgressStatus{} : all.back();
    }
    long DownloadCount(long long folder) {
        return Read<long>([&] { return Engine().FolderStatusDb().GetDownloadCount(folder); });
    }
    long long AddFolder(long long parent, const std::string& name, const std::string& fileId) {
        return Add(parent, ITEM_TYPE_FOLDER, name, fileId, InSync, 0);
    }
};

TEST_F(ProgressManagerTest, RequestsAreSpacedByThePendingCountOneAtATime) {
    ASSERT_EQ(InfoCount(), 0u);
    // The first announcement after a connect asks at once, without details.
    Announce("480");
    ASSERT_EQ(InfoCount(), 1u);
    EXPECT_EQ(InfoRequests()[0].params["includedetails"], "false");
    EXPECT_NE(InfoRequests()[0].body.find("cl_sync_req_updateinfo"), std::string::npos);
    // While it is outstanding nothing more goes out, whatever the counts.
    Announce("5");
    EXPECT_EQ(InfoCount(), 1u);
    // Answers that leave nothing to fetch arm no timed request of their own.
    AnswerInfo(Info(0, 0));
    // 480 after 5 waits 60 s; 500 after 480 (4 %) waits 0 s, but not within the same second.
    Announce("480");
    Announce("500");
    EXPECT_EQ(InfoCount(), 1u);
    Advance(1.0);
    Announce("500");
    ASSERT_EQ(InfoCount(), 2u);
    AnswerInfo(Info(0, 0));
    // 20,000 after 500: 60 s.
    Announce("20000");
    Advance(60.0, 60.0);
    Announce("10000");  // 50 % change: 60 s still
    EXPECT_EQ(InfoCount(), 2u);
    Advance(1.0);
    Announce("10000");  // 10,000 after 10,000 now waits 900 s, and 61 s have passed
    EXPECT_EQ(InfoCount(), 2u);
    Announce("5000");   // 50 %: 60 s
    ASSERT_EQ(InfoCount(), 3u);
    AnswerInfo(Info(0, 0));
    Announce("5000");   // no change: 120 + 300 s
    Advance(420.0, 420.0);
    Announce("5000");
    EXPECT_EQ(InfoCount(), 3u);
    Advance(1.0);
    Announce("5000");
    ASSERT_EQ(InfoCount(), 4u);
    AnswerInfo(Info(0, 0));
    // Over 1,200 s: at once whatever the table says; an announcement without "pending" too.
    Announce("60000");
    Advance(1200.0, 1200.0);
    Announce("60000");
    EXPECT_EQ(InfoCount(), 4u);
    Advance(1.0);
    Announce("60000");
    ASSERT_EQ(InfoCount(), 5u);
    AnswerInfo(Info(0, 0));
    Announce("");
    EXPECT_EQ(InfoCount(), 6u);
}

TEST_F(ProgressManagerTest, AnUnansweredRequestIsSentAgainAfter300Seconds) {
    Announce("10");
    ASSERT_EQ(InfoCount(), 1u);
    EXPECT_TRUE(Read<bool>([&] { return Progress().ResponseTimerArmed(); }));
    Advance(299.0, 299.0);
    Announce("");
    EXPECT_EQ(InfoCount(), 1u);
    Advance(1.0);
    ASSERT_TRUE(WaitFor([&] { return InfoCount() == 2u; }));
    EXPECT_EQ(m_Log.Count("Sync update info request timeout"), 1u);
    // Answered, the guard stops and nothing more comes of it.
    AnswerInfo(Info(0, 0));
    EXPECT_FALSE(Read<bool>([&] { return Progress().ResponseTimerArmed(); }));
    Advance(600.0, 300.0);
    EXPECT_EQ(InfoCount(), 2u);
}

TEST_F(ProgressManagerTest, AnswersSetTheReceiveFiguresAndAMalformedOneKeepsThem) {
    Announce("3");
    AnswerInfo(Info(3, 300));
    EXPECT_EQ(LastProgress().m_ReceiveCount, 3);
    EXPECT_EQ(LastProgress().m_ReceiveSize, 300);
    EXPECT_FALSE(Read<bool>([&] { return Progress().TransitMode(); }));

    const std::string bad[] = {
        "",
        "not xml",
        "<request><dirtyfiles count=\"9\" size=\"9\"/></request>",  // no "parameters"
        "<answer><parameters><dirtyfiles count=\"9\" size=\"9\"/></parameters></answer>",
        "<request><parameters><dirtyfiles count=\"9\" size=\"9\"/></parameters>",  // cut short
    };
    for (const std::string& body : bad) {
        const size_t reports = m_Agent.Progress().size();
        const size_t invalid = m_Log.Count("Invalid sync update info: ");
        Announce("");
        AnswerInfo(body);
        EXPECT_EQ(m_Agent.Progress().size(), reports) << body;
        EXPECT_EQ(Read<int64_t>([&] { return Progress().ReceiveCount(); }), 3) << body;
        EXPECT_EQ(Read<int64_t>([&] { return Progress().ReceiveSize(); }), 300) << body;
        EXPECT_EQ(m_Log.Count("Invalid sync update info: "), invalid + 1) << body;
        EXPECT_FALSE(Read<bool>([&] { return Progress().ResponseTimerArmed(); })) << body;
    }
    // Without "dirtyfiles" nothing is left to fetch: transit mode again.
    Announce("");
    AnswerInfo("<request><parameters/></request>");
    EXPECT_EQ(LastProgress().m_ReceiveCount, 0);
    EXPECT_TRUE(Read<bool>([&] { return Progress().TransitMode(); }));
    EXPECT_TRUE(WaitFor([&] { return m_Log.Count("Progress manager notify no updates") >= 1; }));
}

TEST_F(ProgressManagerTest, ADetailedAnswerSetsTheFoldersAndTheirAncestorsAndResetsTheOthers) {
    const long long a = AddFolder(m_Project, "A", "fa");
    const long long b = AddFolder(a, "B", "fb");
    const long long c = AddFolder(m_Project, "C", "fc");
    const long long stale = AddFolder(m_Project, "D", "fd");
    OnEngine([&] { Engine().FolderStatusDb().UpdateDownloadCount(stale, 4, 1); });
    ASSERT_EQ(DownloadCount(stale), 4);

    m_Core->NotifySingleUpdate(0, {});  // asks with details
    Settle();
    ASSERT_EQ(InfoCount(), 1u);
    EXPECT_EQ(InfoRequests()[0].params["includedetails"], "true");
    AnswerInfo(Info(7, 70,
                    "<folder id=\"fb\" dc=\"2\"/><folder id=\"fc\" dc=\"1\"/><folder id=\"unknown\" dc=\"5\"/>"
                    "<folder id=\"fc\" dc=\"4\"/>"));
    EXPECT_EQ(DownloadCount(b), 2);
    EXPECT_EQ(DownloadCount(a), 1);                 // one folder below with downloads
    EXPECT_EQ(DownloadCount(c), 4);                 // a repeated id keeps its last count
    EXPECT_EQ(DownloadCount(m_Project), 2);         // B's chain and C
    EXPECT_EQ(DownloadCount(stale), 0);             // not named: reset
    EXPECT_EQ(LastProgress().m_ReceiveCount, 7);
}

TEST_F(ProgressManagerTest, ACycleOfParentsEndsTheCountsWithAConsistencyError) {
    const long long a = AddFolder(m_Project, "A", "fa");
    const long long b = AddFolder(a, "B", "fb");
    OnEngine([&] {
        sqlite3x::sqlite3_command command(Engine().ItemsDb().Connection(), "update sync_items set parent_id=? where id=?");
        command.bind(1, b);
        command.bind(2, a);
        command.executenonquery();
    });
    m_Core->NotifySingleUpdate(0, {});
    Settle();
    ASSERT_EQ(InfoCount(), 1u);
    AnswerInfo(Info(1, 1, "<folder id=\"fb\" dc=\"1\"/>"));
    EXPECT_GE(m_Log.Count("Sync item parent cycle"), 1u) << m_Log.All();
}

TEST_F(ProgressManagerTest, InTransitModeOnlyALargeDownloadAsksForDetails) {
    struct SCase {
        int64_t size;
        bool setCount;  // the service set the folder's count: the table does not raise it
        bool outstanding;
        bool asks;
    } cases[] = {
        {10485759, false, false, false},
        {10485760, false, false, true},
        {10485760, true, false, false},
        {10485760, false, true, false},
        {50000000, false, false, true},
    };
    int n = 0;
    for (const SCase& c : cases) {
        const long long folder = AddFolder(m_Project, "T" + std::to_string(n), "ft" + std::to_string(n));
        const long long file = Add(folder, ITEM_TYPE_FILE, "f" + std::to_string(n), "", ServerDirty, 0);
        ++n;
        if (c.setCount) OnEngine([&] { Engine().FolderStatusDb().UpdateDownloadCount(folder, 1, 5); });
        if (c.outstanding) Announce("");
        const size_t before = InfoCount();
        const int64_t count = Read<int64_t>([&] { return Progress().ReceiveCount(); });
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(file);
            Engine().TransferMonitor().NotifyItemReceiveStarted("", item.Get(), c.size);
        });
        EXPECT_EQ(InfoCount() - before, c.asks ? 1u : 0u) << c.size << " " << c.setCount << " " << c.outstanding;
        if (c.asks) {
            EXPECT_EQ(InfoRequests().back().params["includedetails"], "true");
        }
        EXPECT_EQ(Read<int64_t>([&] { return Progress().ReceiveCount(); }), count + 1);
        EXPECT_EQ(LastProgress().m_ReceiveCount, count + 1);
        // Out of the way of the next case.
        if (Read<bool>([&] { return Progress().ResponseTimerArmed(); })) AnswerInfo("bad");
        OnEngine([&] { Engine().ProgressManager().NotifyUpdatesComplete(); });
        Settle();
    }
}

TEST_F(ProgressManagerTest, TheLastExpectedFileReportsZeroAndCleansUpAfterTheCurrentWork) {
    const long long file = Add(m_Project, ITEM_TYPE_FILE, "x", "", ServerDirty, 0);
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(file);
        Engine().TransferMonitor().NotifyItemReceiveStarted("", item.Get(), 100);
    });
    ASSERT_EQ(LastProgress().m_ReceiveCount, 1);
    const size_t before = m_Log.Count("Progress manager notify no updates");
    bool ranInside = true;
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(file);
        Engine().TransferMonitor().NotifyItemReceived("", item.Get(), 100);
        // Queued, not run inside the transfer's callback.
        ranInside = m_Log.Count("Progress manager notify no updates") != before;
    });
    EXPECT_FALSE(ranInside);
    EXPECT_EQ(LastProgress().m_ReceiveCount, 0);
    EXPECT_EQ(LastProgress().m_ReceiveSize, 0);
    EXPECT_TRUE(WaitFor([&] { return m_Log.Count("Progress manager notify no updates") == before + 1; }));

    // A drop more than expected: the figures are reset and the service asked again.
    const size_t requests = InfoCount();
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(file);
        Engine().TransferMonitor().NotifyItemReceiveDropped("", item.Get(), 100);
    });
    EXPECT_EQ(m_Log.Count("Incorrect receive status after recieve/drop: -1/-100"), 1u);
    EXPECT_EQ(LastProgress().m_ReceiveCount, 0);
    EXPECT_EQ(InfoCount(), requests + 1);
}

// A download cut with its connection is dropped, which ends the expected receives: its row and
// its part in the cache must stay for the service's question after the next login.
TEST_F(ProgressManagerTest, ADownloadDroppedWithItsConnectionKeepsItsRowForTheNextLogin) {
    // The engine hears of the lost connection before the drop, or the drop comes first.
    struct SCase {
        const char* what;
        bool disconnectFirst;
        const char* logged;
        const char* fileId;
    } cases[] = {
        {"dropped before the disconnection reached the engine", false, "the last download was dropped", "77"},
        {"disconnected, then dropped", true, "no updates expected while disconnected", "78"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const long long file = Add(m_Project, ITEM_TYPE_FILE, std::string("x") + c.fileId, c.fileId, ServerDirty, 8);
        Change(file, [](CSyncItem& i) { i.set_name_null(); });
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(file);
            Engine().TransferMonitor().NotifyItemReceiveStarted("", item.Get(), 100);
        });
        if (c.disconnectFirst) {
            m_Core->SetConnected(false);
            Settle();
        }
        OnEngine([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(file);
            Engine().TransferMonitor().NotifyItemReceiveDropped("", item.Get(), 100);
        });
        Settle();
        EXPECT_TRUE(WaitFor([&] { return m_Log.Count(c.logged) == 1; }));
        EXPECT_EQ(m_Log.Count("Sync delete abandoned transfer"), 0u);
        EXPECT_TRUE(Read<bool>([&] { return Engine().ItemsDb().Load(file).Get() != nullptr; }));
    }
}

TEST_F(ProgressManagerTest, TheSendSideFollowsTheUploadCountsOnItsTickAndStopsWhenIdle) {
    // The project's row is a top-level one: the send figures are the sum of those.
    auto setUploads = [&](long count, long long size) {
        OnEngine([&] {
            CFolderStatusPtr status = Engine().FolderStatusDb().Load(m_Project);
            status->Set(CFolderStatus::COL_UPLOAD_COUNT, status->m_UploadCount, count);
            status->Set(CFolderStatus::COL_UPLOAD_SIZE, status->m_UploadSize, size);
            Engine().FolderStatusDb().Update(status.Get());
        });
    };
    Advance(30.0, 3.0);
    EXPECT_FALSE(Read<bool>([&] { return Progress().LocalUpdateTimerArmed(); }));
    m_Agent.ClearReports();
    setUploads(2, 2000);
    // Only the tick reads the table: first 1 s after the change.
    EXPECT_TRUE(Read<bool>([&] { return Progress().LocalUpdateTimerArmed(); }));
    EXPECT_TRUE(m_Agent.Progress().empty());
    Advance(1.0);
    ASSERT_FALSE(m_Agent.Progress().empty());
    EXPECT_EQ(LastProgress().m_SendCount, 2);
    EXPECT_EQ(LastProgress().m_SendSize, 2000);
    // No change on the following ticks: no reports; six idle ticks stop the timer.
    const size_t reports = m_Agent.Progress().size();
    Advance(15.0, 3.0);
    EXPECT_TRUE(Read<bool>([&] { return Progress().LocalUpdateTimerArmed(); }));
    Advance(3.0, 3.0);
    EXPECT_EQ(m_Agent.Progress().size(), reports);
    EXPECT_FALSE(Read<bool>([&] { return Progress().LocalUpdateTimerArmed(); }));

    // One upload sent of two: the count falls at once; the last one is reported at once.
    OnEngine([&] { Engine().TransferMonitor().NotifyItemSendFinished("", nullptr, 1000, nullptr); });
    EXPECT_EQ(Read<int64_t>([&] { return Progress().SendCount(); }), 1);
    EXPECT_EQ(m_Agent.Progress().size(), reports);
    OnEngine([&] { Engine().TransferMonitor().NotifyItemSendFinished("", nullptr, 1000, nullptr); });
    EXPECT_EQ(LastProgress().m_SendCount, 0);
    EXPECT_EQ(LastProgress().m_SendSize, 0);
    // A failed send changes no figure but has the table read again on the tick.
    setUploads(1, 500);
    Advance(1.0);
    EXPECT_EQ(LastProgress().m_SendCount, 1);
}

TEST_F(ProgressManagerTest, AConnectResetsTheTransitFiguresAndAnnouncesAgain) {
    const long long file = Add(m_Project, ITEM_TYPE_FILE, "x", "", ServerDirty, 0);
    OnEngine([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(file);
        Engine().TransferMonitor().NotifyItemReceiveStarted("", item.Get(), 100);
    });
    Announce("5");
    ASSERT_EQ(InfoCount(), 1u);
    m_Core->SetConnected(false);
    m_Core->SetConnected(true);
    Settle();
    EXPECT_EQ(Read<int64_t>([&] { return Progress().ReceiveCount(); }), 0);
    // The guard went with the connection: the next announcement asks at once.
    Announce("5");
    EXPECT_EQ(InfoCount(), 2u);
}

}  // namespace
}  // namespace velko::sync
