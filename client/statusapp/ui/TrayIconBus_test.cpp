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

#include "client/common/ui/testing/UiTestApp.h"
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
    bool HostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }
    QStringList Items() const {
        QMutexLocker lock(&m_Lock);
        return m_Items;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        QMutexLocker lock(&m_Lock);
        m_Items << (service.startsWith('/') ? message.service() + service : service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    mutable QMutex m_Lock;
    QStringList m_Items;  // guarded by m_Lock
};

namespace velko::statusapp::ui {
namespace {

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
    struct SStop {
        QThread& thread;
        ~SStop() {
            thread.quit();
            thread.wait();
        }
    } stop{watcherThread};
    ASSERT_TRUE(watcherBus.registerObject("/StatusNotifierWatcher", &watcher,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(watcherBus.registerService("org.kde.StatusNotifierWatcher"));
    {
        QMenu menu;
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            watcherBus.unregisterService("org.kde.StatusNotifierWatcher");
            QDBusConnection::disconnectFromBus("fake-sni-watcher");
            GTEST_SKIP() << "this platform plug-in offers no StatusNotifierItem tray";
        }
        CTrayIcon icon(&menu, nullptr);
        EXPECT_FALSE(icon.UsesStatusWindow());
        icon.ShowImage("mini-online");
        icon.Show();
        EXPECT_TRUE(testing::ProcessUntil([&] { return !watcher.Items().isEmpty(); }));
    }
    watcherBus.unregisterObject("/StatusNotifierWatcher");
    watcherBus.unregisterService("org.kde.StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("fake-sni-watcher");
}

}  // namespace
}  // namespace velko::statusapp::ui

#include "TrayIconBus_test.moc"
