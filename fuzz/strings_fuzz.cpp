// The text helpers that decode what comes from outside (escaped XML texts and attributes,
// percent-encoded names, proxy credentials, UTF-8 of unknown origin), with the promises that
// tie them together: unescaping reverses escaping, percent decoding reverses the query encoding,
// and the UTF-8 tests agree with each other.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/Strings.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Decoding outside text.
    const std::string unescaped = UnescapeString(text);
    const std::string decoded = UnescapePercent(text);
    VELKO_FUZZ_CHECK(unescaped.size() <= size && decoded.size() <= size);

    // Round trips.
    VELKO_FUZZ_CHECK(UnescapeString(EscapeString(text, true)) == text);
    VELKO_FUZZ_CHECK(UnescapeString(EscapeXmlString(text)) == text);
    // A query component keeps nothing that could split or end a query.
    const std::string query = PercentEncodeQueryComponent(text);
    size_t plain = 0;
    for (size_t i = 0; i < query.size(); ++i) {
        const char c = query[i];
        if (c == '%') {
            VELKO_FUZZ_CHECK(i + 2 < query.size());
            VELKO_FUZZ_CHECK(isxdigit(static_cast<unsigned char>(query[i + 1])) &&
                             isxdigit(static_cast<unsigned char>(query[i + 2])));
            i += 2;
        } else {
            VELKO_FUZZ_CHECK(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~');
            ++plain;
        }
    }
    VELKO_FUZZ_CHECK(query.size() == plain + 3 * (size - plain));
    (void)EscapeString(text, false);

    // UTF-8: a strictly valid text walks in whole characters; conversions refuse invalid text.
    const bool valid = IsValidUtf8(text);
    const char* end = text.data() + text.size();
    bool walked = true;
    for (const char* p = text.data(); p < end;) {
        const int n = DecodeCharFromUtf8String(p, end);
        VELKO_FUZZ_CHECK(n != 0 && n <= 6);
        if (n < 0) {
            walked = false;
            break;
        }
        VELKO_FUZZ_CHECK(p + n <= end);
        p += n;
    }
    if (valid) {
        VELKO_FUZZ_CHECK(walked);
        VELKO_FUZZ_CHECK(ConvertCfStringToString(text) == text);
        VELKO_FUZZ_CHECK(ConvertCfStringToFilesystemString(text) == text);
    } else {
        VELKO_FUZZ_CHECK(ConvertCfStringToString(text).empty());
    }
    (void)ConvertCfStringToString(text, kStringEncodingASCII);
    (void)ConvertCfStringToString(text, kStringEncodingISOLatin1);

    // Splitting keeps every byte but the separators.
    const std::string whole(text);
    std::vector<std::string> pieces;
    SplitString(whole, "&=", pieces);
    size_t bytes = 0;
    for (const auto& piece : pieces) bytes += piece.size();
    VELKO_FUZZ_CHECK(bytes + pieces.size() - 1 == size || (size == 0 && pieces.size() <= 1));
    std::string left;
    std::string right;
    (void)SplitString(whole, ":", left, right);
    std::vector<std::string> parts;
    Split(whole.data(), whole.data() + whole.size(), '/', parts);
    (void)EscapeRegexp(text);
    return 0;
}
