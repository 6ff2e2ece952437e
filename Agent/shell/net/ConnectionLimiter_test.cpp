#include "Agent/shell/net/ConnectionLimiter.h"

#include <gtest/gtest.h>

#include "platform/clock/Clock.h"

namespace velko {
namespace {

TEST(ConnectionLimiter, FreshLimiterReportsNoSpeedAndTheInitialPeak) {
    CConnectionLimiter limiter("IN");
    auto speed = limiter.ActualSpeed(1000.0);
    EXPECT_EQ(0u, speed.actual);
    EXPECT_EQ(100000u, speed.peak);
    EXPECT_EQ(0.0, limiter.LimitTransfer(1000.0));
}

TEST(ConnectionLimiter, SpeedOverSlotsAndIdleDecay) {
    CConnectionLimiter limiter("IN");
    // Two seconds before a multiple of five: the slot ends at 1005.
    limiter.AddBytesTransfered(500000, 1003.0);
    auto speed = limiter.ActualSpeed(1005.0);
    EXPECT_EQ(100000u, speed.actual);
    EXPECT_EQ(100000u, speed.peak);

    // A second slot ending at 1010: both slots over ten seconds.
    limiter.AddBytesTransfered(1500000, 1006.0);
    speed = limiter.ActualSpeed(1010.0);
    EXPECT_EQ(200000u, speed.actual);
    EXPECT_EQ(200000u, speed.peak);

    // More than a minute of silence: speed 0, the peak stays.
    speed = limiter.ActualSpeed(1071.0);
    EXPECT_EQ(0u, speed.actual);
    EXPECT_EQ(200000u, speed.peak);
}

TEST(ConnectionLimiter, SlotsOlderThanAMinuteDropOut) {
    CConnectionLimiter limiter("OUT");
    limiter.AddBytesTransfered(600000, 1001.0);  // slot ending 1005
    limiter.AddBytesTransfered(5000, 1046.0);    // slot ending 1050 (measures 120,000 on the way)
    limiter.AddBytesTransfered(5000, 1051.0);    // slot ending 1055
    // At 1066 the slot ending 1005 is more than 60 s old: 10,000 bytes over 10 s.
    auto speed = limiter.ActualSpeed(1066.0);
    EXPECT_EQ(1000u, speed.actual);
    EXPECT_EQ(120000u, speed.peak);
}

TEST(ConnectionLimiter, HoldsLongEnoughToKeepTheAverage) {
    CConnectionLimiter limiter("OUT");
    limiter.SetLimit(100000);
    EXPECT_EQ(0.0, limiter.LimitTransfer(2000.0));  // opens the window at 2000
    limiter.AddBytesTransfered(50000, 2000.2);
    EXPECT_NEAR(300.0, limiter.LimitTransfer(2000.2), 0.01);
    // 50 ms left: below the floor, and the window stays.
    EXPECT_EQ(0.0, limiter.LimitTransfer(2000.45));
    // Due time reached: the window restarts.
    EXPECT_EQ(0.0, limiter.LimitTransfer(2000.5));
    limiter.AddBytesTransfered(30000, 2000.6);
    EXPECT_NEAR(200.0, limiter.LimitTransfer(2000.6), 0.01);
}

TEST(ConnectionLimiter, UsesTheProcessClock) {
    platform::CVirtualClock clock(5000.0);
    platform::SetClock(&clock);
    CConnectionLimiter limiter("IN");
    limiter.SetLimit(10000);
    limiter.LimitTransfer();
    limiter.AddBytesTransfered(10000);
    EXPECT_NEAR(1000.0, limiter.LimitTransfer(), 0.01);
    clock.Advance(0.75);
    EXPECT_NEAR(250.0, limiter.LimitTransfer(), 0.01);
    clock.Advance(0.25);
    EXPECT_EQ(0.0, limiter.LimitTransfer());
    platform::SetClock(nullptr);
}

}  // namespace
}  // namespace velko
