#pragma once
// What comes from outside (the service's payloads, texts and error details, other programs'
// input) reaches a log line only through these helpers. They bound it, so a peer cannot turn one
// message into a log line of hundreds of MiB (each line is composed in memory, sent to syslog and
// written whole), and they escape control bytes, so a CR or LF in a peer's text cannot start a
// forged line of its own. Any thread; no state.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/Buffer.h"

namespace velko {

// Outside text logged at most this many bytes; a hex dump shows at most kLogDumpLimit bytes.
inline constexpr size_t kLogTextLimit = 4096;
inline constexpr size_t kLogDumpLimit = 1024;

// The text for a log line: bytes up to limit, "\\" as "\\\\", CR, LF and tab as "\\r", "\\n",
// "\\t", every other control byte (C0, DEL, and the C1 controls as UTF-8 writes them) as "\\xNN";
// other bytes as they are, so UTF-8 stays readable. A longer text is cut at limit (never inside a
// UTF-8 sequence) and followed by "… (N bytes)" with its whole size.
std::string LogText(std::string_view text, size_t limit = kLogTextLimit);
// The unread bytes of a buffer, without copying the whole of them first.
std::string LogText(const CBuffer& bytes, size_t limit = kLogTextLimit);

// TraceHexdump of at most limit bytes, then "   … (N bytes)" when the data was longer. The caller
// tests the level, as for TraceHexdump.
void LogHexdump(int level, const void* data, size_t size, size_t limit = kLogDumpLimit);
inline void LogHexdump(int level, const CBuffer& bytes, size_t limit = kLogDumpLimit) {
    LogHexdump(level, bytes.Data(), bytes.Size(), limit);
}

}  // namespace velko
