/*
 * Implements byte-string helpers for splitting, formatting, escaping, encoding conversion and
 * time. The escaping half works as a pair: EscapeString walks the text one UTF-8 sequence at a
 * time and writes entities and "%<HEX>;" escapes, and UnescapeInto reads both forms back in a
 * single pass. Sequence length comes from a lenient decoder, so stricter checks follow it wherever
 * the exact character matters. The functions keep no state between calls; only TimeTool holds a
 * value, its start time.
 */
#include "common/text/Strings.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/base/Logger.h"
#include "common/text/Encoding.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko {

// --- Splitting and joining -------------------------------------------------------------------

void Split(const char* begin, const char* end, char separator, std::vector<std::string>& pieces) {
    if (!begin || begin >= end) return;
    const char* start = begin;
    for (const char* p = begin; p < end; ++p) {
        if (*p == separator) {
            pieces.emplace_back(start, p);
            start = p + 1;
        }
    }
    // After a trailing separator start equals end, so nothing is added: "a,,b," gives "a", "" and
    // "b".
    if (start < end) pieces.emplace_back(start, end);
}

bool SplitString(const std::string& text, const std::string& separators, std::string& left, std::string& right) {
    if (text.empty() || separators.empty()) return false;
    size_t pos = text.find_first_of(separators);
    if (pos == std::string::npos) return false;
    // left is written before text is read again for right, so left must not be the same string as
    // text.
    left = text.substr(0, pos);
    right = text.substr(pos + 1);
    return true;
}

namespace {
template <class Container>
size_t SplitInto(const std::string& text, const std::string& separators, Container& pieces) {
    // With no separators the whole text is one piece, even when it is empty.
    if (separators.empty()) {
        pieces.push_back(text);
        return pieces.size();
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find_first_of(separators, start);
        if (pos == std::string::npos) {
            // start may equal the text's size here, which substr accepts, so "a;" gives "a" and an
            // empty piece, unlike Split.
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return pieces.size();
}
}  // namespace

size_t SplitString(const std::string& text, const std::string& separators, std::list<std::string>& pieces) {
    return SplitInto(text, separators, pieces);
}

size_t SplitString(const std::string& text, const std::string& separators, std::vector<std::string>& pieces) {
    return SplitInto(text, separators, pieces);
}

void StringListAdd(std::string& list, const char* bytes, size_t count, char separator) {
    // An empty item adds no separator either, so the list never gets an empty entry from here.
    if (count == 0) return;
    if (!list.empty()) list += separator;
    list.append(bytes, count);
}

void chomp(char* text) {
    if (!text) return;
    // Everything after the last line feed goes too: "a\nb" becomes "a". Text without a line feed
    // stays as it is.
    char* last = strrchr(text, '\n');
    if (last) *last = '\0';
}

std::string MapJoin(const std::map<std::string, std::string>& values, char separator, bool hidePasswords) {
    std::string result;
    for (const auto& [key, value] : values) {
        result += key;
        result += '=';
        // Only the exact key "password" is hidden; "Password" or "password2" would show its value.
        if (hidePasswords && key == "password") {
            result += "***<password hidden>***";
        } else {
            result += value;
        }
        // The separator also follows the last pair, so {a:1, b:2} with '&' gives "a=1&b=2&".
        result += separator;
    }
    return result;
}

// --- Formatting -------------------------------------------------------------------------------

std::string IntToString(int value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return buf;
}

std::string LongToString(long value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", value);
    return buf;
}

std::string DateToString(time_t seconds, bool numeric) {
    char buf[64];
    if (numeric) {
        snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(seconds));
        return buf;
    }
    struct tm tm {};
    // localtime_r fills the caller's own struct, so threads do not share a result. tm_year counts
    // from 1900 and tm_mon from 0, hence the additions below.
    localtime_r(&seconds, &tm);
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string FileSizeString(int64_t bytes) {
    char buf[64];
    // The unit is chosen from the byte count before rounding, so 1048575 prints as "1024.0 KB" and
    // not as "1.0 MB". A negative count lands in this branch and prints as bytes.
    if (bytes < 1024) {
        snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    } else if (bytes < 1048576) {
        snprintf(buf, sizeof buf, "%.1f KB", double(bytes) / 1024.0);
    } else if (bytes < 1073741824) {
        snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1048576.0);
    } else {
        snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / 1073741824.0);
    }
    return buf;
}

// --- Escaping ---------------------------------------------------------------------------------

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

// A value below 0x10 gets a single digit, so a line feed is "%A;" and a blank "%20;". Because the
// digit count varies, the ";" is what ends the escape.
void AppendPercentEscape(std::string& out, unsigned char byte) {
    out += '%';
    if (byte >= 0x10) out += kHexUpper[byte >> 4];
    out += kHexUpper[byte & 0xF];
    out += ';';
}

// One byte below 0x80: entities always, percent escapes for controls, the blank and "%".
void AppendAsciiEscaped(std::string& out, unsigned char c, bool escapeControls) {
    switch (c) {
        case '"': out += "&quot;"; return;
        case '&': out += "&amp;"; return;
        case '\'': out += "&apos;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        default: break;
    }
    // "%" is escaped so that text which looks like an escape survives the round trip: "%41;"
    // becomes "%25;41;" and is read back as "%41;", not as "A".
    if (escapeControls && (c < 0x21 || c == '%')) {
        AppendPercentEscape(out, c);
    } else {
        out += char(c);
    }
}

// kNotEscape means the "%" is ordinary text to be copied; kTooBig makes UnescapeInto give up on
// the whole text.
enum class EPercent { kNotEscape, kByte, kTooBig };

// Reads a percent escape at p (which holds "%"). On kByte, *byte holds the value and *next
// points past the ";".
EPercent ReadPercentEscape(const char* p, const char* end, unsigned char* byte, const char** next) {
    const char* q = p + 1;
    unsigned value = 0;
    bool big = false;
    while (q < end && HexDigitValue(*q) >= 0) {
        if (!big) {
            value = value * 16 + unsigned(HexDigitValue(*q));
            // Saturate: a long run of digits must not wrap around into a small value.
            if (value > 255) big = true;
        }
        // Digits are skipped even after the value is too big, because the ";" decides the result:
        // "%1FF;" is kTooBig, but "%1FF" without it is kNotEscape.
        ++q;
    }
    // Covers "%;" with no digits, digits that run to the end of the text, and digits followed by
    // something else.
    if (q == p + 1 || q >= end || *q != ';') return EPercent::kNotEscape;
    if (big) return EPercent::kTooBig;
    *byte = static_cast<unsigned char>(value);
    *next = q + 1;
    return EPercent::kByte;
}

struct SEntity {
    std::string_view name;
    char value;
};
// The names include "&" and ";", so a match consumes the whole entity, and no name is the start of
// another, so their order does not matter.
constexpr SEntity kEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
};

}  // namespace

int DecodeCharFromUtf8String(const char* position, const char* end) {
    if (!position || position >= end) return 0;
    auto lead = static_cast<unsigned char>(*position);
    int n;
    if (lead < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes and cannot lead a sequence.
    if (lead < 0xC0) return -1;
    if (lead < 0xE0) {
        n = 2;
    } else if (lead < 0xF0) {
        n = 3;
    } else if (lead < 0xF8) {
        n = 4;
    } else if (lead < 0xFC) {
        n = 5;
    } else if (lead < 0xFE) {
        n = 6;
    } else {
        return -1;
    }
    // Checked before the loop so that a sequence cut off by end is never read past it.
    if (end - position < n) return -1;
    for (int i = 1; i < n; ++i) {
        auto c = static_cast<unsigned char>(position[i]);
        if (c < 0x80 || c > 0xBF) return -1;
    }
    return n;
}

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        unsigned cp;
        unsigned min;
        // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards only codes above
        // U+10FFFF, so they fall through to the rejection.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (end - p < n) return false;
        for (int i = 1; i < n; ++i) {
            unsigned cc = p[i];
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends
            // as 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below the minimum
        // 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

namespace {

// True when the n bytes at p (a sequence DecodeCharFromUtf8String accepted) are one character an
// XML document may hold: shortest form, no surrogate, at most U+10FFFF, not U+FFFE or U+FFFF.
// Anything else, copied, makes the whole document unreadable to an XML parser.
bool IsXmlCharSequence(const char* p, int n) {
    // Must come before the table lookups, which have entries only up to n = 4, while the decoder
    // also accepts lengths of 5 and 6.
    if (n > 4) return false;
    static constexpr unsigned kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    static constexpr unsigned kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    unsigned cp = static_cast<unsigned char>(p[0]) & kLeadMask[n];
    for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
    return cp >= kShortest[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

std::string EscapeString(std::string_view text, bool escapeControls) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        int n = DecodeCharFromUtf8String(p, end);
        // A sequence the decoder accepts but XML forbids is treated like a broken one, so both
        // take the byte-wise branch.
        if (n > 1 && !IsXmlCharSequence(p, n)) n = -1;
        if (n == 1) {
            AppendAsciiEscaped(out, static_cast<unsigned char>(*p), escapeControls);
            ++p;
        } else if (n > 1) {
            out.append(p, size_t(n));
            p += n;
        } else {
            VLOG(4, "non utf-8 encoding found. Parse char by char from:" << LogText(std::string_view(p, size_t(end - p))));
            // Runs to the end of the text, so valid UTF-8 after the first bad byte is escaped as
            // well: C3 A9 FF C3 A9 keeps its first two bytes and then gives "%FF;%C3;%A9;".
            for (; p < end; ++p) {
                auto c = static_cast<unsigned char>(*p);
                if (c >= 0x80) {
                    AppendPercentEscape(out, c);
                } else {
                    AppendAsciiEscaped(out, c, escapeControls);
                }
            }
        }
    }
    return out;
}

std::string EscapeString(std::string_view text) { return EscapeString(text, true); }

// Gives the same result as EscapeString(text), so blanks become "%20;" here too.
std::string EscapeXmlString(std::string_view text) { return EscapeString(text, true); }

namespace {

// Decodes %XX escapes into out, and the XML entities too when asked. False for an escape above 255:
// the text then stays as it was.
bool UnescapeInto(std::string_view text, bool entities, std::string& out) {
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (*p == '%') {
            unsigned char byte = 0;
            const char* next = nullptr;
            switch (ReadPercentEscape(p, end, &byte, &next)) {
                case EPercent::kByte:
                    out += char(byte);
                    p = next;
                    // Continues the while loop, not the switch, so the copy at the bottom is
                    // skipped.
                    continue;
                case EPercent::kTooBig:
                    // out may already hold part of the text; the callers discard it and return
                    // their input.
                    return false;
                case EPercent::kNotEscape:
                    break;
            }
        } else if (entities && *p == '&') {
            bool matched = false;
            for (const auto& entity : kEntities) {
                // The length test comes first, since the view would otherwise reach past end.
                // Replaced text is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
                if (size_t(end - p) >= entity.name.size() && std::string_view(p, entity.name.size()) == entity.name) {
                    out += entity.value;
                    p += entity.name.size();
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        // Reached by ordinary bytes, by a "%" that starts no escape and by an "&" that starts none
        // of the five entities.
        out += *p++;
    }
    return true;
}

}  // namespace

std::string UnescapeString(std::string_view text) {
    std::string out;
    if (UnescapeInto(text, true, out)) return out;
    VLOG(1, "Invalid format. Escape number bigger than 255 in:" << LogText(text));
    return std::string(text);
}

std::string UnescapePercent(const char* begin, const char* end) {
    std::string out;
    // An empty view may have a null data pointer, which ends here as well.
    if (!begin || begin >= end) return out;
    const std::string_view text(begin, size_t(end - begin));
    if (UnescapeInto(text, false, out)) return out;
    return std::string(text);
}

std::string PercentEncodeQueryComponent(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes of 0x80 and
    // above. Unlike the XML escape there are always two digits and no ";": a blank is "%20" and a
    // line feed "%0A".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string EscapeRegexp(std::string_view text) {
    static constexpr std::string_view kSpecial = "\\*+?|{}[]()^$.#";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // The zero byte needs its own test, because kSpecial is built from a literal and ends
        // before the terminator. "a.b" becomes "a\.b".
        if (c == '\0' || kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// --- Platform strings -------------------------------------------------------------------------

std::string ConvertCfStringToString(std::string_view text, EStringEncoding encoding) {
    // Validating first lets the branches below rely on whole sequences. An empty result can mean
    // failure or simply empty text; the caller cannot tell them apart.
    if (!IsValidUtf8(text)) return {};
    switch (encoding) {
        case kStringEncodingUTF8:
            return std::string(text);
        case kStringEncodingASCII:
            for (char c : text) {
                if (static_cast<unsigned char>(c) >= 0x80) return {};
            }
            return std::string(text);
        case kStringEncodingISOLatin1: {
            std::string out;
            out.reserve(text.size());
            const auto* p = reinterpret_cast<const unsigned char*>(text.data());
            const auto* end = p + text.size();
            while (p < end) {
                if (*p < 0x80) {
                    out += char(*p++);
                } else if ((*p == 0xC2 || *p == 0xC3) && p + 1 < end) {
                    // The leads 0xC2 and 0xC3 cover exactly U+0080 to U+00FF: C3 A9 gives 0xC0 |
                    // 0x29 = 0xE9. Any other lead is a character beyond Latin-1 and empties the
                    // whole result.
                    out += char(((*p & 0x1F) << 6) | (p[1] & 0x3F));
                    p += 2;
                } else {
                    return {};
                }
            }
            return out;
        }
    }
    return {};
}

std::string ConvertCfStringToString(const std::string* text, EStringEncoding encoding) {
    if (!text) return {};
    return ConvertCfStringToString(std::string_view(*text), encoding);
}

std::string ConvertCfStringToFilesystemString(std::string_view text) {
    return ConvertCfStringToString(text, kStringEncodingUTF8);
}

std::string ConvertCfStringToFilesystemString(const std::string* text) {
    if (!text) return {};
    return ConvertCfStringToFilesystemString(std::string_view(*text));
}

// --- Time -------------------------------------------------------------------------------------

double AbsoluteTimeNow() { return platform::Clock().AbsoluteNow(); }

// Both scales count seconds and differ only by a fixed offset, so absolute 0 is the start of 2001
// and earlier times are negative.
double AbsoluteTimeToUnixTime(double absolute) { return absolute + platform::kAbsoluteTimeIntervalSince1970; }

double UnixTimeToAbsoluteTime(double unixTime) { return unixTime - platform::kAbsoluteTimeIntervalSince1970; }

// Elapsed time is a duration, so it is measured on the monotonic clock: a wall-clock change
// during a long share-info generation must not produce a negative or inflated figure.
TimeTool::TimeTool() : m_Start(static_cast<long>(std::floor(platform::Clock().Now()))) {}

// Both readings are rounded down before the subtraction, so the result can be off by just under a
// second: from 10.9 to 11.1 it gives 1, and from 10.0 to 10.9 it gives 0.
long TimeTool::GetElapsedTime() const {
    return static_cast<long>(std::floor(platform::Clock().Now())) - m_Start;
}

}  // namespace velko
