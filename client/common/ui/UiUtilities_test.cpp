/*
 * Pins down the behaviour of the shared widget helpers: colours, message boxes, weak lists,
 * automation names, the close key, hover delay, link labels and special windows. Input is
 * simulated by sending key and mouse events straight to the widget with sendEvent or by calling
 * click(), which both act before they return, so the results are checked on the next line without
 * running an event loop. The tests share nothing but the application object.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/Branding.h"
#include "client/common/ui/Colors.h"
#include "client/common/ui/MessageBox.h"
#include "client/common/ui/WeakPointerList.h"
#include "client/common/ui/Widgets.h"
#include "client/common/ui/testing/UiTestApp.h"

using namespace velko::ui;

namespace {

class UiUtilitiesTest : public ::testing::Test {
protected:
    // Widgets can't be created before the application object exists, so each test makes sure of it
    // here.
    void SetUp() override { velko::ui::testing::UiTestApp(); }
};

TEST_F(UiUtilitiesTest, HexColoursRoundTrip) {
    // The "#" is optional, and text that is empty or not hexadecimal gives black. Of too many
    // digits the last six count: 1ff0000 is read as ff0000, which is red.
    struct {
        const char* text;
        QColor colour;
    } cases[] = {{"#0080C6", QColor(0x00, 0x80, 0xC6)}, {"0080C6", QColor(0x00, 0x80, 0xC6)},
                 {"#ff0000", QColor(255, 0, 0)},         {"", QColor(0, 0, 0)},
                 {"zz", QColor(0, 0, 0)},                {"#1ff0000", QColor(255, 0, 0)}};
    for (const auto& c : cases) EXPECT_EQ(c.colour, ColorFromHexadecimalValue(c.text)) << c.text;
    EXPECT_EQ("#ff0000", HexadecimalValue(Qt::red));
    EXPECT_EQ("#0080c6", HexadecimalValue(QColor(0x00, 0x80, 0xC6)));
    EXPECT_EQ("#000000", HexadecimalValue(Qt::black));
    EXPECT_EQ("#ffffff", HexadecimalValue(QColor::fromRgbF(1.0f, 1.0f, 1.0f)));
    // An invalid colour gives an empty string, not "#000000". The way back doesn't restore it,
    // since an empty string reads as black, a valid colour.
    EXPECT_EQ("", HexadecimalValue(QColor()));
}

TEST_F(UiUtilitiesTest, MessageBoxAnswersByCallbackWithButtonCodes) {
    // Each round builds a new box and presses another of its four buttons.
    for (int index : {0, 1, 2, 3}) {
        QWidget parent;
        parent.show();
        std::vector<int> answers;
        QMessageBox* box = ShowWindowModalMessageBox(
            &parent, {"Title", "Text", "", QMessageBox::Warning, {"Retry", "Cancel", "Help", "More"}},
            [&](int code) { answers.push_back(code); });
        // Shown and returned at once: no nested loop ran the box.
        EXPECT_TRUE(answers.empty());
        EXPECT_EQ(Qt::WindowModal, box->windowModality());
        EXPECT_TRUE(box->isVisible());
        QList<QAbstractButton*> buttons = box->buttons();
        // The button is found by its automation name, such as QPushButton_Retry for index 0, so
        // the test doesn't depend on where the platform's layout puts it.
        auto* chosen = box->findChild<QPushButton*>(QStringList{"Retry", "Cancel", "Help", "More"}[index].prepend("QPushButton_"));
        ASSERT_NE(nullptr, chosen) << index;
        chosen->click();
        // The code is 1000 plus the button's position in the list passed in, so "More" at index 3
        // answers 1003. Comparing the whole vector also proves that the callback ran just once.
        EXPECT_EQ(std::vector<int>{1000 + index}, answers) << index;
    }
    EXPECT_EQ(1000, kFirstButtonReturn);
    EXPECT_EQ(1001, kSecondButtonReturn);
    EXPECT_EQ(1002, kThirdButtonReturn);
}

TEST_F(UiUtilitiesTest, MessageBoxClosedWithoutAButtonAnswersAsTheLast) {
    QWidget parent;
    parent.show();
    std::vector<int> answers;
    QMessageBox* box = ShowWindowModalMessageBox(&parent, {"T", "X", "", QMessageBox::Question, {"Delete", "Keep"}},
                                                 [&](int code) { answers.push_back(code); });
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(box, &escape);
    // Two buttons make the last one's code 1001, here "Keep". Callers should therefore put the
    // harmless choice last, because dismissing the box counts as choosing it.
    EXPECT_EQ(std::vector<int>{1001}, answers);
}

TEST_F(UiUtilitiesTest, WeakPointerListForgetsDestroyedObjects) {
    CWeakPointerList<QObject> list;
    auto a = std::make_unique<QObject>();
    auto b = std::make_unique<QObject>();
    QObject c;
    list.Add(a.get());
    list.Add(b.get());
    list.Add(&c);
    // Positions follow the order of adding: a is 0, b is 1 and c is 2.
    EXPECT_EQ(1, list.IndexOf(b.get()));
    EXPECT_EQ(-1, list.IndexOf(nullptr));
    // Destroying b empties its slot but doesn't remove it: the size stays 3, position 1 reads as
    // null, and c keeps position 2. Live() skips such slots, and only Compact() closes the gap,
    // which moves later entries forward.
    b.reset();
    EXPECT_EQ(3, list.Size());
    EXPECT_EQ(nullptr, list.At(1));
    EXPECT_EQ((QList<QObject*>{a.get(), &c}), list.Live());
    // A destroyed entry is no match for null.
    EXPECT_EQ(-1, list.IndexOf(nullptr));
    list.Compact();
    EXPECT_EQ(2, list.Size());
    list.Remove(a.get());
    EXPECT_EQ((QList<QObject*>{&c}), list.Live());
    // Removing an object that is no longer in the list changes nothing.
    list.Remove(a.get());
    EXPECT_EQ(1, list.Size());
}

TEST_F(UiUtilitiesTest, ObjectsAreNamedClassAndLabel) {
    QWidget window;
    window.setWindowTitle("Settings");
    auto* layout = new QVBoxLayout(&window);
    auto* ok = new QPushButton("&Save", &window);
    auto* named = new QPushButton("Kept", &window);
    // A name that is already set has to survive the naming.
    named->setObjectName("mySave");
    auto* label = new QLabel("<b>Account</b> name", &window);
    auto* check = new QCheckBox("Remember R&&D", &window);
    auto* image = new QLabel(&window);
    // An image label has no text, so its name is taken from this property instead.
    image->setProperty(kBrandingImageProperty, "logo");
    auto* line = new QLineEdit(&window);
    auto* link = new CLinkLabel("Forgot password?", &window);
    QMenu menu("File");
    QAction* quit = menu.addAction("Quit");
    for (QWidget* w : std::initializer_list<QWidget*>{ok, named, label, check, image, line, link}) layout->addWidget(w);
    AssignAutomationNames(&window);
    // The menu is not a child of the window, so it needs a call of its own, which names its
    // actions too.
    AssignAutomationNames(&menu);
    // Labels are cleaned before use: "&Save" loses its shortcut mark, "R&&D" becomes "R&D", and
    // the bold tags are dropped. A widget with nothing to name it by, such as the line edit, keeps
    // the bare class and underscore.
    struct {
        QObject* object;
        const char* name;
    } cases[] = {{&window, "QWidget_Settings"}, {ok, "QPushButton_Save"},   {named, "mySave"},
                 {label, "QLabel_Account name"}, {check, "QCheckBox_Remember R&D"}, {image, "QLabel_logo"},
                 {line, "QLineEdit_"},        {link, "CLinkLabel_Forgot password?"}, {&menu, "QMenu_File"},
                 {quit, "QAction_Quit"}};
    for (const auto& c : cases) EXPECT_EQ(c.name, c.object->objectName()) << c.name;
    // The cleaned label is also set as the name that screen readers announce.
    EXPECT_EQ("Save", ok->accessibleName());
}

TEST_F(UiUtilitiesTest, CtrlWClosesAPanelAndNothingElseDoes) {
    // The modifiers must match exactly: Ctrl+Shift+W and Ctrl+Alt+W contain Ctrl+W and still must
    // not close the panel.
    struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    } cases[] = {{Qt::Key_W, Qt::ControlModifier, true},
                 {Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, false},
                 {Qt::Key_W, Qt::ControlModifier | Qt::AltModifier, false},
                 {Qt::Key_W, Qt::NoModifier, false},
                 {Qt::Key_Q, Qt::ControlModifier, false}};
    for (const auto& c : cases) {
        QWidget panel;
        InstallCloseKey(&panel);
        panel.show();
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
        QApplication::sendEvent(&panel, &press);
        EXPECT_EQ(!c.closes, panel.isVisible()) << c.key << " " << c.modifiers.toInt();
    }
}

TEST_F(UiUtilitiesTest, HelpPopoverNeedsTheWholeDelay) {
    // Enter() starts a visit and returns its number, which the caller's timer later hands to
    // Elapsed(). That answers true only for the current visit and only once. Leave() ends the
    // visit and tells whether the popover was showing and so has to be hidden.
    CHoverDelay hover;
    // Left before the delay: the visit's timer fires late and shows nothing.
    unsigned first = hover.Enter();
    EXPECT_FALSE(hover.Leave());
    EXPECT_FALSE(hover.Elapsed(first));
    // A new visit does not let the old visit's timer show it early.
    unsigned second = hover.Enter();
    EXPECT_FALSE(hover.Elapsed(first));
    EXPECT_TRUE(hover.Elapsed(second));
    // A second timer event for the same visit must not show the popover again.
    EXPECT_FALSE(hover.Elapsed(second));
    EXPECT_TRUE(hover.Leave());
    EXPECT_FALSE(hover.Shown());
    EXPECT_EQ(300, CHoverDelay::kDelayMs);
}

TEST_F(UiUtilitiesTest, LinkLabelReactsOnlyOverItsText) {
    for (Qt::Alignment alignment : {Qt::AlignLeft, Qt::AlignRight}) {
        CLinkLabel link("Open");
        link.setAlignment(alignment | Qt::AlignVCenter);
        // Far wider than the word "Open", so that most of the label is empty space where the mouse
        // must have no effect.
        link.resize(400, 30);
        link.SetLink("https://web.example/");
        std::vector<QString> opened;
        int clicks = 0;
        link.SetOpener([&](const QString& url) {
            opened.push_back(url);
            return true;
        });
        QObject::connect(&link, &CLinkLabel::clicked, [&] { ++clicks; });
        const QRect text = link.TextRect();
        // QRect::right() is left plus width minus one, so text flush with the right edge of a 400
        // pixel label ends at 399.
        ASSERT_TRUE(alignment == Qt::AlignLeft ? text.left() == 0 : text.right() == 399) << text.x();
        const QPoint inside = text.center();
        // A point near the end opposite the text: x is 390 for left-aligned text and 5 for
        // right-aligned text.
        const QPoint outside = alignment == Qt::AlignLeft ? QPoint(390, 15) : QPoint(5, 15);

        QMouseEvent moveOut(QEvent::MouseMove, outside, link.mapToGlobal(outside), Qt::NoButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&link, &moveOut);
        EXPECT_FALSE(link.Highlighted());
        QMouseEvent pressOut(QEvent::MouseButtonPress, outside, link.mapToGlobal(outside), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&link, &pressOut);
        EXPECT_EQ(0, clicks);

        QMouseEvent moveIn(QEvent::MouseMove, inside, link.mapToGlobal(inside), Qt::NoButton, Qt::NoButton,
                           Qt::NoModifier);
        QApplication::sendEvent(&link, &moveIn);
        EXPECT_TRUE(link.Highlighted());
        EXPECT_EQ(Qt::PointingHandCursor, link.cursor().shape());
        QMouseEvent pressIn(QEvent::MouseButtonPress, inside, link.mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&link, &pressIn);
        // The press alone counts as the click; no release is sent. It both emits clicked() and
        // passes the link to the opener.
        EXPECT_EQ(1, clicks);
        EXPECT_EQ(std::vector<QString>{"https://web.example/"}, opened);

        // Highlighting off: a plain label, nothing opens.
        link.SetHighlightEnabled(false);
        QApplication::sendEvent(&link, &pressIn);
        EXPECT_EQ(1, clicks);
        EXPECT_FALSE(link.Highlighted());
    }
}

TEST_F(UiUtilitiesTest, FocusLessAndRoundWindows) {
    QWidget window;
    // One top-level window and one child, because MakeFocusLess treats them differently: the
    // window gets a window flag and an attribute, the child only a focus policy.
    QPushButton button("x", &window);
    MakeFocusLess(&window);
    MakeFocusLess(&button);
    EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(Qt::NoFocus, button.focusPolicy());
    EXPECT_FALSE(button.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));

    CRoundWindow round;
    EXPECT_TRUE(round.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(round.testAttribute(Qt::WA_TranslucentBackground));
    round.resize(40, 30);
    // grab() renders the widget without showing it.
    QImage painted = round.grab().toImage();
    // The corner is outside the rounded shape; the middle is the window colour.
    EXPECT_EQ(0, qAlpha(painted.pixel(0, 0)));
    // The mask removes the alpha byte, so only red, green and blue are compared.
    EXPECT_EQ(round.palette().color(QPalette::Window).rgb() & 0xffffff, painted.pixel(20, 15) & 0xffffff);
    // Null and a widget inside another window both count as having no title bar.
    EXPECT_EQ(0, TitleBarHeight(nullptr));
    EXPECT_EQ(0, TitleBarHeight(&button));
}

}  // namespace
