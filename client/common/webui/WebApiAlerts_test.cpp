/*
 * Drives CWebApiAlerts with real message boxes and inspects them through OpenAlerts, which lists
 * visible boxes only, oldest first. The tests follow an alert from ShowAlert through cutting, the
 * search for an equal open box and opening, to its end by a click, Escape, or the loss of its
 * owner or window. On the GUI thread ShowAlert has opened the box by the time it returns, so those
 * tests check at once. Alerts from a worker are only queued, and the test has to run the event
 * queue before it can see them.
 */
#include "client/common/webui/WebApiAlerts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "client/common/ui/testing/UiTestApp.h"

namespace velko::ui {
namespace {

using EStyle = web::IWebApiAlerts::EStyle;

// Widgets cannot be made before the QApplication exists, so UiTestApp() is called ahead of the
// test bodies.
class WebApiAlertsTest : public ::testing::Test {
protected:
    void SetUp() override { testing::UiTestApp(); }
};

// Runs one alert per table row. The last row passes an empty button title and expects "OK", the
// fallback ShowAlert puts in its place.
TEST_F(WebApiAlertsTest, EachAlertOpensWithoutWaitingModalOnlyToItsWindow) {
    struct SCase {
        const char* name;
        bool withParent;
        EStyle style;
        std::string button;
        QMessageBox::Icon icon;
        Qt::WindowModality modality;
        QString buttonTitle;
    };
    const SCase cases[] = {
        {"over a window, warning", true, EStyle::kWarning, "OK", QMessageBox::Warning, Qt::WindowModal, "OK"},
        {"over a window, critical", true, EStyle::kCritical, "Retry", QMessageBox::Critical, Qt::WindowModal, "Retry"},
        {"no window (the tray)", false, EStyle::kWarning, "", QMessageBox::Warning, Qt::WindowModal, "OK"},
    };
    for (const SCase& c : cases) {
        QWidget window;
        window.show();
        // Declared after the window, so it is destroyed first and its box is deleted while the
        // parent still exists.
        CWebApiAlerts alerts(c.withParent ? &window : nullptr);
        // ShowAlert returns at once: the box is open while this thread goes on.
        alerts.ShowAlert(c.style, "Verification Failed", "Invalid username or password", c.button);
        // Stops here on an empty list, since the next line takes element 0.
        ASSERT_EQ(alerts.OpenAlerts().size(), 1u) << c.name;
        QMessageBox* box = alerts.OpenAlerts()[0];
        EXPECT_EQ(box->icon(), c.icon) << c.name;
        EXPECT_EQ(box->windowModality(), c.modality) << c.name;
        // Window modal without a parent window blocks no other window of the program.
        EXPECT_EQ(box->parentWidget(), c.withParent ? &window : nullptr) << c.name;
        EXPECT_EQ(box->windowTitle(), "Verification Failed") << c.name;
        EXPECT_EQ(box->accessibleName(), "Verification Failed") << c.name;
        ASSERT_EQ(box->buttons().size(), 1) << c.name;
        EXPECT_EQ(box->buttons()[0]->text(), c.buttonTitle) << c.name;
        EXPECT_EQ(box->defaultButton(), box->buttons()[0]) << c.name;
        // Escape closes it; closed boxes go away.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // sendEvent delivers the key synchronously. The sole button is also the escape button, so
        // the box is hidden at once, and OpenAlerts leaves it out even though the deletion itself
        // comes later from the event loop.
        QApplication::sendEvent(box, &escape);
        EXPECT_TRUE(alerts.OpenAlerts().empty()) << c.name;
    }
}

TEST_F(WebApiAlertsTest, TheServicesTextIsPlainAndBounded) {
    CWebApiAlerts alerts;
    const std::string markup = "<a href=\"https://evil.invalid/\">click</a><img src=\"https://evil.invalid/x.png\">";
    alerts.ShowAlert(EStyle::kWarning, "Error", markup, "OK");
    // All three strings are over the limit: 5000, 5000 and 3000 characters each become 2000 plus
    // one ellipsis, so 2001 is expected below.
    alerts.ShowAlert(EStyle::kWarning, std::string(5000, 't'), std::string(5000, 'm'), std::string(3000, 'b'));
    const std::vector<QMessageBox*> open = alerts.OpenAlerts();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]->textFormat(), Qt::PlainText);
    EXPECT_EQ(open[0]->text(), QString::fromStdString(markup));
    // The name is the one Qt itself gives the label that draws the text. Checking the label shows
    // that the format reached the widget that renders, beyond the box's own property.
    const auto* label = open[0]->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << "markup from the service is never rendered";
    EXPECT_EQ(open[1]->text().size(), qsizetype(kMaxAlertTextLength) + 1);
    EXPECT_EQ(open[1]->windowTitle().size(), qsizetype(kMaxAlertTextLength) + 1);
    EXPECT_EQ(open[1]->buttons()[0]->text().size(), qsizetype(kMaxAlertTextLength) + 1);
    EXPECT_TRUE(open[1]->text().endsWith(QChar(0x2026)));
    // A cut never leaves half a character behind.
    std::string faces;
    // Makes 3000 UTF-16 units, so the text is cut. A face starts at each even index, so unit 1999,
    // the last one kept, is the second half of a pair and the cut falls between two faces.
    for (int i = 0; i < 1500; ++i) faces += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    alerts.ShowAlert(EStyle::kWarning, "Faces", faces, "OK");
    const QString cut = alerts.OpenAlerts().back()->text();
    // The last character is the ellipsis, so size - 2 is the last unit kept from the text.
    EXPECT_FALSE(cut.at(cut.size() - 2).isHighSurrogate());
}

// Style, title and text together decide whether two alerts are the same. Five equal calls leave
// one box, then a changed style and a changed text add one each, which makes three.
TEST_F(WebApiAlertsTest, TheSameAlertOpenAlreadyIsNotOpenedTwice) {
    CWebApiAlerts alerts;
    for (int i = 0; i < 5; ++i) alerts.ShowAlert(EStyle::kCritical, "Fatal error", "Invalid response from server.", "OK");
    EXPECT_EQ(alerts.OpenAlerts().size(), 1u);
    alerts.ShowAlert(EStyle::kWarning, "Fatal error", "Invalid response from server.", "OK");
    alerts.ShowAlert(EStyle::kCritical, "Fatal error", "Another text", "OK");
    EXPECT_EQ(alerts.OpenAlerts().size(), 3u) << "a different style or text is another alert";
    // Once the first is answered, the same alert opens again.
    alerts.OpenAlerts()[0]->buttons()[0]->click();
    // The click hides the box at once, so the count drops without running any events.
    EXPECT_EQ(alerts.OpenAlerts().size(), 2u);
    // ShowAlert first removes hidden boxes from its list, so the answered one no longer matches
    // and a new box is opened.
    alerts.ShowAlert(EStyle::kCritical, "Fatal error", "Invalid response from server.", "OK");
    EXPECT_EQ(alerts.OpenAlerts().size(), 3u);
}

// Connects the real answer parser to the alerts: a body that is HTML makes Parse fail and report a
// critical alert through the pointer it was given.
TEST_F(WebApiAlertsTest, TheAnswerParsersFatalErrorShowsThroughIt) {
    QWidget window;
    window.show();
    CWebApiAlerts alerts(&window);
    EXPECT_FALSE(web::CWebApiResponse::Parse("<html>502 Bad Gateway</html>", &alerts));
    ASSERT_EQ(alerts.OpenAlerts().size(), 1u);
    EXPECT_EQ(alerts.OpenAlerts()[0]->icon(), QMessageBox::Critical);
    EXPECT_EQ(alerts.OpenAlerts()[0]->windowTitle(), "Fatal error");
    EXPECT_EQ(alerts.OpenAlerts()[0]->text(), "Invalid response from server.");
}

TEST_F(WebApiAlertsTest, OpenBoxesCloseWithTheirOwnerAndAGoneWindowTakesNoMore) {
    // A QPointer turns null when its object is deleted, so it can be asked safely after the owner
    // is gone.
    QPointer<QMessageBox> box;
    {
        CWebApiAlerts alerts;
        alerts.ShowAlert(EStyle::kWarning, "Network error.", "x", "OK");
        box = alerts.OpenAlerts().at(0);
    }
    // Null without running events, because the destructor deletes open boxes directly instead of
    // scheduling their deletion.
    EXPECT_TRUE(box.isNull());

    auto window = std::make_unique<QWidget>();
    window->show();
    CWebApiAlerts alerts(window.get());
    alerts.ShowAlert(EStyle::kWarning, "Network error.", "x", "OK");
    window.reset();  // the box goes with its window
    EXPECT_TRUE(alerts.OpenAlerts().empty());
    // The object remembers that it once had a parent. With that parent gone the alert is dropped,
    // unlike the case where none was given from the start.
    alerts.ShowAlert(EStyle::kWarning, "Network error.", "y", "OK");
    EXPECT_TRUE(alerts.OpenAlerts().empty()) << "never shown without the window it belongs to";
}

// A web answer completed on a worker: its alerts open on the GUI thread once its events run, never
// on the worker; the same alert posted twice still makes one box, and alerts still queued when
// the object goes are dropped.
TEST_F(WebApiAlertsTest, AlertsFromAnotherThreadOpenOnTheGuiThread) {
    {
        CWebApiAlerts alerts;
        // Both calls run on the worker and only post to the GUI thread, so two alerts are waiting
        // when it ends.
        std::thread worker([&alerts] {
            for (int i = 0; i < 2; ++i) alerts.ShowAlert(EStyle::kWarning, "Network error.", "from a worker", "OK");
        });
        // Joined before the checks, so both posts are certainly in the queue and the worker no
        // longer uses the object.
        worker.join();
        EXPECT_TRUE(alerts.OpenAlerts().empty()) << "shown before the GUI thread took it";
        // Runs both posted calls in order: the first opens the box, the second finds it open and
        // brings it forward.
        QCoreApplication::processEvents();
        ASSERT_EQ(alerts.OpenAlerts().size(), 1u);
        EXPECT_EQ(alerts.OpenAlerts()[0]->thread(), QCoreApplication::instance()->thread());
        EXPECT_EQ(alerts.OpenAlerts()[0]->text(), "from a worker");
    }
    {
        auto alerts = std::make_unique<CWebApiAlerts>();
        std::thread worker([&alerts] { alerts->ShowAlert(EStyle::kWarning, "Late", "queued", "OK"); });
        worker.join();
        // Destroys the receiver of the posted call, and Qt discards events still queued for a
        // deleted object. Nothing is left for processEvents to run.
        alerts.reset();
        QCoreApplication::processEvents();
        // With the owner gone there is no OpenAlerts to ask, so the search goes by title over the
        // top-level widgets.
        for (QWidget* widget : QApplication::topLevelWidgets())
            EXPECT_NE(widget->windowTitle(), "Late") << "an alert outlived its owner";
    }
}

}  // namespace
}  // namespace velko::ui
