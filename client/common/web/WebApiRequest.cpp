/*
 * Turns a command into the URL of its GET. The command functions return ordered key and value
 * pairs in raw form, and WebApiCommandUrl encodes them while joining, so callers must not encode
 * values themselves or they would be encoded twice. The login passhash and the links to service
 * pages are also made here. No function keeps state between calls.
 */
#include "client/common/web/WebApiRequest.h"

#include <openssl/sha.h>
#include <strings.h>

#include "common/config/Configuration.h"
#include "common/system/DesktopOpen.h"
#include "common/text/Encoding.h"

namespace velko::web {

// Works on bytes, not characters: C3 A9 becomes "%C3%A9". The unsigned type matters, because a
// negative char shifted right would index before kHex. The reserve covers the worst case of three
// characters per byte.
std::string EncodeHttpParameter(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string ApiBaseUrl(const std::string& apiServerName) {
    return apiServerName.find("://") != std::string::npos ? apiServerName : "https://" + apiServerName;
}

// The base and the client id go in unencoded, so the base must come without a trailing slash or a
// query.
std::string WebApiCommandUrl(const std::string& baseUrl, const TWebApiParameters& parameters) {
    std::string url = baseUrl + "/VelkoWebApi?clientId=" + kWebApiClientId;
    for (const auto& [key, value] : parameters) url += "&" + EncodeHttpParameter(key) + "=" + EncodeHttpParameter(value);
    return url;
}

TWebApiParameters VerifyAccountCommand(const std::string& username, const std::string& password) {
    return {{"command", "verifyAccount"}, {"username", username}, {"password", password}};
}

TWebApiParameters BeginSsoForRcidCommand(const std::string& rcid) {
    return {{"command", "beginSsoForRCID"}, {"rcId", rcid}};
}

TWebApiParameters CreateOnetimeTokenCommand(const std::string& rcid) {
    return {{"command", "createOnetimeToken"}, {"rcId", rcid}};
}

CResult<TWebApiParameters> GenerateLoginTicketCommand(const std::string& rcid, const std::string& passhash,
                                                      const std::string& ssoAuthToken) {
    // The two flags are equal when both strings are empty or both are set, the two cases to
    // refuse. Past this line exactly one is non-empty, so testing the token alone picks the right
    // parameter.
    if (passhash.empty() == ssoAuthToken.empty())
        return SError{"ask for a login ticket",
                      passhash.empty() ? "neither a passhash nor a single-sign-on token" : "both a passhash and a token",
                      0};
    TWebApiParameters parameters{{"command", "generateLoginTicketFromSecret"}, {"rcId", rcid}};
    if (!ssoAuthToken.empty()) parameters.emplace_back("ssoAuthToken", ssoAuthToken);
    else parameters.emplace_back("passhash", passhash);
    return parameters;
}

// The key is "rcid" here but "rcId" in the commands above; keys are sent exactly as spelled.
TWebApiParameters GetAgentStateCommand(const std::string& rcid, const std::string& secret) {
    return {{"command", "getAgentState"}, {"rcid", rcid}, {"secret", secret}};
}

TWebApiParameters GetEulaLinksCommand(const std::string& userId) {
    return {{"command", "getEulaLinks"}, {"partnerid", "zmr"}, {"userId", userId}};
}

TWebApiParameters GetSupportInfoCommand(const std::string& userId) {
    return {{"command", "getSupportInfo"}, {"userid", userId.empty() ? "0" : userId}};
}

std::string PassHashFromToken(const std::string& authenticationKey, const std::string& token) {
    // Joined without a separator, so the split between key and token does not affect the digest.
    const std::string text = authenticationKey + token;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return CHexEncoding::Encode(digest, digest + sizeof digest);
}

std::string WithSourceRcid(const std::string& url, const std::string& rcid) {
    // Written as i + 4 <= size because size - 4 would wrap around for a URL shorter than four
    // characters. The match may lie anywhere in the URL, and "sourcercid" contains it too, so a
    // second call adds nothing.
    for (size_t i = 0; i + 4 <= url.size(); ++i)
        if (strncasecmp(url.c_str() + i, "rcid", 4) == 0) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "sourcercid=" + EncodeHttpParameter(rcid);
}

bool OpenServicePage(const std::string& url, const std::string& rcid) { return OpenWebUrl(WithSourceRcid(url, rcid)); }

}  // namespace velko::web
