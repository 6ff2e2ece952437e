/*
 * Converts bytes to Base64 or hexadecimal text and back. The encoders take any bytes and reserve
 * their whole output first. Base64 decoding is all or nothing, while plain hexadecimal decoding
 * keeps what it read before the first bad pair. The pointer overloads check their range, wrap it
 * in a view and hand it to the view overloads; TryDecode looks at the whole text before it lets
 * Decode run.
 */
#include "common/text/Encoding.h"

#include <cstdint>

namespace velko {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexLower[] = "0123456789abcdef";

// Inverse of kBase64Alphabet, so both must change together: 'a' gives 26, '0' gives 52. "=" gives
// -1 like any foreign character, hence decode handles padding before it asks here.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Base64::encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One byte left: its 8 bits fill two digits, the second padded with four zero bits. "a" (0x61)
    // gives the digits 24 and 16, so "YQ==".
    if (n - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool Base64::decode(std::string_view text, std::string& bytes) {
    // The output is emptied before the text is read, so text must not be a view of bytes.
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            // "=" counts as padding only in the last two places of the last group. Elsewhere it
            // falls through to Base64Value and fails, as in "Y===".
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // Padding is only allowed at the very end: "=" followed by a letter is damage.
            if (padding) {
                bytes.clear();
                return false;
            }
            v[k] = Base64Value(c);
            if (v[k] < 0) {
                bytes.clear();
                return false;
            }
        }
        uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        // Bits that the padding leaves over must be zero in the canonical form.
        if ((padding == 1 && (word & 0xFF)) || (padding == 2 && (word & 0xFFFF))) {
            bytes.clear();
            return false;
        }
        bytes += char(word >> 16);
        if (padding < 2) bytes += char((word >> 8) & 0xFF);
        if (padding < 1) bytes += char(word & 0xFF);
    }
    return true;
}

std::string CHexEncoding::Encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
    }
    return out;
}

std::string CHexEncoding::Encode(const void* begin, const void* end) {
    const auto* b = static_cast<const char*>(begin);
    const auto* e = static_cast<const char*>(end);
    // A reversed range must stop here, because the negative difference would turn into a huge
    // size_t below.
    if (!b || e <= b) return {};
    return Encode(std::string_view(b, size_t(e - b)));
}

std::string CHexEncoding::Decode(std::string_view text) {
    std::string out;
    out.reserve((text.size() + 1) / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigitValue(text[i]);
        if (high < 0) break;
        // The lone digit stays in the low half of its byte: the "c" of "abc" becomes 0x0c, not
        // 0xc0.
        if (i + 1 == text.size()) {
            out += char(high);
            break;
        }
        int low = HexDigitValue(text[i + 1]);
        if (low < 0) break;
        out += char(high << 4 | low);
    }
    return out;
}

std::string CHexEncoding::Decode(const char* begin, const char* end) {
    if (!begin || end <= begin) return {};
    return Decode(std::string_view(begin, size_t(end - begin)));
}

// Only the characters are checked, not the length, so "abc" passes and its last digit is read
// alone as in Decode.
bool CHexEncoding::TryDecode(std::string_view text, std::string& bytes) {
    for (char c : text) {
        if (HexDigitValue(c) < 0) {
            bytes.clear();
            return false;
        }
    }
    bytes = Decode(text);
    return true;
}

}  // namespace velko
