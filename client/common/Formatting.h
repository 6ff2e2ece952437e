#pragma once
// Texts the desktop programs show for sizes, durations and transfer estimates, and small value
// readers. Sizes use binary units, transfer speeds decimal units. Every text comes from a
// localisation key with the English default given beside it (FormatLocalized).
//
// Any thread; pure functions.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velko::client {

// "---" for a negative count; else "1023 B", "1.0 KB", "1024.0 KB", "1.5 MB", "2.0 GB".
std::string FileSizeString(int64_t bytes);
// "2 hours 1 minute", "1 minute 1 second"; seconds are left out once there are hours; "" for 0.
std::string TimeIntervalToString(int64_t seconds);
// The duration and the speed, " (12.5 KB per second)" in decimal units; below 1 byte per
// second only "--- (0 KB per second)".
std::string TimeEstimationToString(int64_t seconds, double bytesPerSecond);

// A span of calendar time, as the date-components duration texts read it.
struct SDateComponents {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// Years, months and days when not 0; then hours and minutes only when forced or when nothing
// came before; then seconds only when forced or when the text is still empty.
std::string DurationString(const SDateComponents& components, bool forcedHours, bool forcedMinutes,
                           bool forcedSeconds);
inline std::string DurationString(const SDateComponents& components) {
    return DurationString(components, false, false, false);
}
inline std::string DurationStringWithForcedHoursAndMinutes(const SDateComponents& components,
                                                           bool forcedHoursAndMinutes, bool forcedSeconds) {
    return DurationString(components, forcedHoursAndMinutes, forcedHoursAndMinutes, forcedSeconds);
}

// Two lower-case hexadecimal digits per byte.
std::string HexEncodeBytes(const void* bytes, size_t length);

// A property-list value's number: integers, reals (truncated for IntValue), booleans, and text
// read from its start; 0 for a missing value or any other kind.
double DoubleValue(plist_t value);
int IntValue(plist_t value);

// The current local date and time in the short forms of the user's locale ("%x %R").
std::string GetCurrentDate();

// The 64-bit number a scan reads at the start of text (after blanks, with a sign); 0 when none.
int64_t LongValue(const std::string& text);
inline int64_t LongLongValue(const std::string& text) { return LongValue(text); }

// The integer-only input check of number fields: accepts the empty text and text that is one
// whole int (after optional leading blanks, with an optional sign) with nothing after it.
class OnlyIntegerValueFormatter {
public:
    static bool IsPartialStringValid(const std::string& partial);
};

}  // namespace velko::client
