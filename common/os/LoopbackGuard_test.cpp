/*
 * Checks the guard's answers, its refusal count and its log lines for host names and for socket
 * addresses. The counter is shared by the whole process, so the expected totals build on each
 * other and the main test resets it before it ends. The disabled test leaves its refusal uncounted
 * for on purpose and is meant for a run of its own.
 */
#include "common/os/LoopbackGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "common/base/Logger.h"
#include "common/os/testing/LoopbackGuardCheck.h"

namespace velko {
namespace {

// The port only completes the address; the guard decides by family, length and address.
sockaddr_in V4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 V6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(443);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

TEST(LoopbackGuard, TestBuildsRefuseEverythingButLoopback) {
    if (!loopback_guard::Active()) GTEST_SKIP() << "built without VELKO_TEST_HOOKS: the guard allows all";
    CMemoryLogger log(4);
    struct SHost {
        const char* host;
        bool allowed;
    };
    for (const SHost& c : {SHost{"127.0.0.1", true}, SHost{"127.0.0.2", true}, SHost{"127.255.0.9", true},
                           SHost{"::1", true}, SHost{"[::1]", true}, SHost{"::ffff:127.0.0.1", true},
                           SHost{"localhost", true}, SHost{"api.brimo.com", false}, SHost{"client.brimo.com", false},
                           SHost{"192.0.2.1", false}, SHost{"128.0.0.1", false}, SHost{"::ffff:192.0.2.1", false},
                           SHost{"2001:db8::1", false}, SHost{"localhost.example", false}, SHost{"", false}}) {
        EXPECT_EQ(loopback_guard::AllowHost(c.host, "test"), c.allowed) << c.host;
    }
    // One for each refused row above. The equality also needs the counter to be 0 when the test
    // starts.
    EXPECT_EQ(loopback_guard::Refusals(), 8u);
    EXPECT_TRUE(log.Contains("Loopback guard (test build): refused test to api.brimo.com"));

    sockaddr_in inside = V4("127.0.0.1"), outside = V4("192.0.2.1");
    sockaddr_in6 inside6 = V6("::1"), outside6 = V6("2001:db8::1");
    EXPECT_TRUE(loopback_guard::AllowAddress(reinterpret_cast<sockaddr*>(&inside), sizeof inside, "test"));
    EXPECT_TRUE(loopback_guard::AllowAddress(reinterpret_cast<sockaddr*>(&inside6), sizeof inside6, "test"));
    EXPECT_FALSE(loopback_guard::AllowAddress(reinterpret_cast<sockaddr*>(&outside), sizeof outside, "test"));
    EXPECT_FALSE(loopback_guard::AllowAddress(reinterpret_cast<sockaddr*>(&outside6), sizeof outside6, "test"));
    // A null address is refused and counted like the others: 8 hosts and 3 addresses make the 11
    // below.
    EXPECT_FALSE(loopback_guard::AllowAddress(nullptr, 0, "test"));
    EXPECT_TRUE(log.Contains("refused test to 2001:db8::1"));
    EXPECT_EQ(loopback_guard::Refusals(), 11u);
    // Tripped on purpose: the binary's end-of-run check must not count these.
    loopback_guard::ResetRefusals();
}

}  // namespace
}  // namespace velko

namespace velko {
namespace {

// Run only by its own CTest entry, which expects the binary to fail: a refusal that no test
// accounted for fails the run even when every test passed.
TEST(LoopbackGuard, DISABLED_AnUnexpectedRefusalFailsTheRun) {
    // Holds in both kinds of build, so the test itself passes; in a guarded build the refusal
    // stays in the counter because nothing resets it.
    EXPECT_EQ(loopback_guard::AllowHost("api.brimo.com", "test"), !loopback_guard::Active());
}

}  // namespace
}  // namespace velko
