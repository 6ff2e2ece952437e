/*
 * Runs one table of texts through IsAcceptableHostName twice, without and with a port allowed, and
 * then checks how ShortTextForLog masks and cuts.
 */
#include "common/text/HostName.h"

#include <gtest/gtest.h>

namespace velko {
namespace {

TEST(HostName, OnlyPlainHostNamesAndIpLiterals) {
    // Three labels of the longest size, three dots and 61 letters make 63 * 3 + 3 + 61 = 253, so
    // both limits are met exactly where possible.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');
    ASSERT_EQ(longest.size(), 253u);
    struct SCase {
        std::string text;
        bool host;      // as a connection target
        bool withPort;  // as a web or API host, which may carry a port
    };
    // "[::1]" carries no port but still needs allowPort, as brackets are looked at only after that
    // test. The row with one more letter than longest breaks the total length alone, since its
    // last label has just 62 letters; the row with 64 times 'x' breaks the label length alone.
    const SCase cases[] = {
        {"127.0.0.1", true, true},
        {"client.brimo.com", true, true},
        {"client.brimo.com.", true, true},
        {"pool_2.eu-west.example", true, true},
        {"localhost", true, true},
        {"::1", true, true},
        {"2001:db8::17", true, true},
        {longest, true, true},
        {"api.example:8443", false, true},
        {"127.0.0.1:443", false, true},
        {"[::1]:443", false, true},
        {"[::1]", false, true},
        {"", false, false},
        {"127.0.0.1\t", false, false},
        {" 127.0.0.1", false, false},
        {"client brimo.com", false, false},
        {"client.brimo.com\r\nX: y", false, false},
        {std::string("a\0b", 3), false, false},
        {"a..b", false, false},
        {".a", false, false},
        {"-a.example", false, false},
        {"a/b", false, false},
        {"user@host", false, false},
        {"h\xc3\xa9.example", false, false},
        {longest + "e", false, false},
        {std::string(64, 'x') + ".example", false, false},
        {std::string(1 << 20, 'a'), false, false},
        {"api.example:0", false, false},
        {"api.example:65536", false, false},
        {"api.example:", false, false},
        {"api.example:44a", false, false},
        {"[::1]:", false, false},
        {"[::g]:443", false, false},
    };
    for (const SCase& c : cases) {
        // Names the failing row; the shortened form keeps the row of 1 MiB from flooding the test
        // output.
        SCOPED_TRACE(ShortTextForLog(c.text));
        EXPECT_EQ(IsAcceptableHostName(c.text), c.host);
        EXPECT_EQ(IsAcceptableHostName(c.text, true), c.withPort);
    }
}

TEST(HostName, ShortTextForLogIsBoundedAndHasNoControlCharacters) {
    EXPECT_EQ(ShortTextForLog("127.0.0.1\t"), "127.0.0.1?");
    EXPECT_EQ(ShortTextForLog("a\r\nb"), "a??b");
    // 1 << 20 is 1048576, the size expected after the 64 bytes shown.
    std::string shown = ShortTextForLog(std::string(1 << 20, 'a'));
    EXPECT_EQ(shown, std::string(64, 'a') + "\u2026 (1048576 bytes)");
}

}  // namespace
}  // namespace velko
