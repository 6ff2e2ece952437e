#include "common/system/LoopIdleCheckTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/runloop/EventLoop.h"

namespace velko {
namespace {

// The user's last input as a point on the loop's virtual clock.
class CClockIdleSource : public system::IIdleSource {
public:
    CClockIdleSource(platform::IClock& clock, double& lastInput) : m_Clock(clock), m_LastInput(lastInput) {}
    double SecondsSinceLastInput() override { return m_Clock.Now() - m_LastInput; }

private:
    platform::IClock& m_Clock;
    double& m_LastInput;
};

TEST(SystemLoopIdleCheckTimer, NotifierReportsIdlenessOnTheLoopInVirtualTime) {
    // The timer arms on the calling thread's own loop, which reads the process clock.
    platform::CVirtualClock clock;
    platform::SetClock(&clock);
    struct SRestore {
        ~SRestore() { platform::SetClock(nullptr); }
    } restore;
    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    double lastInput = clock.Now();
    CUserInactivityNotifier* notifier = nullptr;
    system::CLoopIdleCheckTimer timer([&] { notifier->IdleCheckTimer(); });
    std::vector<EInactivityStatus> reports;

    auto owned = std::make_unique<CUserInactivityNotifier>(
        timer, std::make_unique<CClockIdleSource>(clock, lastInput), 60.0, 5.0);
    notifier = owned.get();
    notifier->RegisterClient([&](EInactivityStatus s) { reports.push_back(s); });

    // Ten idle minutes pass in steps; the loop fires the checks as the clock moves.
    for (int i = 0; i < 120; ++i) {
        clock.Advance(5);
        loop.RunInMode(0, false);
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), kUserBecameInactive);
    EXPECT_TRUE(notifier->UserIsIdle());

    // Input resumes: the next check reports the user active again.
    lastInput = clock.Now();
    for (int i = 0; i < 3; ++i) {
        clock.Advance(5);
        loop.RunInMode(0, false);
    }
    EXPECT_EQ(reports.back(), kUserActiveAgain);
    owned.reset();
}

}  // namespace
}  // namespace velko
