/*
 * Tests the automation interface over a real session bus, with client and service in one process.
 * The program's shared bus connection serves the calls and a second, private connection sends
 * them, so arguments and replies pass through D-Bus as they would between processes. Both ends
 * depend on the same thread: Call() sends without blocking and keeps running events until the
 * answer arrives. Without VELKO_UI_AUTOMATION the file holds no tests.
 */
#include "client/common/ui/UiAutomation.h"

#include <gtest/gtest.h>

#ifdef VELKO_UI_AUTOMATION
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <unistd.h>

#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/testing/UiTestApp.h"

using namespace velko::ui;

namespace {

// Calls the interface from a second bus connection, as another process would, and runs the
// GUI thread's events (which answer the call) until the reply is in.
class UiAutomationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Machines without a session bus skip these tests instead of failing them.
        if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
        velko::ui::testing::UiTestApp();
        // The process id keeps test programs that run at the same time from competing for one
        // name.
        service = QStringLiteral("com.velko.UiAutomationTest.p%1").arg(getpid());
        ASSERT_TRUE(StartUiAutomation(service));
        client = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("automation-client")));
        ASSERT_TRUE(client->isConnected());
    }
    void TearDown() override {
        // Our handle goes first, since the connection closes only when the last reference to it is
        // gone.
        client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("automation-client"));
        // The shared connection outlives the test, so the name and path must be freed or the next
        // SetUp couldn't register them again.
        QDBusConnection::sessionBus().unregisterService(service);
        QDBusConnection::sessionBus().unregisterObject(QString::fromLatin1(kUiAutomationPath));
    }

    QDBusMessage Call(const QString& method, const QVariantList& args = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, QString::fromLatin1(kUiAutomationPath),
                                                              QString::fromLatin1(kUiAutomationInterface), method);
        message.setArguments(args);
        // A blocking call would deadlock until its timeout, because this same thread has to answer
        // it.
        QDBusPendingCall pending = client->asyncCall(message, 10000);
        QElapsedTimer timer;
        timer.start();
        while (!pending.isFinished() && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // If the time ran out, the reply is not of type ReplyMessage, which First() reports as a
        // failure.
        return pending.reply();
    }
    QVariant First(const QString& method, const QVariantList& args = {}) {
        QDBusMessage reply = Call(method, args);
        EXPECT_EQ(QDBusMessage::ReplyMessage, reply.type()) << reply.errorMessage().toStdString();
        // value(0) gives an invalid QVariant when the reply has no arguments, so a failed call
        // reads as false or empty instead of crashing.
        return reply.arguments().value(0);
    }

    QString service;
    std::unique_ptr<QDBusConnection> client;
};

TEST_F(UiAutomationTest, ListClickSetAndReadOverTheBus) {
    QWidget window;
    window.setWindowTitle("Sign in");
    auto* layout = new QVBoxLayout(&window);
    auto* user = new QLineEdit(&window);
    // Set beforehand, so AssignAutomationNames leaves it; the others get names of the form
    // class_label, such as QPushButton_Send.
    user->setObjectName("user");
    auto* remember = new QCheckBox("Remember", &window);
    auto* send = new QPushButton("Send", &window);
    auto* status = new QLabel("idle", &window);
    for (QWidget* w : std::initializer_list<QWidget*>{user, remember, send, status}) layout->addWidget(w);
    AssignAutomationNames(&window);
    QObject::connect(send, &QPushButton::clicked, [&] { status->setText("sent " + user->text()); });
    window.show();

    QStringList listed = First("List").toStringList();
    EXPECT_TRUE(listed.contains("user\tQLineEdit")) << listed.join(",").toStdString();
    EXPECT_TRUE(listed.contains("QPushButton_Send\tQPushButton"));

    EXPECT_TRUE(First("SetText", {"user", "alice@example.com"}).toBool());
    EXPECT_TRUE(First("Click", {"QCheckBox_Remember"}).toBool());
    EXPECT_TRUE(First("Click", {"QPushButton_Send"}).toBool());
    // The label is still found as QLabel_idle although its text has changed, because the name was
    // fixed when it was assigned.
    EXPECT_EQ("sent alice@example.com", First("Text", {"QLabel_idle"}).toString());
    EXPECT_TRUE(remember->isChecked());

    // A map arrives as a packed D-Bus argument inside the variant, so it needs qdbus_cast to
    // unpack it.
    QVariantMap state = qdbus_cast<QVariantMap>(First("State", {"QCheckBox_Remember"}));
    EXPECT_EQ("QCheckBox", state.value("class").toString());
    EXPECT_TRUE(state.value("checked").toBool());
    EXPECT_TRUE(state.value("enabled").toBool());

    // From here on the refusals: a disabled button, an unknown name, and a label, which has a text
    // but can't be set.
    send->setEnabled(false);
    EXPECT_FALSE(First("Click", {"QPushButton_Send"}).toBool());
    EXPECT_FALSE(First("Click", {"no such widget"}).toBool());
    EXPECT_FALSE(First("SetText", {"QLabel_idle", "x"}).toBool());
    EXPECT_TRUE(qdbus_cast<QVariantMap>(First("State", {"missing"})).isEmpty());
}

TEST_F(UiAutomationTest, SetTextSelectsTheRowOfATable) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* table = new QTableWidget(3, 2, &window);
    table->setObjectName("folders");
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    for (int row = 0; row < 3; ++row) {
        table->setItem(row, 0, new QTableWidgetItem(QString("name %1").arg(row)));
        table->setItem(row, 1, new QTableWidgetItem(QString("/path/%1").arg(row)));
    }
    layout->addWidget(table);
    window.show();
    // The text is in the second column of row 2, so this shows that all columns are searched and
    // the whole row is selected.
    EXPECT_TRUE(First("SetText", {"folders", "/path/2"}).toBool());
    ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table->selectionModel()->selectedRows()[0].row(), 2);
    EXPECT_TRUE(First("SetText", {"folders", "name 0"}).toBool());
    // Still one row: the new selection replaced row 2 and was not added to it.
    ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table->selectionModel()->selectedRows()[0].row(), 0);
    EXPECT_FALSE(First("SetText", {"folders", "/nowhere"}).toBool());
}

}  // namespace
#endif
