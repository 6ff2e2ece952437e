/*
 * Keeps a lookup table of public links by file id and builds signed paths for direct links. The
 * list subscribes to sync events when constructed, and each accepted event replaces the whole
 * table that lookups read. The direct-link functions share no state with the list: one reads and
 * checks the key from the server settings, the other takes that key as an argument and signs the
 * user and file ids with HMAC-SHA1.
 */
#include "client/common/web/PublicLinks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/base/Logger.h"
#include "common/config/PropertyList.h"
#include "common/data/Json.h"
#include "common/data/Loggable.h"
#include "common/text/Encoding.h"
#include "common/text/LogText.h"

namespace velko::web {

namespace {

constexpr size_t kDirectLinkKeyBytes = 10;

// Integers are turned into decimal text, so an id sent as 42 or as "42" yields the same string. An
// absent member or another type yields an empty string.
std::string StringMember(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return {};
    if (it->value.IsString()) return std::string(it->value.GetString(), it->value.GetStringLength());
    if (it->value.IsInt64()) return std::to_string(it->value.GetInt64());
    return {};
}

int64_t IntMember(const rapidjson::Value& object, const char* name, int64_t defaultValue) {
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : defaultValue;
}

// IsInt holds only for values that fit 32 bits, so 3000000000 gives 0, just like a missing member.
int32_t Int32Member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

bool BoolMember(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

// A whole decimal number within [low, high].
std::optional<int64_t> IdNumber(const std::string& text, int64_t low, int64_t high) {
    // Twenty characters fit the longest int64 text, 19 digits and a minus sign.
    if (text.empty() || text.size() > 20) return std::nullopt;
    size_t p = text[0] == '-' ? 1 : 0;
    if (p == text.size()) return std::nullopt;
    // strtoll alone would accept leading spaces, a plus sign or trailing text; checking each
    // character first rules these out.
    for (size_t i = p; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // strtoll leaves errno alone on success, so an old ERANGE must be cleared. Twenty nines pass
    // the length check and are caught here.
    errno = 0;
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < low || value > high) return std::nullopt;
    return int64_t(value);
}

}  // namespace

CPublicLinksList::CPublicLinksList(IAgentEventPort& port) : m_Port(port) {
    // The callback captures this, so the registration must not outlive the object; the destructor
    // ends it.
    m_Port.RegisterTarget(this, "sync_response", [this](const TAgentEvent& event) { HandlePublicLinksList(event); });
}

CPublicLinksList::~CPublicLinksList() { m_Port.UnregisterTarget(this); }

// The value -2 means no expiry. Others are divided by 1000, so 1999 gives 1 and -1 gives 0, which
// is still an expiry.
std::optional<int64_t> PublicLinkExpiry(int64_t expireAtMs) {
    if (expireAtMs == -2) return std::nullopt;
    return expireAtMs / 1000;  // truncates toward zero
}

void CPublicLinksList::HandlePublicLinksList(const TAgentEvent& event) {
    auto command = event.find("command"), items = event.find("items"), lid = event.find("lid");
    if (command == event.end() || command->second != "sync-lists" || items == event.end() || lid == event.end() ||
        lid->second != "publicLinks")
        return;
    rapidjson::Document document;
    if (!json::Parse(document, items->second) || !document.IsArray()) {
        VLOG(1, "ERROR: Error parsing JSON: the public links are not a JSON array: " << LoggableJsonText(items->second));
        return;
    }
    // Clearing waits until parsing has succeeded, so a malformed payload keeps the previous links,
    // while an empty array removes them all.
    m_Links.clear();
    for (const rapidjson::Value& element : document.GetArray()) {
        auto details = element.IsObject() ? element.FindMember("linkdetails") : rapidjson::Value::ConstMemberIterator();
        // The IsObject test must come first, since MemberEnd may only be called on an object. A
        // bad element is skipped without dropping the rest.
        if (!element.IsObject() || details == element.MemberEnd() || !details->value.IsObject()) {
            VLOG(1, "ERROR: Not valid link details for public link: " << LoggableJson(element));
            continue;
        }
        const std::string fileId = StringMember(element, "fid");
        if (fileId.empty()) continue;
        const rapidjson::Value& d = details->value;
        SPublicLink link;
        link.fileId = fileId;
        link.url = StringMember(d, "url");
        link.password = StringMember(d, "pwd");
        link.downloadMode = StringMember(d, "downloadMode");
        link.upload = StringMember(d, "upload");
        // The default of -2 makes a missing or non-integer expiry read as none.
        link.expireAt = PublicLinkExpiry(IntMember(d, "expireAt", -2));
        link.expireCount = Int32Member(d, "expireAccessCount");
        link.directLink = BoolMember(d, "directLink");
        link.accessCount = Int32Member(d, "accessCount");
        // If a file id occurs twice, the later element wins.
        m_Links[fileId] = std::move(link);
    }
}

// The pointer refers into the map and lasts only until the next accepted list clears it; null
// means no link is known.
const SPublicLink* CPublicLinksList::PublicLinkForFileId(const std::string& fileId) const {
    auto it = m_Links.find(fileId);
    return it == m_Links.end() ? nullptr : &it->second;
}

CResult<std::string> DirectLinkKeyFromServerSettings(const std::string& configurationFolder) {
    const std::string context = "read the direct-link key of the server settings";
    config::CPropertyReader serverInfo(configurationFolder + "/server_info.plist");
    std::string hex;
    if (!serverInfo.Get("direct_link_key", hex) || hex.empty())
        return SError{context, "no \"direct_link_key\" in server_info.plist: direct links are off", 0};
    std::string key;
    if (!CHexEncoding::TryDecode(hex, key) || key.size() != kDirectLinkKeyBytes || hex.size() % 2)
        return SError{context, "\"direct_link_key\" is not 20 hexadecimal digits", 0};
    return key;
}

CResult<std::string> DirectLinkPath(const std::string& userId, const std::string& fileId, const std::string& key) {
    const std::string context = "make the direct link of file " + LogText(fileId);
    if (key.empty()) return SError{context, "no direct-link key", 0};
    const std::optional<int64_t> user = IdNumber(userId, INT32_MIN, INT32_MAX);
    const std::optional<int64_t> file = IdNumber(fileId, INT64_MIN, INT64_MAX);
    if (!user || !file) return SError{context, "the user id or file id is not a number of its size", 0};

    unsigned char message[12];
    // Negative ids wrap to two's complement, so -1 is signed and printed as ffffffff.
    const uint32_t u = uint32_t(int32_t(*user));
    const uint64_t f = uint64_t(*file);
    // Shifting writes the most significant byte first on any host: user 258 becomes 00 00 01 02,
    // followed by eight bytes of file id.
    for (int i = 0; i < 4; ++i) message[i] = static_cast<unsigned char>(u >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) message[4 + i] = static_cast<unsigned char>(f >> (56 - 8 * i));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!HMAC(EVP_sha1(), key.data(), int(key.size()), message, sizeof message, digest, &digestLength) ||
        digestLength != 20)
        return SError{context, "HMAC-SHA1 failed", 0};
    // Five bytes of the digest, ended early by a zero byte among them.
    std::string signature;
    // The highest index, 19, relies on the digest length check above.
    for (int index : {2, 6, 11, 15, 19}) {
        if (digest[index] == 0) break;
        signature += char(digest[index]);
    }
    char ids[32];
    // Only the low 32 bits of the file id are printed, though the signature covers all 64. User 10
    // with file 255 gives "a-ff"; the longest result is 17 characters.
    snprintf(ids, sizeof ids, "%x-%x", unsigned(u), unsigned(uint32_t(f)));
    return "/filelink/" + std::string(ids) + "-" + CHexEncoding::Encode(signature) + "-2";
}

}  // namespace velko::web
