// The watcher's reading of window changes: a window saved under a new name, and a presentation
// window of a closed own-locked document.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/collaboration/SmartLockingManager.h"
#include "client/collaboration/testing/CollabFixture.h"

namespace velko::collab {
namespace {

using testing::CCollabWorld;

constexpr int kImpress = 100;
const char kSlidesDoc[] = "/sync/team/plan.odp";

// Presentation windows are made with an empty path and just a title. The default title holds no
// bracketed name, so it can't be matched to a closed document.
SOfficeWindow DocWindow(uint32_t id, const std::string& path, const std::string& title = "title", bool focused = true) {
    return {id, path, title, {10, 10, 400, 300}, focused, false};
}

TEventValues ItemEvent(const std::string& path, const std::string& fileId) {
    return {{"path", path}, {"status", "0"}, {"op", "0"}, {"file_id", fileId}, {"item_id", "i-" + fileId},
            {"permissions", "2000"}, {"modified_by", "Ann"}, {"modified_by_id", "u-9"}, {"lock", "0"},
            {"agent-id", "1"}};
}

// Both event builders derive item_id from fileId ("f1" gives "i-f1"), so a lock event names the
// same item as an earlier ItemEvent only when given the same fileId. The badge_origin repeats
// CFakeAccount::rcid; change the two together.
TEventValues OwnLockEvent(const std::string& path, const std::string& fileId = "f1") {
    return {{"path", path}, {"item_id", "i-" + fileId}, {"lock", "2"}, {"status", "0"},
            {"lockdetails", R"({"badge_origin":"rc-77"})"}, {"agent-id", "1"}};
}

// The process and its window are scripted before the manager is built. The connection events
// follow, and the document's sync_item with lock 0 comes last, so a test starts with window 1
// already bound to a smart lock.
struct SWatcherWorld {
    SWatcherWorld() {
        world.office.AddProcess({kImpress, "LibreOffice", kLibreOfficeIdentifier});
        world.office.SetWindows(kImpress, {DocWindow(1, kSlidesDoc)});
        world.desktop.mtimes[kSlidesDoc] = 5.0;
        manager = std::make_unique<SmartLockingManager>(world.context);
        manager->handleEvent("sync_error", {{"error", "0"}});
        manager->notifyConnectionStatus(4);
        world.delayed.RunDue();
        manager->handleEvent("sync_item", ItemEvent(kSlidesDoc, "f1"));
    }
    SmartLockingWatcher& watcher() { return *manager->watchers().at(0); }
    // The clock jumps the whole way before anything due runs, so a moment inside the span can't be
    // observed. A test that cares about one splits its wait.
    void Wait(double seconds) {
        world.clock.Advance(seconds);
        world.delayed.RunDue();
    }
    // Declared before manager so that it is destroyed after it: the manager is built on
    // world.context.
    CCollabWorld world;
    std::unique_ptr<SmartLockingManager> manager;
};

// There is no Wait in this test: a Save As has to be settled within SetWindows itself, unlike a
// plain close, which is decided after a delay.
TEST(WatcherWindowChanges, SaveAsTable) {
    const struct {
        const char* label;
        bool ownLock;
        std::string newPath;
        bool newSmartLock;
        size_t unlocks;
    } cases[] = {
        {"saved as into the project", false, "/sync/team/plan v2.odp", true, 0},
        {"saved as outside any project", false, "/home/me/plan.odp", false, 0},
        {"own-locked, saved as: the old file is offered for unlock", true, "/sync/team/plan v2.odp", true, 1},
    };
    for (const auto& c : cases) {
        SWatcherWorld w;
        if (c.ownLock) w.manager->handleEvent("sync_item", OwnLockEvent(kSlidesDoc));
        ASSERT_TRUE(w.watcher().smartLockForWindowId(1)) << c.label;
        // Drops what the setup posted, so the counts below cover just the change of window.
        w.world.agent.posted.clear();

        // The same window now shows another file.
        w.world.office.SetWindows(kImpress, {DocWindow(1, c.newPath)});
        SmartLock* bound = w.watcher().smartLockForWindowId(1);
        EXPECT_EQ(bound != nullptr, c.newSmartLock) << c.label;
        if (bound) {
            EXPECT_EQ(bound->path(), c.newPath) << c.label;
        }
        SmartLock* old = w.watcher().smartLockForPath(kSlidesDoc);
        // The old document is handled as closed: gone, or kept abandoned while its lock is ours.
        EXPECT_EQ(old != nullptr && old->abandonned(), c.ownLock) << c.label;
        // The comparison above also holds for an old smart lock that is still there but not
        // abandoned; without an own lock it has to be gone altogether.
        if (!c.ownLock) {
            EXPECT_FALSE(old) << c.label;
        }
        EXPECT_EQ(w.world.agent.Requests("unlock").size(), c.unlocks) << c.label;
        if (c.newSmartLock) {
            const auto asked = w.world.agent.Requests("sync-status-item");
            EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const auto& r) { return r.at("path") == c.newPath; }))
                << c.label;
        }
    }
}

TEST(WatcherWindowChanges, PresentationWindowKeepsTheClosedDocumentsLockTable) {
    const struct {
        const char* label;
        std::string title;
        bool secondAbandonedNamesake;
        size_t unlocksWhilePresenting;
    } cases[] = {
        {"the slide show names the document", "Slide Show - [plan]", false, 0},
        {"a window naming another document", "Slide Show - [budget]", false, 1},
        {"the file name with its extension is not the presentation's form", "Slide Show - plan.odp", false, 1},
        {"two closed documents of that name: normal handling", "Slide Show - [plan]", true, 2},
    };
    const std::string other = "/sync/other/plan.odp";
    for (const auto& c : cases) {
        SWatcherWorld w;
        std::vector<SOfficeWindow> open{DocWindow(1, kSlidesDoc)};
        if (c.secondAbandonedNamesake) {
            w.world.desktop.mtimes[other] = 5.0;
            open.push_back(DocWindow(2, other, "title", false));
            w.world.office.SetWindows(kImpress, open);
            w.manager->handleEvent("sync_item", ItemEvent(other, "f2"));
            w.manager->handleEvent("sync_item", OwnLockEvent(other, "f2"));
        }
        w.manager->handleEvent("sync_item", OwnLockEvent(kSlidesDoc));
        // Without this precondition the rows expecting no unlock would pass for a document that
        // was never locked.
        ASSERT_EQ(w.watcher().smartLockForPath(kSlidesDoc)->lockStatus(), 2) << c.label;
        w.world.agent.posted.clear();

        // The document windows close; a presentation window opens before the close is decided.
        w.world.office.SetWindows(kImpress, {});
        // Shorter than the delay before a closed document is decided, so the close is still
        // pending when the presentation window appears. The 5 seconds further down go well past
        // that delay.
        w.Wait(1.0);
        w.world.office.SetWindows(kImpress, {DocWindow(9, "", c.title)});
        EXPECT_FALSE(w.watcher().smartLockForWindowId(9)) << c.label;
        w.Wait(5.0);
        EXPECT_EQ(w.world.agent.Requests("unlock").size(), c.unlocksWhilePresenting) << c.label;
        // In these rows the locks have already been given up, so the end of the presentation has
        // nothing left to decide.
        if (c.unlocksWhilePresenting != 0) continue;

        // The presentation ends without the document window: the document counts as closed now.
        w.world.office.SetWindows(kImpress, {});
        // The delay starts afresh when the presentation window goes, although the document closed
        // 6 seconds earlier. The two waits bracket it: nothing after 2.0 seconds, one unlock after
        // 2.5.
        w.Wait(2.0);
        EXPECT_TRUE(w.world.agent.Requests("unlock").empty()) << c.label;
        w.Wait(0.5);
        EXPECT_EQ(w.world.agent.Requests("unlock").size(), 1u) << c.label;
    }
}

TEST(WatcherWindowChanges, PresentationEndingWithTheDocumentWindowBackKeepsTheLock) {
    SWatcherWorld w;
    w.manager->handleEvent("sync_item", OwnLockEvent(kSlidesDoc));
    w.world.agent.posted.clear();
    w.world.office.SetWindows(kImpress, {});
    w.world.office.SetWindows(kImpress, {DocWindow(9, "", "Slide Show - [plan]")});
    w.Wait(5.0);
    // The slide show ends and the document's window is back: rebound, nothing sent.
    w.world.office.SetWindows(kImpress, {DocWindow(3, kSlidesDoc)});
    // Long enough for a close that was still pending to send its unlock, so the empty request list
    // below shows it was dropped.
    w.Wait(5.0);
    SmartLock* lock = w.watcher().smartLockForPath(kSlidesDoc);
    ASSERT_TRUE(lock);
    // The document came back under window id 3 instead of 1, so the smart lock was found again by
    // its path.
    EXPECT_EQ(lock->windowId(), 3u);
    EXPECT_FALSE(lock->abandonned());
    EXPECT_TRUE(w.world.agent.Requests("unlock").empty());
}

}  // namespace
}  // namespace velko::collab
