/*
 * Turns sizes, durations and speeds into display text and reads numbers out of property-list
 * values and strings. The texts are assembled from localised pieces, so the code around them
 * decides about blanks and plurals. The transfer estimate builds on the interval text, and the
 * integer reader on the floating-point one; nothing is kept between calls.
 */
#include "client/common/Formatting.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "client/common/ProgramConfig.h"
#include "client/common/SettingsDictionary.h"

namespace velko::client {

std::string FileSizeString(int64_t bytes) {
    if (bytes < 0) return "---";
    // The format expects long long, which int64_t need not be on every platform.
    const long long value = bytes;
    if (bytes < 1024) return FormatLocalized("FileSize.Bytes", "%lld B", value);
    if (bytes < 1048576) return FormatLocalized("FileSize.Kbytes", "%.1f KB", double(value) / 1024.0);
    if (bytes < 1073741824) return FormatLocalized("FileSize.Mbytes", "%.1f MB", double(value) / 1048576.0);
    return FormatLocalized("FileSize.Gbytes", "%.1f GB", double(value) / 1073741824.0);
}

// Each piece brings its own trailing blank. 3661 gives "1 hour 1 minute", its last second dropped
// because there is an hour. Negative values meet none of the conditions and give an empty text.
std::string TimeIntervalToString(int64_t seconds) {
    const long long hours = seconds / 3600, rest = seconds % 3600;
    std::string text;
    if (hours == 1) text += LocalizedText("Time.Hour", "1 hour ");
    else if (hours > 1) text += FormatLocalized("Time.XHours", "%lld hours ", hours);
    if (rest >= 60 && rest < 120) text += LocalizedText("Time.Minute", "1 minute ");
    else if (rest >= 120) text += FormatLocalized("Time.XMinutes", "%lld minutes ", rest / 60);
    if (hours == 0) {
        if (rest % 60 == 1) text += LocalizedText("Time.Second", "1 second ");
        else if (rest % 60 > 1) text += FormatLocalized("Time.XSeconds", "%lld seconds ", rest % 60);
    }
    // Removes the last piece's blank, so translations must end in one too or they lose their final
    // byte.
    if (!text.empty()) text.pop_back();
    return text;
}

std::string TimeEstimationToString(int64_t seconds, double bytesPerSecond) {
    // Written as a negation so that NaN also counts as no speed.
    if (!(bytesPerSecond >= 1)) return LocalizedText("TimeEst.NoSpeed", "--- (0 KB per second)");
    std::string text = TimeIntervalToString(seconds);
    if (bytesPerSecond < 1000000) text += FormatLocalized("TimeEst.Kbs", " (%.1f KB per second)", bytesPerSecond / 1000);
    else text += FormatLocalized("TimeEst.Mbs", " (%.1f MB per second)", bytesPerSecond / 1000000);
    return text;
}

namespace {

void AppendPart(std::string& text, int number, const char* unit) {
    const std::string singular = std::string("DateComponents.") + unit;
    const std::string plural = singular + "s";
    // Numbers below 2 take the singular; 3 with "day" looks up "DateComponents.days" and falls
    // back to "days".
    std::string name = number < 2 ? LocalizedText(singular, unit) : LocalizedText(plural, std::string(unit) + "s");
    if (!text.empty()) text += ' ';
    text += std::to_string(number) + " " + name;
}

}  // namespace

std::string DurationString(const SDateComponents& c, bool forcedHours, bool forcedMinutes, bool forcedSeconds) {
    std::string text;
    if (c.year != 0) AppendPart(text, c.year, "year");
    if (c.month != 0) AppendPart(text, c.month, "month");
    if (c.day != 0) AppendPart(text, c.day, "day");
    if (forcedHours || forcedMinutes || text.empty()) {
        if (c.hour != 0 && (forcedHours || text.empty())) AppendPart(text, c.hour, "hour");
        // Emptiness is tested again after the hour: 3 hours 5 minutes unforced gives "3 hours",
        // while 5 minutes alone gives "5 minutes". Forcing does not show a part that is 0.
        if (c.minute != 0 && (forcedMinutes || text.empty())) AppendPart(text, c.minute, "minute");
    }
    if (!forcedSeconds && !text.empty()) return text;
    if (c.second != 0) AppendPart(text, c.second, "second");
    return text;
}

std::string HexEncodeBytes(const void* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0xF];
    }
    return text;
}

double DoubleValue(plist_t value) {
    // A null value is mapped to PLIST_NONE before the library is asked, and so ends in the default
    // case.
    switch (value ? plist_get_node_type(value) : PLIST_NONE) {
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(value, &real);
            return real;
        }
        case PLIST_UINT:
            return static_cast<double>(IntegerOfNode(value));
        case PLIST_BOOLEAN:
            return static_cast<double>(IntegerOfNode(value));
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            double number = text ? std::strtod(text, nullptr) : 0;
            // The library allocates this copy and the caller must free it.
            free(text);
            return number;
        }
        default:
            return 0;
    }
}

int IntValue(plist_t value) {
    double number = DoubleValue(value);
    if (value && plist_get_node_type(value) == PLIST_UINT) number = static_cast<double>(IntegerOfNode(value));
    // The negated test catches NaN, which gives 0, as well as values at or below INT_MIN. Clamping
    // is needed because converting an out-of-range double to int is undefined; 3e9 becomes
    // INT_MAX.
    if (!(number > INT_MIN)) return number != number ? 0 : INT_MIN;
    if (number >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(number);
}

std::string GetCurrentDate() {
    time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) return std::string();
    char text[128];
    size_t n = strftime(text, sizeof text, "%x %R", &local);
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the
    // length decides and the result is then empty.
    return std::string(text, n);
}

int64_t LongValue(const std::string& text) {
    errno = 0;
    // Numbers beyond 64 bits come back as the nearest limit, LLONG_MAX or LLONG_MIN.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value;
}

bool OnlyIntegerValueFormatter::IsPartialStringValid(const std::string& partial) {
    if (partial.empty()) return true;
    size_t i = 0;
    while (i < partial.size() && std::isspace(static_cast<unsigned char>(partial[i]))) ++i;
    if (i < partial.size() && (partial[i] == '+' || partial[i] == '-')) ++i;
    const size_t digits = i;
    while (i < partial.size() && std::isdigit(static_cast<unsigned char>(partial[i]))) ++i;
    // Refuses a sign without digits, such as "-", and trailing characters, as in "12a".
    if (i == digits || i != partial.size()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long long value = std::strtoll(partial.c_str(), nullptr, 10);
    // 2147483647 passes and 2147483648 does not; ERANGE covers texts too long even for 64 bits.
    return errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
}

}  // namespace velko::client
