#pragma once
// What a message popup shows, read from a "show_message" event's pairs (or from the tray's own
// requests). Any program on the session bus can post "show_message", so what it carries is
// bounded here, before a popup or a notification server ever sees it: the text is cut to
// kMaxMessageText characters, the time-out clamped to [0, kMaxTimeoutSeconds], and an icon
// address kept only when it is https and of a sane length (the image itself is bounded by
// kMaxIconBytes when fetched).
//
// Any thread; pure functions.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velko::statusapp::ui {

// An event's string pairs, in the order they are given.
using TPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxMessageText = 2000;        // characters (code points)
inline constexpr double kMaxTimeoutSeconds = 86400.0;  // one day
inline constexpr double kDefaultMessageTimeout = 8.0;  // seconds, when "timeout" is missing
inline constexpr size_t kMaxIconUrl = 2048;            // bytes of the address
inline constexpr size_t kMaxIconBytes = 256 * 1024;    // bytes of the fetched image
// "own-icon:update_available": a picture the program draws itself (client/common/ui/SupportImages.h,
// without the appearance's suffix), never fetched.
inline constexpr char kOwnIconScheme[] = "own-icon:";

struct SMessageContent {
    std::string messageId;  // "id", or "text" + "urlText" when "id" is empty
    std::string text;
    double timeout = kDefaultMessageTimeout;
    std::string linkText;  // empty: no button and no separator line
    std::string link;
    std::string iconUrl;  // empty: the application's own icon
    bool operator==(const SMessageContent&) const = default;
};

// The value of the first pair with this key; empty when missing.
std::string PairValue(const TPairs& pairs, const std::string& key);
bool HasPair(const TPairs& pairs, const std::string& key);

// The message identifier: "id" when not empty, else "text" followed by the literal "urlText".
// Bounded like the text, so an oversized text cannot make an oversized key.
std::string MessageIdentifier(const TPairs& pairs);
// The message identifier when "hide" is "1", else empty.
std::string MessageIdentifierForHiding(const TPairs& pairs);

SMessageContent MessageContentFromPairs(const TPairs& pairs);

// The first kMaxMessageText code points of UTF-8 text, never cutting a character in two.
std::string BoundedText(const std::string& text, size_t maxCodePoints = kMaxMessageText);
// A number of seconds read from text, clamped to [0, kMaxTimeoutSeconds]; fallback when the
// text is not a number (or not finite).
double ClampedTimeout(const std::string& text, double fallback);
// The address when it is an https address without spaces or control characters and at most
// kMaxIconUrl long, or names one of the program's own drawn pictures (kOwnIconScheme and a name
// of letters, digits and "_", at most 64 long); else empty.
std::string AcceptedIconUrl(const std::string& url);

// The pairs the tray's own showMessage variants build: "text", "timeout" ("%f"), "url-text",
// "url-link", "icon-url" in that order; the first missing (null) argument ends the list, so a
// message without link text loses its link and icon too.
TPairs MessagePairs(const char* text, const double* timeout, const char* linkText, const char* link,
                    const char* iconUrl);

}  // namespace velko::statusapp::ui
