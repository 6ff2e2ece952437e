/*
 * Checks popup windows through real Qt widgets, from the manager's side of the handle. The first
 * test follows one popup through its whole life: content, slide-in, clicks, slide-out and
 * self-deletion after the handle is gone. The second checks which icon is shown for the program's
 * own picture names. A recording delegate notes the callbacks in order, and SlideFinished keeps
 * Qt's events running while a test waits for a slide.
 */
#include "client/statusapp/ui/PopupWindow.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>

#include <string>
#include <vector>

#include "client/common/ui/SupportImages.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/MessageContent.h"
#include "client/statusapp/ui/Controls.h"
#include "client/statusapp/ui/PopupPlacement.h"

namespace velko::statusapp::ui {
namespace {

// Keeps one list for all callbacks, so a test can check their order and that no extra one came.
class CRecordingDelegate : public IPopupDelegate {
public:
    std::vector<std::string> calls;
    void PopupClicked(IPopup*) override { calls.push_back("clicked"); }
    void PopupHideSelf(IPopup*) override { calls.push_back("hide self"); }
    void PopupButtonPressed(IPopup*) override { calls.push_back("button"); }
};

// Runs Qt's loop until the slide animation is over (a bounded real wait for Qt's own timers).
bool SlideFinished(const std::function<bool()>& done) {
    // Far above the 250 ms of a slide, so a slow machine does not fail the test, yet a slide that
    // never ends does not hang it.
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
    // Declared outside the block and held as a QPointer, so that it can tell after the handle's
    // end when the window is destroyed.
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

        // Set while the popup is still hidden, so nothing moves yet; Show must pick up the stored
        // 40.
        popup.SetYOffset(40);
        popup.Show();
        EXPECT_TRUE(window->isVisible());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint slot = PopupSlotOrigin(area, window->size(), 40);
        // The position is awaited rather than checked at once, since Show only starts the
        // animation.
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
        // The exact list also shows that a click on the button does not count as a click on the
        // popup around it.
        EXPECT_EQ(delegate.calls, (std::vector<std::string>{"button", "clicked"}));

        // Hiding starts the slide-out, and the block ends while it is still running, so the handle
        // is destroyed before its window.
        popup.Hide();
        EXPECT_TRUE(popup.Hidden());
    }
    // The handle is gone: the window slides out, hides and deletes itself.
    ASSERT_TRUE(SlideFinished([&] { return window.isNull(); }));
}

// A message naming one of the program's drawn pictures shows it in the ink of the popup's
// appearance; a name that is not one of them, or not a plain name at all, leaves the
// application's icon.
TEST(PopupWindow, OwnPictureByNameInTheInkOfTheAppearance) {
    velko::ui::testing::UiTestApp();
    CRecordingDelegate delegate;
    CWindowPopup popup(kPopupTypeMessage, delegate, nullptr);
    CPopupMessageWindow* window = popup.Window();
    ASSERT_TRUE(window);
    struct {
        QColor background;
        const char* drawn;
    } appearances[] = {{QColor(240, 240, 240), "update_available_b"}, {QColor(30, 30, 30), "update_available_w"}};
    // The palette must be set before the content, because the ink is chosen when the content is
    // set. Lightness 240 is at or above the limit of 128 and gives "_b"; 30 is below it and gives
    // "_w".
    for (const auto& a : appearances) {
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, a.background);
        window->setPalette(palette);
        SMessageContent content =
            MessageContentFromPairs({{"text", "A new version"}, {"icon-url", "own-icon:update_available"}});
        ASSERT_EQ(content.iconUrl, "own-icon:update_available");
        popup.SetMessageContent(content);
        // 48 matches the icon side used by the window; the pictures are compared as images, so
        // size and pixel ratio must be the same.
        const QPixmap expected = velko::ui::SupportImage(a.drawn, 48, window->devicePixelRatioF());
        EXPECT_EQ(window->IconLabel()->pixmap().toImage(), expected.toImage()) << a.drawn;
    }
    // An empty address gives the application's icon, which serves as the reference for the names
    // below.
    popup.SetMessageContent({"id", "t", 8, "", "", ""});
    const QImage application = window->IconLabel()->pixmap().toImage();
    // Both names pass the character check but name no picture. The window is still dark here, so
    // the second one is looked up as "update_available_w_w": a sender cannot choose the ink by
    // adding the suffix.
    for (const char* name : {"own-icon:no_such_picture", "own-icon:update_available_w"}) {
        popup.SetMessageContent(MessageContentFromPairs({{"text", "t"}, {"icon-url", name}}));
        EXPECT_EQ(window->IconLabel()->pixmap().toImage(), application) << name;
    }
    // These are refused earlier, while the pairs are read: a dot and slash, a space, an empty name
    // and a scheme that is neither of the two accepted.
    for (const char* name : {"own-icon:../update_available", "own-icon:update available", "own-icon:", "file:///x.png"})
        EXPECT_TRUE(MessageContentFromPairs({{"icon-url", name}}).iconUrl.empty()) << name;
    // One character over the limit of 64, with letters only, so that nothing but the length can be
    // the reason.
    EXPECT_TRUE(MessageContentFromPairs({{"icon-url", "own-icon:" + std::string(65, 'a')}}).iconUrl.empty());
}

}  // namespace
}  // namespace velko::statusapp::ui
