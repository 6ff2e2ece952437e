// The encryption guard: it never holds an upload, and its rule, reached through the test seams,
// halts sync on a burst of deletions or releases the held uploads in order.
#include "Agent/sync/engine/EncryptionDetectionManager.h"

#include "Agent/sync/commands/UploadFileCommand.h"

#include <gtest/gtest.h>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/testing/ProjectTestSupport.h"
#include "platform/clock/Clock.h"

namespace velko::sync {
namespace {

using testing::CEngineFixture;
using testing::MakeConfig;
using Strings = std::vector<std::string>;

// Shifts the platform clock's reading to seconds since 1970, the scale on which the ring compares
// its entries.
time_t Now1970() {
    return static_cast<time_t>(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

class EncryptionGuardTest : public ::testing::Test, public CEngineFixture {
protected:
    void SetUp() override {
        // The ring is global, so deletions left by an earlier test would count towards this one's
        // burst.
        deletedFileTimes.ResetForTests();
        m_Core->Initialize(nullptr, &m_Projects, &m_Projects, MakeConfig(m_Folder.Path()));
        Settle();
        ASSERT_EQ(Status(), CUpdateEngine::ENGINE_STARTED);
        // The timer's check returns at once while the scheduler is disconnected, so the tests
        // start connected.
        m_Core->SetConnected(true);
        Settle();
    }
    void TearDown() override {
        m_Core->Halt();
        deletedFileTimes.ResetForTests();
    }
    CEncryptionDetectionManager& Guard() { return Engine().EncryptionDetectionManager(); }
    // Item ids run from 100, so Hold(16) gives 100 to 115. The guard keeps plain pointers only;
    // m_Commands owns the commands and keeps them alive while they are held.
    void Hold(int count) {
        OnEngine([&] {
            for (int i = 0; i < count; ++i) {
                m_Commands.push_back(std::make_unique<CUploadFileCommand>(100 + i));
                Guard().HoldUploadForTests(m_Commands.back().get());
            }
        });
    }
    // Deletions at these ages (seconds before now).
    void Deleted(std::vector<int> ages) {
        OnEngine([&] {
            // Tags start at 1 because tag 0 marks an empty slot and would end the walk.
            int tag = 1;
            for (int age : ages) deletedFileTimes.RecordForTests(tag++, Now1970() - age);
        });
    }
    bool SyncEnabled() { return Read<bool>([this] { return Engine().UpdateScheduler().m_SyncEnabled; }); }
    // The item ids of the released uploads, in order. These commands are the test's own, not
    // the scheduler's: each is released and then found gone, never adopted.
    Strings Released() {
        // Reads the order from the log, so it sees every release since the log was last cleared.
        Strings out;
        const std::string all = m_Log.All();
        const std::string mark = "OnDelayTimer, restarting: ItemId = ";
        for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1))
            out.push_back(all.substr(at + mark.size(), all.find('\n', at) - at - mark.size()));
        return out;
    }

    testing::CProjectAgent m_Projects;
    std::vector<std::unique_ptr<CUploadFileCommand>> m_Commands;  // engine thread
};

TEST_F(EncryptionGuardTest, AFreshEngineHoldsNothing) {
    CUploadFileCommand upload(7);
    EXPECT_FALSE(Read<bool>([&] { return Guard().ShouldBeDelayed(&upload, nullptr, nullptr); }));
    EXPECT_FALSE(Read<bool>([&] { return Guard().IsBlocking(); }));
    EXPECT_FALSE(Read<bool>([&] { return Guard().IsHalted(); }));
}

TEST_F(EncryptionGuardTest, TheRule) {
    // The cases sit on both sides of each limit. The ages are recorded in list order, so the first
    // is the oldest and is reached last: after ten deletions 3 s old, one of 50 s ends the walk at
    // 10, which is no burst, while one of 49 s makes it 11 and halts.
    struct SCase {
        const char* name;
        int held;
        std::vector<int> deletionAges;
        int haltCount;
        bool halts;
    } cases[] = {
        {"16 held, 11 recent deletions", 16, std::vector<int>(11, 3), 0, true},
        {"15 held, 11 recent deletions", 15, std::vector<int>(11, 3), 0, false},
        {"16 held, exactly 10 deletions", 16, std::vector<int>(10, 3), 0, false},
        {"16 held, the 11th deletion 50 s old", 16, {50, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 0, false},
        {"16 held, the 11th deletion 49 s old", 16, {49, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 0, true},
        {"16 held, a positive halt count", 16, {}, 1, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        deletedFileTimes.ResetForTests();
        // Cleared per case, or Released() would also return the ids of the cases before.
        m_Log.Clear();
        // A halted guard stays halted, so each case needs a new core; SetUp then starts and
        // connects it.
        m_Core.reset(new CTwoWaySyncCore());
        SetUp();
        // m_Projects outlives the cores and its count keeps growing, so each case checks the
        // difference.
        const int reports = m_Projects.EncryptionReports();
        Hold(c.held);
        Deleted(c.deletionAges);
        OnEngine([&] {
            Guard().SetHaltCountForTests(c.haltCount);
            Guard().FireDelayTimerForTests();
        });
        EXPECT_EQ(Read<bool>([&] { return Guard().IsHalted(); }), c.halts);
        EXPECT_EQ(SyncEnabled(), !c.halts);
        EXPECT_EQ(m_Projects.EncryptionReports() - reports, c.halts ? 1 : 0);
        if (c.halts) {
            EXPECT_TRUE(Released().empty());
            EXPECT_TRUE(Read<bool>([&] { return Guard().IsBlocking(); }));  // held uploads stay held
        } else {
            Strings expected;
            for (int i = 0; i < c.held; ++i) expected.push_back(std::to_string(100 + i));
            EXPECT_EQ(Released(), expected);
            // The scheduler never held these commands, so each restart fails and logs its upload
            // as gone.
            EXPECT_EQ(m_Log.Count("OnDelayTimer, upload gone: ItemId = ", 3), size_t(c.held));
            EXPECT_FALSE(Read<bool>([&] { return Guard().IsBlocking(); }));
            EXPECT_EQ(Read<size_t>([&] { return Guard().HeldUploads(); }), 0u);
        }
        m_Core->Halt();
    }
}

TEST_F(EncryptionGuardTest, NothingHappensWhileDisconnectedAndAReconnectWhileHaltedDisablesSyncAgain) {
    // Enough held uploads and deletions for a halt, so only the lost connection can hold the rule
    // back.
    Hold(16);
    Deleted(std::vector<int>(11, 1));
    m_Core->SetConnected(false);
    Settle();
    OnEngine([&] { Guard().FireDelayTimerForTests(); });
    // The check returned before both the halt and the release: the uploads are still held and
    // serve the next check.
    EXPECT_FALSE(Read<bool>([&] { return Guard().IsHalted(); }));
    EXPECT_TRUE(Read<bool>([&] { return Guard().IsBlocking(); }));
    EXPECT_TRUE(Released().empty());

    m_Core->SetConnected(true);
    Settle();
    // Connecting alone does not run the rule; the halt comes from this check, with the same 16
    // uploads and 11 deletions.
    OnEngine([&] { Guard().FireDelayTimerForTests(); });
    ASSERT_TRUE(Read<bool>([&] { return Guard().IsHalted(); }));
    EXPECT_FALSE(SyncEnabled());
    // The user turns sync on again while offline; the next connection turns it off.
    m_Core->SetConnected(false);
    Settle();
    OnEngine([this] { Engine().SetSyncEnabled(true); });
    m_Core->SetConnected(true);
    Settle();
    EXPECT_FALSE(SyncEnabled());
    EXPECT_EQ(m_Agent.SyncStates().size(), 0u);  // the fixture's own agent is not in use
    // A halted guard checks nothing more.
    OnEngine([&] { Guard().FireDelayTimerForTests(); });
    // Only HaltSync reports. The reconnect just disabled sync, and the last check returned early
    // because the guard was halted.
    EXPECT_EQ(m_Projects.EncryptionReports(), 1);
}

TEST(DeletedFileTimes, TheWalkStopsAtAnEmptySlotAndWrapsRoundTheRing) {
    // A virtual clock keeps the time from moving during the test, so the ages in the log lines and
    // at the limits are exact.
    platform::CVirtualClock clock;
    platform::SetClock(&clock);
    testing::CLevelLogger log;
    CDeletedFileTimes times;
    const time_t now = Now1970();
    // An unused ring: the walk meets an empty slot at once.
    EXPECT_EQ(times.ItemsDeletedInTimespan(50), 0);
    for (int i = 0; i < 3; ++i) times.RecordForTests(i + 1, now - 1);
    EXPECT_EQ(times.ItemsDeletedInTimespan(50), 3);
    EXPECT_EQ(log.Count("ItemsDeletedInTimespan, result:3", 3), 1u);
    // One line per counted deletion; the earlier call on the empty ring logged none.
    EXPECT_EQ(log.Count("ItemsDeletedInTimespan, time span:1", 4), 3u);
    // More deletions than slots: the ring holds the latest 50 and the walk passes each once.
    for (int i = 0; i < 120; ++i) times.RecordForTests(i + 10, now - 2);
    // No slot is empty and every age is 2 s, so only the limit of kSlots steps ends the walk.
    EXPECT_EQ(times.ItemsDeletedInTimespan(50), CDeletedFileTimes::kSlots);
    // Older entries behind newer ones are not reached.
    times.RecordForTests(500, now - 60);
    times.RecordForTests(501, now);
    // The newest entry, 0 s old, counts; the next is 60 s old and ends the walk, although the 48
    // entries behind it are only 2 s old.
    EXPECT_EQ(times.ItemsDeletedInTimespan(50), 1);
    // The clock is a local of this test, so it must be uninstalled before it goes out of scope.
    platform::SetClock(nullptr);
}

}  // namespace
}  // namespace velko::sync
