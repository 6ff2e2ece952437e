/*
 * Checks the smart-lock mark of single records and the list's reaction to agent events. The
 * fixture feeds item events through HandleEvent, writes each observer call down as a short text
 * and reads posted agent events from the recording agent. Several tests are tables: some rows
 * start from a fresh state, but the rows of MergeTable build on each other and must stay in order.
 */
#include "client/collaboration/LockedFilesList.h"

#include <gtest/gtest.h>

#include "client/collaboration/testing/CollabFixture.h"

namespace velko::collab {
namespace {

using testing::CCollabWorld;

// Builds an item event with fixed holder, time and agent. The details key is left out when empty,
// so most tests also cover events without it.
TEventValues Item(const std::string& id, const std::string& path, int lock, int status = 0,
                  const std::string& details = "") {
    TEventValues e{{"item_id", id},     {"path", path},       {"lock", std::to_string(lock)},
                   {"status", std::to_string(status)}, {"locktime", "1700000000"}, {"lock_holder", "Ann"},
                   {"lock_holder_id", "u-9"}, {"agent-id", "1"}};
    if (!details.empty()) e["lockdetails"] = details;
    return e;
}

TEST(LockDetails, MarksOnlyThisComputersSmartLocks) {
    struct Case {
        const char* name;
        std::string details;
        bool before;
        bool after;
    };
    // The padding alone reaches the limit, so the whole text exceeds it. It names the own rcid,
    // hence a mark that stays false proves it was not parsed.
    const std::string huge = "{\"badge_origin\":\"rc-77\",\"pad\":\"" + std::string(kMaxLockDetails, 'x') + "\"}";
    // Where the mark has to change, before is the opposite of after; where it has to stay, both
    // are equal, and the rows with true show that it is not cleared.
    const Case cases[] = {
        {"own rcid", R"({"badge_origin":"rc-77"})", false, true},
        {"other rcid", R"({"badge_origin":"rc-12"})", true, false},
        {"member missing", R"({"other":"rc-77"})", true, false},
        {"number instead of text", R"({"badge_origin":77})", true, false},
        {"not an object", R"("rc-77")", true, false},
        {"invalid JSON keeps the mark", R"({"badge_origin":)", true, true},
        {"invalid JSON keeps a plain lock", "{{", false, false},
        {"empty changes nothing", "", true, true},
        {"oversized text is not parsed", huge, false, false},
    };
    for (const auto& c : cases) {
        Lock lock;
        lock.smartLock = c.before;
        lock.setLockDetails(c.details, "rc-77");
        EXPECT_EQ(lock.smartLock, c.after) << c.name;
    }
}

TEST(LockDetails, SmartLockDetailsAreCompactWithOneMember) {
    EXPECT_EQ(SmartLockDetails("rc-77"), R"({"badge_origin":"rc-77"})");
    // A quote in the rcid must come out escaped, or the text would no longer parse as JSON.
    EXPECT_EQ(SmartLockDetails("a\"b"), R"({"badge_origin":"a\"b"})");
}

class LockedFiles : public ::testing::Test {
protected:
    // Each observer call becomes one text, such as "/sync/b.docx 2 locked": path, status number,
    // then whether the record is still held.
    void SetUp() override {
        m_World.lockedFiles.AddObserver([this](const Lock& l) {
            m_Told.push_back(l.path + " " + std::to_string(l.lockStatus) + (l.locked ? " locked" : " free"));
        });
        // Creating the list has already posted its first request; dropping it lets the tests count
        // from zero.
        m_World.agent.posted.clear();
    }
    void Feed(const TEventValues& e) { m_World.lockedFiles.HandleEvent("sync_item", e); }
    CCollabWorld m_World;
    std::vector<std::string> m_Told;
};

TEST_F(LockedFiles, AsksForLockedItemsAtCreationAndAfterSyncErrorZero) {
    // A world of its own, because SetUp has cleared the creation request from the fixture's one.
    CCollabWorld world;
    ASSERT_EQ(world.agent.Requests("request-locked-items").size(), 1u);
    EXPECT_EQ(world.agent.posted[0].agentId, "1");
    // Neither a non-zero error nor an event without one may ask again, so the count below stays at
    // 1.
    world.lockedFiles.HandleEvent("sync_error", {{"error", "5"}});
    world.lockedFiles.HandleEvent("sync_error", {});
    EXPECT_EQ(world.agent.Requests("request-locked-items").size(), 1u);
    world.lockedFiles.HandleEvent("sync_error", {{"error", "0"}});
    EXPECT_EQ(world.agent.Requests("request-locked-items").size(), 2u);
}

TEST_F(LockedFiles, MergeTable) {
    struct Step {
        TEventValues event;
        size_t count;
        std::vector<std::string> told;
    };
    const Step steps[] = {
        {Item("1", "/sync/b.docx", 0), 0, {}},                            // unknown and free: nothing
        {Item("1", "/sync/b.docx", 2), 1, {"/sync/b.docx 2 locked"}},      // new lock
        {Item("2", "/sync/a.docx", 1), 2, {"/sync/a.docx 1 locked"}},      // sorted before b
        {Item("1", "/sync/b.docx", 2), 2, {}},                            // same status: nobody told
        {Item("1", "/sync/b.docx", 3), 2, {"/sync/b.docx 3 locked"}},      // 2 -> 3
        {Item("2", "/sync/a.docx", 1, 6), 1, {"/sync/a.docx 0 free"}},    // pending delete unlocks
        {Item("1", "/sync/b.docx", 2, 3), 0, {"/sync/b.docx 0 free"}},    // obsolete unlocks
    };
    // Statuses 3 and 6 keep their "lock" value in the record but remove it.
    int i = 0;
    // Steps count from 0, so 5 and 6 are the last two rows. Clearing the texts first means each
    // comparison sees only what its own step told.
    for (const auto& s : steps) {
        m_Told.clear();
        Feed(s.event);
        EXPECT_EQ(m_World.lockedFiles.count(), s.count) << "step " << i;
        std::vector<std::string> expected = s.told;
        // the removed record carries the event's "lock" value
        if (i == 5) expected = {"/sync/a.docx 1 free"};
        // The event of step 6 says lock 2 with status 3: the status removes the record, while the
        // number told is still 2.
        if (i == 6) expected = {"/sync/b.docx 2 free"};
        EXPECT_EQ(m_Told, expected) << "step " << i;
        if (i == 2) {
            EXPECT_EQ(m_World.lockedFiles.Locks()[0].path, "/sync/a.docx");
        }
        ++i;
    }
}

TEST_F(LockedFiles, UnlockDeferredMessageShownOnceAndHiddenOnlyWhenShown) {
    Feed(Item("7", "/sync/x/report.docx", 2));
    EXPECT_TRUE(m_World.agent.posted.empty());
    Feed(Item("7", "/sync/x/report.docx", 3));
    // The repeated event finds notificationShowed set, so the two events together post one
    // message.
    Feed(Item("7", "/sync/x/report.docx", 3));
    ASSERT_EQ(m_World.agent.posted.size(), 1u);
    const auto& shown = m_World.agent.posted[0];
    EXPECT_EQ(shown.agentId, "0");
    EXPECT_EQ(shown.name, "show_message");
    EXPECT_EQ(shown.values, (TEventValues{{"title", "Quillfen"},
                                          {"text", "Unlock deferred until upload of 'report.docx' completes"},
                                          {"timeout", "10"},
                                          {"id", "unlock-pending-7"}}));
    // Lock 0 first hides the message and then removes the record, so the hide can still use the
    // record's item id.
    Feed(Item("7", "/sync/x/report.docx", 0));
    ASSERT_EQ(m_World.agent.posted.size(), 2u);
    EXPECT_EQ(m_World.agent.posted[1].values, (TEventValues{{"id", "unlock-pending-7"}, {"hide", "1"}}));
    // A lock that never showed the message withdraws nothing.
    Feed(Item("8", "/sync/y.docx", 2));
    Feed(Item("8", "/sync/y.docx", 0));
    EXPECT_EQ(m_World.agent.posted.size(), 2u);
}

TEST_F(LockedFiles, NewRecordTakesTeamAndSmartMark) {
    Feed(Item("4", "/sync/s.docx", 2, 0, R"({"badge_origin":"rc-77"})"));
    // Details that don't parse leave a new record at its default, so the lock is listed but not
    // marked smart.
    Feed(Item("5", "/sync/t.docx", 2, 0, "not json"));
    const Lock* s = m_World.lockedFiles.lockForPath("/sync/s.docx");
    const Lock* t = m_World.lockedFiles.lockForPath("/sync/t.docx");
    ASSERT_TRUE(s && t);
    EXPECT_TRUE(s->smartLock);
    EXPECT_FALSE(t->smartLock);
    EXPECT_EQ(s->teamName, "team-1");
    // The event carries the time as text; the record holds it as a number.
    EXPECT_EQ(s->lockTime, 1700000000);
    EXPECT_EQ(m_World.lockedFiles.myLocks().size(), 2u);
}

// Covers what decides on a popup: the command, a result of 0, a listed path for "lock" but not for
// "unlock", and no badge on the path.
TEST_F(LockedFiles, PopupsForAnsweredRequestsUnlessABadgeShowsThePath) {
    struct Case {
        const char* command;
        const char* result;
        bool listed;
        bool badge;
        std::vector<std::string> popups;
    };
    const Case cases[] = {
        {"unlock", "0", false, false, {"show 10 /sync/p.docx"}},
        {"unlock", "0", false, true, {}},
        {"unlock", "1", false, false, {}},
        {"lock", "0", true, false, {"show 9 /sync/p.docx"}},
        {"lock", "0", false, false, {}},
        {"lock", "0", true, true, {}},
    };
    for (const auto& c : cases) {
        // A fresh world for each row keeps popups and locks of earlier rows out of the comparison.
        CCollabWorld world;
        world.lockedFiles.SetBadgeVisible([&](const std::string&) { return c.badge; });
        // The lock is listed before the answer arrives, since Response looks the path up at that
        // moment.
        if (c.listed) world.lockedFiles.HandleEvent("sync_item", Item("1", "/sync/p.docx", 2));
        world.lockedFiles.HandleEvent("sync_response", {{"command", c.command}, {"path", "/sync/p.docx"}, {"result", c.result}});
        EXPECT_EQ(world.popups.calls, c.popups) << c.command << " " << c.result << " " << c.listed << c.badge;
    }
}

// Builds the list directly with null popups. The answer would otherwise qualify for a popup, as
// the path is listed and the result is 0, so this exercises the null check in HandleEvent.
TEST(LockedFilesPane, SyncResponseHasNoEffectWithoutPopups) {
    testing::CRecordingAgent agent;
    testing::CFakeAccount account;
    LockedFilesList list(agent, account, nullptr);
    list.HandleEvent("sync_item", Item("1", "/sync/p.docx", 2));
    list.HandleEvent("sync_response", {{"command", "lock"}, {"path", "/sync/p.docx"}, {"result", "0"}});
    EXPECT_EQ(list.count(), 1u);
}

TEST_F(LockedFiles, RepopulateEmptiesWithoutTellingAndAsksAgain) {
    Feed(Item("1", "/sync/a.docx", 2));
    // Adding the lock told the observer once; without clearing, that text would hide whether
    // repopulateList told anything.
    m_Told.clear();
    m_World.lockedFiles.repopulateList();
    EXPECT_EQ(m_World.lockedFiles.count(), 0u);
    EXPECT_TRUE(m_Told.empty());
    // Exactly one, because the creation request was dropped in SetUp.
    EXPECT_EQ(m_World.agent.Requests("request-locked-items").size(), 1u);
}

}  // namespace
}  // namespace velko::collab
