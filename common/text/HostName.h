#pragma once
// Host names that come from the service (login redirects, cluster settings) become connection
// targets and are stored in the account's settings files: only a plain host name or IP literal
// is taken, never a blank, a control character or a megabyte of text.
#include <string>

namespace velko {

inline constexpr size_t kMaxHostNameLength = 253;

// True for a DNS name (dot-separated labels of 1 to 63 letters, digits, '-' and '_', not starting
// with '-', an optional final dot), an IPv4 literal or an IPv6 literal, at most 253 bytes. With
// allowPort the host may be followed by ":port" (1 to 65535), an IPv6 literal then in brackets.
bool IsAcceptableHostName(const std::string& text, bool allowPort = false);

// Outside text for a log line: at most 64 bytes, control and non-ASCII bytes as '?', and the
// whole length when it was cut.
std::string ShortTextForLog(const std::string& text);

}  // namespace velko
