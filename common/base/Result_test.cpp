/*
 * Checks that a result holds either a value or an error, and that reading the wrong side throws
 * except for the void form. It also fixes how an error's parts are joined into text.
 */
#include "common/base/Result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <variant>

namespace velko {
namespace {

CResult<int> Parse(const std::string& text) {
    // Rejecting empty and non-digit text first means std::stoi never meets input it cannot start
    // to parse. Both returns convert implicitly to the result type.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return SError{"read the port \"" + text + "\"", "not a number"};
    return std::stoi(text);
}

TEST(Result, AValueOrAnErrorWithItsContext) {
    const CResult<int> good = Parse("443");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 443);
    EXPECT_THROW((void)good.Error(), std::bad_variant_access);

    const CResult<int> bad = Parse("44x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.Error().Text(), "read the port \"44x\": not a number");
    EXPECT_EQ(bad.ValueOr(80), 80);
    // Reading a value that is not there is a programming fault, not a default.
    EXPECT_THROW((void)bad.Value(), std::bad_variant_access);
}

TEST(Result, VoidResultsAndErrorTexts) {
    const CResult<void> done = Success();
    EXPECT_TRUE(done);
    EXPECT_EQ(done.Error().Text(), "");
    const CResult<void> failed = PosixError("open /x/settings.plist", ENOENT);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.Error().code, ENOENT);
    EXPECT_EQ(failed.Error().Text(), "open /x/settings.plist: No such file or directory (code 2)");
    struct SCase {
        SError error;
        const char* text;
    };
    // The colon appears only between two non-empty texts and the code only when non-zero, so a
    // lone code 5 keeps its leading space.
    const SCase cases[] = {{{"store", "", 0}, "store"}, {{"", "why", 0}, "why"}, {{"", "", 5}, " (code 5)"},
                           {{"a", "b", 0}, "a: b"}};
    for (const SCase& c : cases) EXPECT_EQ(c.error.Text(), c.text);
}

}  // namespace
}  // namespace velko
