/*
 * Puts a single SmartLock through state changes and checks what leaves it: requests posted to the
 * agent, badge log entries, popups, office closes and delegate calls. The fixture holds a
 * simulated world and a recording delegate, and Make hands out a connected smart lock whose setup
 * traces have been cleared. A test then alters the account, clock or connection, calls the smart
 * lock and reads the records back. Reading the badge log also empties it, so a check covers just
 * what happened since the previous read.
 */
#include "client/collaboration/SmartLock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/collaboration/testing/CollabFixture.h"

namespace velko::collab {
namespace {

using testing::CCollabWorld;

const char kPath[] = "/sync/team/plan.docx";

// Both kinds of call go into one vector as text, so a test can compare their order as well as
// their arguments.
class FakeDelegate : public ISmartLockDelegate {
public:
    // The close-window test registers its office process under this same pid, and the pid shows up
    // in the recorded close call.
    int pid() const override { return 42; }
    void addWaitingForReopen(const std::string& path, const std::string& marker, const std::string& other) override {
        calls.push_back("wait " + path + " " + marker + " " + other);
    }
    void closeWindowForPath(const std::string& path, int saving, const std::string& newPath) override {
        calls.push_back("close " + path + " " + std::to_string(saving) + " " + newPath);
    }
    std::vector<std::string> calls;
};

class SmartLockTest : public ::testing::Test {
protected:
    // The smart lock is given the address of m_Delegate and the shared context, so it has to be
    // gone before the fixture is. Tests keep it as a local, which gives that order. The default of
    // 2000 lies above the 1064 from which auto-locking is allowed.
    std::unique_ptr<SmartLock> Make(const Lock* lock = nullptr, int permissions = 2000) {
        auto s = std::make_unique<SmartLock>(m_World.context, kPath, lock, "Writer", &m_Delegate);
        s->setPermissions(permissions);
        s->setConnected(true);
        // Setting permissions and connecting can leave traces of their own. Dropping them here
        // lets a test count the effects of its own calls and index posted from 0.
        m_World.agent.posted.clear();
        m_World.TakeBadgeLog();
        return s;
    }
    // The locked flag follows from the status: 0 gives false, 1 and 2 give true.
    static Lock Record(int status) {
        Lock l;
        l.path = kPath;
        l.lockStatus = status;
        l.locked = status != 0;
        return l;
    }
    bool Contains(const std::vector<std::string>& log, const std::string& entry) {
        return std::find(log.begin(), log.end(), entry) != log.end();
    }
    CCollabWorld m_World;
    FakeDelegate m_Delegate;
};

// old status x new status x own request outstanding x saved, with smart locking on and off.
TEST_F(SmartLockTest, LockTransitionTable) {
    struct Case {
        bool smartLocking;
        int oldStatus, newStatus;
        bool ownRequest;
        bool saved;
        const char* badgeShows;  // "" for no state popover
        int lockRequests;
    };
    // The same change differs by switch: 0->0 on an unsaved file sends one lock request and shows
    // no popover with smart locking on, but shows FileNotLocked and sends nothing with it off.
    // Rows with ownRequest set end in UnlockedConfirmation, whether they come from 1 or from 2.
    const Case cases[] = {
        {true, 0, 1, false, true, "FileRedLocked", 0},
        {true, 0, 0, false, false, "", 1},  // first unsaved edit: auto-lock
        {true, 0, 0, false, true, "", 0},
        {true, 1, 0, false, false, "", 1},  // another user's lock went away while edited
        {true, 1, 0, false, true, "", 0},
        {true, 2, 0, true, true, "UnlockedConfirmation", 0},
        {true, 2, 0, false, true, "FileUnlockedFromOutside", 0},
        {true, 1, 1, false, false, "FileRedLocked", 0},
        {true, 1, 1, false, true, "", 0},
        {false, 1, 0, false, true, "FreeAfterRedLock", 0},
        {false, 1, 0, true, true, "UnlockedConfirmation", 0},
        {false, 0, 0, false, false, "FileNotLocked", 0},
        {false, 0, 1, false, true, "FileRedLocked", 0},
        {false, 2, 0, true, true, "UnlockedConfirmation", 0},
        {false, 2, 0, false, true, "FileUnlockedFromOutside", 0},
    };
    for (const auto& c : cases) {
        m_World.account.smartLocking = c.smartLocking;
        Lock record = Record(c.oldStatus);
        // An old status of 0 is passed as no lock at all, not as a record with status 0.
        auto lock = Make(c.oldStatus ? &record : nullptr);
        lock->badge().setIsSaved(c.saved);
        // Marks the coming change as asked for by this side. It runs before the records are
        // cleared, so what it posts itself is not counted against the row.
        if (c.ownRequest) lock->requestUnlock();
        m_World.agent.posted.clear();
        m_World.TakeBadgeLog();
        Lock next = Record(c.newStatus);
        lock->setLock(&next);
        const auto log = m_World.TakeBadgeLog();
        const std::string label = std::to_string(c.smartLocking) + " " + std::to_string(c.oldStatus) + "->" +
                                  std::to_string(c.newStatus) + " own " + std::to_string(c.ownRequest) + " saved " +
                                  std::to_string(c.saved);
        // Status entries and entries containing "Circle" are left out, because the table lists
        // just the popover a change should bring up.
        const std::vector<std::string> states = [&] {
            std::vector<std::string> s;
            for (const auto& entry : log)
                if (entry.rfind("status ", 0) != 0 && entry.find("Circle") == std::string::npos) s.push_back(entry);
            return s;
        }();
        if (*c.badgeShows) {
            EXPECT_EQ(states, std::vector<std::string>{c.badgeShows}) << label;
        } else {
            EXPECT_TRUE(states.empty()) << label << ": " << (states.empty() ? "" : states[0]);
        }
        EXPECT_EQ(m_World.agent.Requests("lock").size(), static_cast<size_t>(c.lockRequests)) << label;
        // The new status must be the last entry, after any popover. Calling back() needs a log
        // that is not empty, so setLock has to report the status even when it stays the same, as
        // in 1->1.
        EXPECT_EQ(log.back(), "status " + std::to_string(c.newStatus)) << label;
        // Reaching 0 settles the request. If it stayed outstanding, a later unlock from outside
        // would be shown as the user's own.
        if (c.ownRequest && c.newStatus == 0) {
            EXPECT_FALSE(lock->lockUnlockRequested()) << label;
        }
    }
}

// The second call edits again while the first request is unanswered, and the fourth edits after a
// save. Neither may post another lock request.
TEST_F(SmartLockTest, FirstUnsavedEditSendsOneLockWithExactlyTheKeys) {
    auto lock = Make();
    lock->isSavedUpdate(false);
    lock->isSavedUpdate(false);
    lock->isSavedUpdate(true);
    lock->isSavedUpdate(false);
    const auto requests = m_World.agent.Requests("lock");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (TEventValues{{"command", "lock"},
                                         {"path", kPath},
                                         {"expire", "0"},
                                         {"lock-type", "velko"},
                                         {"details", R"({"badge_origin":"rc-77"})"}}));
    EXPECT_EQ(m_World.agent.posted[0].agentId, "0");
    EXPECT_TRUE(lock->autoLock());
    EXPECT_TRUE(lock->badge().editTriggeredLock());
    EXPECT_FALSE(lock->badge().isSavedCheckRunning());
}

// Each row breaks one condition for auto-locking and leaves the others met, so a request in any
// row points at the condition that was ignored.
TEST_F(SmartLockTest, NoAutoLockWhenOffRestrictedOfflineOrWithoutRcid) {
    struct Case {
        const char* name;
        bool smartLocking;
        int permissions;
        bool connected;
        std::string rcid;
    };
    const Case cases[] = {
        {"smart locking off", false, 2000, true, "rc-77"},
        {"restricted access", true, 1063, true, "rc-77"},
        {"far below", true, 0, true, "rc-77"},
        {"offline", true, 2000, false, "rc-77"},
        {"empty rcid", true, 2000, true, ""},
    };
    for (const auto& c : cases) {
        m_World.account.smartLocking = c.smartLocking;
        m_World.account.rcid = c.rcid;
        auto lock = Make(nullptr, c.permissions);
        // Make connects the smart lock itself, so the offline row can take effect only after it.
        lock->setConnected(c.connected);
        lock->isSavedUpdate(false);
        // The transition table auto-locks on 0->0 as well, so that route is tried next to the
        // saved-state one.
        lock->lockChanged(0, 0);
        EXPECT_TRUE(m_World.agent.Requests("lock").empty()) << c.name;
    }
    // 1064 itself is full access.
    m_World.account.smartLocking = true;
    // The last row left an empty rcid in the shared account. With it restored, 1064 locks where
    // 1063 above did not.
    m_World.account.rcid = "rc-77";
    auto lock = Make(nullptr, 1064);
    lock->isSavedUpdate(false);
    EXPECT_EQ(m_World.agent.Requests("lock").size(), 1u);
}

TEST_F(SmartLockTest, RedLockWarningAtMostOncePer300Seconds) {
    Lock red = Record(1);
    auto lock = Make(&red);
    const struct {
        double advance;
        bool shown;
    } steps[] = {{0, true}, {10, false}, {289, false}, {1.5, true}, {300, false}, {0.1, true}};
    // The clock reads 0, 10, 299, 300.5, 600.5 and 600.6 at the six steps. The warning shows at 0,
    // again at 300.5, is held back at 600.5 because exactly 300 have passed, and shows at 600.6.
    // The interval therefore has to be exceeded, not just reached.
    int i = 0;
    for (const auto& s : steps) {
        m_World.clock.Advance(s.advance);
        lock->isSavedUpdate(false);
        const auto log = m_World.TakeBadgeLog();
        EXPECT_EQ(Contains(log, "FileRedLocked"), s.shown) << "step " << i++;
    }
    // Status 1 is another user's lock, so editing under it warns but does not ask for a lock.
    EXPECT_TRUE(m_World.agent.Requests("lock").empty());
}

TEST_F(SmartLockTest, LastModifierReadsMeForOwnIdOrEmptyName) {
    struct Case {
        std::string id, name, shown;
    };
    const Case cases[] = {{"u-1", "Ann", "Me"}, {"u-2", "", "Me"}, {"u-2", "Bob", "Bob"}, {"", "Cy", "Cy"}};
    for (const auto& c : cases) {
        auto lock = Make();
        // Seeding other values first proves that the next call replaces both id and name, even
        // when one of them is empty.
        lock->setLastModifiedId("seed", "seed");
        lock->setLastModifiedId(c.id, c.name);
        EXPECT_EQ(lock->lastModified(), c.shown) << c.id << "/" << c.name;
        EXPECT_EQ(lock->lastModifiedId(), c.id);
    }
}

// The inner block ends the smart lock's life while the world is still there to record what its
// destructor posts.
TEST_F(SmartLockTest, DestroyingConfirmsAPostponedUpdate) {
    {
        auto lock = Make();
        lock->setItemIdForConfirmCommand("31");
        lock->beginOperation("DownloadFile");
        EXPECT_TRUE(m_World.agent.Requests("confirm-commit-update").empty());
    }
    const auto confirmations = m_World.agent.Requests("confirm-commit-update");
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0], (TEventValues{{"command", "confirm-commit-update"},
                                              {"commit-command", "DownloadFile"},
                                              {"item-id", "31"}}));
}

// An update cannot be confirmed without its item id. The command has to survive the failed
// attempt, so that a later commitUpdate can still send it, and is emptied once it was sent.
TEST_F(SmartLockTest, ConfirmationWithoutItemIdKeepsTheCommand) {
    auto lock = Make();
    lock->beginOperation("UploadFileCommand");
    lock->commitUpdate();
    EXPECT_TRUE(m_World.agent.Requests("confirm-commit-update").empty());
    EXPECT_EQ(lock->confirmCommand(), "UploadFileCommand");
    lock->setItemIdForConfirmCommand("5");
    lock->commitUpdate();
    EXPECT_EQ(m_World.agent.Requests("confirm-commit-update").size(), 1u);
    EXPECT_TRUE(lock->confirmCommand().empty());
}

TEST_F(SmartLockTest, CloseWindowSavingTakesTheChoiceAsData) {
    m_World.office.AddProcess({42, "Writer", kLibreOfficeIdentifier});
    // Quotes, a line break and script-like words must reach the office backend unchanged, as part
    // of the path and nothing else.
    const std::string odd = "/sync/team/it's \"odd\"\nend tell.docx";
    m_World.office.SetWindows(42, {{7, odd, "odd", {0, 0, 10, 10}, true, false}, {8, kPath, "plan", {0, 0, 9, 9}}});
    // Values other than 0 and 1 fall back to asking the user: both 2 and -5 give "ask".
    const struct {
        int saving;
        const char* text;
    } cases[] = {{0, "no"}, {1, "yes"}, {2, "ask"}, {-5, "ask"}};
    for (const auto& c : cases) {
        auto lock = std::make_unique<SmartLock>(m_World.context, odd, nullptr, "Writer", &m_Delegate);
        m_World.office.ClearCalls();
        lock->closeWindowSaving(c.saving);
        ASSERT_EQ(m_World.office.Calls().size(), 1u);
        EXPECT_EQ(m_World.office.Calls()[0], "close 42 " + odd + " " + c.text);
    }
    // The closes complete here, after the loop has destroyed the smart locks that asked for them.
    m_World.office.RunPendingCloses();
}

TEST_F(SmartLockTest, UnlockOfferOnlyForAbandonedAndUploaded) {
    auto lock = Make();
    EXPECT_FALSE(lock->offerUnlocking());
    lock->setAbandonned(true);
    lock->setAgentDirty(true);
    EXPECT_FALSE(lock->offerUnlocking());
    // The refused offer on an abandoned document with changes still to upload leaves one popup of
    // type 6. Once the agent is no longer dirty, the next offer posts the unlock.
    EXPECT_EQ(m_World.popups.calls, std::vector<std::string>{std::string("show 6 ") + kPath});
    lock->setAgentDirty(false);
    EXPECT_TRUE(lock->offerUnlocking());
    EXPECT_EQ(m_World.agent.Requests("unlock"), (std::vector<TEventValues>{{{"command", "unlock"}, {"path", kPath}}}));
}

TEST_F(SmartLockTest, ShowAnotherVersionSwitchesThroughTheDelegate) {
    auto lock = Make();
    lock->setConflictFilePath("/sync/team/plan (conflict).docx");
    lock->showAnotherVersion();
    // The conflict copy is not among the existing files, so the badge reports it and the stored
    // path is dropped instead of being tried again.
    EXPECT_EQ(m_World.TakeBadgeLog(),
              (std::vector<std::string>{"FileDoesNotExist /sync/team/plan (conflict).docx"}));
    EXPECT_TRUE(lock->conflictFilePath().empty());
    lock->setOriginalFilePath("/sync/team/orig.docx");
    m_World.desktop.existing.insert("/sync/team/orig.docx");
    lock->showAnotherVersion();
    // The wait is registered before the close is asked for, so the reopening is already expected
    // when the window goes. Saving is passed as 1, which means yes.
    EXPECT_EQ(m_Delegate.calls, (std::vector<std::string>{"wait /sync/team/orig.docx ConflictPath /sync/team/plan.docx",
                                                          "close /sync/team/plan.docx 1 /sync/team/orig.docx"}));
}

TEST_F(SmartLockTest, TeamLinkHelpAndPreferences) {
    auto lock = Make();
    lock->setFileId("f9");
    m_World.desktop.cell = "c3";
    ASSERT_TRUE(lock->copyTeamLinkToClipboard());
    // The link is put together from the cell, the user id and the file id, here c3, u-1 and f9.
    EXPECT_EQ(m_World.desktop.clipboard, "https://web.example.invalid/c3/file/u-1/f9");
    ASSERT_EQ(m_World.agent.posted.size(), 1u);
    EXPECT_EQ(Value(m_World.agent.posted[0].values, "text"), "A link to 'plan.docx' has been copied to your clipboard");
    lock->openHelpPage();
    EXPECT_EQ(m_World.desktop.opened,
              std::vector<std::string>{"https://web.example.invalid/help/Content/2_DESKTOP/Smart_Badge.htm"});
    lock->openPreferencePane();
    // Preferences go to agent "1", unlike the lock request, which goes to agent "0".
    EXPECT_EQ(m_World.agent.posted.back().agentId, "1");
    EXPECT_EQ(m_World.agent.posted.back().name, "open_preferences");
}

TEST_F(SmartLockTest, NoDirectLinkMeansNoTeamLinkAndNoMessage) {
    auto lock = Make();
    lock->setFileId("f9");
    m_World.desktop.directLinks = false;
    // A known text in the clipboard shows that a failed copy leaves the user's clipboard alone.
    m_World.desktop.clipboard = "before";
    EXPECT_FALSE(lock->copyTeamLinkToClipboard());
    EXPECT_EQ(m_World.desktop.clipboard, "before");
    EXPECT_TRUE(m_World.agent.posted.empty());
}

TEST_F(SmartLockTest, AutoLockFailureShowsUnableToAutoLockOrOffline) {
    auto lock = Make();
    lock->isSavedUpdate(false);
    m_World.TakeBadgeLog();
    lock->errorDuringLock(true);
    EXPECT_TRUE(Contains(m_World.TakeBadgeLog(), "UnableToAutoLock"));
    // The same failure is reported as being offline once the connection is gone. Emptying the
    // badge log after the disconnect makes sure the entry comes from errorDuringLock and not from
    // the disconnect itself.
    lock->setConnected(false);
    m_World.TakeBadgeLog();
    lock->errorDuringLock(true);
    EXPECT_TRUE(Contains(m_World.TakeBadgeLog(), "OfflineState"));
    lock->errorDuringLock(false);
    EXPECT_TRUE(Contains(m_World.TakeBadgeLog(), "ErrorDuringLock 0"));
}

}  // namespace
}  // namespace velko::collab
