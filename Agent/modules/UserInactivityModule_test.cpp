/*
 * Checks the idle reporting on a virtual clock, so an hour passes without waiting. The idle source
 * measures from a last-input instant that the tests move, and the session writes down each ping
 * attribute as text. Time is advanced together with the event loop so that the module's timer can
 * fire, after which the tests compare the recorded pings and the module's state.
 */
#include "Agent/modules/UserInactivityModule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/modules/testing/RecordingSession.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko {
namespace {

// Replaces the base's empty SetPingAttribute and keeps each call as text; a trailing " soon" marks
// a request for an early ping.
class CPingSession : public modules_test::CRecordingSession {
public:
    void SetPingAttribute(const std::string& name, const std::string& value, bool soon) override {
        pings.push_back(name + "=" + value + (soon ? " soon" : ""));
    }
    std::vector<std::string> pings;
};

// The user's last input as a point on the virtual clock.
class CClockIdleSource : public system::IIdleSource {
public:
    explicit CClockIdleSource(double& lastInput) : m_LastInput(lastInput) {}
    double SecondsSinceLastInput() override { return platform::Clock().Now() - m_LastInput; }

private:
    // A reference to the fixture's value: assigning m_LastInput in a test changes what the
    // module's source reports from then on.
    double& m_LastInput;
};

class UserInactivityModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the module is created, so virtual time is in place for everything the
        // module does.
        platform::SetClock(&m_Clock);
        m_LastInput = m_Clock.Now();
        m_Module = std::make_unique<CUserInactivityModule>(std::make_unique<CClockIdleSource>(m_LastInput));
        ASSERT_TRUE(m_Module->Initialize(nullptr, &m_Session));
    }
    void TearDown() override {
        m_Module->Halt();
        // Destroyed while the virtual clock is still installed, because the destructor runs Halt
        // once more.
        m_Module.reset();
        platform::SetClock(nullptr);
    }
    void Advance(double seconds) {
        // Steps of at most one second give the loop a turn at each due time instead of one turn
        // after the whole jump. Advance(2.5) moves by 1, 1 and 0.5.
        for (double left = seconds; left > 0; left -= 1) {
            m_Clock.Advance(left < 1 ? left : 1);
            platform::CEventLoop::Current()->RunInMode(0, false);
        }
    }
    std::vector<std::string> TakePings() {
        std::vector<std::string> pings;
        // The swap empties the session's list, so the next call returns only newer pings.
        pings.swap(m_Session.pings);
        return pings;
    }

    platform::CVirtualClock m_Clock;
    double m_LastInput = 0;
    CPingSession m_Session;
    std::unique_ptr<CUserInactivityModule> m_Module;
};

TEST_F(UserInactivityModuleTest, AwayAtLoginIsIdleAtOnceThenGrowsEachMinute) {
    Advance(3600);  // away for an hour before the login
    m_Module->OnAuthenticated();
    EXPECT_TRUE(m_Module->UserIsIdle());
    // The module counts from 60 s before the report, not from the real last input, so an hour away
    // still starts at 1.
    EXPECT_EQ(TakePings(), std::vector<std::string>{"IDLE=1 soon"});
    struct SStep {
        double after;
        const char* value;
    };
    // Login counts as 60 s idle. After 59 s more it is 119 s, still 1; then 120 s give 2, 180 s
    // give 3 and 780 s give 13.
    for (const SStep& step : std::vector<SStep>{{59, "1"}, {1, "2"}, {60, "3"}, {600, "13"}}) {
        Advance(step.after);
        TakePings();  // the notifier's own checks while idle report nothing new
        m_Module->OnRequestPingParameters();
        EXPECT_EQ(TakePings(), std::vector<std::string>{std::string("IDLE=") + step.value}) << step.after;
    }
}

TEST_F(UserInactivityModuleTest, IdleReportedBeforeTheThresholdAndActiveWithinFiveSeconds) {
    m_Module->OnAuthenticated();
    EXPECT_FALSE(m_Module->UserIsIdle());
    EXPECT_TRUE(TakePings().empty());  // active at login: nothing reported
    Advance(60);                       // the check at 60 s sees 60 s without input
    EXPECT_TRUE(m_Module->UserIsIdle());
    EXPECT_EQ(TakePings(), std::vector<std::string>{"IDLE=1 soon"});
    EXPECT_DOUBLE_EQ(m_Module->IdleSeconds(), 60);

    Advance(2);
    m_LastInput = m_Clock.Now();  // the user is back
    // Checks are 5 s apart, so one of them falls within this span and sees the new input.
    Advance(5);
    EXPECT_FALSE(m_Module->UserIsIdle());
    EXPECT_EQ(TakePings(), std::vector<std::string>{"IDLE=0 soon"});
    EXPECT_EQ(m_Module->IdleTimestamp(), 0);
    EXPECT_EQ(m_Module->IdleSeconds(), 0);
}

TEST_F(UserInactivityModuleTest, NothingTrackedWhileDisconnectedAndEachLoginStartsActive) {
    m_Module->OnAuthenticated();
    Advance(60);
    ASSERT_TRUE(m_Module->UserIsIdle());
    TakePings();
    m_Module->OnDisconnected();
    m_LastInput = m_Clock.Now();
    Advance(600);
    EXPECT_TRUE(TakePings().empty());  // no checks while disconnected

    m_Clock.Advance(0);
    // Ten seconds without input is below the threshold, so this login makes no idle report.
    m_LastInput = m_Clock.Now() - 10;
    m_Module->OnAuthenticated();
    EXPECT_FALSE(m_Module->UserIsIdle());
    m_Module->OnRequestPingParameters();
    // A value sent on the session's request never carries " soon".
    EXPECT_EQ(TakePings(), std::vector<std::string>{"IDLE=0"});
}

TEST_F(UserInactivityModuleTest, PublishedWhileRunning) {
    // Initialize, called in SetUp, has already published the module.
    EXPECT_EQ(CAgentService<CUserInactivityService>::s_Instance, m_Module.get());
    m_Module->OnAuthenticated();
    m_Module->Halt();
    EXPECT_EQ(CAgentService<CUserInactivityService>::s_Instance, nullptr);
    // No timer left: time passes without a check.
    Advance(120);
    // After 120 s without input a check would have reported the user idle, so false shows that
    // none ran.
    EXPECT_FALSE(m_Module->UserIsIdle());
}

}  // namespace
}  // namespace velko
