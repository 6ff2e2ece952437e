/*
 * Turns the agent's requests into XML text and the service's replies back into maps or result
 * codes. Requests and reply lists pass through string maps: GenerateRequestXml writes one, and
 * ParseParameters and ParseResponse add to the caller's. Error replies take a separate path, where
 * ParseErrorResponse splits off the code and looks it up. LoggableResponse cuts entries much as
 * ParseResponse does, but only to mask values for the log.
 */
#include "Agent/sync/engine/RequestTexts.h"

#include <cstring>

#include "Agent/sync/common/ServerResponseCode.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "common/data/RequestParameters.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::sync {

std::string GenerateRequestXml(const char* name, const std::map<std::string, std::string>& params) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<request id=\"";
    out += name;
    out += "\"><parameters>";
    const std::string* entropy = nullptr;
    for (const auto& [key, value] : params) {
        // Held back because the map's order would put it before names such as "z". The pointer
        // stays valid since params is not changed here.
        if (key == "entropy") {
            entropy = &value;
            continue;
        }
        out += "<" + key + ">" + EscapeXmlString(value) + "</" + key + ">\n";
    }
    if (entropy && !entropy->empty()) out += "<entropy>" + *entropy + "</entropy>\n";
    out += "</parameters>\n</request>\n";
    return out;
}

bool ParseParameters(std::map<std::string, std::string>& params, const std::string& text) {
    std::map<std::string, std::string> read;
    // Reading into a map of its own keeps params untouched when the document turns out bad.
    if (!ParseRequestParameters(text, read)) return false;
    for (auto& [key, value] : read) params[key] = std::move(value);
    return true;
}

bool ParseResponse(std::map<std::string, std::string>& params, const std::string& text) {
    size_t p = 0;
    while (p < text.size()) {
        // Starting at p + 1 lets a key begin with a colon: ":a:1" gives key ":a" and value "1".
        const size_t colon = text.find(':', p + 1);
        if (colon == std::string::npos) return false;
        const size_t comma = text.find(',', colon + 1);
        if (comma == std::string::npos) {
            params[text.substr(p, colon - p)] = text.substr(colon + 1);
            return true;
        }
        // With "a:1,b:2:3" the colon is at 1 and the comma at 3, so "a" gets the one character "1"
        // and p becomes 4. The last entry has no comma and takes the rest, "2:3".
        params[text.substr(p, colon - p)] = text.substr(colon + 1, comma - colon - 1);
        p = comma + 1;
    }
    return true;
}

std::string LoggableResponse(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t p = 0;
    while (p <= text.size()) {
        size_t comma = text.find(',', p);
        if (comma == std::string::npos) comma = text.size();
        const std::string_view entry(text.data() + p, comma - p);
        const size_t colon = entry.size() > 1 ? entry.find(':', 1) : std::string_view::npos;
        if (colon != std::string_view::npos && IsSecretName(entry.substr(0, colon))) {
            out.append(entry.substr(0, colon + 1));
            out += "***";
        } else {
            out.append(entry);
        }
        if (comma == text.size()) break;
        out += ',';
        p = comma + 1;
    }
    // Masking comes before the length bound, so a long secret shrinks to three stars and does not
    // use up the limit.
    return LogText(out);
}

const char* ParseErrorResponse(const std::string& text, bool* known) {
    if (known) *known = true;
    // Must be tested before the split, which would look up "SRV_OK" and report an unknown code.
    if (text == "SRV_OK;working") return RESPONSE_TRY_LATER;
    const size_t semicolon = text.find(';');
    if (semicolon == std::string::npos) {
        if (known) *known = false;
        VLOG(1, "Cannot parse error response [" << LogText(text) << "] -> return " << RESPONSE_INVALID_PARAMETER);
        return RESPONSE_INVALID_PARAMETER;
    }
    const std::string code = text.substr(0, semicolon);
    const char* result = GetServerResponseCode(code);
    // The lookup gives the same constant for an unknown code and for a real INVALID_PARAMETER;
    // only the text of the code tells them apart.
    if (known && result == RESPONSE_INVALID_PARAMETER && code != RESPONSE_INVALID_PARAMETER) *known = false;
    return result;
}

}  // namespace velko::sync
