/*
 * Sends the quit request of the system ports over a private D-Bus session bus and counts what
 * arrives at the tray's end. Tray and uninstaller each have a connection of their own, both served
 * by the same loop, so the request really crosses the bus within one test. The receiver has to own
 * its name before the request goes out.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <optional>

#include "client/statusapp/SingleInstance.h"
#include "client/uninstall/SystemPorts.h"
#include "common/system/testing/PrivateBus.h"
#include "platform/bus/Bus.h"
#include "platform/clock/Clock.h"

namespace velko::uninstall {
namespace {

// The uninstaller's request reaches the running tray: the tray's own single-instance object on
// a private session bus is asked to quit.
TEST(TrayQuitTest, TheTrayHearsTheUninstallersQuitRequest) {
    velko::testing::CPrivateBus privateBus;
    if (privateBus.Address().empty()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", privateBus.Address().c_str(), 1);
    platform::CVirtualClock clock;
    platform::CEventLoop loop(&clock);
    platform::CBusConnection trayBus, ownBus;
    ASSERT_EQ(trayBus.OpenSession(), 0);
    ASSERT_EQ(ownBus.OpenSession(), 0);
    ASSERT_TRUE(trayBus.Attach(loop));
    ASSERT_TRUE(ownBus.Attach(loop));
    {
        statusapp::CSingleInstance tray(loop, trayBus);
        int quitAsked = 0;
        tray.SetQuitHandler([&] { ++quitAsked; });
        std::optional<bool> owned;
        tray.Acquire([&](bool o) { owned = o; });
        // The callback has already run when Acquire returns, so ownership is settled here without
        // a turn of the loop.
        ASSERT_EQ(owned, std::optional<bool>(true));

        SUninstallPorts ports = SystemPorts(loop, &ownBus, {});
        ASSERT_TRUE(ports.askTrayToQuit());
        // The limit is on the real clock: the loop's virtual clock is not advanced here, while
        // delivery takes the bus daemon real time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (quitAsked == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{loop.PollDescriptor(), POLLIN, 0};
            (void)poll(&p, 1, 20);
            loop.RunInMode(0, false);
        }
        EXPECT_EQ(quitAsked, 1);

        SUninstallPorts unconnected = SystemPorts(loop, nullptr, {});
        EXPECT_FALSE(unconnected.askTrayToQuit());
    }
    // The inner block has ended the tray object and the ports by now, so nothing still uses the
    // connections when they leave the loop.
    trayBus.Detach();
    ownBus.Detach();
}

}  // namespace
}  // namespace velko::uninstall
