#include "client/statusapp/events/BusEventSender.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "client/statusapp/events/Snooze.h"
#include "common/system/testing/PrivateBus.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"

namespace velko::statusapp {
namespace {

using velko::testing::CChildProcess;

constexpr double kLimit = 10;  // seconds; only reached when a test fails

// Each test runs in a process of its own (ctest lists them one by one), so the bus set here is
// the one everything in the process uses.
class SnoozeOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (m_Bus.Address().empty()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", m_Bus.Address().c_str(), 1);
    }
    velko::testing::CPrivateBus m_Bus;
};

TEST_F(SnoozeOnTheBus, AnHourAndResumeReachAnotherProcessForEveryAgent) {
    CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "observe", "2", "0"}));
    ASSERT_TRUE(peer.ReadUntilContains("ready\n", kLimit)) << peer.Output();
    platform::CVirtualClock clock(1000.0, 800000000.0);
    platform::CEventLoop loop(&clock);
    CBusEventSender sender;
    CSnooze snooze(loop, sender);
    snooze.Snooze("1");
    snooze.Unsnooze();
    ASSERT_TRUE(peer.ReadUntilContains("request_unsuspend\n", kLimit)) << peer.Output();
    EXPECT_EQ(peer.WaitExit(kLimit), 0);
    const std::string out = peer.Output();
    EXPECT_EQ(out.substr(out.find("ready\n") + 6),
              "event agent=0 name=request_suspend unsnoozeDate=800003600.000000\n"
              "event agent=0 name=request_unsuspend\n");
}

}  // namespace
}  // namespace velko::statusapp
