/*
 * Drives CServerPeers and WaitForConnectionsToClose with made-up ports, addresses and times, so
 * that limits of seconds and minutes are checked without sockets or real waiting. Several tests
 * are tables of cases, and where a case needs a book of connections it starts with a fresh one.
 * The tests also play the caller's part: where a scenario goes on after an eviction or a
 * replacement, they pass the reported ports to Remove. Expected victims rely on the lowest port
 * going first when times are equal.
 */
#include "Agent/lan/server/ServerPeers.h"

#include <gtest/gtest.h>

namespace velko::fsa {
namespace {

TEST(ServerPeers, StatusTexts) {
    // 6 lies just past the last status and -1 just before the first, so the default text is
    // checked at both ends.
    const std::pair<int, const char*> cases[] = {{0, "connecting"}, {1, "connection_failed"}, {2, "connected"},
                                                 {3, "halting"},    {4, "halted"},             {5, "disconnected"},
                                                 {6, "---"},        {-1, "---"}};
    for (const auto& [status, text] : cases) EXPECT_STREQ(CServerPeers::StatusText(status), text) << status;
}

// Addresses 10.0.<a / 8>.<a % 8>, eight connections from each: none alone fills the listener.
std::string Address(int n) { return "10.0." + std::to_string(n / 8) + "." + std::to_string(n % 8); }

TEST(ServerPeers, TheSixtyFifthConnectionIsRefusedWhileSixtyFourTransfer) {
    CServerPeers peers;
    for (uint16_t port = 1000; port < 1064; ++port) {
        ASSERT_TRUE(peers.Admit(port, Address(port - 1000), 0).admitted) << port;
        ASSERT_TRUE(peers.Approve(port, "sig" + std::to_string(port), 1).admitted);
        ASSERT_TRUE(peers.Name(port, 0, "sig" + std::to_string(port), 1).accepted);
        // Being busy is what protects these: with a `since` of 1 they are 999 seconds old at the
        // time 1000 used below, far past the 60 after which an idle one may go.
        peers.Use(port, true, false, 1);
    }
    EXPECT_FALSE(peers.Admit(2000, "10.1.0.1", 1000).admitted);
    EXPECT_EQ(peers.Count(), 64u);
    peers.Remove(1000);
    EXPECT_TRUE(peers.Admit(2000, "10.1.0.1", 1000).admitted);
    // The listener is full again, but port 2000 is itself in its handshake and would make way for
    // a fresh port, so only the duplicate port explains this refusal.
    EXPECT_FALSE(peers.Admit(2000, "10.1.0.2", 1000).admitted);  // a port is listed once
}

// Who makes room for a newcomer, given the listed connections (oldest first) and what each does.
TEST(ServerPeers, RoomIsMadeFromHandshakesAndLongIdleConnectionsNeverFromTransfers) {
    // Each value says how far the set-up below takes a connection. kSilent stops after Admit and
    // kApproved after Approve; the other three are named and differ in their last use: none since
    // the naming, 59 seconds ago, or a transfer under way.
    enum EDoing { kSilent, kApproved, kIdle, kRecent, kBusy };
    struct SCase {
        const char* name;
        int listed;            // connections already there, ports 1, 2, ...
        bool oneAddress;       // all of them (and the newcomer) from one address
        EDoing doing[3];       // of ports 1, 2, 3; the rest busy
        bool admitted;
        std::vector<uint16_t> evicted;
    };
    const SCase cases[] = {
        {"an address's silent connections make way, oldest first", 8, true, {kSilent, kSilent, kSilent}, true, {1}},
        {"a silent one before an approved but unnamed one", 8, true, {kBusy, kApproved, kSilent}, true, {3}},
        {"an approved but unnamed one makes way too", 8, true, {kBusy, kApproved, kIdle}, true, {2}},
        {"a handshake goes before a long idle one", 8, true, {kIdle, kBusy, kSilent}, true, {3}},
        {"then the longest idle", 8, true, {kBusy, kIdle, kIdle}, true, {2}},
        {"one used within the minute stays", 8, true, {kRecent, kBusy, kBusy}, false, {}},
        {"an address full of transfers refuses", 8, true, {kBusy, kBusy, kBusy}, false, {}},
        {"seven from one address leave room for an eighth", 7, true, {kBusy, kBusy, kBusy}, true, {}},
        {"a full listener makes way the same", 64, false, {kBusy, kSilent, kIdle}, true, {2}},
        {"a full listener of transfers refuses", 64, false, {kBusy, kBusy, kBusy}, false, {}},
    };
    const double now = 1000;
    for (const SCase& c : cases) {
        CServerPeers peers;
        for (int i = 1; i <= c.listed; ++i) {
            const uint16_t port = uint16_t(i);
            const EDoing doing = i <= 3 ? c.doing[i - 1] : kBusy;
            // A certificate of its own for each port keeps the limit of four per certificate out
            // of this test.
            const std::string signature = "sig" + std::to_string(i);
            ASSERT_TRUE(peers.Admit(port, c.oneAddress ? "10.0.0.1" : Address(i), double(i)).admitted) << c.name;
            if (doing == kSilent) continue;
            // Approval restarts the clock at 10 + i: an approved port 2 has a `since` of 12 and a
            // silent port 3 has 3, so port 3 goes first although port 2 was admitted earlier.
            ASSERT_TRUE(peers.Approve(port, signature, 10.0 + i).admitted) << c.name;
            if (doing == kApproved) continue;
            ASSERT_TRUE(peers.Name(port, i, signature, 10.0 + i).accepted) << c.name;
            // 1000 - 60 + 1 is 941, which makes the connection 59 seconds idle, one short of being
            // taken.
            if (doing == kRecent) peers.Use(port, false, true, now - CServerPeers::kIdleBeforeEviction + 1);
            if (doing == kBusy) peers.Use(port, true, false, now);
        }
        const auto admission = peers.Admit(999, c.oneAddress ? "10.0.0.1" : "10.9.9.9", now);
        EXPECT_EQ(admission.admitted, c.admitted) << c.name;
        EXPECT_EQ(admission.evicted, c.evicted) << c.name;
        // Nothing is removed here, so this shows that an evicted entry stops counting at once: 8
        // listed, plus 1 admitted, less 1 evicted, is 8.
        EXPECT_EQ(peers.Count(), size_t(c.listed) + (c.admitted ? 1 : 0) - c.evicted.size()) << c.name;
    }
}

// A peer renewing silent connections from one address as they time out: they never fill the
// listener, and a peer from elsewhere always finds room.
TEST(ServerPeers, SilentConnectionsFromOneAddressCannotKeepAnotherPeerOut) {
    CServerPeers peers;
    uint16_t port = 1;
    double now = 0;
    // The 15 seconds between rounds exceed the handshake limit of 10, but the book drops nothing
    // by itself: the silent connections leave only when evicted. Twenty rounds of 70 use ports 1
    // to 1400, clear of those from 60000 on.
    for (int round = 0; round < 20; ++round, now += 15) {
        for (int i = 0; i < 70; ++i, ++port) {
            const auto admission = peers.Admit(port, "10.0.0.66", now);
            ASSERT_TRUE(admission.admitted);
            for (uint16_t gone : admission.evicted) peers.Remove(gone);
        }
        EXPECT_EQ(peers.Count(), CServerPeers::kPerAddress);
        const uint16_t genuine = uint16_t(60000 + round);
        ASSERT_TRUE(peers.Admit(genuine, "10.0.0.7", now).admitted) << round;
        ASSERT_TRUE(peers.Approve(genuine, "sigG", now).admitted) << round;
        ASSERT_TRUE(peers.Name(genuine, 7, "sigG", now).accepted) << round;
        // Taken out so that the next round's count is again that of the one silent address.
        peers.Remove(genuine);
    }
}

// One certificate the service vouches for, shown on connection after connection (any address,
// id 0): it holds at most kPerPeer, its handshakes make way for its own newer ones, and its named
// connections refuse its newcomers until they have been idle a minute.
TEST(ServerPeers, AVouchedCertificateHoldsAtMostFourConnections) {
    CServerPeers peers;
    for (uint16_t port = 1; port <= 4; ++port) {
        ASSERT_TRUE(peers.Admit(port, Address(port), 0).admitted);
        ASSERT_TRUE(peers.Approve(port, "sigH", 0).admitted);
    }
    ASSERT_TRUE(peers.Admit(5, Address(5), 1).admitted);
    // The four earlier approvals all date from time 0, so the tie goes to the lowest port, 1.
    auto fifth = peers.Approve(5, "sigH", 1);
    EXPECT_TRUE(fifth.admitted);
    EXPECT_EQ(fifth.evicted, std::vector<uint16_t>{1});
    peers.Remove(1);
    // Naming takes the four out of the stages that give way at once: at time 3 they have been idle
    // for only 1 second, so port 6 is refused.
    for (uint16_t port = 2; port <= 5; ++port) ASSERT_TRUE(peers.Name(port, 0, "sigH", 2).accepted);
    ASSERT_TRUE(peers.Admit(6, Address(6), 3).admitted);
    EXPECT_FALSE(peers.Approve(6, "sigH", 3).admitted);
    EXPECT_TRUE(peers.Approve(6, "sigOther", 3).admitted);  // another peer is not held back
    ASSERT_TRUE(peers.Admit(7, Address(7), 2 + CServerPeers::kIdleBeforeEviction).admitted);
    // At 62 the four have been idle for exactly 60 seconds. The bound is inclusive, so they may
    // go, and the lowest port does.
    const auto later = peers.Approve(7, "sigH", 2 + CServerPeers::kIdleBeforeEviction);
    EXPECT_TRUE(later.admitted);
    EXPECT_EQ(later.evicted, std::vector<uint16_t>{2});
}

TEST(ServerPeers, TimeLeftByStage) {
    constexpr double H = CServerPeers::kHandshakeLimit, I = CServerPeers::kIdleLimit;
    constexpr double Hello = CServerPeers::kHelloLimit;
    CServerPeers peers;
    peers.Admit(1, "a", 100);
    EXPECT_DOUBLE_EQ(peers.TimeLeft(1, 104), H - 4);  // handshake, from the accept
    peers.Use(1, true, true, 104);                     // nothing before the hello counts
    // Had Use moved `since` to 104, 4 seconds would be left here.
    EXPECT_DOUBLE_EQ(peers.TimeLeft(1, 100 + H), 0);
    peers.Approve(1, "sig", 105);
    EXPECT_DOUBLE_EQ(peers.TimeLeft(1, 106), Hello - 1);  // the hello, from the approval
    peers.Name(1, 3, "sig", 107);
    EXPECT_DOUBLE_EQ(peers.TimeLeft(1, 107), I);      // idle, from the hello
    peers.Use(1, false, true, 200);
    EXPECT_DOUBLE_EQ(peers.TimeLeft(1, 300), I - 100);  // from the last request
    peers.Use(1, true, false, 300);
    EXPECT_DOUBLE_EQ(peers.TimeLeft(1, 300 + 5 * I), I);  // a transfer under way
    // The end of a transfer is not a use: `since` stays 300, so the limit falls at 300 + 600 = 900
    // and not at 1000.
    peers.Use(1, false, false, 400);
    EXPECT_DOUBLE_EQ(peers.TimeLeft(1, 300 + I), 0);  // idle since the transfer was last seen
    EXPECT_DOUBLE_EQ(peers.TimeLeft(9, 0), 0);        // unknown
}

TEST(ServerPeers, NamingRules) {
    struct Step {
        uint16_t port;
        int64_t id;
        const char* signature;
        bool accepted;
        std::vector<uint16_t> replaced;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the newest connection of an id replaces the older one",
         {{1, 7, "sigA", true, {}}, {2, 7, "sigA", true, {1}}}},
        {"another certificate with a known id is refused and replaces nothing",
         {{1, 7, "sigA", true, {}}, {2, 7, "sigB", false, {}}, {3, 7, "sigA", true, {1}}}},
        {"id 0 replaces nobody, not even other unnamed peers",
         {{1, 0, "sigA", true, {}}, {2, 0, "sigB", true, {}}, {3, 0, "sigA", true, {}}}},
        {"ids are independent", {{1, 7, "sigA", true, {}}, {2, 8, "sigB", true, {}}}},
        {"a named id without a signature is refused", {{1, 7, "", false, {}}}},
        {"an unknown port is refused", {{9, 7, "sigA", false, {}}}},
    };
    for (const auto& c : cases) {
        CServerPeers peers;
        for (uint16_t port : {1, 2, 3}) peers.Admit(port, "10.0.0.1", 0);
        for (const auto& step : c.steps) {
            // A refused step leaves the peer id at 0, which is why port 2 of the second case is
            // not among those port 3 replaces.
            const auto naming = peers.Name(step.port, step.id, step.signature, 1);
            EXPECT_EQ(naming.accepted, step.accepted) << c.name << " port " << step.port;
            EXPECT_EQ(naming.replaced, step.replaced) << c.name << " port " << step.port;
            if (naming.accepted) {
                EXPECT_EQ(peers.PeerId(step.port), step.id) << c.name;
            }
            // A replaced entry keeps its peer id until it is removed, so without this a later
            // naming of the same id would list it again.
            for (uint16_t gone : naming.replaced) peers.Remove(gone);
        }
    }
}

TEST(ServerPeers, AnIdKeepsItsCertificateAfterItsConnectionsClose) {
    CServerPeers peers;
    peers.Admit(1, "10.0.0.1", 0);
    ASSERT_TRUE(peers.Name(1, 7, "sigA", 0).accepted);
    peers.Remove(1);
    peers.Admit(2, "10.0.0.1", 0);
    // The certificate of an id is kept apart from the connections, so removing port 1 does not
    // free id 7 for sigB.
    EXPECT_FALSE(peers.Name(2, 7, "sigB", 0).accepted);
    EXPECT_EQ(peers.PeerId(2), 0);
}

TEST(ServerPeers, HaltWaitLooksAtMost101Times50msApart) {
    struct Case {
        size_t openUntilLook;  // the count reaches 0 at this look; 0: never
        int looks;
        int sleeps;
        size_t left;
    };
    // A count that reaches 0 at look 3 costs two sleeps; one that never does ends after 101 looks
    // and 100 sleeps with 5 still open.
    const Case cases[] = {{1, 1, 0, 0}, {3, 3, 2, 0}, {101, 101, 100, 0}, {0, 101, 100, 5}};
    for (const auto& c : cases) {
        int looks = 0, sleeps = 0;
        std::vector<int> numbers;
        // The look callback raises `looks` before the count is taken, so the count callback
        // already sees the number of the current look.
        const size_t left = WaitForConnectionsToClose(
            [&] { return (c.openUntilLook != 0 && size_t(looks) >= c.openUntilLook) ? size_t(0) : size_t(5); },
            [&](int n) {
                ++looks;
                numbers.push_back(n);
            },
            [&](double seconds) {
                EXPECT_DOUBLE_EQ(seconds, 0.05);
                ++sleeps;
            });
        EXPECT_EQ(looks, c.looks);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(numbers.front(), 1);
        EXPECT_EQ(numbers.back(), c.looks);
    }
}

}  // namespace
}  // namespace velko::fsa
