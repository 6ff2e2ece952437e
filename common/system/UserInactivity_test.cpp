#include "common/system/UserInactivity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// Virtual time shared by a timer and an idle source: the user's last input is a point in it.
struct SSession {
    double now = 0;
    double lastInput = 0;
    bool broken = false;
};

class CFakeIdleSource : public system::IIdleSource {
public:
    explicit CFakeIdleSource(SSession& s) : m_Session(s) {}
    double SecondsSinceLastInput() override { return m_Session.broken ? -1 : m_Session.now - m_Session.lastInput; }

private:
    SSession& m_Session;
};

class CFakeTimer : public system::IIdleCheckTimer {
public:
    explicit CFakeTimer(SSession& s) : m_Session(s) {}
    bool RegisterAsTimer(double initialDelay, double interval) override {
        armed = true;
        fireTime = m_Session.now + initialDelay;
        this->interval = interval;
        arms.push_back(interval);
        return true;
    }
    void Unregister() override { armed = false; }

    // Moves time forward, firing the handler at each due time on the way.
    void Advance(double seconds, CUserInactivityNotifier& n) {
        double end = m_Session.now + seconds;
        while (armed && fireTime <= end) {
            m_Session.now = fireTime;
            fireTime += interval;
            n.IdleCheckTimer();
        }
        m_Session.now = end;
    }

    bool armed = false;
    double fireTime = 0;
    double interval = 0;
    std::vector<double> arms;

private:
    SSession& m_Session;
};

class SystemInactivityTest : public ::testing::Test {
protected:
    SSession session;
    CFakeTimer timer{session};
    CUserInactivityNotifier notifier{timer, std::make_unique<CFakeIdleSource>(session), 60.0, 5.0};
    std::vector<EInactivityStatus> reports;
    void Register() {
        notifier.RegisterClient([this](EInactivityStatus s) { reports.push_back(s); });
    }
};

TEST_F(SystemInactivityTest, InactiveJustBeforeTheThresholdThenActiveAtFreshInput) {
    session.lastInput = -4;  // 4 s idle at registration: nothing to report
    Register();
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(timer.arms, (std::vector<double>{60}));
    timer.Advance(60, notifier);  // 64 s idle at the first check
    EXPECT_EQ(reports, (std::vector<EInactivityStatus>{kUserBecameInactive}));
    EXPECT_EQ(timer.interval, 5);  // now checks every 5 s
    timer.Advance(20, notifier);   // still idle: no repeats
    EXPECT_EQ(reports.size(), 1u);
    session.lastInput = session.now + 1;
    timer.Advance(5, notifier);
    EXPECT_EQ(reports, (std::vector<EInactivityStatus>{kUserBecameInactive, kUserActiveAgain}));
    EXPECT_EQ(timer.interval, 60);
}

TEST_F(SystemInactivityTest, FiftySixSecondsAtACheckIsInactiveAndFiveSecondsLaterInputIsActive) {
    Register();
    session.lastInput = 4;                 // input 56 s before the first check at 60 s
    timer.Advance(60, notifier);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], kUserBecameInactive);
    session.lastInput = session.now + 2;   // fresh input
    timer.Advance(5, notifier);
    EXPECT_EQ(reports.back(), kUserActiveAgain);
    EXPECT_TRUE(timer.armed);
}

TEST_F(SystemInactivityTest, BelowTheMarginNothingIsReported) {
    Register();
    session.lastInput = 6;  // 54 s idle at the check: below threshold - 5
    timer.Advance(60, notifier);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(notifier.UserIsIdle());
}

TEST_F(SystemInactivityTest, RegisteringAgainForgetsIdlenessAndUnregisterStopsTheTimer) {
    session.lastInput = -100;
    Register();  // checks at once
    EXPECT_EQ(reports, (std::vector<EInactivityStatus>{kUserBecameInactive}));
    Register();
    EXPECT_EQ(reports.size(), 2u);  // idle flag cleared, so inactivity is reported to the new client
    EXPECT_TRUE(notifier.IdleForSeconds(100));
    EXPECT_FALSE(notifier.IdleForSeconds(101));
    notifier.UnregisterClient();
    EXPECT_FALSE(timer.armed);
}

TEST_F(SystemInactivityTest, UnknownIdlenessCountsAsActive) {
    session.broken = true;
    Register();
    timer.Advance(600, notifier);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(notifier.IdleForSeconds(1));
}

TEST(SystemIdleSource, WithoutADisplayOrLogindTheUserIsActive) {
    // Nor logind: no system bus answers.
    testing::CEnvGuard systemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    const char* old = getenv("DISPLAY");
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    EXPECT_EQ(system::CreateX11IdleSource(), nullptr);
    auto source = system::CreateDefaultIdleSource();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->SecondsSinceLastInput(), 0.0);
    setenv("DISPLAY", ":987", 1);  // no such display
    EXPECT_EQ(system::CreateX11IdleSource(), nullptr);
    if (old) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace velko
