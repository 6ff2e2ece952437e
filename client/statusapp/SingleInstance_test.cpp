#include "client/statusapp/SingleInstance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <optional>

#include "common/system/testing/PrivateBus.h"
#include "platform/clock/Clock.h"

namespace velko::statusapp {
namespace {

constexpr double kBusLimit = 10;  // real seconds; only reached when a test fails

// Each test runs in a process of its own (ctest lists them one by one), so the bus set here is
// the one everything in the process uses. The waits between rounds run on a virtual clock.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (m_PrivateBus.Address().empty()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", m_PrivateBus.Address().c_str(), 1);
        for (auto* bus : {&m_BusA, &m_BusB}) {
            ASSERT_EQ(bus->OpenSession(), 0);
            ASSERT_TRUE(bus->Attach(m_Loop));
        }
    }
    void TearDown() override {
        m_BusA.Detach();
        m_BusB.Detach();
    }

    // Runs the loop until done() holds (bus traffic takes real time), false after kBusLimit.
    template <class F>
    bool PumpUntil(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kBusLimit);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{m_Loop.PollDescriptor(), POLLIN, 0};
            (void)poll(&p, 1, 20);
            m_Loop.RunInMode(0, false);
        }
        return true;
    }
    // Moves virtual time on and runs what became due.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }

    velko::testing::CPrivateBus m_PrivateBus;
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop{&m_Clock};
    platform::CBusConnection m_BusA;
    platform::CBusConnection m_BusB;
};

TEST_F(SingleInstanceTest, SecondStartAsksTheFirstToQuitAndTakesTheNameOnceFree) {
    auto first = std::make_unique<CSingleInstance>(m_Loop, m_BusA);
    int quitAsked = 0;
    first->SetQuitHandler([&] { ++quitAsked; });
    std::optional<bool> firstOwned;
    first->Acquire([&](bool owned) { firstOwned = owned; });
    ASSERT_EQ(firstOwned, std::optional<bool>(true));

    CSingleInstance second(m_Loop, m_BusB);
    int secondQuitAsked = 0;
    second.SetQuitHandler([&] { ++secondQuitAsked; });
    EXPECT_TRUE(second.OtherInstanceRuns());
    std::optional<bool> secondOwned;
    second.Acquire([&](bool owned) { secondOwned = owned; });
    EXPECT_FALSE(secondOwned.has_value());
    ASSERT_TRUE(PumpUntil([&] { return quitAsked >= 1; }));
    EXPECT_EQ(second.QuitRequestsSent(), 1);

    // The first is still stopping its agents: the second asks again a second later.
    Advance(CSingleInstance::kAskInterval);
    EXPECT_EQ(second.QuitRequestsSent(), 2);
    EXPECT_FALSE(secondOwned.has_value());

    first.reset();  // the first has ended: its name is free
    Advance(CSingleInstance::kAskInterval);
    ASSERT_TRUE(PumpUntil([&] { return secondOwned.has_value(); }));
    EXPECT_EQ(secondOwned, std::optional<bool>(true));
    EXPECT_TRUE(second.Owned());
    // Its own requests, still arriving, do not make it quit.
    ASSERT_TRUE(PumpUntil([&] { return true; }));
    for (int i = 0; i < 5; ++i) m_Loop.RunInMode(0, false);
    EXPECT_EQ(secondQuitAsked, 0);
}

TEST_F(SingleInstanceTest, GivesUpAfterThirtyRoundsWithoutBlocking) {
    CSingleInstance first(m_Loop, m_BusA);
    first.Acquire([](bool) {});
    ASSERT_TRUE(first.Owned());

    CSingleInstance second(m_Loop, m_BusB);
    std::optional<bool> secondOwned;
    second.Acquire([&](bool owned) { secondOwned = owned; });
    for (int round = 1; round < CSingleInstance::kAskRounds; ++round) {
        EXPECT_FALSE(secondOwned.has_value()) << round;
        Advance(CSingleInstance::kAskInterval);
    }
    EXPECT_FALSE(secondOwned.has_value());
    Advance(CSingleInstance::kAskInterval);
    EXPECT_EQ(secondOwned, std::optional<bool>(false));
    EXPECT_EQ(second.QuitRequestsSent(), CSingleInstance::kAskRounds);
    EXPECT_TRUE(first.Owned());
}

TEST_F(SingleInstanceTest, UrlIsHandedToTheRunningInstanceOnly) {
    CSingleInstance first(m_Loop, m_BusA);
    std::vector<std::string> urls;
    int quitAsked = 0;
    first.SetUrlHandler([&](const std::string& url) { urls.push_back(url); });
    first.SetQuitHandler([&] { ++quitAsked; });
    EXPECT_FALSE(first.OtherInstanceRuns());
    first.Acquire([](bool) {});
    EXPECT_FALSE(first.OtherInstanceRuns());  // its own name is no other instance

    CSingleInstance later(m_Loop, m_BusB);
    ASSERT_TRUE(later.OtherInstanceRuns());
    ASSERT_TRUE(later.HandOverUrl("zmr:openfile?fileid=7"));
    ASSERT_TRUE(PumpUntil([&] { return !urls.empty(); }));
    EXPECT_EQ(urls, std::vector<std::string>{"zmr:openfile?fileid=7"});
    EXPECT_EQ(quitAsked, 0);
}

}  // namespace
}  // namespace velko::statusapp
