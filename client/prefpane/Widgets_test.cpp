/*
 * Drives the two preference widgets as a user would, through their Qt controls, and checks what
 * reaches the settings and the notifier. Each test writes to its own temporary folder and builds
 * the widget over it with a recording notifier. It then finds controls by accessible name, changes
 * them, and compares the model, the file or the recorded notifications. The network tests also
 * need a private session bus and are skipped where none can be started.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include "client/common/AgentSettings.h"
#include "client/common/DeviceSettings.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "client/prefpane/DebugTabWidget.h"
#include "client/prefpane/NetworkViewWidget.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using testing::CRecordingNotifier;
using velko::testing::CTempFolder;

// Searches the whole widget tree below the parent, not just direct children, and returns the first
// match of type T or null. Callers check for null with ASSERT_NE, so a renamed control fails the
// test instead of crashing it.
template <class T>
T* Named(QWidget& parent, const QString& accessibleName) {
    for (T* child : parent.findChildren<T*>())
        if (child->accessibleName() == accessibleName) return child;
    return nullptr;
}

// The widget hands what the user changed to the model: one change, one notification with its bit;
// a wrong number is put back and the alert shown.
TEST(DebugTabWidget, AChangedControlSavesOnlyItsKey) {
    ui::testing::UiTestApp();
    CTempFolder account;
    client::zmrAgentSettings settings(account.Path());
    settings.setRcid("rc-1");
    settings.setTraceLevel(2);
    // The file must be written before the widget is built: level 2 has to come from disk, and
    // filling the controls must not count as a user change.
    ASSERT_TRUE(settings.store());
    CRecordingNotifier notifier;
    CDebugTabWidget tab({account.Path(), "1", account / "server_info.plist", account / "none.log"}, notifier);
    auto* trace = Named<QComboBox>(tab, "Trace level");
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(trace->currentData().toInt(), 2);
    EXPECT_TRUE(notifier.settings.empty());
    // Going from level 2 to 5 through the combo box must produce one notification for account "1",
    // carrying bit 0x4.
    trace->setCurrentIndex(trace->findData(5));
    EXPECT_EQ(notifier.settings, (std::vector<std::pair<std::string, unsigned>>{{"1", 0x4}}));
    auto* tcp = Named<QLineEdit>(tab, "TCP chunk size");
    ASSERT_NE(tcp, nullptr);
    tcp->setText("-3");
    // Setting the text from code does not emit editingFinished, so the test emits it to stand for
    // the user leaving the field.
    emit tcp->editingFinished();
    EXPECT_EQ(tcp->text(), "64");
    EXPECT_EQ(notifier.settings.size(), 1u);  // put back to what the file holds: nothing changed
    EXPECT_FALSE(tab.findChildren<QMessageBox*>().isEmpty());
    // A second settings object reads the folder afresh, which proves that level 5 was stored and
    // not just kept in the widget.
    client::zmrAgentSettings after(account.Path());
    after.load();
    EXPECT_EQ(after.traceLevel(), 5);
}

// The slider's range follows the selected adapter: the wireless row gives a maximum of 1000, the
// cellular row 100. Moving it to 40 must be stored under "wwan0", the row selected at that moment.
TEST(NetworkViewWidget, ShowsTheModelAndTheSliderStoresTheSpeed) {
    if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    ui::testing::UiTestApp();
    CTempFolder config;
    system::SNetworkAdapterInfo wifi, modem;
    wifi.uniqueId = wifi.iface = "wlan0";
    wifi.description = "Home";
    wifi.type = system::CNetworkAdapter::kWireless;
    wifi.active = true;
    modem.uniqueId = modem.iface = "wwan0";
    modem.description = "Mobile";
    modem.type = system::CNetworkAdapter::kWwan;
    modem.cellular = true;
    CRecordingNotifier notifier;
    CNetworkViewWidget view(config / "network_adapters.plist", [=] { return std::vector{wifi, modem}; },
                            [] { return SAccountFacts{}; }, notifier, false);
    auto* list = Named<QListWidget>(view, "Network connections");
    auto* slider = Named<QSlider>(view, "Upload speed");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(slider->maximum(), 1000);
    EXPECT_EQ(slider->value(), 1000);
    list->setCurrentRow(1);
    EXPECT_EQ(slider->maximum(), 100);
    EXPECT_EQ(slider->value(), 100);
    slider->setValue(40);
    EXPECT_EQ(view.model().Settings().uploadSpeedForId("wwan0"), 40);
}

// The warning's Escape keeps backup suspended (allowing it costs the user money); only the
// "Allow Backup" button sends "routing_backup_allowed".
TEST(NetworkViewWidget, EscapeOnTheCellularWarningSuspendsBackup) {
    if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    ui::testing::UiTestApp();
    CTempFolder config;
    system::SNetworkAdapterInfo modem;
    modem.uniqueId = modem.iface = "wwan0";
    modem.description = "Mobile";
    modem.type = system::CNetworkAdapter::kWwan;
    modem.cellular = true;
    CRecordingNotifier notifier;
    CNetworkViewWidget view(config / "network_adapters.plist", [=] { return std::vector{modem}; },
                            [] { return SAccountFacts{}; }, notifier, false);
    view.show();
    auto* allowMode = Named<QRadioButton>(view, "Back up and sync");
    ASSERT_NE(allowMode, nullptr);
    // Escape has to come first: the notifier is shared by both rounds, so it must still be empty
    // after Escape and hold one event after the button. Escape also leaves the adapter suspended,
    // so the second click is a change again.
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "escape" : "allow");
        allowMode->click();
        QList<QMessageBox*> boxes = view.findChildren<QMessageBox*>();
        ASSERT_EQ(boxes.size(), 1);
        QMessageBox* box = boxes.first();
        if (escape) {
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(box, &key);
        } else {
            for (QAbstractButton* button : box->buttons())
                if (button->text() == "Allow Backup") button->click();
        }
        // Mode 1 is backup suspended, mode 0 backup allowed.
        EXPECT_EQ(view.model().Settings().modeForId("wwan0"), escape ? 1 : 0);
        EXPECT_EQ(notifier.events.size(), escape ? 0u : 1u);
        // The box stays a child of the view after it is answered. Without the delete, the next
        // round would find two boxes and could press a button on the old one.
        delete box;
    }
}

}  // namespace
}  // namespace velko::prefpane
