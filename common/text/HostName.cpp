/*
 * Decides whether a text can serve as a host, with or without a port, and shortens outside text
 * for log lines. IsAcceptableHostName first tries the whole text as a name or IPv6 literal, and
 * looks for a port only when that fails and the caller allows one.
 */
#include "common/text/HostName.h"

#include <arpa/inet.h>

namespace velko {

namespace {

bool IsDnsName(const std::string& name) {
    if (name.empty() || name.size() > kMaxHostNameLength) return false;
    size_t labelLength = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '.') {
            // An empty label means a leading dot or two dots in a row; a final dot only resets the
            // count and ends the loop.
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       (c == '-' && labelLength > 0);
        if (!allowed || ++labelLength > 63) return false;
    }
    return true;  // a final dot (the root) is allowed
}

bool IsIpv6Literal(const std::string& text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool IsPort(const std::string& text) {
    // Five digits keep value at 99999 or less, so it cannot overflow before the range check.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool IsAcceptableHostName(const std::string& text, bool allowPort) {
    if (text.empty() || text.size() > kMaxHostNameLength) return false;
    // This has to come before the port split, or the last group of "2001:db8::17" would be taken
    // for a port.
    if (IsDnsName(text) || IsIpv6Literal(text)) return true;  // IPv4 literals are DNS-shaped
    if (!allowPort) return false;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || !IsIpv6Literal(text.substr(1, close - 1))) return false;
        if (close + 1 == text.size()) return true;
        // When the colon ends the text, substr starts exactly at the end and yields an empty
        // string, which IsPort refuses.
        return text[close + 1] == ':' && IsPort(text.substr(close + 2));
    }
    // A second colon cannot slip through, because IsDnsName refuses one in the left part.
    size_t colon = text.rfind(':');
    return colon != std::string::npos && IsDnsName(text.substr(0, colon)) && IsPort(text.substr(colon + 1));
}

std::string ShortTextForLog(const std::string& text) {
    constexpr size_t kShown = 64;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c >= 0x7f ? '?' : char(c);
    }
    if (text.size() > kShown) out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace velko
