/*
 * Runs the manager together with real watchers and smart locks against a simulated office, agent,
 * desktop and clock. Events go in through handleEvent or the office backend, and the tests read
 * the requests the agent recorded, the badge log and the state of the watchers. Most tests use the
 * fixture's world, where one process has one document open, and call Initialize to start watching.
 * Tests that loop over cases build a new world for each, so that no lock, timer or request carries
 * over. Delayed work happens when a test advances the clock and runs what is due.
 */
#include "client/collaboration/SmartLockingManager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/collaboration/testing/CollabFixture.h"

namespace velko::collab {
namespace {

using testing::CCollabWorld;

constexpr int kWord = 100;
const char kDoc[] = "/sync/team/plan.docx";

// The command travels here as "confirm-command"; the confirmations checked below carry it as
// "commit-command".
TEventValues CommitRequest(const std::string& item, const std::string& path, const std::string& command) {
    return {{"item-id", item}, {"file-path", path}, {"confirm-command", command}};
}

// The agent's item event; "lock" 2 with this computer's smart-lock details when ours.
TEventValues SyncItem(const std::string& path, int status, int op = 0, int lock = 0) {
    // Ids and permissions are the same for each item, so the tests vary just the path, status,
    // operation and lock. The modifier u-9 is a different user from the one at this computer.
    TEventValues e{{"path", path}, {"status", std::to_string(status)}, {"op", std::to_string(op)}, {"file_id", "f1"},
                   {"item_id", "i1"}, {"permissions", "2000"}, {"modified_by", "Ann"}, {"modified_by_id", "u-9"},
                   {"lock", std::to_string(lock)}, {"agent-id", "1"}};
    // Lock details are sent along for lock 2 alone, since they mark the lock as made from this
    // computer.
    if (lock == 2) e["lockdetails"] = R"({"badge_origin":"rc-77"})";
    return e;
}

// Reports a lock change with no "op", so it does not look like the end of an upload.
TEventValues LockItem(const std::string& path, int lock, const std::string& details = R"({"badge_origin":"rc-77"})") {
    return {{"path", path}, {"item_id", "i1"}, {"lock", std::to_string(lock)}, {"status", "0"},
            {"lockdetails", details}, {"agent-id", "1"}};
}

class Manager : public ::testing::Test {
protected:
    // The process runs with one window but has not been activated, so a watcher can come from the
    // scan at start as well as from an activation. The modification time of 5.0 is the base that
    // tests raise to 9.0 to make the document count as changed.
    void SetUp() override {
        m_World.office.AddProcess({kWord, "Word", kLibreOfficeIdentifier});
        m_World.office.SetWindows(kWord, {Window(1, kDoc)});
        m_World.desktop.mtimes[kDoc] = 5.0;
    }
    static SOfficeWindow Window(uint32_t id, const std::string& path, bool focused = true) {
        return {id, path, "title", {10, 10, 400, 300}, focused, false};
    }
    std::unique_ptr<SmartLockingManager> Make() {
        auto manager = std::make_unique<SmartLockingManager>(m_World.context);
        // Drops whatever construction posted, so counts begin with the test's own events.
        m_World.agent.posted.clear();
        return manager;
    }
    // The agent's success report comes first and creates the watchers; the login status then
    // reaches them and refills the locked-files list. RunDue finishes work that was scheduled
    // without a delay.
    void Initialize(SmartLockingManager& manager) {
        manager.handleEvent("sync_error", {{"error", "0"}});
        manager.notifyConnectionStatus(4);
        m_World.delayed.RunDue();
    }
    size_t Confirmations() { return m_World.agent.Requests("confirm-commit-update").size(); }
    CCollabWorld m_World;
};

// One request arrives before the agent has started and one after. Neither may be stored, because
// with the badge switched off no start would come to deliver them. The agent is still told that
// smart locking is initialized, so it does not wait for it.
TEST_F(Manager, SmartBadgeOffConfirmsAtOnceAndWatchesNothing) {
    m_World.account.smartBadge = false;
    auto manager = Make();
    manager->handleEvent("request-commit-update", CommitRequest("1", kDoc, "DownloadFile"));
    Initialize(*manager);
    m_World.office.ActivateProcess(kWord);
    manager->handleEvent("request-commit-update", CommitRequest("2", kDoc, "DeleteFileRequest"));
    EXPECT_TRUE(manager->watchers().empty());
    EXPECT_FALSE(manager->running());
    const auto confirmations = m_World.agent.Requests("confirm-commit-update");
    ASSERT_EQ(confirmations.size(), 2u);
    EXPECT_EQ(confirmations[0], (TEventValues{{"command", "confirm-commit-update"},
                                              {"commit-command", "DownloadFile"},
                                              {"item-id", "1"}}));
    EXPECT_EQ(Value(confirmations[1], "commit-command"), "DeleteFileRequest");
    EXPECT_EQ(m_World.agent.Requests("smartlock-initialized").size(), 1u);
    EXPECT_TRUE(m_World.agent.Requests("add-smartlocked-file").empty());
}

TEST_F(Manager, NothingWatchedBeforeTheFirstSyncErrorZero) {
    auto manager = Make();
    // Activation alone must not create a watcher while the manager is not running, and neither may
    // the sync error 3 that follows.
    m_World.office.ActivateProcess(kWord);
    manager->handleEvent("sync_error", {{"error", "3"}});
    EXPECT_TRUE(manager->watchers().empty());
    EXPECT_TRUE(m_World.agent.Requests("smartlock-initialized").empty());
    manager->handleEvent("sync_error", {{"error", "0"}});
    // The watcher comes from the scan of running processes, as there is no new activation after
    // error 0.
    ASSERT_EQ(manager->watchers().size(), 1u);
    EXPECT_EQ(m_World.agent.Requests("smartlock-initialized").size(), 1u);
    EXPECT_EQ(m_World.agent.Requests("add-smartlocked-file").size(), 1u);
    EXPECT_EQ(m_World.agent.announced, std::vector<bool>{true});
}

TEST_F(Manager, OnlyLibreOfficeIsWatched) {
    const struct {
        const char* bundle;
        bool watched;
    } cases[] = {{kLibreOfficeIdentifier, true}, {"com.microsoft.Word", false}, {"org.gnome.TextEditor", false}};
    for (const auto& c : cases) {
        CCollabWorld world;
        world.office.AddProcess({kWord, "Office", c.bundle});
        world.office.SetWindows(kWord, {Window(1, kDoc)});
        auto manager = std::make_unique<SmartLockingManager>(world.context);
        manager->handleEvent("sync_error", {{"error", "0"}});
        // Activating a process that the scan already found must not add a second watcher, so the
        // count stays at 1 for the watched bundle.
        world.office.ActivateProcess(kWord);
        EXPECT_EQ(manager->watchers().size(), c.watched ? 1u : 0u) << c.bundle;
        EXPECT_EQ(world.agent.Requests("add-smartlocked-file").size(), c.watched ? 1u : 0u) << c.bundle;
    }
}

// Items 7, 7 again and 8 leave two stored requests, because the second one for 7 replaces the
// first. At the start 7 goes to the open document with its later command, and 8 is confirmed
// because no watcher has that file.
TEST_F(Manager, RequestsStoredWhilePausedAreDeliveredAtStartLaterReplacingEarlier) {
    auto manager = Make();
    manager->handleEvent("request-commit-update", CommitRequest("7", kDoc, "DownloadFile"));
    manager->handleEvent("request-commit-update", CommitRequest("7", kDoc, "DeleteFileRequest"));
    manager->handleEvent("request-commit-update", CommitRequest("8", "/sync/team/closed.docx", "DownloadFile"));
    EXPECT_EQ(manager->pendingCommitUpdates(), 2u);
    EXPECT_EQ(Confirmations(), 0u);
    Initialize(*manager);
    // The open document's watcher took item 7 (the later command); item 8 has no window.
    ASSERT_EQ(manager->watchers().size(), 1u);
    SmartLock* lock = manager->watchers()[0]->smartLockForPath(kDoc);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->confirmCommand(), "DeleteFileRequest");
    EXPECT_EQ(lock->itemIdForConfirmCommand(), "7");
    const auto confirmations = m_World.agent.Requests("confirm-commit-update");
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(Value(confirmations[0], "item-id"), "8");
    EXPECT_EQ(manager->pendingCommitUpdates(), 0u);
    // Closing the window confirms what it held.
    m_World.office.SetWindows(kWord, {});
    // The two confirmations are item 8 from the start and item 7, which its smart lock held until
    // the window closed.
    EXPECT_EQ(Confirmations(), 2u);
    EXPECT_EQ(m_World.agent.Requests("remove-smartlocked-file").size(), 1u);
}

// No start happens here, so each request is stored. The limit of 1000 itself pushes nothing out;
// the entry after it does.
TEST_F(Manager, PendingRequestsAreBoundedAndThePushedOutOneIsConfirmed) {
    auto manager = Make();
    const size_t limit = SmartLockingManager::kMaxPendingCommitUpdates;
    for (size_t i = 0; i < limit; ++i)
        manager->handleEvent("request-commit-update", CommitRequest(std::to_string(i), "/sync/x" + std::to_string(i), "DownloadFile"));
    EXPECT_EQ(manager->pendingCommitUpdates(), limit);
    EXPECT_EQ(Confirmations(), 0u);
    // A newer request for a waiting item replaces it and pushes nothing out.
    manager->handleEvent("request-commit-update", CommitRequest("0", "/sync/x0", "DeleteFileRequest"));
    EXPECT_EQ(Confirmations(), 0u);
    manager->handleEvent("request-commit-update", CommitRequest("new", "/sync/new", "DownloadFile"));
    EXPECT_EQ(manager->pendingCommitUpdates(), limit);
    const auto confirmations = m_World.agent.Requests("confirm-commit-update");
    ASSERT_EQ(confirmations.size(), 1u);
    // Item 0 is still the oldest although its request was replaced, so it is the one pushed out,
    // and it is confirmed with the newer command.
    EXPECT_EQ(Value(confirmations[0], "item-id"), "0");
    EXPECT_EQ(Value(confirmations[0], "commit-command"), "DeleteFileRequest");
}

TEST_F(Manager, TypeEightUnlockWithoutSmartLockStillUnlocks) {
    auto manager = Make();
    Initialize(*manager);
    struct Case {
        std::string text;
        size_t unlocks;
    };
    // No watcher has these files, so each row reaches the manager's fallback. It needs the right
    // prefix, type 8 and UNLOCK together; the row with no action cannot be split into its parts
    // and is dropped.
    const Case cases[] = {
        {"smart-locking:/sync/other.docx:8:UNLOCK", 1},
        {"smart-locking:/sync/other.docx:8:NOTNOW", 0},
        {"smart-locking:/sync/other.docx:7:UNLOCK", 0},
        {"smart-locking:/sync/other.docx:8", 0},
        {"other-area:/sync/other.docx:8:UNLOCK", 0},
        // A colon is part of a Linux file name: the path is all between prefix and type.
        {"smart-locking:/sync/a:b.docx:8:UNLOCK", 1},
    };
    for (const auto& c : cases) {
        m_World.agent.posted.clear();
        manager->handleNotification(c.text);
        const auto unlocks = m_World.agent.Requests("unlock");
        EXPECT_EQ(unlocks.size(), c.unlocks) << c.text;
        if (!unlocks.empty()) {
            const bool colon = c.text.find("a:b") != std::string::npos;
            EXPECT_EQ(Value(unlocks[0], "path"), colon ? "/sync/a:b.docx" : "/sync/other.docx");
        }
    }
}

TEST_F(Manager, WatcherAnswersCommitRequestsByState) {
    auto manager = Make();
    // Built by hand and not started, so it answers -1, which tells the manager to keep the request
    // for later. It is declared after the manager and therefore destroyed before it, as the
    // reference it holds requires.
    SmartLockingWatcher notStarted(m_World.context, *manager, {kWord, "Word", kLibreOfficeIdentifier});
    EXPECT_EQ(notStarted.handleRequestCommitUpdate(CommitRequest("1", kDoc, "DownloadFile")), -1);
    Initialize(*manager);
    SmartLockingWatcher& watcher = *manager->watchers()[0];
    // A started watcher without that file answers 0, so the manager goes on to ask others or
    // confirms.
    EXPECT_EQ(watcher.handleRequestCommitUpdate(CommitRequest("1", "/sync/none.docx", "DownloadFile")), 0);
    SmartLock* lock = watcher.smartLockForPath(kDoc);
    ASSERT_TRUE(lock);
    // The window alone creates the smart lock but does not start it, as the agent has not yet sent
    // anything about the item. The commit request does start it, and the badge then shows the
    // change.
    EXPECT_FALSE(lock->started());
    EXPECT_EQ(watcher.handleRequestCommitUpdate(CommitRequest("1", kDoc, "DownloadFile")), 1);
    EXPECT_TRUE(lock->started());
    EXPECT_NE(std::find(m_World.badgeLog.begin(), m_World.badgeLog.end(), "Changed"), m_World.badgeLog.end());
}

TEST_F(Manager, ARenameOnTheServiceIsShownForLibreOfficeDocumentsOnly) {
    const struct {
        const char* bundle;
        bool shown;
    } cases[] = {{kLibreOfficeIdentifier, true}, {"com.microsoft.Excel", false}, {"org.example.Other", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        CCollabWorld world;
        SmartLockingManager manager(world.context);
        // The watcher is made directly, since the manager would not watch the other two bundles.
        // The manager is not told that the agent has started, so it adds no watcher of its own
        // next to this one.
        SmartLockingWatcher watcher(world.context, manager, {kWord, "Office", c.bundle});
        world.office.AddProcess({kWord, "Office", c.bundle});
        world.office.SetWindows(kWord, {Window(1, kDoc)});
        watcher.start();
        SmartLock* lock = watcher.smartLockForPath(kDoc);
        ASSERT_TRUE(lock);
        world.badgeLog.clear();
        // Operation 1 is the rename. The badge log was cleared just before, so the entry can come
        // from this event alone.
        watcher.handleEvent("sync_item", SyncItem(kDoc, 0, /*op rename*/ 1));
        const bool shown =
            std::find(world.badgeLog.begin(), world.badgeLog.end(), "FileRenamedTo plan.docx") != world.badgeLog.end();
        EXPECT_EQ(shown, c.shown);
    }
}

// The document was not changed, so there is no upload to wait for and the lock can go after a
// delay. Reopening after 2 seconds, with 1 second of the 3 left, has to stop that.
TEST_F(Manager, ClosedUnchangedOwnDocumentUnlocksAfterTheDelayUnlessReopened) {
    for (bool reopen : {false, true}) {
        CCollabWorld world;
        world.office.AddProcess({kWord, "Word", kLibreOfficeIdentifier});
        world.office.SetWindows(kWord, {Window(1, kDoc)});
        world.desktop.mtimes[kDoc] = 5.0;
        SmartLockingManager manager(world.context);
        manager.handleEvent("sync_error", {{"error", "0"}});
        manager.notifyConnectionStatus(4);
        manager.handleEvent("sync_item", SyncItem(kDoc, 0));
        manager.handleEvent("sync_item", LockItem(kDoc, 2));
        SmartLock* lock = manager.watchers()[0]->smartLockForPath(kDoc);
        ASSERT_TRUE(lock);
        ASSERT_EQ(lock->lockStatus(), 2);
        world.agent.posted.clear();
        world.office.SetWindows(kWord, {});
        // The pointer is still good here: the closed document's smart lock is kept as abandoned
        // until the delay has run out.
        EXPECT_TRUE(lock->abandonned());
        world.clock.Advance(2.0);
        world.delayed.RunDue();
        // The window id differs from the first one, so the document has to be recognised by its
        // path.
        if (reopen) world.office.SetWindows(kWord, {Window(2, kDoc)});
        world.clock.Advance(1.0);
        world.delayed.RunDue();
        // The requests were cleared before the close, so this counts an unlock at any point of the
        // 3 seconds, including one sent too early.
        EXPECT_EQ(world.agent.Requests("unlock").size(), reopen ? 0u : 1u) << reopen;
    }
}

TEST_F(Manager, QuitWithChangedLockedDocumentUnlocksAfterUploadWithoutSecondSmartLock) {
    auto manager = Make();
    Initialize(*manager);
    manager->handleEvent("sync_item", SyncItem(kDoc, 0));
    manager->handleEvent("sync_item", LockItem(kDoc, 2));
    manager->handleEvent("sync_item", SyncItem(kDoc, 1, 0, 2));  // changes not uploaded yet
    // The raised modification time and the status of 1 both say that there are changes to upload.
    // Unlocking now would let others edit an old version, so the smart lock has to outlive the
    // process.
    m_World.desktop.mtimes[kDoc] = 9.0;
    m_World.office.TerminateProcess(kWord);
    EXPECT_TRUE(manager->watchers().empty());
    // Taken over by the auxiliary watcher, since the process's own watcher is gone.
    ASSERT_EQ(manager->auxWatcher().smartLocks().size(), 1u);
    EXPECT_TRUE(m_World.agent.Requests("unlock").empty());

    // Opened again before the upload: one smart lock, the path stays registered.
    m_World.office.AddProcess({kWord + 1, "Word", kLibreOfficeIdentifier});
    m_World.office.SetWindows(kWord + 1, {Window(5, kDoc)});
    m_World.agent.posted.clear();
    // The new process has another pid and gets a watcher of its own. Its smart lock replaces the
    // adopted one, so that one document does not end up with two.
    m_World.office.ActivateProcess(kWord + 1);
    EXPECT_TRUE(manager->auxWatcher().smartLocks().empty());
    ASSERT_EQ(manager->watchers().size(), 1u);
    EXPECT_EQ(manager->watchers()[0]->smartLocks().size(), 1u);
    // The agent must not be told to drop the path while the document is open again. One fresh
    // registration and no removal is the expected trace.
    EXPECT_TRUE(m_World.agent.Requests("remove-smartlocked-file").empty());
    EXPECT_EQ(m_World.agent.Requests("add-smartlocked-file").size(), 1u);
}

TEST_F(Manager, AdoptedSmartLockUnlocksOnceTheUploadIsReported) {
    auto manager = Make();
    Initialize(*manager);
    manager->handleEvent("sync_item", SyncItem(kDoc, 0));
    manager->handleEvent("sync_item", LockItem(kDoc, 2));
    manager->handleEvent("sync_item", SyncItem(kDoc, 1, 0, 2));
    m_World.desktop.mtimes[kDoc] = 9.0;
    m_World.office.TerminateProcess(kWord);
    ASSERT_EQ(manager->auxWatcher().smartLocks().size(), 1u);
    m_World.agent.posted.clear();
    // Operation 21 with status 0 ends the upload. The adopted smart lock then unlocks, and having
    // nothing left to wait for it is removed.
    manager->handleEvent("sync_item", SyncItem(kDoc, 0, 21, 2));
    EXPECT_EQ(m_World.agent.Requests("unlock").size(), 1u);
    EXPECT_TRUE(manager->auxWatcher().smartLocks().empty());
}

TEST_F(Manager, ClosedChangedDocumentUnlocksOnWhicheverReportEndsItsUpload) {
    struct Case {
        int op;
        int status;
        size_t unlocks;
    };
    // 21 uploaded, 24 merged, 25 found unchanged by the second look: each ends the upload.
    const Case cases[] = {{21, 0, 1}, {24, 0, 1}, {25, 0, 1}, {21, 1, 0}, {22, 0, 0}, {17, 0, 0}};
    for (const auto& c : cases) {
        CCollabWorld world;
        world.office.AddProcess({kWord, "Word", kLibreOfficeIdentifier});
        world.office.SetWindows(kWord, {Window(1, kDoc)});
        world.desktop.mtimes[kDoc] = 5.0;
        SmartLockingManager manager(world.context);
        manager.handleEvent("sync_error", {{"error", "0"}});
        manager.notifyConnectionStatus(4);
        manager.handleEvent("sync_item", SyncItem(kDoc, 0));
        manager.handleEvent("sync_item", LockItem(kDoc, 2));
        manager.handleEvent("sync_item", SyncItem(kDoc, 1, 0, 2));  // saved, not uploaded yet
        world.desktop.mtimes[kDoc] = 9.0;
        world.office.SetWindows(kWord, {});
        // Lets the delay after closing run out before the requests are cleared, so an unlock
        // counted below was caused by the report and not by the timer.
        world.clock.Advance(3.0);
        world.delayed.RunDue();
        world.agent.posted.clear();
        manager.handleEvent("sync_item", SyncItem(kDoc, c.status, c.op, 2));
        EXPECT_EQ(world.agent.Requests("unlock").size(), c.unlocks) << "op " << c.op << " status " << c.status;
    }
}

TEST_F(Manager, ConflictResolutionClosesSavingAndOpensTheCopyInTheSameFolder) {
    auto manager = Make();
    Initialize(*manager);
    manager->handleEvent("sync_item", SyncItem(kDoc, 0));
    m_World.office.ClearCalls();
    // The new name has to be a plain file name. One that leads out of the document's folder is
    // ignored, and no window is closed for it.
    manager->handleEvent("sync_conflict_resolved", {{"original_path", kDoc}, {"new_name", "../../etc/x"}});
    EXPECT_TRUE(m_World.office.Calls().empty());
    manager->handleEvent("sync_conflict_resolved", {{"original_path", kDoc}, {"new_name", "plan (conflict).docx"}});
    ASSERT_EQ(m_World.office.Calls().size(), 1u);
    // The close saves first, hence "yes", and opening the copy has to wait until the close has
    // completed.
    EXPECT_EQ(m_World.office.Calls()[0], std::string("close 100 ") + kDoc + " yes");
    m_World.office.RunPendingCloses();
    EXPECT_EQ(m_World.office.Calls().back(), "open 100 /sync/team/plan (conflict).docx");
    // The copy is noted under its full path, so that the smart lock made when it opens can be
    // linked back to the document it came from.
    const auto& waiting = manager->watchers()[0]->waitingToBeOpen();
    ASSERT_EQ(waiting.count("/sync/team/plan (conflict).docx"), 1u);
    EXPECT_EQ(waiting.at("/sync/team/plan (conflict).docx").first, "OriginalPath");
}

// The close is still pending when its process ends. Its completion does run, as the count of 1
// shows, but must not open the copy in a process that is gone.
TEST_F(Manager, CloseCompletionAfterTheProcessEndedOpensNothing) {
    auto manager = Make();
    Initialize(*manager);
    manager->handleEvent("sync_item", SyncItem(kDoc, 0));
    manager->handleEvent("sync_conflict_resolved", {{"original_path", kDoc}, {"new_name", "copy.docx"}});
    m_World.office.TerminateProcess(kWord);
    m_World.office.ClearCalls();
    EXPECT_EQ(m_World.office.RunPendingCloses(), 1u);
    EXPECT_TRUE(m_World.office.Calls().empty());
}

TEST_F(Manager, ConnectionChangesReachWatchersAndRefillTheList) {
    auto manager = Make();
    manager->handleEvent("sync_error", {{"error", "0"}});
    m_World.agent.posted.clear();
    manager->notifyConnectionStatus(4);
    EXPECT_TRUE(manager->watchers()[0]->connected());
    // The list is asked for again on each login, because locks may have changed while the
    // connection was down. Status 2 is not logged in, so the count stays at 1.
    EXPECT_EQ(m_World.agent.Requests("request-locked-items").size(), 1u);
    manager->notifyConnectionStatus(2);
    EXPECT_FALSE(manager->watchers()[0]->connected());
    EXPECT_EQ(m_World.agent.Requests("request-locked-items").size(), 1u);
}

TEST_F(Manager, ActivatingAnotherProgramOrSwitchingDesktopsHidesBadges) {
    auto manager = Make();
    Initialize(*manager);
    manager->handleEvent("sync_item", SyncItem(kDoc, 0));
    SmartLock* lock = manager->watchers()[0]->smartLockForPath(kDoc);
    ASSERT_TRUE(lock && lock->isBadgeVisible());
    // No process was added under pid 555. Not being a watched application is enough to take the
    // mark from the watcher and hide its badge.
    m_World.office.ActivateProcess(555);
    EXPECT_FALSE(manager->watchers()[0]->frontmost());
    EXPECT_FALSE(lock->isBadgeVisible());
    m_World.office.ActivateProcess(kWord);
    EXPECT_TRUE(lock->isBadgeVisible());
    m_World.office.SwitchDesktop();
    m_World.clock.Advance(1.0);
    // The switch schedules one call, due after 1 second. It hides the badges and checks the
    // windows again, so the badge of a document still in front ends up visible.
    EXPECT_EQ(m_World.delayed.RunDue(), 1u);
    EXPECT_TRUE(lock->isBadgeVisible());
}

TEST_F(Manager, DisablingPausesAndKeepsSmartLocks) {
    auto manager = Make();
    Initialize(*manager);
    m_World.account.smartBadge = false;
    manager->notifyAgentSettings(0x4000);
    // The smart lock survives the pause, so switching the badge on again can go on from where it
    // was.
    EXPECT_FALSE(manager->running());
    EXPECT_EQ(manager->watchers()[0]->smartLocks().size(), 1u);
    EXPECT_EQ(m_World.agent.announced, (std::vector<bool>{true, false}));
    manager->handleEvent("request-commit-update", CommitRequest("3", kDoc, "DownloadFile"));
    // The watcher still has this file, yet it is not asked: with smart locking disabled the update
    // must go through at once.
    EXPECT_EQ(Confirmations(), 1u);
}

}  // namespace
}  // namespace velko::collab
