/*
 * Runs the bridge under a real QCoreApplication and checks that timers, signalled sources and
 * descriptors of the loop are served from Qt's event loop on its thread. The timer tests move a
 * virtual clock and call ClockChanged, so an hour takes no time. A last test captures standard
 * error to check the log prefixes.
 */
#include "client/common/agents/qt/QtLoopBridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <thread>

#include "platform/clock/Clock.h"

namespace velko::client {
namespace {

QCoreApplication& App() {
    // Created once on first use and never deleted. QCoreApplication keeps references to argc and
    // argv, which is why these are static too.
    static QCoreApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "velko_clientagents_qt_tests";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// Runs Qt's loop until quit, failing the test when it takes longer than a generous bound.
void RunQt() {
    // After 20 s without a quit the guard ends the loop itself, so a lost wake-up shows as a
    // failed expectation and not as a hang.
    QTimer guard;
    guard.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    guard.start(20000);
    App().exec();
    EXPECT_FALSE(timedOut);
}

TEST(QtLoopBridge, TimersOfTheLoopFireOnItsVirtualClock) {
    App();
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CQtLoopBridge bridge(loop);
    std::vector<int> fired;
    loop.AddTimer(loop.Now() + 3600, 0, [&] {
        fired.push_back(1);
        QCoreApplication::quit();
    });
    loop.AddTimer(loop.Now() + 7200, 0, [&] { fired.push_back(2); });
    // An hour of the loop's time passes at once: the bridge's timer, armed for an hour, is
    // re-armed from the clock when the loop is told.
    QTimer::singleShot(0, [&] {
        clock.Advance(3600);
        loop.ClockChanged();
    });
    RunQt();
    EXPECT_EQ(fired, std::vector<int>{1});
    // The second timer was set 7200 s from the start and 3600 s have passed, so 3600 s remain.
    EXPECT_EQ(loop.NextDeadline(), clock.Now() + 3600);
}

TEST(QtLoopBridge, SourcesSignalledFromAnotherThreadAndDescriptorsRunOnTheGuiThread) {
    App();
    platform::CEventLoop loop;
    CQtLoopBridge bridge(loop);
    const auto gui = std::this_thread::get_id();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool sourceRan = false, fdRan = false;
    std::thread::id sourceThread, fdThread;
    auto maybeQuit = [&] {
        if (sourceRan && fdRan) QCoreApplication::quit();
    };
    auto source = loop.AddSource([&] {
        sourceRan = true;
        sourceThread = std::this_thread::get_id();
        maybeQuit();
    });
    auto fd = loop.AddFd(fds[0], 0x001 /* EPOLLIN */, [&](uint32_t) {
        // Reading the byte empties the pipe; left there, it would keep the descriptor ready and
        // the handler running again.
        char c;
        (void)read(fds[0], &c, 1);
        fdRan = true;
        fdThread = std::this_thread::get_id();
        maybeQuit();
    });
    std::thread other([&] {
        loop.SignalSource(source);
        (void)write(fds[1], "x", 1);
    });
    RunQt();
    // Joined before the descriptors are closed, since the thread uses them and the loop by
    // reference.
    other.join();
    EXPECT_TRUE(sourceRan);
    EXPECT_TRUE(fdRan);
    EXPECT_EQ(sourceThread, gui);
    EXPECT_EQ(fdThread, gui);
    loop.RemoveFd(fd);
    loop.RemoveSource(source);
    close(fds[0]);
    close(fds[1]);
}

TEST(QtLoopBridge, TimerAddedFromAQtSlotIsPickedUp) {
    App();
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    CQtLoopBridge bridge(loop);
    bool fired = false;
    QTimer::singleShot(0, [&] {
        // Outside any pass of the loop, as a GUI handler would.
        loop.AddTimer(loop.Now() + 30, 0, [&] {
            fired = true;
            QCoreApplication::quit();
        });
        // Nested so that the clock moves in a later turn of Qt's loop, when the new timer is
        // already in place.
        QTimer::singleShot(0, [&] {
            clock.Advance(30);
            loop.ClockChanged();
        });
    });
    RunQt();
    EXPECT_TRUE(fired);
}

TEST(QtLogMessages, QtMessagesBecomeTheProgramsPrefixedLines) {
    App();
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/qtlogXXXXXX";
    // mkstemp writes the final name into the string itself, which unlink needs later.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    dup2(fd, STDERR_FILENO);
    InstallQtLogMessageHandler();
    qInfo("one");
    qWarning("two");
    qCritical("three");
    // A null handler brings back Qt's default one, so later tests are not affected.
    qInstallMessageHandler(nullptr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text(256, '\0');
    // The duplicated descriptor shares its file offset with fd, and the writes have moved it to
    // the end; pread at 0 reads from the start regardless.
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    close(fd);
    unlink(path.c_str());
    ASSERT_GT(n, 0);
    text.resize(size_t(n));
    EXPECT_EQ(text, "INFO: one\nWARNING: two\nERROR: three\n");
}

}  // namespace
}  // namespace velko::client
