// The Qt side of the tray's presence, offscreen: placement, the tray icon's images and its
// status window, the menu as it opens, the badge controls and the folder trees' row.
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include <string>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/CombinedCell.h"
#include "client/statusapp/ui/Controls.h"
#include "client/statusapp/ui/DarkAppearance.h"
#include "client/statusapp/ui/PopupPlacement.h"
#include "client/statusapp/ui/StatusMenu.h"
#include "client/statusapp/ui/TrayIcon.h"
#include "client/statusapp/ui/TrayImages.h"
#include "platform/clock/Clock.h"

namespace velko::statusapp::ui {
namespace {

TEST(PopupPlacement, TopRightOfTheAvailableAreaWithMargins) {
    const QRect area(0, 30, 1920, 1050);  // a panel of 30 at the top
    const QSize size(340, 80);
    // The x is the area's right edge less the popup's width and a margin of 10: 1920 - 340 - 10 =
    // 1570. The y is the area's top plus the same margin, 30 + 10 = 40, and the last argument is
    // added to it, so 90 gives 130.
    EXPECT_EQ(PopupSlotOrigin(area, size, 0), QPoint(1920 - 340 - 10, 40));
    EXPECT_EQ(PopupSlotOrigin(area, size, 90), QPoint(1570, 130));
    // A popup starts in its slot's column but above the area, by its own height and 300 more: 30 -
    // 80 - 300 = -350. The hidden position has the same height, with its left edge on the area's
    // right edge, 1920.
    EXPECT_EQ(PopupStartOrigin(area, size), QPoint(1570, 30 - 80 - 300));
    EXPECT_EQ(PopupHiddenOrigin(area, size), QPoint(1920, 30 - 80 - 300));
}

TEST(PopupPlacement, ScreenWithThePanelOrThePrimary) {
    // Each entry holds the full rectangle and then the available one. They are equal on the plain
    // screen, while 34 rows (1024 - 990) are taken on the other.
    const SScreenInfo plain{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    const SScreenInfo panel{{1920, 0, 1280, 1024}, {1920, 0, 1280, 990}};
    // The number is the primary screen's index. The screen with a panel wins although the primary
    // is screen 0; only when no screen has one does the index decide. An empty list gives a null
    // rectangle.
    EXPECT_EQ(PopupScreenRect({plain, panel}, 0), QRect(1920, 0, 1280, 990));
    EXPECT_EQ(PopupScreenRect({plain, plain}, 1), QRect(0, 0, 1920, 1080));
    EXPECT_EQ(PopupScreenRect({panel}, 0), QRect(1920, 0, 1280, 990));
    EXPECT_EQ(PopupScreenRect({}, 0), QRect());
}

TEST(PopupPlacement, DesktopNotificationsOnWaylandOrWhenForced) {
    EXPECT_TRUE(UseDesktopNotifications("wayland", false));
    // The platform name may carry a suffix, so a comparison with "wayland" alone would not do.
    EXPECT_TRUE(UseDesktopNotifications("wayland-egl", false));
    EXPECT_FALSE(UseDesktopNotifications("xcb", false));
    EXPECT_FALSE(UseDesktopNotifications("offscreen", false));
    EXPECT_TRUE(UseDesktopNotifications("xcb", true));
}

TEST(DarkAppearance, PortalPreferenceThenPaletteLightness) {
    // The portal's 1 means dark and 2 means light, and either one overrules the palette: 255 is as
    // light as a palette gets, yet the answer is dark.
    EXPECT_TRUE(DarkFromColorScheme(1u, 255));
    EXPECT_FALSE(DarkFromColorScheme(2u, 0));
    // With 0 (no preference) or no answer at all, the palette's lightness decides: 40 counts as
    // dark, 230 as light.
    EXPECT_TRUE(DarkFromColorScheme(0u, 40));
    EXPECT_FALSE(DarkFromColorScheme(std::nullopt, 230));
    EXPECT_TRUE(DarkFromColorScheme(std::nullopt, 40));
    // The value may come inside one variant or two, and both must unwrap to the number. Another
    // type, such as a string, counts as no answer.
    EXPECT_EQ(ColorSchemeFromVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u))))), 1u);
    EXPECT_EQ(ColorSchemeFromVariant(QVariant::fromValue(QDBusVariant(2u))), 2u);
    EXPECT_EQ(ColorSchemeFromVariant(QVariant(QString("dark"))), std::nullopt);
}


// Stops at the first pixel with any alpha. A null image has no pixels and so counts as
// transparent, which is why callers that expect a drawing check isNull first.
bool AllTransparent(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() != 0) return false;
    return true;
}

TEST(TrayImages, EveryNameInBothFormsAndNothingForOthers) {
    // Pixmaps and widgets need the application object, so this call comes before them in each test
    // that uses them.
    velko::ui::testing::UiTestApp();
    for (const std::string& name : TrayImageNames()) {
        SCOPED_TRACE(name);
        const QImage normal = TrayImage(name, 19).toImage();
        const QImage white = TrayImage(name + "-w", 19).toImage();
        ASSERT_FALSE(normal.isNull());
        ASSERT_FALSE(white.isNull());
        EXPECT_FALSE(AllTransparent(normal));
        // "mini-error" is the same red in both forms, so its two images are equal. It is compared
        // with a null image instead, while the other names must differ from their white form.
        EXPECT_NE(normal, name == "mini-error" ? QImage() : white);
    }
    EXPECT_TRUE(TrayImage("mini-unknown").isNull());
    EXPECT_TRUE(TrayImage("../mini-online").isNull());
}

TEST(TrayIcon, WithoutATrayHostAStatusWindowOpensTheSameMenu) {
    velko::ui::testing::UiTestApp();
    QMenu menu;
    // The host is forced, so the result does not depend on whether the desktop running the test
    // has a tray. Without an appearance the icon counts as not dark, and the drawn name below has
    // no "-w".
    CTrayIcon icon(&menu, nullptr, CTrayIcon::EHost::kStatusWindow);
    ASSERT_TRUE(icon.UsesStatusWindow());
    auto* button = icon.StatusWindow()->findChild<QToolButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->menu(), &menu);
    EXPECT_FALSE(button->accessibleName().isEmpty());
    icon.ShowImage("mini-error");
    EXPECT_EQ(icon.DrawnImage(), "mini-error");
    EXPECT_FALSE(button->icon().isNull());
}

// The menu's state and what its actions asked for.
class CFakeMenuPort : public IStatusMenuPort {
public:
    // Handed out as a copy at each call, so a test can change it while the menu is open and see
    // whether the menu reads it again.
    SMenuState state;
    // One entry for each call, with its argument in the text, so a single comparison checks the
    // calls, their arguments and their order.
    std::vector<std::string> calls;
    SMenuState MenuState() const override { return state; }
    void OpenPreferences(bool debug) override { calls.push_back(debug ? "preferences debug" : "preferences"); }
    void GoToWebService() override { calls.push_back("web"); }
    void ShowProjectFolder(const std::string& f) override { calls.push_back("folder " + f); }
    void ShowPermissionViolations() override { calls.push_back("violations"); }
    void ShowSyncErrors() override { calls.push_back("sync errors"); }
    void Snooze(const std::string& choice) override { calls.push_back("snooze " + choice); }
    void Unsnooze() override { calls.push_back("unsnooze"); }
    void Quit() override { calls.push_back("quit"); }
};

TEST(StatusMenuQt, OpeningAppliesTheRulesAndActionsReachThePort) {
    velko::ui::testing::UiTestApp();
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CFakeMenuPort port;
    port.state.agentConfigLocked = true;
    port.state.syncErrors = 7;
    port.state.syncEnabled = true;
    port.state.masterProjectFolder = "/home/u/Projects";
    // While a snooze runs, the menu offers the item to resume, with the time left in its text, and
    // hides the snooze choices. Without a value it is the other way round.
    port.state.snoozeSecondsLeft = 20;
    CStatusMenu menu(loop, port);
    menu.MenuWillOpen();
    EXPECT_FALSE(menu.Item(EMenuAction::kQuit)->isVisible());
    EXPECT_FALSE(menu.Item(EMenuAction::kPermissionsViolations)->isVisible());
    EXPECT_EQ(menu.Item(EMenuAction::kSyncErrors)->text(), "7 sync errors...");
    EXPECT_FALSE(menu.Item(EMenuAction::kSnoozeHolder)->isVisible());
    EXPECT_EQ(menu.Item(EMenuAction::kUnsnooze)->text(), "Resume (20 seconds left)");
    port.state.snoozeSecondsLeft.reset();
    // MenuWillOpen is not called again: an open menu has to pick up the changed state by itself,
    // from work that falls due on the loop within 0.3 seconds of the virtual clock. No real time
    // has to pass.
    clock.Advance(0.3);
    loop.RunInMode(0, false);
    EXPECT_TRUE(menu.Item(EMenuAction::kSnoozeHolder)->isVisible());
    EXPECT_FALSE(menu.Item(EMenuAction::kUnsnooze)->isVisible());
    menu.MenuDidClose();

    // The modifiers are passed in, so no key has to be held. Control turns the same item into the
    // debug form of the preferences.
    menu.Trigger(menu.Item(EMenuAction::kPreferences), Qt::ControlModifier);
    menu.Trigger(menu.Item(EMenuAction::kPreferences), Qt::NoModifier);
    menu.Trigger(menu.Item(EMenuAction::kShowProjectFolder), Qt::NoModifier);
    // The snooze choices share one action and differ by the string given here, which reaches the
    // port unchanged.
    menu.Trigger(menu.Item(EMenuAction::kSnooze, "3"), Qt::NoModifier);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"preferences debug", "preferences", "folder /home/u/Projects",
                                                     "snooze 3"}));
}

void Mouse(QWidget* w, QEvent::Type type, QPoint at) {
    // Both events name the left button as their cause, but the set of buttons still held is empty
    // after a release, as in a real click. The position is in the widget's own coordinates.
    QMouseEvent event(type, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    // sendEvent returns after the widget has handled the event, so callers can check the result at
    // once and the event may live on the stack.
    QCoreApplication::sendEvent(w, &event);
}

TEST(SmartBadgeButton, ActsOnReleaseInsideOnlyAndRestoresItsColour) {
    velko::ui::testing::UiTestApp();
    struct SCase {
        const char* name;
        bool enabled;
        QPoint release;
        int activations;
    };
    // The button is 80 by 30, so x = 500 lies outside it. The press is inside in each case; only
    // the release point and the enabled state vary.
    const SCase cases[] = {
        {"release inside", true, {5, 5}, 1},
        {"release outside", true, {500, 5}, 0},
        {"disabled", false, {5, 5}, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new button for each case, so no colour or pressed state carries over from the one
        // before.
        CSmartBadgeButton button("Open");
        button.resize(80, 30);
        button.setEnabled(c.enabled);
        int activations = 0;
        QObject::connect(&button, &CSmartBadgeButton::Activated, [&] { ++activations; });
        const QColor before = button.TitleColor();
        Mouse(&button, QEvent::MouseButtonPress, {5, 5});
        // A press tints the title only while the button is enabled. The colour from before the
        // press is kept in LastUsedColor, and the release puts it back even when it happens
        // outside and activates nothing.
        EXPECT_EQ(button.TitleColor(), c.enabled ? QColor("#0080C6") : before);
        EXPECT_EQ(button.LastUsedColor(), before);
        Mouse(&button, QEvent::MouseButtonRelease, c.release);
        EXPECT_EQ(button.TitleColor(), before);
        EXPECT_EQ(activations, c.activations);
    }
}

TEST(SmartBadgeButton, TitleColourFollowsTheAppearanceUntilFixed) {
    velko::ui::testing::UiTestApp();
    CSmartBadgeButton follows("a"), fixed("b");
    fixed.SetTitleColor(QColor("#336699"));
    // Dark, light and dark again, so that the change is seen in both directions and not only from
    // the starting colour.
    for (bool dark : {true, false, true}) {
        follows.DarkModeChanged(dark);
        fixed.DarkModeChanged(dark);
        EXPECT_EQ(follows.TitleColor(), dark ? QColor(Qt::white) : QColor(Qt::black));
        EXPECT_EQ(fixed.TitleColor(), QColor("#336699"));
    }
    // A new title must not bring the default colours back once a colour has been set.
    fixed.SetTitle("c");
    EXPECT_EQ(fixed.TitleColor(), QColor("#336699"));
    EXPECT_FALSE(fixed.DefaultButtonColors());
}

TEST(SmartBadgeButton, ImageKeepsATenPointMargin) {
    velko::ui::testing::UiTestApp();
    CSmartBadgeButton button;
    button.resize(40, 40);
    QPixmap red(8, 8);
    red.fill(Qt::red);
    button.SetImage(red);
    // With 10 points of margin on each side, a button of 40 leaves 20 for the image, so the 8 by 8
    // pixmap is enlarged to fill columns and rows 10 to 29. Pixels 9 and 30 are the first ones
    // outside on either side.
    const QImage composed = button.icon().pixmap(40, 40).toImage();
    // The coordinates below hold only for an image of exactly 40 by 40 pixels, so another size
    // ends the test here.
    ASSERT_EQ(composed.size(), QSize(40, 40));
    EXPECT_EQ(composed.pixelColor(9, 20).alpha(), 0);
    EXPECT_EQ(composed.pixelColor(10, 10), QColor(Qt::red));
    EXPECT_EQ(composed.pixelColor(29, 29), QColor(Qt::red));
    EXPECT_EQ(composed.pixelColor(30, 20).alpha(), 0);
}

QImage Render(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground keeps the widget's background out of the image:
    // what the paint code leaves alone stays transparent.
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(FilledBox, FillsThenStrokesAndDrawsNothingWithoutColours) {
    velko::ui::testing::UiTestApp();
    CFilledBox box;
    box.resize(20, 20);
    box.setAttribute(Qt::WA_TranslucentBackground);
    box.setAutoFillBackground(false);
    // No colours are set yet, so neither the fill nor the border may leave a pixel.
    EXPECT_TRUE(AllTransparent(Render(box)));
    box.SetFillColor(Qt::blue);
    box.SetBorderColor(Qt::red);
    box.SetBorderWidth(4);
    const QImage image = Render(box);
    EXPECT_EQ(image.pixelColor(10, 10), QColor(Qt::blue));
    // The border covers the fill at the edge: with a width of 4, column 0 is red, while the centre
    // at 10 stays blue.
    EXPECT_EQ(image.pixelColor(0, 10), QColor(Qt::red));
}

TEST(PopupFirstClickView, ClosesItsWindowWhenThePointerLeavesOnce) {
    velko::ui::testing::UiTestApp();
    QWidget window;
    auto* view = new CPopupFirstClickView(&window);
    // The window must really be visible first, or the check that leaving closes it would prove
    // nothing.
    window.show();
    view->SetCloseOnMouseExit(true);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(view, &enter);
    EXPECT_TRUE(view->MouseInView());
    // Entering alone only records the pointer; the window closes on the leave that follows.
    EXPECT_TRUE(window.isVisible());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(view, &leave);
    EXPECT_FALSE(view->MouseInView());
    EXPECT_FALSE(window.isVisible());
    // The setting is used up by the first leave, so a window shown again does not close until it
    // is asked for once more.
    EXPECT_FALSE(view->CloseOnMouseExit());
}

TEST(CombinedCell, PartsInTheirPlacesAndTheBoxToggles) {
    velko::ui::testing::UiTestApp();
    const SCombinedCellLayout l = CombinedCellLayout(QRect(100, 20, 300, 20), QSize(14, 14), true);
    // From the left: 100 + 4 = 104 for the box, 104 + 14 + 6 = 124 for the flag, 124 + 11 = 135
    // for the image and 135 + 16 + 3 = 154 for the title. The box is centred in the row: 20 + (20
    // - 14) / 2 = 23.
    EXPECT_EQ(l.check, QRect(104, 23, 14, 14));
    EXPECT_EQ(l.flag, QRect(124, 25, 11, 11));
    EXPECT_EQ(l.image, QRect(135, 22, 16, 16));
    EXPECT_EQ(l.title.left(), 154);
    EXPECT_TRUE(CombinedCellLayout(QRect(0, 0, 300, 20), QSize(14, 14), false).flag.isEmpty());

    QStandardItemModel model;
    auto* item = new QStandardItem("Documents");
    item->setCheckable(true);
    item->setCheckState(Qt::PartiallyChecked);
    // The model takes ownership of the item, so the raw pointer stays valid as long as the model
    // does.
    model.appendRow(item);
    CCombinedCellDelegate delegate;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 300, 20);
    const QModelIndex index = model.index(0, 0);
    // The click point comes from the layout function itself, so it moves with the box if the
    // spacing changes.
    const QPoint onBox = CombinedCellLayout(option.rect, QSize(13, 13), false).check.center();
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(onBox), QPointF(onBox), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    EXPECT_TRUE(delegate.editorEvent(&release, &model, option, index));
    EXPECT_EQ(item->checkState(), Qt::Checked) << "mixed becomes checked";
    EXPECT_TRUE(delegate.editorEvent(&release, &model, option, index));
    EXPECT_EQ(item->checkState(), Qt::Unchecked);
    // x = 200 is far to the right of the box. The delegate must return false there, leaving the
    // event to the view, and keep the check state.
    QMouseEvent onTitle(QEvent::MouseButtonRelease, QPointF(200, 10), QPointF(200, 10), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    EXPECT_FALSE(delegate.editorEvent(&onTitle, &model, option, index));
    EXPECT_EQ(item->checkState(), Qt::Unchecked);
    // A delegate made with true goes from unchecked to mixed.
    EXPECT_EQ(CCombinedCellDelegate(true).NextState(Qt::Unchecked), Qt::PartiallyChecked);

    QImage canvas(300, 20, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    // Declared after the canvas and so destroyed before it: a painter must not outlive the image
    // it paints on.
    QPainter painter(&canvas);
    delegate.paint(&painter, option, index);
}

}  // namespace
}  // namespace velko::statusapp::ui
