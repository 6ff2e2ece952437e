/*
 * Turns outside data into bounded log output. LogText settles the cut first, then escapes the
 * bytes before it and adds the whole size if some were left out; LogHexdump bounds a dump in the
 * same way. The limit counts input bytes, and an escaped byte can take four characters.
 */
#include "common/text/LogText.h"

#include <cstdio>

#include "common/base/Logger.h"

namespace velko {

namespace {

std::string Cut(size_t total) { return "\xE2\x80\xA6 (" + std::to_string(total) + " bytes)"; }

}  // namespace

std::string LogText(std::string_view text, size_t limit) {
    size_t end = text.size() <= limit ? text.size() : limit;
    // Back up to the start of a UTF-8 sequence the limit would split (at most 3 bytes).
    for (size_t back = 0; end < text.size() && end > 0 && back < 3 &&
                          (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++back)
        --end;
    std::string out;
    out.reserve(end + 32);
    char escape[8];
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control (NEL, U+0085, breaks lines in some viewers) as its two bytes.
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
            // Stepping i here consumes the second byte, so the loop does not write it again.
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[++i]));
            out += escape;
        } else {
            out += char(c);
        }
    }
    if (end < text.size()) out += Cut(text.size());
    return out;
}

std::string LogText(const CBuffer& bytes, size_t limit) {
    if (bytes.Empty()) return {};
    return LogText(std::string_view(reinterpret_cast<const char*>(bytes.Data()), bytes.Size()), limit);
}

void LogHexdump(int level, const void* data, size_t size, size_t limit) {
    const size_t shown = size <= limit ? size : limit;
    TraceHexdump(level, data, unsigned(shown));
    if (shown < size) VLOG(level, "   " << Cut(size));
}

}  // namespace velko
