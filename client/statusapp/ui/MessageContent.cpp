/*
 * Turns an event's string pairs into the fields of a popup, and builds such pairs from plain
 * arguments. MessageContentFromPairs looks up each key with PairValue and sends most values
 * through a helper that cuts, clamps or filters them. MessagePairs writes the same keys, so both
 * sources of messages are read by one path. No call keeps state, and a missing key reads as an
 * empty string.
 */
#include "client/statusapp/ui/MessageContent.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velko::statusapp::ui {

std::string PairValue(const TPairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return {};
}

bool HasPair(const TPairs& pairs, const std::string& key) {
    for (const auto& p : pairs)
        if (p.first == key) return true;
    return false;
}

// The cut falls on the first byte of the character after the last one kept, so that one keeps all
// its bytes: with a limit of 1, the bytes C3 A9 61 come back as C3 A9.
std::string BoundedText(const std::string& text, size_t maxCodePoints) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == maxCodePoints) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

// Never empty: without id and text the suffix remains, so an empty answer from
// MessageIdentifierForHiding can only mean that hiding was not asked for.
std::string MessageIdentifier(const TPairs& pairs) {
    std::string id = PairValue(pairs, "id");
    if (!id.empty()) return BoundedText(id);
    return BoundedText(PairValue(pairs, "text")) + "urlText";
}

std::string MessageIdentifierForHiding(const TPairs& pairs) {
    if (PairValue(pairs, "hide") != "1") return {};
    return MessageIdentifier(pairs);
}

double ClampedTimeout(const std::string& text, double fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // NaN would fail both comparisons below and come out unclamped, so it must be caught first.
    // Trailing characters are ignored: "5s" gives 5.
    if (end == text.c_str() || std::isnan(value)) return fallback;
    if (value < 0) return 0;
    if (value > kMaxTimeoutSeconds) return kMaxTimeoutSeconds;
    return value;
}

std::string AcceptedIconUrl(const std::string& url) {
    const std::string own = kOwnIconScheme;
    if (url.compare(0, own.size(), own) == 0) {
        const std::string name = url.substr(own.size());
        if (name.empty() || name.size() > 64) return {};
        for (unsigned char c : name)
            if (!std::isalnum(c) && c != '_') return {};
        return url;
    }
    static const std::string kScheme = "https://";
    if (url.size() <= kScheme.size() || url.size() > kMaxIconUrl) return {};
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return {};
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return {};
    return url;
}

SMessageContent MessageContentFromPairs(const TPairs& pairs) {
    SMessageContent c;
    c.messageId = MessageIdentifier(pairs);
    c.text = BoundedText(PairValue(pairs, "text"));
    c.timeout = ClampedTimeout(PairValue(pairs, "timeout"), kDefaultMessageTimeout);
    c.linkText = BoundedText(PairValue(pairs, "url-text"), 200);
    c.link = PairValue(pairs, "url-link");
    c.iconUrl = AcceptedIconUrl(PairValue(pairs, "icon-url"));
    return c;
}

TPairs MessagePairs(const char* text, const double* timeout, const char* linkText, const char* link,
                    const char* iconUrl) {
    TPairs pairs;
    if (!text) return pairs;
    pairs.emplace_back("text", text);
    if (!timeout) return pairs;
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%f", *timeout);
    pairs.emplace_back("timeout", seconds);
    if (!linkText) return pairs;
    pairs.emplace_back("url-text", linkText);
    if (!link) return pairs;
    pairs.emplace_back("url-link", link);
    if (!iconUrl) return pairs;
    pairs.emplace_back("icon-url", iconUrl);
    return pairs;
}

}  // namespace velko::statusapp::ui
