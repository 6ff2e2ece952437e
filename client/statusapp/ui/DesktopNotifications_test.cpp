/*
 * Checks the notification popups end to end over a private bus: messages go in through the
 * manager, a fake server on a second connection records the calls, and signals sent from it come
 * back as user actions. Calls and signals are asynchronous, so the tests wait with ProcessUntil
 * before they look at a record. Popup timeouts run on a virtual clock instead, moved by Advance.
 * The fake server's first id is 40, and the expected ids follow from that.
 */
#include "client/statusapp/ui/DesktopNotifications.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QObject>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/PopupFactory.h"
#include "client/statusapp/ui/UserNotifications.h"
#include "platform/clock/Clock.h"
#include "client/statusapp/ui/testing/PrivateBus.h"

// A notification server of the test's own: records what the tray asks of it and lets the test
// send its signals.
class CFakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct SNotify {
        uint replaces;
        QString summary, body;
        QStringList actions;
        int timeout;
    };
    std::vector<SNotify> notified;
    std::vector<uint> closed;
    uint nextId = 40;

public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int timeout) {
        notified.push_back({replacesId, summary, body, actions, timeout});
        // A replacement keeps its id, a new one counts up: the first call gives 40, an update of
        // it 40 again, the next new one 41.
        return replacesId ? replacesId : nextId++;
    }
    void CloseNotification(uint id) { closed.push_back(id); }
    QStringList GetCapabilities() { return {"actions", "body"}; }
};

namespace velko::statusapp::ui {
namespace {

using testing::PrivateBus;
using testing::ProcessUntil;

// Builds the chain from server to manager for each test. Members that others point to are declared
// first: the loop takes the clock's address, and the server object outlives the connection it is
// registered on.
class NotificationFallback : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        velko::ui::testing::UiTestApp();
        // A connection with a name of its own makes the server a separate peer on the bus, while
        // the tray uses the shared session connection.
        m_ServerBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notification-server"));
        ASSERT_TRUE(m_ServerBus->isConnected());
        ASSERT_TRUE(m_ServerBus->registerObject("/org/freedesktop/Notifications", &m_Server, QDBusConnection::ExportAllSlots));
        // The service name comes last, once the object behind it can answer.
        ASSERT_TRUE(m_ServerBus->registerService("org.freedesktop.Notifications"));
        m_Notifications = std::make_unique<CDesktopNotifications>(QDBusConnection::sessionBus(), "velko-test");
        m_Factory = std::make_unique<CPopupFactory>(m_Notifications.get(), true, nullptr);
        m_Manager = std::make_unique<CUserNotifications>(
            m_Loop, *m_Factory, [this](const std::string& agent, const std::string& event, const TPairs& pairs) {
                std::string line = agent + " " + event;
                for (const auto& [k, v] : pairs) line += " " + k + "=" + v;
                m_Posted.push_back(line);
            });
    }
    // Takes the tray's side down before the server, each object before the one it uses. gtest also
    // runs this after a skipped SetUp, when m_ServerBus is still null.
    void TearDown() override {
        m_Manager.reset();
        m_Factory.reset();
        m_Notifications.reset();
        if (m_ServerBus) {
            m_ServerBus->unregisterService("org.freedesktop.Notifications");
            m_ServerBus->unregisterObject("/org/freedesktop/Notifications");
            // Released first: Qt closes a named connection only when no QDBusConnection object
            // refers to it any more, and the next test opens the name again.
            m_ServerBus.reset();
            QDBusConnection::disconnectFromBus("fake-notification-server");
        }
    }
    void Signal(const char* member, const QVariantList& args) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", member);
        signal.setArguments(args);
        ASSERT_TRUE(m_ServerBus->send(signal));
    }
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }

    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop{&m_Clock};
    CFakeNotificationServer m_Server;
    std::unique_ptr<QDBusConnection> m_ServerBus;
    std::unique_ptr<CDesktopNotifications> m_Notifications;
    std::unique_ptr<CPopupFactory> m_Factory;
    std::unique_ptr<CUserNotifications> m_Manager;
    std::vector<std::string> m_Posted;
};

// The link key in ActionInvoked makes the popup press its button: the manager posts the message's
// link, takes the popup off and has id 40 closed on the server.
TEST_F(NotificationFallback, ButtonBecomesAnActionAndActionInvokedPostsItsLink) {
    m_Manager->ShowMessage({{"id", "job"}, {"text", "Backup done <b>now</b>"}, {"timeout", "60"},
                            {"url-text", "Open"}, {"url-link", "notification:sync-errors"}});
    ASSERT_TRUE(ProcessUntil([&] { return m_Server.notified.size() == 1; }));
    const auto& n = m_Server.notified[0];
    EXPECT_EQ(n.replaces, 0u);
    EXPECT_EQ(n.actions, (QStringList{"default", "", "link", "Open"}));
    EXPECT_EQ(n.body, "Backup done &lt;b&gt;now&lt;/b&gt;") << "a sender's markup is shown as text";
    EXPECT_EQ(n.timeout, 0) << "the tray's own timers end it";
    ASSERT_TRUE(ProcessUntil([&] { return m_Manager->ShownPopup("MESSAGE:job") != nullptr; }));

    Signal("ActionInvoked", {40u, QString("link")});
    ASSERT_TRUE(ProcessUntil([&] { return !m_Posted.empty(); }));
    EXPECT_EQ(m_Posted, std::vector<std::string>{"0 user_message message-delivery=load-url link-url=notification:sync-errors"});
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
    ASSERT_TRUE(ProcessUntil([&] { return m_Server.closed == std::vector<uint>{40}; }));
}

// The first Notify goes out with 0 and returns 40; the parked second text then goes out with
// replaces 40. Both messages ask for 30 seconds, so one step of 30 ends the popup with a single
// close.
TEST_F(NotificationFallback, UpdatesReplaceByIdAndHidingCloses) {
    m_Manager->ShowMessage({{"id", "job"}, {"text", "first"}, {"timeout", "30"}});
    // The update comes before the server told the id: it waits for it and replaces.
    m_Manager->ShowMessage({{"id", "job"}, {"text", "second"}, {"timeout", "30"}});
    ASSERT_TRUE(ProcessUntil([&] { return m_Server.notified.size() == 2; }));
    EXPECT_EQ(m_Server.notified[1].replaces, 40u);
    EXPECT_EQ(m_Server.notified[1].body, "second");
    EXPECT_EQ(m_Server.notified[1].actions, (QStringList{"default", ""})) << "no link text: no button";
    Advance(30);
    ASSERT_TRUE(ProcessUntil([&] { return !m_Server.closed.empty(); }));
    EXPECT_EQ(m_Server.closed, std::vector<uint>{40});
}

// Hiding comes before the event loop has delivered an answer, so Close can only mark the entry;
// the answer 40 then triggers the close.
TEST_F(NotificationFallback, HiddenBeforeTheServerAnsweredIsClosedOnceTheIdIsKnown) {
    m_Manager->ShowMessage({{"id", "quick"}, {"text", "t"}, {"timeout", "60"}});
    m_Manager->HideNotificationForMessageIdentifier("quick");
    ASSERT_TRUE(ProcessUntil([&] { return !m_Server.closed.empty(); }));
    EXPECT_EQ(m_Server.closed, std::vector<uint>{40});
}

TEST_F(NotificationFallback, DismissedByTheUserCountsAsAClickAndOtherIdsAreIgnored) {
    m_Manager->ShowMessage({{"id", "a"}, {"text", "t"}, {"timeout", "60"}});
    ASSERT_TRUE(ProcessUntil([&] { return m_Server.notified.size() == 1; }));
    // Signals of one sender arrive in order, so by the time the close of 40 has taken effect the
    // foreign id 7 has been handled too, and m_Posted would show it.
    Signal("ActionInvoked", {7u, QString("link")});  // another program's notification
    Signal("NotificationClosed", {40u, 2u});
    ASSERT_TRUE(ProcessUntil([&] { return m_Manager->ShownIdentifiers().empty(); }));
    EXPECT_TRUE(m_Posted.empty());
}

}  // namespace
}  // namespace velko::statusapp::ui

#include "DesktopNotifications_test.moc"
