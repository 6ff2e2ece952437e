/*
 * Checks the text-formatting helpers and the configuration helpers against fixed inputs and
 * expected results. Most tests loop over a table and stream a value of the row into the failure
 * message, so a broken case can be found without a debugger. The property-list test builds its
 * nodes by hand and frees them as it goes. The path test changes the configuration base path that
 * the helpers share and clears it at its end.
 */
#include "client/common/Formatting.h"

#include <gtest/gtest.h>

#include "client/common/ProgramConfig.h"
#include "common/config/ConfigStore.h"

namespace velko::client {
namespace {

TEST(Formatting, FileSizeString) {
    // The unit is chosen by size before rounding, in steps of 1024: 1048575 bytes are one short of
    // a MB and so show as "1024.0 KB". GB is the largest unit, so 5 * 2^40 bytes show as 5 * 1024
    // = 5120.0 GB. A negative size gives dashes.
    const std::pair<int64_t, const char*> cases[] = {
        {-1, "---"},          {-5000, "---"},          {0, "0 B"},           {1023, "1023 B"},
        {1024, "1.0 KB"},     {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},  {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"}, {5LL << 40, "5120.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FileSizeString(bytes), text) << bytes;
}

TEST(Formatting, TimeIntervalToString) {
    // Seconds are dropped once there are hours: 3725 is 1 h 2 min 5 s and gives "1 hour 2
    // minutes", and 7201 gives just "2 hours". A unit that is zero is left out, which makes the
    // text for 0 empty.
    const std::pair<int64_t, const char*> cases[] = {
        {0, ""},
        {1, "1 second"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {61, "1 minute 1 second"},
        {119, "1 minute 59 seconds"},
        {120, "2 minutes"},
        {3600, "1 hour"},
        {3725, "1 hour 2 minutes"},
        {7260, "2 hours 1 minute"},
        {7201, "2 hours"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(TimeIntervalToString(seconds), text) << seconds;
}

TEST(Formatting, TimeEstimationToString) {
    // The rate is in bytes per second and scales by 1000, unlike file sizes: 12500 gives 12.5 KB.
    // With a rate of 0 or 0.5 the remaining time is replaced by dashes.
    EXPECT_EQ(TimeEstimationToString(90, 0.5), "--- (0 KB per second)");
    EXPECT_EQ(TimeEstimationToString(90, 0), "--- (0 KB per second)");
    EXPECT_EQ(TimeEstimationToString(90, 12500), "1 minute 30 seconds (12.5 KB per second)");
    EXPECT_EQ(TimeEstimationToString(3600, 2500000), "1 hour (2.5 MB per second)");
}

TEST(Formatting, DurationForcing) {
    struct SCase {
        SDateComponents c;
        bool hours, minutes, seconds;
        const char* text;
    };
    // The components run from years down to seconds. Unforced, days hide the hours, hours hide the
    // minutes and minutes hide the seconds, while years and months appear together. The flags
    // bring hidden units back: 1 day 3 h 5 min is "1 day" until hours and minutes are forced.
    const SCase cases[] = {
        {{0, 0, 1, 3, 5, 0}, false, false, false, "1 day"},
        {{0, 0, 0, 3, 5, 0}, false, false, false, "3 hours"},
        {{0, 0, 0, 3, 5, 0}, true, true, false, "3 hours 5 minutes"},
        {{0, 0, 1, 3, 5, 0}, true, true, false, "1 day 3 hours 5 minutes"},
        {{0, 0, 0, 0, 5, 7}, false, false, false, "5 minutes"},
        {{0, 0, 0, 0, 5, 7}, false, false, true, "5 minutes 7 seconds"},
        {{0, 0, 0, 0, 0, 7}, false, false, false, "7 seconds"},
        {{0, 0, 0, 0, 0, 1}, false, false, false, "1 second"},
        {{2, 1, 0, 0, 0, 0}, false, false, false, "2 years 1 month"},
        {{0, 0, 0, 0, 0, 0}, false, false, false, ""},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(DurationString(c.c, c.hours, c.minutes, c.seconds), c.text) << c.text;
    EXPECT_EQ(DurationStringWithForcedHoursAndMinutes({0, 0, 1, 3, 5, 9}, true, true), "1 day 3 hours 5 minutes 9 seconds");
}

TEST(Formatting, HexAndNumbers) {
    // Two bytes below 0x10 show that a leading zero digit is kept; without it 0x0f would shrink to
    // "f" and the text would be ambiguous.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(HexEncodeBytes(bytes, sizeof bytes), "000fa0ff");
    EXPECT_EQ(HexEncodeBytes(bytes, 0), "");
    // Leading blanks are skipped and parsing stops at the first character that is no digit.
    // 8589934592 is 2^33, so the next case fails if the value passes through 32 bits.
    EXPECT_EQ(LongValue("  -42abc"), -42);
    EXPECT_EQ(LongValue("8589934592"), 8589934592LL);
    EXPECT_EQ(LongValue("x"), 0);
    EXPECT_EQ(LongLongValue(""), 0);
}

TEST(Formatting, ValuesOfPropertyListNodes) {
    struct SCase {
        plist_t node;
        double asDouble;
        int asInt;
    };
    // The unsigned node holds the 64-bit pattern of -7 and must read back as signed. 1e12 does not
    // fit an int and is clamped to 2147483647, while 2.75 is cut to 2. Text counts by its leading
    // number.
    const SCase cases[] = {
        {nullptr, 0, 0},
        {plist_new_real(2.75), 2.75, 2},
        {plist_new_uint(static_cast<uint64_t>(int64_t(-7))), -7, -7},
        {plist_new_bool(1), 1, 1},
        {plist_new_string("12.5abc"), 12.5, 12},
        {plist_new_string("x"), 0, 0},
        {plist_new_real(1e12), 1e12, 2147483647},
        {plist_new_dict(), 0, 0},
    };
    for (const SCase& c : cases) {
        EXPECT_DOUBLE_EQ(DoubleValue(c.node), c.asDouble);
        EXPECT_EQ(IntValue(c.node), c.asInt);
        // The table owns its nodes, so each is freed after both reads; the null row has nothing to
        // free.
        if (c.node) plist_free(c.node);
    }
    EXPECT_FALSE(GetCurrentDate().empty());
}

TEST(Formatting, OnlyIntegerValueFormatter) {
    // Empty text passes, but a sign needs a digit after it. The number must also fit an int:
    // 2147483647 passes and one more fails.
    const std::pair<const char*, bool> cases[] = {
        {"", true},   {"12", true},  {"-3", true},  {"+7", true},   {"2147483647", true},
        {"1a", false}, {"1.5", false}, {"-", false}, {"a", false},  {"2147483648", false},
        {"12 ", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(OnlyIntegerValueFormatter::IsPartialStringValid(text), valid) << text;
}

TEST(ProgramConfig, FormatConversions) {
    EXPECT_EQ(FormatConversions("%lld B"), "d");
    EXPECT_EQ(FormatConversions("Error %d: %s 100%%"), "ds");
    EXPECT_EQ(FormatConversions(" (%.1f KB per second)"), "f");
    // The star stays in the result because it takes an argument of its own.
    EXPECT_EQ(FormatConversions("%*d"), "*d");
}

TEST(ProgramConfig, VersionTest) {
    struct SCase {
        const char* release;
        int major, minor;
        bool atLeast;
    };
    // The minor number counts only when the majors are equal, so 6.1 satisfies 5.15 although 1 is
    // less than 15.
    const SCase cases[] = {{"6.1.0-18-amd64", 6, 1, true}, {"6.1.0", 6, 2, false}, {"6.1.0", 5, 15, true},
                           {"10.15", 10, 15, true},        {"10.14", 10, 15, false}, {"junk", 1, 0, false}};
    for (const SCase& c : cases) EXPECT_EQ(IsVersionOrHigher(c.release, c.major, c.minor), c.atLeast) << c.release;
    EXPECT_TRUE(IsSystemVersionOrHigher(2, 0));
}

TEST(ProgramConfig, ConfigurationPathsAreNeverCut) {
    // The base is 1117 characters long, so a fixed buffer of 1024 bytes would cut it.
    const std::string base = "/h/" + std::string(1100, 'x') + "/com.brimo.zmr";
    SetConfigBasePath(base);
    EXPECT_EQ(GetConfigurationNsPath("user_info.plist"), base + "/user_info.plist");
    EXPECT_EQ(GetConfigurationNsPath(), base);
    EXPECT_EQ(AccountFolderPath("1"), base);
    EXPECT_EQ(AccountFolderPath("12"), base + "/account_12");
    // An id holding path characters gives no path at all, so it cannot lead out of the base
    // folder.
    EXPECT_EQ(AccountFolderPath("../1"), "");
    // Left set, the base path would leak into tests that run later in this process.
    ClearConfigBasePath();
}

TEST(ProgramConfig, AgentIdOfAPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/h/.config/com.brimo.zmr/finger_prints.plist", "1"},
        {"/h/.config/com.brimo.zmr/account_2/finger_prints.plist", "2"},
        {"/h/.config/com.brimo.zmr/account_17", "17"},
        // A home folder with the marker in its name does not decide.
        {"/home/account_9/.config/com.brimo.zmr/account_3/user_info.plist", "3"},
        {"/h/.config/com.brimo.zmr/account_../x", "<none>"},
        {"/h/.config/com.brimo.zmr/account_/x", "<none>"},
    };
    for (const auto& [path, id] : cases) EXPECT_EQ(ExtractAgentID(path).value_or("<none>"), id) << path;
}

}  // namespace
}  // namespace velko::client
