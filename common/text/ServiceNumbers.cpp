/*
 * Turns number text into integers and reals held within a caller's range, and adds, subtracts and
 * multiplies without wrapping. Both readers parse the leading number, return the fallback if there
 * is none, and pass the rest through one clamp that logs what it changes.
 */
#include "common/text/ServiceNumbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

template <class T>
T Clamp(T value, const std::string& text, const char* field, T minimum, T maximum) {
    if (value >= minimum && value <= maximum) return value;
    const T bound = value < minimum ? minimum : maximum;
    VLOG(2, "Service value " << field << " out of range: " << LogText(text) << "; using " << bound);
    return bound;
}

}  // namespace

int64_t ServiceInteger(const std::string& text, const char* field, int64_t minimum, int64_t maximum, int64_t fallback) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = strtoll(start, &end, 10);
    // No digits were read. Text after a number is ignored, so "12abc" gives 12.
    if (end == start) return fallback;
    // strtoll saturates to its own bounds on overflow; the clamp then names the field.
    return Clamp<int64_t>(int64_t(parsed), text, field, minimum, maximum);
}

double ServiceReal(const std::string& text, const char* field, double minimum, double maximum, double fallback) {
    const char* start = text.c_str();
    char* end = nullptr;
    const double parsed = strtod(start, &end);
    // NaN fails every comparison, so Clamp would turn it into the maximum.
    if (end == start || std::isnan(parsed)) return fallback;
    return Clamp<double>(parsed, text, field, minimum, maximum);
}

int64_t SaturatedAdd(int64_t a, int64_t b) {
    int64_t result;
    if (!__builtin_add_overflow(a, b, &result)) return result;
    // A sum overflows only when both operands have the same sign, so b alone tells the direction.
    return b > 0 ? kMax : kMin;
}

int64_t SaturatedSub(int64_t a, int64_t b) {
    int64_t result;
    if (!__builtin_sub_overflow(a, b, &result)) return result;
    return b < 0 ? kMax : kMin;
}

int64_t SaturatedMul(int64_t a, int64_t b) {
    int64_t result;
    if (!__builtin_mul_overflow(a, b, &result)) return result;
    // Equal signs mean a positive product; a zero operand cannot overflow.
    return (a < 0) == (b < 0) ? kMax : kMin;
}

}  // namespace velko
