#pragma once
// String helpers used throughout the agent: splitting and joining, number and date formatting,
// the escaping every piece of XML we write goes through, regular-expression quoting, conversion
// of platform strings, and a small elapsed-time helper.
//
// Strings are byte strings holding UTF-8 unless a function says otherwise.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velko {

// --- Splitting and joining -------------------------------------------------------------------

// Appends the pieces of [begin, end) between separators. A leading separator and two adjacent
// separators give empty pieces; a trailing separator gives no empty last piece.
void Split(const char* begin, const char* end, char separator, std::vector<std::string>& pieces);

// Splits text at the first byte that is any of separators. False when text or separators is
// empty or no separator occurs (left and right are then untouched).
bool SplitString(const std::string& text, const std::string& separators, std::string& left, std::string& right);

// Appends every piece between separator bytes, empty pieces included, and the piece after the
// last separator. Returns the container's size after appending.
size_t SplitString(const std::string& text, const std::string& separators, std::list<std::string>& pieces);
size_t SplitString(const std::string& text, const std::string& separators, std::vector<std::string>& pieces);

// Appends count bytes to list, preceded by separator when list is not empty.
void StringListAdd(std::string& list, const char* bytes, size_t count, char separator);

// Cuts the zero-terminated string at its last line feed.
void chomp(char* text);

// "key=value<sep>" for every pair in key order; with hidePasswords the value of "password" is
// replaced, so request parameters can be logged.
std::string MapJoin(const std::map<std::string, std::string>& values, char separator, bool hidePasswords);

// --- Formatting -------------------------------------------------------------------------------

std::string IntToString(int value);
std::string LongToString(long value);
// numeric: the decimal seconds; otherwise local time "YYYY-MM-DD hh:mm:ss".
std::string DateToString(time_t seconds, bool numeric);
// "123 B", "1.5 KB", "2.0 MB", "3.1 GB".
std::string FileSizeString(int64_t bytes);

// --- Escaping ---------------------------------------------------------------------------------

// Replaces the five XML special characters by entities; with escapeControls, control bytes,
// the blank and "%" become "%<HEX>;". From the first byte that starts no character an XML
// document may hold (not UTF-8 at all, or an overlong form, a surrogate, a code beyond U+10FFFF,
// U+FFFE or U+FFFF) on, every byte of 0x80 and above is a percent escape, so the result is
// always well-formed XML text and UnescapeString gives the bytes back.
std::string EscapeString(std::string_view text, bool escapeControls);
std::string EscapeString(std::string_view text);
std::string EscapeXmlString(std::string_view text);

// Length (1..6) of the UTF-8 sequence at position; 0 when position is null or not before end;
// -1 when the lead byte cannot start a sequence or a continuation byte is missing or wrong.
// Overlong forms and surrogates are not checked (see IsValidUtf8 for a strict test).
int DecodeCharFromUtf8String(const char* position, const char* end);

// Strict UTF-8 test: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Reverses EscapeString. An escape value above 255 makes the result the input unchanged.
std::string UnescapeString(std::string_view text);
// Decodes percent escapes only; an escape value above 255 returns the input unchanged.
std::string UnescapePercent(const char* begin, const char* end);
inline std::string UnescapePercent(std::string_view text) {
    return UnescapePercent(text.data(), text.data() + text.size());
}

// URL query component: every byte but the unreserved ones (letters, digits, "-._~") becomes
// "%" and two upper-case hexadecimal digits, so "&", "=", "#" and "+" cannot split a query.
std::string PercentEncodeQueryComponent(std::string_view text);

// Quotes the characters \*+?|{}[]()^$.# and the zero byte with a backslash.
std::string EscapeRegexp(std::string_view text);

// --- Platform strings -------------------------------------------------------------------------

// The encodings the agent converts to. Platform strings are held as UTF-8 on Linux.
enum EStringEncoding {
    kStringEncodingUTF8,
    kStringEncodingASCII,
    kStringEncodingISOLatin1,
};

// The string in the given encoding; empty for a null string, for text that is not valid UTF-8,
// or when a character cannot be represented in the encoding.
std::string ConvertCfStringToString(const std::string* text, EStringEncoding encoding = kStringEncodingUTF8);
std::string ConvertCfStringToString(std::string_view text, EStringEncoding encoding = kStringEncodingUTF8);
// File-system representation of a name. Linux file systems store names as the bytes given, so
// this is the UTF-8 text itself (no decomposition); empty for null or invalid UTF-8.
std::string ConvertCfStringToFilesystemString(const std::string* text);
std::string ConvertCfStringToFilesystemString(std::string_view text);

// --- Time -------------------------------------------------------------------------------------

// Wall-clock seconds since 2001-01-01 (the form in which times are stored and sent).
double AbsoluteTimeNow();
// Conversions between seconds since 2001-01-01 and seconds since 1970-01-01.
double AbsoluteTimeToUnixTime(double absolute);
double UnixTimeToAbsoluteTime(double unixTime);

// Measures whole seconds of elapsed time from its construction.
class TimeTool {
public:
    TimeTool();
    long GetElapsedTime() const;

private:
    long m_Start;
};

}  // namespace velko
