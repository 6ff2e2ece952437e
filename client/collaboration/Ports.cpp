/*
 * Reads typed values out of an event's string map and splits popup links into their fields.
 * Missing or malformed input gives a fallback, an empty text or nullopt, never an exception of its
 * own.
 */
#include "client/collaboration/Ports.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velko::collab {

const std::string& Value(const TEventValues& event, const char* key) {
    // Never freed, so the reference returned for an absent key stays valid even during program
    // exit.
    static const std::string* const empty = new std::string();
    auto it = event.find(key);
    return it == event.end() ? *empty : it->second;
}

bool HasValue(const TEventValues& event, const char* key) { return event.count(key) != 0; }

int IntValue(const TEventValues& event, const char* key, int fallback) {
    auto it = event.find(key);
    if (it == event.end() || it->second.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    // Rejects text without digits and text with anything after them, such as "12a".
    if (end == it->second.c_str() || *end != '\0') return fallback;
    if (value < INT_MIN) return INT_MIN;
    if (value > INT_MAX) return INT_MAX;
    return static_cast<int>(value);
}

std::optional<SPopupAction> ParsePopupLink(const std::string& text) {
    const size_t first = text.find(':');
    if (first == std::string::npos) return std::nullopt;
    const size_t last = text.rfind(':');
    if (last == first) return std::nullopt;
    // Searching from the end leaves extra colons to the path: "p:/a:b:9:open" gives path "/a:b",
    // type "9" and action "open". With only three fields this colon is the first one, and the text
    // is refused.
    const size_t beforeLast = text.rfind(':', last - 1);
    if (beforeLast == first) return std::nullopt;
    SPopupAction parts;
    parts.prefix = text.substr(0, first);
    parts.path = text.substr(first + 1, beforeLast - first - 1);
    parts.type = text.substr(beforeLast + 1, last - beforeLast - 1);
    parts.action = text.substr(last + 1);
    return parts;
}

}  // namespace velko::collab
