#include "platform/runloop/EventLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velko::platform {
namespace {

using R = CEventLoop::ERunResult;

// A real-time limit that is only reached when the code under test is broken.
constexpr double kHang = 20.0;

TEST(EventLoop, EmptyLoopFinishesAtOnce) {
    CEventLoop loop;
    EXPECT_EQ(loop.Run(), CEventLoop::kRunFinished);
    EXPECT_EQ(loop.RunInMode(5, false), CEventLoop::kRunFinished);
    EXPECT_FALSE(loop.IsRunning());
}

TEST(EventLoop, WakeUpFromAnotherThread) {
    CEventLoop loop;
    std::atomic<int> performed{0};
    CEventLoop::Id src = loop.AddSource([&] { performed++; });
    ASSERT_NE(src, 0u);
    std::thread t([&] { loop.SignalSource(src); });
    EXPECT_EQ(loop.RunInMode(kHang, true), CEventLoop::kRunHandledSource);
    t.join();
    EXPECT_EQ(performed, 1);

    // Several signals before a pass give one call.
    loop.SignalSource(src);
    loop.SignalSource(src);
    loop.SignalSource(src);
    EXPECT_EQ(loop.RunInMode(0, false), CEventLoop::kRunTimedOut);
    EXPECT_EQ(performed, 2);

    // A removed source is neither signalled nor counted as something that could wake the loop.
    loop.RemoveSource(src);
    loop.SignalSource(src);
    EXPECT_EQ(loop.RunInMode(0, false), CEventLoop::kRunFinished);
    EXPECT_EQ(performed, 2);
}

TEST(EventLoop, StopFromAnotherThread) {
    CEventLoop loop;
    std::atomic<bool> running{false};
    loop.AddSource([] {});
    CEventLoop::Id started = loop.AddSource([&] { running = true; });
    loop.SignalSource(started);
    std::thread t([&] {
        while (!running) std::this_thread::yield();
        loop.Stop();
    });
    EXPECT_EQ(loop.Run(), CEventLoop::kRunStopped);
    t.join();
}

CEventLoop* g_SignalLoop = nullptr;
std::atomic<CEventLoop::Id> g_SignalSource{0};
void OnSigusr1(int) { g_SignalLoop->SignalSource(g_SignalSource.load()); }

TEST(EventLoop, SignalHandlerWakesTheLoop) {
    CEventLoop loop;
    std::atomic<int> performed{0};
    g_SignalLoop = &loop;
    g_SignalSource = loop.AddSource([&] { performed++; });
    struct sigaction sa {}, old{};
    sa.sa_handler = OnSigusr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    pthread_t self = pthread_self();
    std::thread t([&] { pthread_kill(self, SIGUSR1); });
    R r = loop.RunInMode(kHang, true);
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(r, CEventLoop::kRunHandledSource);
    EXPECT_EQ(performed, 1);
}

TEST(EventLoop, TimersFireByTimeThenByArming) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    std::string order;
    double t0 = loop.Now();
    loop.AddTimer(t0 + 3, 0, [&] { order += "c"; });
    loop.AddTimer(t0 + 1, 0, [&] { order += "a"; });
    loop.AddTimer(t0 + 2, 0, [&] { order += "b1"; });
    loop.AddTimer(t0 + 2, 0, [&] { order += "b2"; });
    CEventLoop::Id parked = loop.AddTimer(CEventLoop::kNever, 0, [&] { order += "P"; });
    EXPECT_EQ(loop.RunInMode(0, false), CEventLoop::kRunTimedOut);
    EXPECT_EQ(order, "");
    clock.Advance(2);
    loop.RunInMode(0, false);
    EXPECT_EQ(order, "ab1b2");
    clock.Advance(10);
    loop.RunInMode(0, false);
    EXPECT_EQ(order, "ab1b2c");
    EXPECT_TRUE(loop.HasTimer(parked));
    loop.SetTimerFireTime(parked, loop.Now());
    loop.RunInMode(0, false);
    EXPECT_EQ(order, "ab1b2cP");
    EXPECT_FALSE(loop.HasTimer(parked));  // one-shot: gone after firing
}

TEST(EventLoop, RepeatingTimerSkipsMissedFirings) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    std::vector<double> fired;
    double t0 = loop.Now();
    CEventLoop::Id id = loop.AddTimer(t0 + 10, 10, [&] { fired.push_back(loop.Now() - t0); });
    clock.Advance(10);
    loop.RunInMode(0, false);
    clock.Advance(35);  // 20, 30 and 40 were missed: one call, next at 50
    loop.RunInMode(0, false);
    clock.Advance(5);
    loop.RunInMode(0, false);
    EXPECT_EQ(fired, (std::vector<double>{10, 45, 50}));
    EXPECT_TRUE(loop.HasTimer(id));
}

TEST(EventLoop, TimerRemovedWhilePendingIsNotCalled) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    int a = 0, b = 0, c = 0;
    CEventLoop::Id idB = 0, idC = 0;
    loop.AddTimer(loop.Now() + 1, 0, [&] {
        a++;
        loop.RemoveTimer(idB);
        loop.SetTimerFireTime(idC, loop.Now() + 100);  // moved into the future: not this pass
        // Callbacks may add timers; one due now fires at a later pass.
        loop.AddTimer(loop.Now(), 0, [&] { c += 10; });
    });
    idB = loop.AddTimer(loop.Now() + 1, 0, [&] { b++; });
    idC = loop.AddTimer(loop.Now() + 1, 0, [&] { c++; });
    clock.Advance(1);
    loop.RunInMode(0, false);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
    loop.RunInMode(0, false);
    EXPECT_EQ(c, 10);
    EXPECT_TRUE(loop.HasTimer(idC));
}

TEST(EventLoop, StopEndsOnlyTheInnermostRun) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    std::vector<std::string> log;
    double t0 = loop.Now();
    loop.AddTimer(t0, 0, [&] {
        log.push_back("outer timer");
        R inner = loop.Run();  // nested run of the same loop
        log.push_back("inner returned " + std::to_string(inner));
        loop.AddTimer(loop.Now() + 1, 0, [&] {
            log.push_back("stop outer");
            loop.Stop();
        });
    });
    loop.AddTimer(t0 + 1, 0, [&] {
        log.push_back("stop inner");
        loop.Stop();
    });
    CEventLoop::Id keepAlive = loop.AddSource([] {});
    std::atomic<bool> done{false};
    std::thread driver([&] {
        // Moves virtual time one step whenever the loop is idle.
        while (!done) {
            clock.Advance(1);
            loop.ClockChanged();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    R outer = loop.Run();
    done = true;
    driver.join();
    loop.RemoveSource(keepAlive);
    EXPECT_EQ(outer, CEventLoop::kRunStopped);
    EXPECT_EQ(log, (std::vector<std::string>{"outer timer", "stop inner", "inner returned 2", "stop outer"}));
    EXPECT_FALSE(loop.IsRunning());
}

TEST(EventLoop, NestedRunsWithLimitAndReturnAfterSource) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    std::vector<std::string> log;
    CEventLoop::Id src = loop.AddSource([&] { log.push_back("source"); });
    loop.AddTimer(loop.Now(), 0, [&] {
        log.push_back("timer");
        loop.SignalSource(src);
        // The nested run returns after the one source it handles.
        EXPECT_EQ(loop.RunInMode(kHang, true), CEventLoop::kRunHandledSource);
        // A zero-second nested pass with nothing to do times out.
        EXPECT_EQ(loop.RunInMode(0, false), CEventLoop::kRunTimedOut);
        EXPECT_TRUE(loop.IsRunning());
    });
    EXPECT_EQ(loop.RunInMode(0, true), CEventLoop::kRunHandledSource);
    EXPECT_EQ(log, (std::vector<std::string>{"timer", "source"}));
    EXPECT_FALSE(loop.IsRunning());
}

TEST(EventLoop, VirtualDeadlinesWaitForTheClockNotForRealTime) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    double t0 = loop.Now();
    std::atomic<double> firedAt{0};
    std::atomic<bool> running{false};
    loop.AddTimer(t0, 0, [&] { running = true; });
    loop.AddTimer(t0 + 1800, 0, [&] { firedAt = loop.Now(); });
    std::thread driver([&] {
        while (!running) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
            clock.Advance(600);
            loop.ClockChanged();
        }
    });
    auto start = std::chrono::steady_clock::now();
    // 3,600 virtual seconds: the run ends when the driver's clock says so.
    R first = loop.RunInMode(3600, true);  // the start marker
    R second = loop.RunInMode(3600, true);
    driver.join();
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(first, CEventLoop::kRunHandledSource);
    EXPECT_EQ(second, CEventLoop::kRunHandledSource);
    EXPECT_EQ(firedAt.load(), t0 + 1800);  // not at 600 or 1200
    EXPECT_LT(real, 10.0);

    // The time limit of a run is measured on the loop's clock too; a wall-clock jump is ignored.
    loop.AddSource([] {});
    std::atomic<bool> inRun{false};
    loop.AddTimer(loop.Now(), 0, [&] { inRun = true; });
    std::thread advancer([&] {
        while (!inRun) std::this_thread::yield();
        clock.JumpWallClock(1e6);
        loop.ClockChanged();
        clock.Advance(50);
        loop.ClockChanged();
        clock.Advance(50);
        loop.ClockChanged();
    });
    double before = loop.Now();
    EXPECT_EQ(loop.RunInMode(100, false), CEventLoop::kRunTimedOut);
    advancer.join();
    EXPECT_GE(loop.Now() - before, 100);
}

TEST(EventLoop, FdSourcesAndRemovalInsideCallback) {
    CEventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    CEventLoop::Id id = 0;
    id = loop.AddFd(fds[0], EPOLLIN, [&](uint32_t revents) {
        EXPECT_TRUE(revents & EPOLLIN);
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        if (got.size() >= 4) loop.RemoveFd(id);
    });
    ASSERT_NE(id, 0u);
    std::thread writer([&] {
        ASSERT_EQ(write(fds[1], "ab", 2), 2);
    });
    EXPECT_EQ(loop.RunInMode(kHang, true), CEventLoop::kRunHandledSource);
    writer.join();
    EXPECT_EQ(got, "ab");
    ASSERT_EQ(write(fds[1], "cd", 2), 2);
    // After the callback removed its fd nothing is left: the run finishes.
    EXPECT_EQ(loop.Run(), CEventLoop::kRunFinished);
    EXPECT_EQ(got, "abcd");
    close(fds[0]);
    close(fds[1]);
}

// A host loop of another framework drives ours the way a GUI toolkit would: it waits on the
// descriptor and the next deadline only, then asks for one pass that never blocks.
TEST(EventLoop, AForeignLoopDrivesItThroughItsDescriptorAndDeadline) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    const int fd = loop.PollDescriptor();
    ASSERT_GE(fd, 0);
    auto readable = [&](int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
    };
    EXPECT_EQ(loop.NextDeadline(), CEventLoop::kNever);
    EXPECT_FALSE(readable(0));

    // A source signalled from another thread makes the descriptor readable; one pass runs it and
    // leaves nothing to wake the host.
    std::atomic<int> performed{0};
    CEventLoop::Id source = loop.AddSource([&] { ++performed; });
    std::thread signaller([&] { loop.SignalSource(source); });
    EXPECT_TRUE(readable(int(kHang * 1000)));
    signaller.join();
    EXPECT_EQ(loop.RunInMode(0, false), CEventLoop::kRunTimedOut);
    EXPECT_EQ(performed.load(), 1);
    EXPECT_FALSE(readable(0));

    // A watched descriptor that is ready does the same.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    CEventLoop::Id pipeId = loop.AddFd(fds[0], EPOLLIN, [&](uint32_t) {
        char buf[8];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    });
    ASSERT_EQ(write(fds[1], "xy", 2), 2);
    EXPECT_TRUE(readable(int(kHang * 1000)));
    loop.RunInMode(0, false);
    EXPECT_EQ(got, "xy");
    EXPECT_FALSE(readable(0));

    // Timers are the host's to wait for: the earliest fire time is given, and a pass once the
    // clock reached it fires the timer, after which the next one is given.
    int fired = 0;
    CEventLoop::Id late = loop.AddTimer(clock.Now() + 30, 0, [&] { fired += 10; });
    loop.AddTimer(clock.Now() + 5, 0, [&] { fired += 1; });
    EXPECT_DOUBLE_EQ(loop.NextDeadline(), clock.Now() + 5);
    loop.RunInMode(0, false);
    EXPECT_EQ(fired, 0);
    clock.Advance(5);
    loop.RunInMode(0, false);
    EXPECT_EQ(fired, 1);
    EXPECT_DOUBLE_EQ(loop.NextDeadline(), clock.Now() + 25);
    loop.RemoveTimer(late);
    EXPECT_EQ(loop.NextDeadline(), CEventLoop::kNever);

    loop.RemoveFd(pipeId);
    loop.RemoveSource(source);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, CurrentIsPerThreadAndMainIsSet) {
    CEventLoop* mine = CEventLoop::Current();
    EXPECT_EQ(mine, CEventLoop::Current());
    CEventLoop* other = nullptr;
    std::thread([&] { other = CEventLoop::Current(); }).join();
    EXPECT_NE(other, mine);
    CEventLoop::SetMain(mine);
    EXPECT_EQ(CEventLoop::Main(), mine);
    CEventLoop::SetMain(nullptr);
}

TEST(EventLoop, LifeTokenExpiresWithTheLoop) {
    std::weak_ptr<void> token;
    {
        CEventLoop loop;
        token = loop.LifeToken();
        EXPECT_FALSE(token.expired());
    }
    EXPECT_TRUE(token.expired());
}

TEST(EventLoop, CallbackExceptionDoesNotEndTheRun) {
    CVirtualClock clock;
    CEventLoop loop(&clock);
    int after = 0;
    loop.AddTimer(loop.Now(), 0, [] { throw std::runtime_error("boom"); });
    loop.AddTimer(loop.Now(), 0, [&] { after++; });
    EXPECT_EQ(loop.RunInMode(0, false), CEventLoop::kRunTimedOut);
    EXPECT_EQ(after, 1);
}

std::vector<std::string> g_Reported;

TEST(EventLoop, ThrowingHandlersAreReportedWithTheirKindInsideTheCatch) {
    g_Reported.clear();
    SetLoopExceptionReporter([](const char* site) noexcept {
        std::string what;
        try {
            throw;  // the report runs inside the loop's catch block
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "?";
        }
        g_Reported.push_back(std::string(site) + ":" + what);
    });
    CVirtualClock clock;
    CEventLoop loop(&clock);
    loop.AddTimer(loop.Now(), 0, [] { throw std::runtime_error("t"); });
    CEventLoop::Id src = loop.AddSource([] { throw std::runtime_error("s"); });
    loop.SignalSource(src);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    CEventLoop::Id fd = loop.AddFd(fds[0], EPOLLIN | EPOLLET, [](uint32_t) { throw 5; });
    for (int i = 0; i < 3 && g_Reported.size() < 3; ++i) loop.RunInMode(0, false);
    SetLoopExceptionReporter(nullptr);
    loop.RemoveFd(fd);
    close(fds[0]);
    close(fds[1]);
    std::sort(g_Reported.begin(), g_Reported.end());
    EXPECT_EQ((std::vector<std::string>{"descriptor:?", "source:s", "timer:t"}), g_Reported);
}

}  // namespace
}  // namespace velko::platform
