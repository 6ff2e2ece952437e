// The texts of the sync requests: the service's request documents, its reply lists and its error
// replies through the agent's readers, and the agent's own request documents read back.
//
// The input is, at once, a text for each reader and a parameter map: NUL-separated fields taken
// as name, value, name, value, ...; an odd last field is an "entropy" value. Names are made from
// the field's bytes in the alphabet of the agent's own parameter names (the writer takes names as
// they are), values are any bytes. Whatever a reader is given, it keeps its promises:
// - ParseParameters adds to the map or, refusing, leaves it as it was;
// - ParseResponse stores keys of at least one character whose only colon may be the first, and
//   values without a comma;
// - ParseErrorResponse gives a constant of the recognised table, and says the code was known only
//   when it was;
// - the request document of any map reads back as that map, added to what the reader's map held;
//   a non-empty "entropy" stands last, as it is.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using Params = std::map<std::string, std::string>;

namespace {

// Lower-case letters, digits, "_", "-" and "." after a letter: names no XML reader refuses.
std::string NameOf(const std::string& field) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_-.";
    std::string name = "p";
    for (unsigned char c : field) name += kAlphabet[c % (sizeof(kAlphabet) - 1)];
    return name;
}

bool IsTableCode(const char* code) {
    for (const char* const* entry = sync::ServerResponseCodes; *entry; ++entry) {
        if (*entry == code) return true;
    }
    return false;
}

void CheckParameters(const std::string& text) {
    const Params before{{"Kept", "1"}};
    Params params = before;
    if (!sync::ParseParameters(params, text)) {
        VELKO_FUZZ_CHECK(params == before);
        return;
    }
    VELKO_FUZZ_CHECK(params.count("Kept") == 1);
}

void CheckResponse(const std::string& text) {
    Params params;
    (void)sync::ParseResponse(params, text);
    for (const auto& [key, value] : params) {
        VELKO_FUZZ_CHECK(!key.empty());
        VELKO_FUZZ_CHECK(key.find(':', 1) == std::string::npos);
        VELKO_FUZZ_CHECK(value.find(',') == std::string::npos);
    }
}

void CheckErrorResponse(const std::string& text) {
    bool known = false;
    const char* code = sync::ParseErrorResponse(text, &known);
    VELKO_FUZZ_CHECK(IsTableCode(code));
    const size_t semicolon = text.find(';');
    if (text == "SRV_OK;working") {
        VELKO_FUZZ_CHECK(code == sync::RESPONSE_TRY_LATER && known);
    } else if (semicolon == std::string::npos) {
        VELKO_FUZZ_CHECK(code == sync::RESPONSE_INVALID_PARAMETER && !known);
    } else {
        VELKO_FUZZ_CHECK(known == (text.compare(0, semicolon, code) == 0));
    }
}

void CheckRoundTrip(const std::vector<std::string>& fields) {
    Params written;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) written[NameOf(fields[i])] = fields[i + 1];
    const std::string document = sync::GenerateRequestXml("cl_sync_fuzz", written);
    Params read{{"Kept", "1"}};
    VELKO_FUZZ_CHECK(sync::ParseParameters(read, document));
    Params expected = written;
    expected["Kept"] = "1";
    VELKO_FUZZ_CHECK(read == expected);

    if (fields.size() % 2 == 0) return;
    const std::string& entropy = fields.back();
    written["entropy"] = entropy;
    const std::string withEntropy = sync::GenerateRequestXml("cl_sync_fuzz", written);
    const std::string tail = "</parameters>\n</request>\n";
    if (entropy.empty()) {
        VELKO_FUZZ_CHECK(withEntropy == document);
    } else {
        VELKO_FUZZ_CHECK(withEntropy == document.substr(0, document.size() - tail.size()) + "<entropy>" + entropy +
                                            "</entropy>\n" + tail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckParameters(text);
    CheckResponse(text);
    CheckErrorResponse(text);

    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
        fields.push_back(text.substr(start, nul - start));
    }
    fields.push_back(text.substr(start));
    CheckRoundTrip(fields);
    return 0;
}
