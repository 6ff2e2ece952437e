// The tray icon registers itself with a StatusNotifierItem watcher where one answers on the bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QStringList>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/DarkAppearance.h"
#include "client/statusapp/ui/TrayIcon.h"
#include "client/statusapp/ui/testing/PrivateBus.h"

// The watcher a panel runs: records the items that register.
class CFakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)
public:
    // An answer of false would tell clients that no panel is there to show their items.
    bool HostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }
    QStringList Items() const {
        // The test's thread reads the list while the watcher's thread may be adding to it, so the
        // copy is made under the lock.
        QMutexLocker lock(&m_Lock);
        return m_Items;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        QMutexLocker lock(&m_Lock);
        // An item may register by bus name or only by object path. A path means nothing without
        // its owner, so the sender's name goes in front: ":1.5" and "/Item" become ":1.5/Item".
        // QtDBus fills in the message parameter; it is not part of the call's signature.
        m_Items << (service.startsWith('/') ? message.service() + service : service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    mutable QMutex m_Lock;
    QStringList m_Items;  // guarded by m_Lock
};

// The desktop portal's settings: a colour scheme the test chooses.
class CFakePortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // 1 asks for dark, 2 for light.
    uint scheme = 1;

public slots:
    // As the portal answers Read: the value wrapped in one variant more than it is.
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        // Other settings get an empty variant, so only the right namespace and key lead to a
        // scheme.
        if (nameSpace != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
};

namespace velko::statusapp::ui {
namespace {

TEST(AppearanceBus, PortalSchemeAndItsChangesDecide) {
    // The bus has to be there before anything connects to the session bus, as Qt keeps the shared
    // connection it opens first.
    if (!testing::PrivateBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    velko::ui::testing::UiTestApp();
    // A connection of its own makes the fake portal a separate client on the bus, as a real portal
    // is.
    QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
    ASSERT_TRUE(portalBus.isConnected());
    CFakePortalSettings portal;
    // The object is exported before the name is claimed, so whoever sees the name also finds the
    // object.
    ASSERT_TRUE(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));
    {
        CDarkAppearance appearance(QDBusConnection::sessionBus());
        std::vector<bool> changes;
        // Connected before any events are processed, so the first answer, dark, is recorded as a
        // change too.
        QObject::connect(&appearance, &CDarkAppearance::DarkModeChanged, [&](bool dark) { changes.push_back(dark); });
        ASSERT_TRUE(testing::ProcessUntil([&] { return appearance.ColorScheme().has_value(); }));
        EXPECT_TRUE(appearance.DarkMode());

        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        // The same key in another namespace. It goes out first on the same connection, and the bus
        // keeps one sender's order, so it has been delivered by the time the light signal takes
        // effect.
        signal << QString("org.freedesktop.other") << QString("color-scheme") << QVariant::fromValue(QDBusVariant(1u));
        ASSERT_TRUE(portalBus.send(signal));
        QDBusMessage light = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                        "org.freedesktop.portal.Settings", "SettingChanged");
        light << QString("org.freedesktop.appearance") << QString("color-scheme") << QVariant::fromValue(QDBusVariant(2u));
        ASSERT_TRUE(portalBus.send(light));
        ASSERT_TRUE(testing::ProcessUntil([&] { return !appearance.DarkMode(); }));
        EXPECT_EQ(changes, (std::vector<bool>{true, false})) << "another setting's change is not the colour scheme";
    }
    portalBus.unregisterObject("/org/freedesktop/portal/desktop");
    portalBus.unregisterService("org.freedesktop.portal.Desktop");
    QDBusConnection::disconnectFromBus("fake-portal");
}

TEST(TrayIconBus, RegistersItsItemWithTheWatcher) {
    if (!testing::PrivateBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    velko::ui::testing::UiTestApp();
    QDBusConnection watcherBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-sni-watcher");
    ASSERT_TRUE(watcherBus.isConnected());
    // The tray asks the watcher with blocking calls from this thread: the watcher answers from
    // a thread of its own.
    QThread watcherThread;
    watcherThread.start();
    CFakeStatusNotifierWatcher watcher;
    watcher.moveToThread(&watcherThread);
    // Declared after the thread and the watcher, so it is destroyed first, also when an ASSERT or
    // a skip returns early. The thread has then ended before the watcher goes, and Qt aborts if a
    // QThread is destroyed while still running.
    struct SStop {
        QThread& thread;
        ~SStop() {
            thread.quit();
            thread.wait();
        }
    } stop{watcherThread};
    // The properties are exported as well, because a client reads from them whether a host is
    // registered.
    ASSERT_TRUE(watcherBus.registerObject("/StatusNotifierWatcher", &watcher,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(watcherBus.registerService("org.kde.StatusNotifierWatcher"));
    {
        QMenu menu;
        // Asked only after the watcher owns its name, since the answer can depend on it.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            // GTEST_SKIP returns from the test, so the clean-up at its end has to be done here
            // too.
            watcherBus.unregisterService("org.kde.StatusNotifierWatcher");
            QDBusConnection::disconnectFromBus("fake-sni-watcher");
            GTEST_SKIP() << "this platform plug-in offers no StatusNotifierItem tray";
        }
        // The host is left at kAuto, so the check below shows that the available tray was chosen.
        CTrayIcon icon(&menu, nullptr);
        EXPECT_FALSE(icon.UsesStatusWindow());
        icon.ShowImage("mini-online");
        icon.Show();
        // The registration arrives over the bus from another thread, so events are processed until
        // it shows up in the list.
        EXPECT_TRUE(testing::ProcessUntil([&] { return !watcher.Items().isEmpty(); }));
    }
    watcherBus.unregisterObject("/StatusNotifierWatcher");
    watcherBus.unregisterService("org.kde.StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("fake-sni-watcher");
}

}  // namespace
}  // namespace velko::statusapp::ui

#include "TrayIconBus_test.moc"
