/*
 * Exercises the notification functions end to end over a real session bus, with child processes
 * (the peer program, gdbus, dbus-monitor) on the other side. The fixture registers its observers,
 * and its callbacks turn each delivery into a line of text through the Describe functions and
 * append it to a shared list. A test posts or starts a child, pumps the event loop until the lines
 * it waits for are there, and then compares strings. Since other tests may use the bus at the same
 * time, lines are picked out by agent id.
 */
#include "common/notify/Notifications.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/notify/peer/Describe.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"

namespace velko {
namespace {

using velko::testing::CChildProcess;

constexpr double kLimit = 10;  // seconds; only reached when a test fails

// The peer is built beside the test binary.
std::string PeerPath() {
    // readlink writes no terminating NUL, so the string is built from the returned length. On
    // failure it is empty, rfind gives npos, npos + 1 wraps to 0, and the result is the bare peer
    // name. Otherwise the slash is kept: "/build/bin/t" has its last slash at 10, so 11 characters
    // remain.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "velko_notify_peer";
}

// Observes every notification with one record per kind and keeps a line for each delivery.
class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip ends SetUp here and the test body does not run, but TearDown still does. That is
        // why loop starts as null and is tested there.
        if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
        loop = platform::CEventLoop::Current();
        ASSERT_TRUE(AttachNotificationsToLoop(*loop));
        // The fixture itself is the context of every record, and Self() casts it back. TearDown
        // therefore has to remove the records before the fixture is destroyed.
        RegisterAgentSettingsObserver(&settings, this, OnSettings);
        RegisterConnectionStatusObserver(&status, this, OnStatus);
        RegisterAgentReportStatusObserver(&report, this, OnReport);
        RegisterAgentEventObserver(&event, this, OnEvent);
        RegisterAgentErrorObserver(&error, this, OnError);
    }
    void TearDown() override {
        // Removal comes before the last loop pass, so that what this pass delivers finds none of
        // these records. It must also accept records that are not registered: after a skip they
        // never were, and one test has already removed them itself.
        for (auto* r : {&settings, &status, &report, &event, &error}) RemoveAgentObserver(r);
        // Whatever is still on its way must not reach the next test's lists.
        if (loop) loop->RunInMode(0, false);
    }

    // Runs the loop until done() holds.
    bool RunUntil(const std::function<bool()>& done) {
        // The condition is tested before the clock, so one that already holds succeeds without
        // running the loop. The short passes make sure that done() is asked again regularly even
        // when nothing arrives.
        double deadline = loop->Now() + kLimit;
        while (!done()) {
            if (loop->Now() > deadline) return false;
            loop->RunInMode(0.05, true);
        }
        return true;
    }
    bool RunUntilSeen(const std::string& line) {
        // Compares whole lines and looks at everything received since the test began, because the
        // list is not cleared. A line waited for twice in one test must therefore differ, as
        // "first" and "second" do below.
        return RunUntil([&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    // The lines for one agent, in arrival order. Tests running at the same time share the
    // bus, so each test uses agent ids of its own and looks only at those.
    std::vector<std::string> From(const std::string& agent) {
        // The space after the id keeps "peer-1" from also matching "peer-10". A report line ends
        // with the id and has no such space, so it is compared whole. Lines posted without an
        // agent read "agent=-" and are not found here.
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find(" agent=" + agent + " ") != std::string::npos || l == "report agent=" + agent)
                out.push_back(l);
        return out;
    }

    static NotificationsTest* Self(void* context) { return static_cast<NotificationsTest*>(context); }
    static void OnSettings(void* c, const std::optional<std::string>& agent, unsigned hint) {
        Self(c)->lines.push_back(testing::DescribeSettings(agent, hint));
    }
    static void OnStatus(void* c, const std::optional<std::string>& agent, int status, long timestamp) {
        // Only the test of default values looks at raw timestamps, so status posts for other
        // agents are kept out of the list. A missing agent compares unequal and is not
        // dereferenced.
        if (agent == "defaults") Self(c)->timestamps.push_back(timestamp);
        Self(c)->lines.push_back(testing::DescribeStatus(agent, status, timestamp));
    }
    static void OnReport(void* c, const std::optional<std::string>& agent) {
        Self(c)->lines.push_back(testing::DescribeReport(agent));
    }
    static void OnEvent(void* c, const std::optional<std::string>& agent, const std::optional<std::string>& name,
                        const NotificationDictionary& dict) {
        Self(c)->lines.push_back(testing::DescribeEvent(agent, name, dict));
    }
    static void OnError(void* c, const std::optional<std::string>& agent, const std::string& tag,
                        const std::string& message, int domain, int code) {
        Self(c)->lines.push_back(testing::DescribeError(agent, tag, message, domain, code));
    }

    platform::CEventLoop* loop = nullptr;
    // Records are registered and removed by address, so they live in the fixture and not in SetUp.
    SAgentObserver settings, status, report, event, error;
    std::vector<std::string> lines;
    std::vector<long> timestamps;
};

TEST_F(NotificationsTest, NotificationsOfAnotherProcessArrive) {
    CChildProcess peer;
    ASSERT_TRUE(peer.Start({PeerPath(), "post", "peer-1"}));
    // Seven is four direct posts plus the queued events A, B and C. The observers were registered
    // in SetUp, before the peer started, so its first post is not missed.
    ASSERT_TRUE(RunUntil([&] { return From("peer-1").size() >= 7; })) << ::testing::PrintToString(lines);
    std::vector<std::string> got = From("peer-1");
    // Direct posts and queued events may overtake each other; each group keeps its order.
    std::vector<std::string> direct, events;
    // rfind with position 0 is a prefix test. Splitting in arrival order preserves the order
    // inside each group, which is all that can be compared.
    for (const auto& l : got) (l.rfind("event ", 0) == 0 ? events : direct).push_back(l);
    EXPECT_EQ((std::vector<std::string>{
                  "settings agent=peer-1 hint=0x2",
                  "status agent=peer-1 status=3 timestamp=1700000000",
                  "error agent=peer-1 tag=upload message=disk full domain=1 code=28",
                  "report agent=peer-1",
              }),
              direct);
    EXPECT_EQ((std::vector<std::string>{"event agent=peer-1 name=A", "event agent=peer-1 name=B",
                                        "event agent=peer-1 name=C"}),
              events);
    // The peer exits with 0 only if its event queue became idle within its own time limit.
    EXPECT_EQ(0, peer.WaitExit(kLimit));
}

TEST_F(NotificationsTest, OurPostsReachAnotherProcessAndOurselves) {
    CChildProcess peer;
    ASSERT_TRUE(peer.Start({PeerPath(), "observe", "5", "self-1"}));
    // The peer prints "ready" after registering its observers. Posting earlier could lose signals,
    // and the peer would then wait in vain for its five lines.
    ASSERT_TRUE(peer.ReadUntilContains("ready\n", kLimit));

    NotifyAgentSettingsChanged(std::nullopt, 0x8000);
    NotifyConnectionStatusChanged(std::string("self-1"), -1, 1234567890123L);
    NotifyAgentError(std::string("self-1"), "login", "bad key", 3, -9842);
    NotifyAgentReportStatus(std::string("self-1"));
    NotificationDictionary dict;
    dict.SetString("state", "idle");
    QueueAgentEvent(std::string("self-1"), std::string("scan_activity"), dict);

    const std::vector<std::string> expected = {
        "settings agent=- hint=0x8000",
        "status agent=self-1 status=-1 timestamp=1234567890123",
        "error agent=self-1 tag=login message=bad key domain=3 code=-9842",
        "report agent=self-1",
        "event agent=self-1 name=scan_activity state=idle",
    };
    // Our own broadcasts come back to us.
    std::vector<std::string> ours;
    ASSERT_TRUE(RunUntil([&] {
        ours = From("self-1");
        // The settings post names no agent, so From() cannot find it and it is put in front by
        // hand. The list is rebuilt on each call, which keeps the line from being inserted twice.
        // Its real position is checked through the peer's output below.
        if (std::find(lines.begin(), lines.end(), expected[0]) != lines.end()) ours.insert(ours.begin(), expected[0]);
        return ours.size() >= 5;
    })) << ::testing::PrintToString(lines);
    EXPECT_EQ(expected, ours);
    // And the other process got the same.
    ASSERT_TRUE(peer.ReadUntilContains("name=scan_activity", kLimit)) << peer.Output();
    // The peer returns 0 once it has printed five lines, so its output is complete when it is
    // compared. That comparison covers the order of all five, including the settings line.
    EXPECT_EQ(0, peer.WaitExit(kLimit));
    std::string all;
    for (const auto& l : expected) all += l + "\n";
    EXPECT_EQ("ready\n" + all, peer.Output());
}

TEST_F(NotificationsTest, EqualWaitingEventsOfAnotherProcessAreMerged) {
    CChildProcess peer;
    ASSERT_TRUE(peer.Start({PeerPath(), "coalesce", "peer-2"}));
    // The peer holds its queue while adding p0 to p19, then posts p17 and p4 again with v=new. p17
    // is third from the end and is replaced in its place. p4 is sixteenth from the end, too far
    // back to be merged, so it is appended: 20 + 1 = 21 lines, with p4 appearing twice.
    ASSERT_TRUE(RunUntil([&] { return From("peer-2").size() >= 21; })) << ::testing::PrintToString(lines);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back("event agent=peer-2 name=progress path=p" + std::to_string(i) + (i == 17 ? " v=new" : ""));
    expected.push_back("event agent=peer-2 name=progress path=p4 v=new");
    EXPECT_EQ(expected, From("peer-2"));
    EXPECT_EQ(0, peer.WaitExit(kLimit));
}

TEST_F(NotificationsTest, MissingKeysTakeTheirDefaults) {
    // One connection, so the four arrive in order: the last one tells the others are done.
    platform::CBusConnection bus;
    ASSERT_EQ(0, bus.OpenSession());
    // Emits raw signals instead of calling the Notify functions, so that keys can be left out. An
    // ASSERT inside the lambda leaves only the lambda, not the test.
    auto emit = [&](const char* member, std::initializer_list<std::pair<const char*, int>> ints) {
        NotificationDictionary d;
        d.SetString("agent-id", "defaults");
        for (const auto& [k, v] : ints) d.SetInt32(k, v);
        ASSERT_EQ(0, bus.EmitSignal("/com/brimo/zmr", "com.velko.client", member, d));
    };
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    emit("SettingsChanged", {});
    emit("ConnectionStatusChanged", {});  // without status: nobody is called
    emit("ConnectionStatusChanged", {{"status", 4}});
    emit("AgentError", {});
    emit("ReportStatus", {});
    ASSERT_TRUE(RunUntilSeen("report agent=defaults")) << ::testing::PrintToString(lines);
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);

    std::vector<std::string> got = From("defaults");
    // Five signals but four lines, because the one without a status is dropped.
    ASSERT_EQ(4u, got.size()) << ::testing::PrintToString(got);
    EXPECT_EQ("settings agent=defaults hint=0xfe87", got[0]);
    // Only the beginning is compared, since the timestamp depends on the clock. Its value is
    // checked through the separate list, where exactly one entry may stand.
    EXPECT_EQ(0u, got[1].rfind("status agent=defaults status=4 timestamp=", 0));
    ASSERT_EQ(1u, timestamps.size());
    EXPECT_GE(timestamps[0], before.tv_sec);  // the time of arrival
    EXPECT_LE(timestamps[0], after.tv_sec);
    EXPECT_EQ("error agent=defaults tag= message= domain=0 code=0", got[2]);
}

TEST_F(NotificationsTest, RemovedRecordHearsNothingOfAnyKind) {
    SAgentObserver shared;
    std::vector<std::string> heard;
    // One record observing two kinds keeps both callbacks apart.
    RegisterAgentSettingsObserver(&shared, &heard, [](void* c, const std::optional<std::string>& agent, unsigned hint) {
        if (agent == "rm") static_cast<std::vector<std::string>*>(c)->push_back("settings " + std::to_string(hint));
    });
    RegisterAgentEventObserver(&shared, &heard,
                               [](void* c, const std::optional<std::string>& agent,
                                  const std::optional<std::string>& name, const NotificationDictionary&) {
                                   if (agent == "rm")
                                       static_cast<std::vector<std::string>*>(c)->push_back("event " + name.value_or("-"));
                               });
    NotifyAgentSettingsChanged(std::string("rm"), 1);
    NotifyAgentEvent(std::string("rm"), "first");
    ASSERT_TRUE(RunUntilSeen("event agent=rm name=first"));
    EXPECT_EQ((std::vector<std::string>{"settings 1", "event first"}), heard);

    // A single call has to take the record out of both kinds. The fixture's own event record is
    // still registered, so its "second" line shows that the later posts were delivered while heard
    // stayed at two.
    RemoveAgentObserver(&shared);
    NotifyAgentSettingsChanged(std::string("rm"), 2);
    NotifyAgentEvent(std::string("rm"), "second");
    ASSERT_TRUE(RunUntilSeen("event agent=rm name=second"));
    EXPECT_EQ(2u, heard.size());

    // The fixture's own records, all removed: a post after that reaches none of them.
    for (auto* r : {&settings, &status, &report, &event, &error}) RemoveAgentObserver(r);
    // With the fixture's records gone, nothing would show that delivery has finished. This record
    // hears the report, which is posted last, so by then the four posts before it have had their
    // turn.
    SAgentObserver sentinel;
    bool sentinelHeard = false;
    RegisterAgentReportStatusObserver(&sentinel, &sentinelHeard, [](void* c, const std::optional<std::string>& agent) {
        if (agent == "rm") *static_cast<bool*>(c) = true;
    });
    size_t before = From("rm").size();
    NotifyAgentSettingsChanged(std::string("rm"), 3);
    NotifyConnectionStatusChanged(std::string("rm"), 1, 1);
    NotifyAgentError(std::string("rm"), "t", "m", 1, 1);
    NotifyAgentEvent(std::string("rm"), "third");
    NotifyAgentReportStatus(std::string("rm"));
    ASSERT_TRUE(RunUntil([&] { return sentinelHeard; }));
    EXPECT_EQ(before, From("rm").size());
    // The record and its flag are locals, so it must be removed before they go out of scope.
    RemoveAgentObserver(&sentinel);
}

TEST_F(NotificationsTest, SilentUpgradeReachesItsObserverAndNoOther) {
    SAgentObserver upgrade;
    int heard = 0;
    RegisterSilentUpgradeObserver(&upgrade, &heard, [](void* c) { ++*static_cast<int*>(c); });
    NotifySilentUpgrade();
    // The upgrade callback gets no agent id to filter by. The report posted after it gives the
    // wait a definite end, so a second call before that point would show up in the count.
    NotifyAgentReportStatus(std::string("upgrade-sentinel"));
    ASSERT_TRUE(RunUntil([&] { return heard > 0 && !From("upgrade-sentinel").empty(); }));
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(From("upgrade-sentinel").size(), 1u) << ::testing::PrintToString(lines);
    RemoveAgentObserver(&upgrade);
}

TEST_F(NotificationsTest, SignalFromGdbusReachesObservers) {
    CChildProcess gdbus;
    ASSERT_TRUE(gdbus.Start({"gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr", "--signal",
                              "com.velko.client.AgentEvent",
                              "{'agent-id': <'gdbus'>, 'event_name': <'start_logging'>, 'level': <4>, "
                              "'size': <int64 5000000000>, 'folder': <'/tmp/a b'>}"}));
    ASSERT_TRUE(RunUntilSeen("event agent=gdbus name=start_logging folder=/tmp/a b level=4 size=5000000000"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(0, gdbus.WaitExit(kLimit));
}

TEST_F(NotificationsTest, DbusMonitorSeesOurPosts) {
    CChildProcess monitor;
    ASSERT_TRUE(monitor.Start({"dbus-monitor", "--session", "type='signal',interface='com.velko.client'"}));
    // The monitor is ready at some point after it starts; post until it shows what we sent.
    double deadline = loop->Now() + kLimit;
    bool seen = false;
    while (!seen && loop->Now() < deadline) {
        NotifyConnectionStatusChanged(std::string("monitor"), 7, 1700000000123L);
        loop->RunInMode(0.05, false);
        seen = monitor.ReadUntilContains("int64 1700000000123", 0.05);
    }
    ASSERT_TRUE(seen) << monitor.Output();
    const std::string& out = monitor.Output();
    // These checks pin the signal as other programs see it: path, interface, member, key names and
    // integer widths, with the status as int32 and the timestamp as int64.
    EXPECT_NE(std::string::npos, out.find("path=/com/brimo/zmr; interface=com.velko.client; member=ConnectionStatusChanged"))
        << out;
    EXPECT_NE(std::string::npos, out.find("string \"agent-id\"")) << out;
    EXPECT_NE(std::string::npos, out.find("string \"monitor\"")) << out;
    EXPECT_NE(std::string::npos, out.find("int32 7")) << out;
}

}  // namespace
}  // namespace velko
