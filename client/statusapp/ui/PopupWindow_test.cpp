#include "client/statusapp/ui/PopupWindow.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include <string>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/Controls.h"
#include "client/statusapp/ui/PopupPlacement.h"

namespace velko::statusapp::ui {
namespace {

class CRecordingDelegate : public IPopupDelegate {
public:
    std::vector<std::string> calls;
    void PopupClicked(IPopup*) override { calls.push_back("clicked"); }
    void PopupHideSelf(IPopup*) override { calls.push_back("hide self"); }
    void PopupButtonPressed(IPopup*) override { calls.push_back("button"); }
};

// Runs Qt's loop until the slide animation is over (a bounded real wait for Qt's own timers).
bool SlideFinished(const std::function<bool()>& done) {
    QDeadlineTimer deadline(5000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(PopupWindow, FramelessToolWindowInTheTopRightSlotShowingPlainText) {
    velko::ui::testing::UiTestApp();
    CRecordingDelegate delegate;
    QPointer<CPopupMessageWindow> window;
    {
        CWindowPopup popup(kPopupTypeMessage, delegate, nullptr);
        popup.SetMessageContent({"id", "<b>bold</b> <img src=https://x/y>", 8, "", "", ""});
        window = popup.Window();
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_EQ(window->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_EQ(window->TextLabel()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(window->Button()->isHidden()) << "no link text: no button";

        popup.SetYOffset(40);
        popup.Show();
        EXPECT_TRUE(window->isVisible());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint slot = PopupSlotOrigin(area, window->size(), 40);
        ASSERT_TRUE(SlideFinished([&] { return window->pos() == slot; }));
        EXPECT_EQ(slot.x() + window->width() + kPopupMargin, area.x() + area.width());

        popup.SetMessageContent({"id", "t", 8, "Open", "notification:x", ""});
        EXPECT_FALSE(window->Button()->isHidden());
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window->Button(), &press);
        QCoreApplication::sendEvent(window->Button(), &release);
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
        EXPECT_EQ(delegate.calls, (std::vector<std::string>{"button", "clicked"}));

        popup.Hide();
        EXPECT_TRUE(popup.Hidden());
    }
    // The handle is gone: the window slides out, hides and deletes itself.
    ASSERT_TRUE(SlideFinished([&] { return window.isNull(); }));
}

}  // namespace
}  // namespace velko::statusapp::ui
