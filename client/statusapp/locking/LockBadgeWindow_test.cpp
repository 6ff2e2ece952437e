#include "client/statusapp/locking/LockBadgeWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>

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

// The desktop as a script: every look sees `look`; restack requests are recorded.
class CScriptedDesk : public badge::IBadgeDesk {
public:
    badge::SWindowLook Look(uint32_t office, uint32_t, const std::vector<uint32_t>&) override {
        ++looks;
        lookedAt = office;
        return look;
    }
    void RaiseAbove(uint32_t badge, uint32_t office) override { raised.emplace_back(badge, office); }

    badge::SWindowLook look;
    int looks = 0;
    uint32_t lookedAt = 0;
    std::vector<std::pair<uint32_t, uint32_t>> raised;
};

// A left-button mouse event at a screen point.
void Mouse(QWidget& widget, QEvent::Type type, QPoint global) {
    const QPointF local = QPointF(global - widget.pos());
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, local, QPointF(global), Qt::LeftButton, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

badge::SWindowLook WindowAt(collab::SRect rect, bool buttonDown = false) {
    badge::SWindowLook look;
    look.known = true;
    look.rect = rect;
    look.buttonDown = buttonDown;
    return look;
}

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

TEST_F(LockBadgeWindow, KeepsToItsOfficeWindowOnTheDesktop) {
    auto desk = std::make_shared<CScriptedDesk>();
    m_Env.desk = desk;
    auto lock = MakeLock();
    lock->setWindowId(77);
    CLockBadgeWindow& badge = BadgeOf(*lock);
    // Stacked by requests rather than above every window.
    EXPECT_FALSE(badge.windowFlags() & Qt::WindowStaysOnTopHint);
    const auto step = [this] { Advance(CLockBadgeWindow::kFollowSeconds); };

    badge.initWindowRect({100, 80, 1000, 600});
    desk->look = WindowAt({100, 80, 1000, 600});
    badge.show();
    ASSERT_TRUE(badge.isVisible());
    EXPECT_EQ(desk->lookedAt, 77u);
    ASSERT_EQ(desk->raised.size(), 1u);
    EXPECT_EQ(desk->raised.back(), std::make_pair(uint32_t(badge.winId()), 77u));
    EXPECT_EQ(badge.pos(), QPoint(1078, 235));

    // The office window raised over the badge: the badge goes back above it.
    desk->look.badgeAbove = false;
    step();
    EXPECT_EQ(desk->raised.size(), 2u);
    desk->look.badgeAbove = true;
    step();
    EXPECT_EQ(desk->raised.size(), 2u);

    // Minimised, then on another desktop: away, and back when the window is.
    const struct {
        const char* label;
        bool hidden, onCurrentDesktop;
    } aways[] = {{"minimised", true, true}, {"other desktop", false, false}};
    for (const auto& away : aways) {
        desk->look.hidden = away.hidden;
        desk->look.onCurrentDesktop = away.onCurrentDesktop;
        step();
        EXPECT_FALSE(badge.isVisible()) << away.label;
        EXPECT_FALSE(badge.savedCheckActive()) << away.label;
        desk->look = WindowAt({100, 80, 1000, 600});
        step();
        EXPECT_TRUE(badge.isVisible()) << away.label;
        EXPECT_TRUE(badge.savedCheckActive()) << away.label;
    }

    // Dragged 200 right and 50 down: away while the mouse is held, even when the window stands.
    desk->look = WindowAt({300, 130, 1000, 600}, true);
    step();
    EXPECT_FALSE(badge.isVisible());
    EXPECT_EQ(badge.officeWindowMotion(), badge::EMotion::Moving);
    // The smart lock's own update during the drag is not applied, nor its show.
    badge.setOfficeWindowRect({250, 100, 1000, 600});
    badge.show();
    EXPECT_FALSE(badge.isVisible());
    EXPECT_EQ(badge.pos(), QPoint(1078, 235));
    step();
    EXPECT_FALSE(badge.isVisible());
    // Released: at the same place beside the window.
    desk->look.buttonDown = false;
    step();
    ASSERT_TRUE(badge.isVisible());
    EXPECT_EQ(badge.pos(), QPoint(1278, 285));

    // Resized to half: away until one second after the last change, then at the same fraction
    // up the right edge.
    desk->look = WindowAt({300, 130, 600, 400});
    step();
    EXPECT_FALSE(badge.isVisible());
    step();
    desk->look = WindowAt({300, 130, 500, 300});
    step();
    for (int i = 0; i < 3; ++i) {
        step();
        EXPECT_FALSE(badge.isVisible()) << i;
    }
    step();
    ASSERT_TRUE(badge.isVisible());
    EXPECT_EQ(badge.pos(), QPoint(778, 185));

    // Hidden by its smart lock: no more looks.
    EXPECT_TRUE(badge.hide());
    const int looks = desk->looks;
    step();
    step();
    EXPECT_EQ(desk->looks, looks);
    // Shown again: the first look only remembers the window.
    desk->look = WindowAt({0, 0, 1000, 600});
    badge.setOfficeWindowRect({0, 0, 1000, 600});
    badge.show();
    EXPECT_TRUE(badge.isVisible());
    EXPECT_EQ(badge.officeWindowMotion(), badge::EMotion::None);
}

TEST_F(LockBadgeWindow, DroppedInsideTheWindowGlidesOntoTheNearestEdgeAndKeepsItsPlaceThere) {
    auto lock = MakeLock();
    CLockBadgeWindow& badge = BadgeOf(*lock);
    badge.initWindowRect({100, 80, 1000, 600});
    badge.show();
    ASSERT_EQ(badge.pos(), QPoint(1078, 235));

    // Dragged by (20, 20) to 578, 640: inside the window, 17.5 from the bottom edge (680).
    Mouse(badge, QEvent::MouseButtonPress, {1098, 255});
    Mouse(badge, QEvent::MouseMove, {900, 500});
    Mouse(badge, QEvent::MouseMove, {598, 660});
    EXPECT_EQ(badge.pos(), QPoint(578, 640));
    Mouse(badge, QEvent::MouseButtonRelease, {598, 660});
    EXPECT_EQ(badge.attachedEdge(), badge::kEdgeBottom);
    EXPECT_FALSE(badge.interactionPopover()->isVisible());
    // It glides there on the loop's clock.
    EXPECT_TRUE(badge.gliding());
    EXPECT_EQ(badge.pos(), QPoint(578, 640));
    for (int i = 0; i < CLockBadgeWindow::kGlideSteps; ++i)
        Advance(CLockBadgeWindow::kGlideSeconds / CLockBadgeWindow::kGlideSteps);
    EXPECT_FALSE(badge.gliding());
    EXPECT_EQ(badge.pos(), QPoint(578, 658));

    // The window moves right by 100 and is half as wide: the same fraction along the bottom edge.
    badge.setOfficeWindowRect({200, 80, 500, 600});
    EXPECT_EQ(badge.attachedEdge(), badge::kEdgeBottom);
    EXPECT_EQ(badge.pos(), QPoint(439, 658));

    // A release within 7 points of where the badge was is a click, even after a small drag.
    Mouse(badge, QEvent::MouseButtonPress, {450, 670});
    Mouse(badge, QEvent::MouseMove, {455, 674});
    Mouse(badge, QEvent::MouseButtonRelease, {455, 674});
    EXPECT_TRUE(badge.interactionPopover()->isVisible());
    // Pulled back onto the bottom edge where it was let go along it.
    for (int i = 0; i < CLockBadgeWindow::kGlideSteps; ++i)
        Advance(CLockBadgeWindow::kGlideSeconds / CLockBadgeWindow::kGlideSteps);
    EXPECT_EQ(badge.pos(), QPoint(444, 658));
}

TEST_F(LockBadgeWindow, PopoversFollowTheAppearance) {
    bool dark = true;
    m_Env.darkAppearance = [&dark] { return dark; };
    auto lock = MakeLock();
    CLockBadgeWindow& badge = BadgeOf(*lock);
    const auto fill = [&badge] {
        return badge.informationPopover()->findChild<QWidget*>("badgePopoverView")->palette().color(QPalette::Window);
    };
    const auto ink = [&badge] {
        QLabel* title = badge.informationPopover()->TitleLabel();
        title->ensurePolished();
        return title->palette().color(QPalette::WindowText);
    };
    EXPECT_LT(fill().lightness(), 100);
    EXPECT_GT(ink().lightness(), 200);
    dark = false;
    badge.setDarkAppearance(false);
    EXPECT_EQ(fill(), QGuiApplication::palette().color(QPalette::Window));
    EXPECT_EQ(ink(), QGuiApplication::palette().color(QPalette::WindowText));
}

TEST_F(LockBadgeWindow, UnlockSlideEndsHiddenAndAWindowOpenedAgainKeepsTheBadge) {
    auto lock = MakeLock();
    CLockBadgeWindow& badge = BadgeOf(*lock);
    badge.initWindowRect({100, 80, 1000, 600});
    badge.show();
    const QPoint at = badge.pos();
    const badge::SPoint inWindow = badge.positionInWindow();
    const double frame = CLockBadgeWindow::kSlideSeconds / CLockBadgeWindow::kSlideSteps;

    badge.animateForUnlocking();
    EXPECT_TRUE(badge.sliding());
    EXPECT_FALSE(badge.isVisible());
    // The smart lock hides it at once; the slide goes on and ends hidden.
    EXPECT_FALSE(badge.hide());
    for (int i = 0; i < CLockBadgeWindow::kSlideSteps / 2; ++i) Advance(frame);
    EXPECT_TRUE(badge.QWidget::isVisible());
    // Halfway to the screen's top right corner.
    EXPECT_GT(badge.x(), at.x());
    EXPECT_LT(badge.y(), at.y());
    for (int i = 0; i < CLockBadgeWindow::kSlideSteps / 2; ++i) Advance(frame);
    EXPECT_FALSE(badge.sliding());
    EXPECT_FALSE(badge.QWidget::isVisible());
    EXPECT_EQ(badge.positionInWindow(), inWindow);
    badge.show();
    EXPECT_EQ(badge.pos(), at);

    // The window opened again during the slide: the badge stops and stays at its place.
    badge.animateForUnlocking();
    badge.hide();
    Advance(frame);
    Advance(frame);
    badge.setOfficeWindowRect({100, 80, 1000, 600});
    badge.show();
    EXPECT_FALSE(badge.sliding());
    EXPECT_TRUE(badge.isVisible());
    EXPECT_EQ(badge.pos(), at);
    for (int i = 0; i < CLockBadgeWindow::kSlideSteps; ++i) Advance(frame);
    EXPECT_TRUE(badge.isVisible());
    EXPECT_EQ(badge.pos(), at);
}

}  // namespace
}  // namespace velko::statusapp
