/*
 * Exercises the settle logic of the connection monitor, the netlink message parser and the real
 * reachability source. The monitor tests run on a virtual clock with a fake source: SetUp ties the
 * monitor to a recorder, Change raises a network change, and Advance moves time so that the settle
 * timer can fire and the recorder gets its call. The parser tests build raw messages in memory.
 * The last group works against the system itself and can skip where the routing socket is not
 * permitted.
 */
#include "common/http/ConnectionMonitor.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/http/NetlinkReachability.h"
#include "common/base/Logger.h"
#include "common/os/LoopbackGuard.h"
#include "platform/clock/Clock.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using platform::CEventLoop;
using platform::CVirtualClock;

// What the fake sources of one test saw and what they answer.
struct SFakeNetwork {
    int created = 0;
    int evaluations = 0;
    bool refuseCreate = false;
    bool refuseSchedule = false;
    uint32_t flags = kReachabilityReachable;
    IReachabilitySource::IListener* listener = nullptr;  // of the live source
};

// Keeps its counters and answers in SFakeNetwork, because the monitor owns each source and
// destroys it while the test still needs the results.
class CFakeSource : public IReachabilitySource {
public:
    explicit CFakeSource(SFakeNetwork& network) : m_Network(network) {}
    // Clears the shared listener pointer. The monitor drops the old source before it asks the
    // factory for the next one, so this does not wipe the listener of a newer source.
    ~CFakeSource() override { Unschedule(); }
    bool Create(const std::string&) override {
        ++m_Network.created;
        return !m_Network.refuseCreate;
    }
    bool Schedule(CRunLoop&, IListener* listener) override {
        if (m_Network.refuseSchedule) return false;
        m_Network.listener = listener;
        return true;
    }
    void Unschedule() override { m_Network.listener = nullptr; }
    void Evaluate() override {
        ++m_Network.evaluations;
        // Answers inside the call, unlike the real source, so a callback is recorded in the same
        // loop step in which the settle timer fires.
        if (m_Network.listener) m_Network.listener->ReachabilityFlags(m_Network.flags);
    }

private:
    SFakeNetwork& m_Network;
};

// Derives from CTarget because the monitor calls its target through a CTarget member pointer. The
// vector holds one entry per callback, in order.
class CRecorder : public CTarget {
public:
    void Changed(bool connected) { calls.push_back(connected); }
    std::vector<bool> calls;
};

class ConnectionMonitorTest : public ::testing::Test {
protected:
    // The overload with an explicit loop takes the base class's member pointer, hence the cast;
    // the template overload that casts by itself has no loop parameter.
    void SetUp() override { ASSERT_TRUE(m_Monitor.Initialize(m_RunLoop, &m_Recorder, static_cast<CConnectionMonitor::Member>(&CRecorder::Changed))); }

    // Small steps, so each timer sees the time it was due at.
    void Advance(double seconds) { velko::testing::AdvanceLoop(m_Clock, m_Loop, seconds, 0.1); }
    void Change() {
        // A failed ASSERT in a helper returns from the helper alone; here it also keeps the next
        // line from calling through a null listener.
        ASSERT_NE(nullptr, m_Network.listener);
        m_Network.listener->ReachabilityChanged();
    }

    // The order of these members matters: the monitor comes last and is destroyed first, while the
    // loop its timer uses and the network its source writes to still exist.
    CVirtualClock m_Clock;
    CEventLoop m_Loop{&m_Clock};
    CRunLoop m_RunLoop{&m_Loop};
    SFakeNetwork m_Network;
    CRecorder m_Recorder;
    CConnectionMonitor m_Monitor{[this] { return std::make_unique<CFakeSource>(m_Network); }};
};

TEST_F(ConnectionMonitorTest, QuickChangesGiveOneCallbackAfterTheyStop) {
    ASSERT_TRUE(m_Monitor.SetMonitoringHostName("service.example"));
    // Setting the host at 0 s puts the first evaluation at 1.0 s: nothing has come at 0.5 s, one
    // call has come at 1.1 s.
    Advance(0.5);
    EXPECT_TRUE(m_Recorder.calls.empty());
    Advance(0.6);
    ASSERT_EQ(std::vector<bool>{true}, m_Recorder.calls);  // the state at start, once settled

    m_Network.flags = 0;
    // Changes fall at 1.1, 1.4, 1.7, 2.0 and 2.3 s, each moving the timer to one second later. The
    // loop ends at 2.6 s with the timer due at 3.3 s, so the next 0.8 s bring exactly one call.
    for (int i = 0; i < 5; ++i) {
        Change();
        Advance(0.3);
    }
    EXPECT_EQ(1u, m_Recorder.calls.size());
    Advance(0.8);
    EXPECT_EQ((std::vector<bool>{true, false}), m_Recorder.calls);
    EXPECT_EQ(2, m_Network.evaluations);
    // The settle timer does not repeat, so quiet time adds no further call.
    Advance(5);
    EXPECT_EQ(2u, m_Recorder.calls.size());
}

TEST_F(ConnectionMonitorTest, EndlessChangesAreStillEvaluatedInTime) {
    ASSERT_TRUE(m_Monitor.SetMonitoringHostName("service.example"));
    // The burst opens at 0 s, so the change at 9.5 s gets just the 0.5 s left to the cap. The
    // burst that follows has its last change at 14.5 s and would be due at 15.5 s, after the 15 s
    // covered here.
    for (int i = 0; i < 30; ++i) {
        Change();
        Advance(0.5);
    }
    // 15 s of changes every 0.5 s: evaluated at the 10 s cap, not only after they stop.
    EXPECT_EQ(1u, m_Recorder.calls.size());
    EXPECT_EQ(1, m_Network.evaluations);
}

TEST_F(ConnectionMonitorTest, OneSourcePerHost) {
    ASSERT_TRUE(m_Monitor.SetMonitoringHostName("a.example"));
    ASSERT_TRUE(m_Monitor.SetMonitoringHostName("a.example"));
    EXPECT_EQ(1, m_Network.created);
    ASSERT_TRUE(m_Monitor.SetMonitoringHostName("b.example"));
    EXPECT_EQ(2, m_Network.created);
    EXPECT_EQ("b.example", m_Monitor.MonitoredHost());
    m_Monitor.ResetMonitoringHostName();
    EXPECT_EQ(nullptr, m_Network.listener);
    EXPECT_EQ("", m_Monitor.MonitoredHost());
    // Well past the 1.0 s settle delay: the timers started for both hosts must have been cancelled
    // along with their sources.
    Advance(2);
    EXPECT_TRUE(m_Recorder.calls.empty());
}

TEST_F(ConnectionMonitorTest, RefusedSourcesAreLogged) {
    CMemoryLogger log(4);
    // Each refusal leaves the monitor without a source, so the same host name can be given three
    // times without meeting the early return for a host already watched.
    m_Network.refuseCreate = true;
    EXPECT_FALSE(m_Monitor.SetMonitoringHostName("a.example"));
    EXPECT_TRUE(log.Contains("Cannot create connection monitor for target a.example"));
    m_Network.refuseCreate = false;
    m_Network.refuseSchedule = true;
    EXPECT_FALSE(m_Monitor.SetMonitoringHostName("a.example"));
    EXPECT_TRUE(log.Contains("Cannot schedule connection monitor for target a.example"));
    m_Network.refuseSchedule = false;
    EXPECT_TRUE(m_Monitor.SetMonitoringHostName("a.example"));
    EXPECT_TRUE(log.Contains("Created connection monitor for a.example"));
}

TEST_F(ConnectionMonitorTest, FlagsDecideConnectedAndAreLogged) {
    struct SCase {
        uint32_t flags;
        bool connected;
        const char* text;
    };
    // The hex text is the sum of the bits: 0x2 + 0x10000 gives 10002, and 0x1 + 0x2 + 0x20000
    // gives 20003. Names follow the order of the table in DescribeFlags, and ConnectionRequired
    // turns a reachable host into a disconnected one.
    const SCase cases[] = {
        {kReachabilityReachable | kReachabilityIsLocalAddress, true, "[10002] Reachable IsLocalAddress"},
        {kReachabilityReachable | kReachabilityConnectionRequired, false, "[6] Reachable ConnectionRequired"},
        {0, false, "[0]"},
        {kReachabilityReachable | kReachabilityTransientConnection | kReachabilityIsDirect, true,
         "[20003] TransientConnection Reachable IsDirect"},
    };
    ASSERT_TRUE(m_Monitor.SetMonitoringHostName("a.example"));
    for (const auto& c : cases) {
        CMemoryLogger log(4);
        m_Recorder.calls.clear();
        m_Network.flags = c.flags;
        // In the first round the timer from SetMonitoringHostName is still pending; this change
        // only postpones it, so that round gets one callback too.
        Change();
        Advance(1.1);
        ASSERT_EQ(std::vector<bool>{c.connected}, m_Recorder.calls) << c.text;
        EXPECT_TRUE(log.Contains(std::string("Connection monitor notification flags: ") + c.text)) << c.text;
        EXPECT_TRUE(log.Contains(std::string("Connection monitor notification: ") +
                                 (c.connected ? "connected" : "disconnected")));
    }
}

TEST_F(ConnectionMonitorTest, HaltForgetsTheTarget) {
    ASSERT_TRUE(m_Monitor.SetMonitoringHostName("a.example"));
    m_Monitor.Halt();
    EXPECT_EQ(nullptr, m_Network.listener);
    Advance(2);
    EXPECT_TRUE(m_Recorder.calls.empty());
}

// Netlink messages as the kernel lays them out.
class CNetlinkBuffer {
public:
    template <class Body>
    void Add(uint16_t type, const Body& body, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs = {}) {
        // The body is padded to the netlink alignment, because the attributes start at an aligned
        // offset behind it.
        std::vector<uint8_t> payload(NLMSG_ALIGN(sizeof(Body)));
        memcpy(payload.data(), &body, sizeof body);
        for (const auto& [attrType, value] : attrs) {
            rtattr attr{};
            attr.rta_type = attrType;
            // The length field leaves out the padding, while the buffer grows by the padded size.
            // The five bytes of \"eth0\" with its NUL give a length of 4 + 5 = 9 and take up 12
            // bytes.
            attr.rta_len = uint16_t(RTA_LENGTH(value.size()));
            size_t at = payload.size();
            payload.resize(at + RTA_SPACE(value.size()));
            memcpy(payload.data() + at, &attr, sizeof attr);
            memcpy(payload.data() + at + RTA_LENGTH(0), value.data(), value.size());
        }
        nlmsghdr header{};
        header.nlmsg_len = uint32_t(NLMSG_LENGTH(payload.size()));
        header.nlmsg_type = type;
        // Messages are appended one after another, each starting at an aligned offset, so a single
        // buffer can carry a whole batch as one read from the socket would.
        size_t at = bytes.size();
        bytes.resize(at + NLMSG_SPACE(payload.size()));
        memcpy(bytes.data() + at, &header, sizeof header);
        memcpy(bytes.data() + at + NLMSG_HDRLEN, payload.data(), payload.size());
    }
    std::vector<uint8_t> bytes;
};

// Copies the number in host byte order, which is how rtnetlink carries table numbers and interface
// indexes.
std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> out(4);
    memcpy(out.data(), &v, 4);
    return out;
}

TEST(NetlinkParser, CountsChangesThatMatter) {
    CNetlinkBuffer buffer;
    ifinfomsg link{};
    link.ifi_index = 2;
    link.ifi_flags = IFF_UP | IFF_RUNNING;
    buffer.Add(RTM_NEWLINK, link, {{IFLA_IFNAME, {'e', 't', 'h', '0', 0}}});
    buffer.Add(RTM_NEWLINK, link, {{IFLA_WIRELESS, {1, 2, 3, 4}}});  // wireless event: not a change
    buffer.Add(RTM_DELLINK, link);
    ifaddrmsg addr{};
    addr.ifa_family = AF_INET;
    addr.ifa_index = 2;
    buffer.Add(RTM_NEWADDR, addr, {{IFA_ADDRESS, {192, 0, 2, 7}}});
    buffer.Add(RTM_DELADDR, addr);
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_table = RT_TABLE_MAIN;
    buffer.Add(RTM_NEWROUTE, route, {{RTA_OIF, U32(2)}});
    route.rtm_table = RT_TABLE_LOCAL;
    buffer.Add(RTM_NEWROUTE, route);  // local table: follows the addresses
    route.rtm_table = RT_TABLE_COMPAT;
    buffer.Add(RTM_DELROUTE, route, {{RTA_TABLE, U32(RT_TABLE_MAIN)}});  // the attribute wins
    // A table number of 1000 does not fit the 8-bit rtm_table field, so it can be given in the
    // attribute alone.
    buffer.Add(RTM_DELROUTE, route, {{RTA_TABLE, U32(1000)}});           // a policy table
    nlmsgerr done{};
    buffer.Add(NLMSG_DONE, done);

    SNetlinkSummary summary = ParseNetlinkMessages(buffer.bytes.data(), buffer.bytes.size());
    EXPECT_FALSE(summary.malformed);
    EXPECT_EQ(2u, summary.links);
    EXPECT_EQ(2u, summary.addresses);
    EXPECT_EQ(2u, summary.routes);
    // The wireless event, the local-table route, the policy-table route and the NLMSG_DONE
    // message. With two links, two addresses and two routes that accounts for the ten messages
    // added.
    EXPECT_EQ(4u, summary.ignored);
    EXPECT_EQ(6u, summary.Changes());
}

TEST(NetlinkParser, MalformedBuffersStopTheWalk) {
    CNetlinkBuffer good;
    ifaddrmsg addr{};
    good.Add(RTM_NEWADDR, addr);

    // Each case: the good message followed by a broken one.
    auto withHeader = [&](uint32_t length, uint16_t type, size_t extra) {
        // Appends a header with the claimed length and type, then zero bytes; the claim need not
        // match what is really there.
        std::vector<uint8_t> bytes = good.bytes;
        nlmsghdr header{};
        header.nlmsg_len = length;
        header.nlmsg_type = type;
        size_t at = bytes.size();
        bytes.resize(at + sizeof header + extra);
        memcpy(bytes.data() + at, &header, sizeof header);
        return bytes;
    };
    // In numbers: a length of 4 is less than the 16-byte header; 4096 is claimed with 24 bytes
    // present; 16 + 2 = 18 fits the 20 bytes present but not a route body; and 6 bytes cannot hold
    // a header.
    const std::vector<std::vector<uint8_t>> cases = {
        withHeader(4, RTM_NEWLINK, 0),                     // shorter than its own header
        withHeader(4096, RTM_NEWLINK, 8),                  // runs past the buffer
        withHeader(NLMSG_LENGTH(2), RTM_NEWROUTE, 4),      // too short for its body
        [&] { auto b = good.bytes; b.resize(b.size() + 6); return b; }(),  // a torn header
    };
    for (const auto& bytes : cases) {
        SNetlinkSummary summary = ParseNetlinkMessages(bytes.data(), bytes.size());
        EXPECT_TRUE(summary.malformed);
        // What was counted before the broken message is kept, and the broken message itself adds
        // nothing.
        EXPECT_EQ(1u, summary.addresses);
        EXPECT_EQ(0u, summary.routes + summary.links);
    }
    EXPECT_EQ(0u, ParseNetlinkMessages(nullptr, 0).Changes());
}

TEST(NetlinkReachability, RoutingSocketOpens) {
    int fd = CNetlinkReachabilitySource::OpenSocket();
    // These errors mean that the environment forbids or lacks routing sockets; any other failure
    // fails the test.
    if (fd < 0 && (errno == EPERM || errno == EACCES || errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT))
        GTEST_SKIP() << "rtnetlink not permitted here: " << strerror(errno);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
}

TEST(NetlinkReachability, TestBuildsProbeNothingOutsideLoopback) {
    if (!loopback_guard::Active()) GTEST_SKIP() << "built without VELKO_TEST_HOOKS";
    CMemoryLogger log(4);
    EXPECT_EQ(0u, ProbeReachability("192.0.2.1"));
    EXPECT_EQ(0u, ProbeReachability("client.brimo.com"));
    EXPECT_TRUE(log.Contains("Loopback guard (test build): refused reachability probe to client.brimo.com"));
    // One refusal for each of the two probes. The reset below keeps them out of the count that
    // later tests see.
    EXPECT_EQ(loopback_guard::Refusals(), 2u);
    loopback_guard::ResetRefusals();
}

TEST(NetlinkReachability, LoopbackHostIsReachableAndLocal) {
    EXPECT_EQ(kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect,
              ProbeReachability("127.0.0.1"));

    // The same through the real source, answered on the loop that scheduled it.
    struct SListener : IReachabilitySource::IListener {
        void ReachabilityChanged() override {}
        void ReachabilityFlags(uint32_t f) override {
            flags = f;
            answered = true;
        }
        uint32_t flags = 0;
        bool answered = false;
    } listener;
    CNetlinkReachabilitySource source;
    if (!source.Create("127.0.0.1")) GTEST_SKIP() << "rtnetlink not permitted here";
    CRunLoop loop = CRunLoop::Current();
    ASSERT_TRUE(source.Schedule(loop, &listener));
    source.Evaluate();
    source.Evaluate();  // asked again while the first probe runs: one more probe, one answer
    // Ends as soon as the answer is in; 200 turns of at most 0.05 s bound the wait to about 10 s.
    for (int i = 0; i < 200 && !listener.answered; ++i) loop.RunInMode(0.05, true);
    ASSERT_TRUE(listener.answered);
    EXPECT_TRUE(IsConnected(listener.flags));
    source.Unschedule();
}

TEST(NetlinkReachability, AProbeAnsweringAfterTheSourceStoppedLeavesNothingBehind) {
    struct SListener : IReachabilitySource::IListener {
        void ReachabilityChanged() override {}
        void ReachabilityFlags(uint32_t) override { ++answers; }
        int answers = 0;
    } listener;
    // Compared as a difference, so shared states that existed before this test do not matter.
    int before = CNetlinkReachabilitySource::LiveSharedStates();
    CRunLoop loop = CRunLoop::Current();
    for (int round = 0; round < 20; ++round) {
        CNetlinkReachabilitySource source;
        if (!source.Create("127.0.0.1")) GTEST_SKIP() << "rtnetlink not permitted here";
        ASSERT_TRUE(source.Schedule(loop, &listener));
        source.Evaluate();
        // Stopped before the loop ever runs: the probe answers into a halted queue.
        source.Unschedule();
    }  // each destructor waits for its probe to end
    // Gives the loop a chance to run whatever is still queued; without it a stray answer would
    // stay unseen and the count of 0 would prove nothing.
    loop.RunInMode(0, false);
    EXPECT_EQ(listener.answers, 0);
    EXPECT_EQ(CNetlinkReachabilitySource::LiveSharedStates(), before);
}

}  // namespace
}  // namespace velko
