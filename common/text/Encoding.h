#pragma once
// Text encodings of binary data: Base64 (RFC 4648) and lower-case hexadecimal.
#include <cstddef>
#include <string>
#include <string_view>

namespace velko {

struct Base64 {
    // Standard alphabet, "=" padding, no line breaks.
    static std::string encode(std::string_view bytes);
    static std::string encode(const void* bytes, size_t n) {
        return encode(std::string_view(static_cast<const char*>(bytes), n));
    }
    // Strict reverse of encode: false (output empty) on a character outside the alphabet, a
    // length that is not a multiple of four, misplaced padding or non-zero padding bits.
    static bool decode(std::string_view text, std::string& bytes);
};

class CHexEncoding {
public:
    // Two lower-case hexadecimal digits per byte.
    static std::string Encode(std::string_view bytes);
    static std::string Encode(const void* begin, const void* end);

    // One byte per pair of digits (either case); an odd last digit is read alone. Decoding
    // stops before the first pair that holds a character that is not a hexadecimal digit.
    static std::string Decode(std::string_view text);
    static std::string Decode(const char* begin, const char* end);
    // Like Decode, but false (output empty) when the text holds anything but hexadecimal digits.
    static bool TryDecode(std::string_view text, std::string& bytes);
};

// 0–15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c);

}  // namespace velko
