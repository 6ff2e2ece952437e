#include "Agent/lan/server/ServerPeers.h"

#include <gtest/gtest.h>

namespace velko::fsa {
namespace {

TEST(ServerPeers, StatusTexts) {
    const std::pair<int, const char*> cases[] = {{0, "connecting"}, {1, "connection_failed"}, {2, "connected"},
                                                 {3, "halting"},    {4, "halted"},             {5, "disconnected"},
                                                 {6, "---"},        {-1, "---"}};
    for (const auto& [status, text] : cases) EXPECT_STREQ(CServerPeers::StatusText(status), text) << status;
}

TEST(ServerPeers, TheSixtyFifthConnectionIsRefusedUntilOneCloses) {
    CServerPeers peers;
    for (uint16_t port = 1000; port < 1064; ++port) ASSERT_TRUE(peers.Admit(port)) << port;
    EXPECT_FALSE(peers.Admit(2000));
    EXPECT_EQ(peers.Count(), 64u);
    peers.Remove(1000);
    EXPECT_TRUE(peers.Admit(2000));
    EXPECT_FALSE(peers.Admit(2000));  // a port is listed once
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
        for (uint16_t port : {1, 2, 3}) peers.Admit(port);
        for (const auto& step : c.steps) {
            const auto naming = peers.Name(step.port, step.id, step.signature);
            EXPECT_EQ(naming.accepted, step.accepted) << c.name << " port " << step.port;
            EXPECT_EQ(naming.replaced, step.replaced) << c.name << " port " << step.port;
            if (naming.accepted) {
                EXPECT_EQ(peers.PeerId(step.port), step.id) << c.name;
            }
            for (uint16_t gone : naming.replaced) peers.Remove(gone);
        }
    }
}

TEST(ServerPeers, AnIdKeepsItsCertificateAfterItsConnectionsClose) {
    CServerPeers peers;
    peers.Admit(1);
    ASSERT_TRUE(peers.Name(1, 7, "sigA").accepted);
    peers.Remove(1);
    peers.Admit(2);
    EXPECT_FALSE(peers.Name(2, 7, "sigB").accepted);
    EXPECT_EQ(peers.PeerId(2), 0);
}

TEST(ServerPeers, HaltWaitLooksAtMost101Times50msApart) {
    struct Case {
        size_t openUntilLook;  // the count reaches 0 at this look; 0: never
        int looks;
        int sleeps;
        size_t left;
    };
    const Case cases[] = {{1, 1, 0, 0}, {3, 3, 2, 0}, {101, 101, 100, 0}, {0, 101, 100, 5}};
    for (const auto& c : cases) {
        int looks = 0, sleeps = 0;
        std::vector<int> numbers;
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
