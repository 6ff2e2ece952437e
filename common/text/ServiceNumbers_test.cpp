/*
 * Pins down how number text is read, clamped or replaced by the fallback, and how the saturating
 * arithmetic behaves at the ends of int64_t. The parsing cases are plain inputs with exact
 * results.
 */
#include "common/text/ServiceNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velko {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ServiceNumbers, IntegersAreReadIntoTheFieldsRange) {
    // The fallback differs from the minimum only in the empty-text case, where 7 proves that the
    // fallback was used. The 23-digit values overflow strtoll itself, which returns its own bound
    // before the clamp applies the field's range.
    struct SCase {
        const char* text;
        int64_t minimum, maximum, fallback, expected;
    } cases[] = {
        {"42", 0, 100, 0, 42},
        {"", 0, 100, 7, 7},
        {"abc", 0, 100, 0, 0},
        {"12abc", 0, 100, 0, 12},
        {"-5", 0, 100, 0, 0},
        {"101", 0, 100, 0, 100},
        {"9223372036854775807", 0, kMax, 0, kMax},
        {"99999999999999999999999", 0, 1000, 0, 1000},
        {"-99999999999999999999999", kMin, kMax, 0, kMin},
        {"-9223372036854775808", 0, kMax, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ServiceInteger(c.text, "field", c.minimum, c.maximum, c.fallback), c.expected);
    }
}

TEST(ServiceNumbers, RealsSaturateAndNanIsNoNumber) {
    EXPECT_DOUBLE_EQ(ServiceReal("70", "p", 0, 1000, 70), 70);
    EXPECT_DOUBLE_EQ(ServiceReal("1e30", "p", 0, 1000, 70), 1000);
    EXPECT_DOUBLE_EQ(ServiceReal("inf", "p", 0, 1000, 70), 1000);
    EXPECT_DOUBLE_EQ(ServiceReal("-inf", "p", 0, 1000, 70), 0);
    // The fallback 70 lies inside the range, so neither bound can be mistaken for it.
    EXPECT_DOUBLE_EQ(ServiceReal("nan", "p", 0, 1000, 70), 70);
    EXPECT_DOUBLE_EQ(ServiceReal("x", "p", 0, 1000, 70), 70);
}

TEST(ServiceNumbers, ArithmeticStopsAtTheBounds) {
    EXPECT_EQ(SaturatedAdd(kMax, 1), kMax);
    EXPECT_EQ(SaturatedAdd(kMin, -1), kMin);
    EXPECT_EQ(SaturatedAdd(2, 3), 5);
    // 0 - kMin would be 2^63, one more than kMax.
    EXPECT_EQ(SaturatedSub(0, kMin), kMax);
    EXPECT_EQ(SaturatedSub(kMin, 1), kMin);
    EXPECT_EQ(SaturatedSub(5, 7), -2);
    EXPECT_EQ(SaturatedMul(kMax, 60), kMax);
    EXPECT_EQ(SaturatedMul(kMin, 60), kMin);
    EXPECT_EQ(SaturatedMul(-3, 60), -180);
}

}  // namespace
}  // namespace velko
