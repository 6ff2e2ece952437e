/*
 * Runs CBusAgentPort on a real D-Bus daemon with a peer process at the other end, and checks both
 * directions: a project list's requests leaving the process and events reaching handlers. The
 * fixture sets up the bus before it attaches the notifications to the event loop. The handlers run
 * from that loop, so the tests turn it with RunUntil until a condition holds.
 */
#include "client/common/projects/AgentPort.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "client/common/projects/ProjectsList.h"
#include "client/common/testing/ClientTestHome.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::projects {
namespace {

using velko::testing::CChildProcess;

constexpr double kLimit = 10;  // seconds; only reached when a test fails

// A session bus of this test process's own, made before anything of the process opens the bus:
// other tests posting for agent "1" at the same time cannot reach it. It ends with the process
// (the daemon first, then its folder).
bool PrivateBus() {
    // Statics are destroyed in the reverse order of their construction, so the folder must be
    // declared before the daemon whose socket lies in it.
    static velko::testing::CTempFolder folder;
    static CChildProcess daemon;
    // Runs once per process; later calls return the first outcome, a failure included, without
    // another try.
    static bool running = [] {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || folder.Path().empty()) return false;
        const std::string socket = folder.Path() + "/bus";
        if (!daemon.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket},
                          CChildProcess::SOptions()))
            return false;
        // Up to 500 waits of 10 ms, about 5 seconds. The check after the loop tells a socket that
        // appeared from a wait that ran out.
        for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(10000);
        if (access(socket.c_str(), F_OK) != 0) return false;
        // The last argument replaces an address inherited from the environment, which would lead
        // to the user's own session bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        return true;
    }();
    return running;
}

class BusAgentPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp skips the test body too, so no test uses the loop while it is null.
        if (!PrivateBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        loop = platform::CEventLoop::Current();
        ASSERT_TRUE(AttachNotificationsToLoop(*loop));
    }
    // The condition is tested before the deadline, so one met in the last slice of 0.05 s still
    // counts; false means the limit has passed.
    bool RunUntil(const std::function<bool()>& done) {
        const double deadline = loop->Now() + kLimit;
        while (!done()) {
            if (loop->Now() > deadline) return false;
            loop->RunInMode(0.05, true);
        }
        return true;
    }

    client::testing::CClientTestHome home;
    platform::CEventLoop* loop = nullptr;
};

TEST_F(BusAgentPortTest, RequestsReachTheAgentsProcessAndAnswersReachTheList) {
    CBusAgentPort port;
    CProjectsList list(port, *loop, std::string(), [] { return SProjectsSettings(); });
    int announced = 0;
    list.AddClient(&announced, [&](const SProjectsChange&) { ++announced; });
    // The cache's load is announced on the first pass: that one must not pass for the answer's.
    loop->RunInMode(0, false);
    announced = 0;

    CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "observe", "2", "1"}));
    // The bus does not keep events for late listeners, so the list may start only once the peer is
    // listening.
    ASSERT_TRUE(peer.ReadUntilContains("ready\n", kLimit)) << peer.Output();
    list.Start();
    ASSERT_TRUE(peer.ReadUntilContains("command=not-subscribed-projects", kLimit)) << peer.Output();
    EXPECT_EQ(peer.WaitExit(kLimit), 0);
    const std::string out = peer.Output();
    // Skips the 6 characters of "ready\n", so that only the event lines are compared, text and
    // order alike.
    EXPECT_EQ(out.substr(out.find("ready\n") + 6),
              "event agent=1 name=sync_request command=subscribed-projects compute-synced=0\n"
              "event agent=1 name=sync_request command=not-subscribed-projects\n");

    // The agent's answer, as the agent posts it (a process hears its own posts too).
    NotifyAgentEvent("1", "sync_response",
                     {{"command", "subscribed-projects"},
                      {"project-list", "<project-list><project><id>7</id><name>seven</name>"
                                       "<local-path>/p/seven</local-path></project></project-list>"}});
    ASSERT_TRUE(RunUntil([&] { return announced > 0; }));
    EXPECT_EQ(announced, 1);
    ASSERT_EQ(list.subscribedProjectsCount(), 1u);
    EXPECT_EQ(list.subscribedProjects()[0].name(), "seven");
}

TEST_F(BusAgentPortTest, HandlersGetTheEventsOfTheirNameUntilUnregistered) {
    CBusAgentPort port;
    std::vector<TAgentEvent> got;
    int target = 0;
    port.RegisterTarget(&target, "B", [&](const TAgentEvent& e) { got.push_back(e); });

    CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "post", "41"}));
    ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
    EXPECT_EQ(peer.WaitExit(kLimit), 0);
    ASSERT_EQ(got.size(), 1u);
    // The port adds these two keys to the event's own values.
    EXPECT_EQ(got[0].at("agent-id"), "41");
    EXPECT_EQ(got[0].at("event_name"), "B");

    port.UnregisterTarget(&target);
    NotifyAgentEvent("41", "B", {{"after", "1"}});
    // That nothing arrives can be shown only by something later that does: "B" is posted before
    // "C", so once the handler of "C" has run, "B" would have been delivered as well.
    int sentinel = 0;
    port.RegisterTarget(&sentinel, "C", [&](const TAgentEvent&) { ++sentinel; });
    NotifyAgentEvent("41", "C");
    ASSERT_TRUE(RunUntil([&] { return sentinel > 0; }));
    EXPECT_EQ(got.size(), 1u) << "nothing after UnregisterTarget";
}

}  // namespace
}  // namespace velko::projects
