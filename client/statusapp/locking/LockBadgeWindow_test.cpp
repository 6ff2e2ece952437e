#include "client/statusapp/locking/LockBadgeWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/collaboration/SmartLock.h"
#include "client/collaboration/testing/CollabFixture.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/Controls.h"
#include "platform/clock/Clock.h"

namespace velko::statusapp {
namespace {

const char kDoc[] = "/sync/team/plan.odt";

class LockBadgeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        velko::ui::testing::UiTestApp();
        m_Env.loop = &m_Loop;
        m_Env.screens = [] { return std::vector<collab::SRect>{{0, 0, 1920, 1080}}; };
        m_Env.runner = [this](std::function<void()> job) { m_Jobs.push_back(std::move(job)); };
        m_Env.savedQuestion = [this](const std::string& path) -> CSavedStateCheck::TQuestion {
            m_AskedPaths.push_back(path);
            return [saved = m_Saved] { return std::optional<bool>(*saved); };
        };
        m_World.context.makeBadge = [this] { return std::make_unique<CLockBadgeWindow>(m_Env); };
    }
    std::unique_ptr<collab::SmartLock> MakeLock(const collab::Lock* record = nullptr) {
        auto lock = std::make_unique<collab::SmartLock>(m_World.context, kDoc, record, "LibreOffice", nullptr);
        lock->setPermissions(collab::kFullAccessPermissions);
        lock->setConnected(true);
        return lock;
    }
    static CLockBadgeWindow& BadgeOf(collab::SmartLock& lock) { return dynamic_cast<CLockBadgeWindow&>(lock.badge()); }
    void RunJobs() {
        auto jobs = std::move(m_Jobs);
        m_Jobs.clear();
        for (auto& job : jobs) std::thread(job).join();
        for (int i = 0; i < 3; ++i) m_Loop.RunInMode(0, false);
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.RunInMode(0, false);
    }

    collab::testing::CCollabWorld m_World;
    platform::CVirtualClock m_Clock{500.0};
    platform::CEventLoop m_Loop{&m_Clock};
    SBadgeEnvironment m_Env;
    std::vector<std::function<void()>> m_Jobs;
    std::vector<std::string> m_AskedPaths;
    std::shared_ptr<std::atomic<bool>> m_Saved = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LockBadgeWindow, SitsOnTheOfficeWindowsEdgeAndFollowsItsResize) {
    auto lock = MakeLock();
    CLockBadgeWindow& badge = BadgeOf(*lock);
    EXPECT_EQ(badge.size(), QSize(45, 45));
    EXPECT_TRUE(badge.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(badge.windowFlags() & Qt::Tool);
    EXPECT_TRUE(badge.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(badge.accessibleName(), "Lock badge");

    // Window-system coordinates (top left): a 1000 x 600 window at (100, 80).
    badge.initWindowRect({100, 80, 1000, 600});
    EXPECT_EQ(badge.attachedEdge(), badge::kEdgeRight);
    // Centred on the right edge, its lower edge 400 above the window's bottom (680).
    EXPECT_EQ(badge.pos(), QPoint(1078, 235));
    EXPECT_EQ(badge.pos().y() + 45, 680 - 400);

    // Half as wide and high: the same fraction up the right edge.
    badge.setOfficeWindowRect({200, 80, 500, 300});
    EXPECT_EQ(badge.attachedEdge(), badge::kEdgeRight);
    EXPECT_EQ(badge.pos(), QPoint(678, 135));
}

TEST_F(LockBadgeWindow, SavedStateCheckStopsWithTheBadgeAndDropsALateAnswer) {
    auto lock = MakeLock();
    CLockBadgeWindow& badge = BadgeOf(*lock);
    badge.initWindowRect({100, 80, 1000, 600});
    badge.show();
    ASSERT_TRUE(badge.savedCheckActive());
    EXPECT_EQ(m_AskedPaths, std::vector<std::string>{kDoc});
    ASSERT_EQ(m_Jobs.size(), 1u);
    // The smart lock's owner does not ask the office program a second time.
    EXPECT_FALSE(badge.isSavedCheckRunning());

    // Hidden before the answer came: the answer is dropped.
    EXPECT_TRUE(badge.hide());
    EXPECT_FALSE(badge.savedCheckActive());
    RunJobs();
    EXPECT_TRUE(badge.isSaved());
    EXPECT_TRUE(m_World.agent.Requests("lock").empty());
    Advance(3.0);
    EXPECT_TRUE(m_Jobs.empty());

    // Shown again: asked at once and then every second; answers arrive.
    *m_Saved = true;
    badge.show();
    ASSERT_EQ(m_Jobs.size(), 1u);
    RunJobs();
    EXPECT_TRUE(badge.isSaved());
    Advance(1.0);
    ASSERT_EQ(m_Jobs.size(), 1u);
    // The first unsaved edit reaches the smart lock, which locks the document.
    *m_Saved = false;
    RunJobs();
    EXPECT_FALSE(badge.isSaved());
    EXPECT_EQ(m_World.agent.Requests("lock").size(), 1u);
    Advance(1.0);

    // The smart lock and its badge go while a question is out: nothing is touched.
    lock.reset();
    RunJobs();
}

TEST_F(LockBadgeWindow, LockButtonByStatus) {
    collab::Lock record;
    record.path = kDoc;
    record.lockStatus = collab::kLockedByOther;
    record.lockHolder = "Jim Beam";
    auto lock = MakeLock(&record);
    CLockBadgeWindow& badge = BadgeOf(*lock);
    badge.initWindowRect({100, 80, 1000, 600});
    badge.setLockStatus(1);
    badge.show();
    badge.togglePopOver();
    ASSERT_TRUE(badge.interactionPopover()->isVisible());
    EXPECT_EQ(badge.face().picture, "locked_red");
    EXPECT_EQ(badge.face().lockButtonTitle, "Force unlock");
    // Locked by another user: the button asks first instead of sending anything.
    emit badge.lockButton()->Activated();
    EXPECT_FALSE(badge.interactionPopover()->isVisible());
    ASSERT_TRUE(badge.forceUnlockPopover()->isVisible());
    EXPECT_EQ(badge.forceUnlockPopover()->Title(), "File Locked by Jim Beam");
    EXPECT_EQ(badge.forceUnlockPopover()->Detail(), "Jim may have unsaved changes.\nAre you sure you want to unlock?");
    EXPECT_TRUE(m_World.agent.Requests("unlock").empty());
    // A click closes the question first.
    badge.togglePopOver();
    EXPECT_FALSE(badge.forceUnlockPopover()->isVisible());

    // The popovers open away from the office window: left of a badge on the right edge.
    badge.togglePopOver();
    EXPECT_LT(badge.interactionPopover()->x() + badge.interactionPopover()->width(), badge.x() + 1);
}

TEST_F(LockBadgeWindow, NoticeRaisedWhileHiddenAppearsOnShowAndClosesAfterSevenSeconds) {
    auto lock = MakeLock();
    CLockBadgeWindow& badge = BadgeOf(*lock);
    badge.initWindowRect({100, 80, 1000, 600});
    badge.showState(collab::EBadgeState::FileUnlockedFromOutside);
    EXPECT_TRUE(badge.informationPending());
    EXPECT_FALSE(badge.informationPopover()->isVisible());
    badge.show();
    ASSERT_TRUE(badge.informationPopover()->isVisible());
    EXPECT_EQ(badge.informationPopover()->Title(), "Lock lost!");
    Advance(6.9);
    EXPECT_TRUE(badge.informationPopover()->isVisible());
    Advance(0.1);
    EXPECT_FALSE(badge.informationPopover()->isVisible());
}

TEST_F(LockBadgeWindow, ProgressAnimationTurnsOncePerSecondOnTheLoopClock) {
    auto lock = MakeLock();
    CLockBadgeWindow& badge = BadgeOf(*lock);
    badge.startCircleAnimation();
    EXPECT_EQ(badge.progressFrame(), 1);
    for (int i = 0; i < 16; ++i) Advance(CLockBadgeWindow::kProgressFrameSeconds);
    EXPECT_EQ(badge.progressFrame(), 1);
    Advance(CLockBadgeWindow::kProgressFrameSeconds);
    EXPECT_EQ(badge.progressFrame(), 2);
    badge.setLockStatus(2);  // a status change stops it
    EXPECT_EQ(badge.progressFrame(), 0);
}

}  // namespace
}  // namespace velko::statusapp
