/*
 * Runs the channel and the event receiver against a private session bus, with a helper process as
 * the other end, so that values really cross a process boundary. The name test uses a second
 * connection in this process instead. The conversion test needs no bus and runs even where the
 * fixture skips.
 */
#include "client/collaboration/BusAgentChannel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include "common/system/testing/PrivateBus.h"
#include "platform/bus/Bus.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"

namespace velko::collab {
namespace {

using velko::testing::CChildProcess;

constexpr double kLimit = 10;  // seconds; only reached when a test fails

// Each test runs in a process of its own (ctest lists them one by one), so the bus set here is
// the one everything in the process uses.
class BusChannel : public ::testing::Test {
protected:
    void SetUp() override {
        if (m_Bus.Address().empty()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        // Must come before a test opens its first session connection, which would otherwise go to
        // the user's own bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", m_Bus.Address().c_str(), 1);
    }
    velko::testing::CPrivateBus m_Bus;
};

TEST_F(BusChannel, LockRequestReachesAnotherProcessAsStrings) {
    CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "observe", "1", "0"}));
    // Signals are not kept for late subscribers, so posting has to wait until the peer is
    // listening.
    ASSERT_TRUE(peer.ReadUntilContains("ready\n", kLimit)) << peer.Output();
    CBusAgentChannel channel;
    channel.Post("0", "sync_request",
                 {{"command", "lock"}, {"path", "/sync/a \"b\".docx"}, {"expire", "0"}, {"lock-type", "velko"},
                  {"details", R"({"badge_origin":"rc-77"})"}});
    // The peer prints the keys in sorted order, so path comes last and its "docx" ends the line.
    ASSERT_TRUE(peer.ReadUntilContains("docx\n", kLimit)) << peer.Output();
    EXPECT_EQ(peer.WaitExit(kLimit), 0);
    const std::string out = peer.Output();
    // Skips the 6 characters of "ready\n" and compares everything printed after it.
    EXPECT_EQ(out.substr(out.find("ready\n") + 6),
              "event agent=0 name=sync_request command=lock details={\"badge_origin\":\"rc-77\"} expire=0 "
              "lock-type=velko path=/sync/a \"b\".docx\n");
}

TEST_F(BusChannel, AnnouncingOwnsTheNameTheAgentsFollow) {
    platform::CBusConnection other;
    ASSERT_EQ(other.OpenSession(), 0);
    CBusAgentChannel channel;
    channel.AnnounceSmartLocking(true);
    channel.AnnounceSmartLocking(true);
    // Asked from a second connection, since a bus name belongs to a connection and not to a
    // process.
    EXPECT_EQ(other.RequestName("com.velko.client.SmartLocking"), -EEXIST);
    channel.AnnounceSmartLocking(false);
    // Succeeds without waiting, because the release is finished when AnnounceSmartLocking(false)
    // returns.
    EXPECT_EQ(other.RequestName("com.velko.client.SmartLocking"), 0);
}

TEST_F(BusChannel, EventsOfAnotherProcessArriveAsStringValues) {
    std::vector<std::string> received;
    CBusAgentEvents events([&](const std::string& name, const TEventValues& values) {
        if (Value(values, "agent-id") == "0") received.push_back(name);
    });
    CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "post", "0"}));
    platform::CEventLoop* loop = platform::CEventLoop::Current();
    // Events are delivered by this thread's loop, so the test runs it in 0.1 s slices until three
    // have arrived or the limit passes.
    const double deadline = loop->Now() + kLimit;
    while (received.size() < 3 && loop->Now() < deadline) loop->RunInMode(0.1, true);
    EXPECT_EQ(received, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(peer.WaitExit(kLimit), 0);
}

TEST(BusEventValues, NumbersBecomeDecimalText) {
    NotificationDictionary dict;
    dict.SetString("path", "/p");
    dict.SetInt32("lock", 2);
    // Too large for 32 bits, so a narrowing conversion would show up as different digits.
    dict.SetInt64("locktime", 1700000000123LL);
    EXPECT_EQ(CBusAgentEvents::ToValues(dict),
              (TEventValues{{"path", "/p"}, {"lock", "2"}, {"locktime", "1700000000123"}}));
}

}  // namespace
}  // namespace velko::collab
