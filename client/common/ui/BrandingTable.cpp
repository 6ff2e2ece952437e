/*
 * Turns the text entries of a property list into placeholder values, two header colours and a few
 * addresses. LoadBrandingInfo reads the entries, and CBrandingTable::Build recomputes the whole
 * table from them; the constructor passes an empty map, so the built-in values come out of the
 * same code. ProcessString then rewrites texts from that table. The web address is checked while
 * the table is built, whereas image addresses are stored raw. The application names live apart
 * from the table, in one process-wide pair that changes only through SetApplicationNames.
 */
#include "client/common/ui/BrandingTable.h"

#include <plist/plist.h>

#include <array>
#include <cstring>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/text/HostName.h"

namespace velko::ui {

namespace {

constexpr char kBuiltInShortName[] = "Quillfen";
constexpr char kBuiltInLongName[] = "Brimo Quillfen";
constexpr char kBuiltInCompany[] = "Brimo";
constexpr char kBuiltInCopyright[] = "Copyright \u00a9 2008-2022 Brimo. All rights reserved.";
constexpr char kDefaultHeaderBackground[] = "#199ED9";
// Partner texts end up in every window: a megabyte of name is refused, not shown.
constexpr size_t kMaxBrandingText = 4096;
constexpr size_t kMaxUrl = 2048;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An oversized text falls back like a missing one: 4096 bytes are taken, 4097 give the built-in
// value.
std::string TextOr(const TBrandingEntries& entries, const char* key, const char* builtIn) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.empty() || it->second.size() > kMaxBrandingText) return builtIn;
    return it->second;
}

std::string Entry(const TBrandingEntries& entries, const char* key) {
    auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    return text.size() >= std::strlen(prefix) && strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The bytes are read as unsigned so that UTF-8 bytes of 0x80 and above do not turn negative and
// count as control characters.
bool HasBlankOrControl(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

// The host[:port] of an https URL without user part, or empty.
std::string HttpsAuthority(const std::string& text) {
    constexpr char kScheme[] = "https://";
    if (text.size() > kMaxUrl || !StartsWithNoCase(text, kScheme) || HasBlankOrControl(text)) return {};
    std::string rest = text.substr(sizeof kScheme - 1);
    // The authority ends at the first slash, question mark or hash, or at the end of the text:
    // "host:8443/web/" leaves "host:8443". An @ further on, in the path or query, is therefore no
    // reason to refuse.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos || !IsAcceptableHostName(authority, true)) return {};
    return authority;
}

}  // namespace

std::optional<SRgb> ParseBrandingColor(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<uint8_t, 3> parts{};
    for (size_t i = 0; i < 3; ++i) {
        // For i = 1 these are characters 3 and 4; the length check above keeps the last index, 6,
        // inside the text. In "#ff8000" the digits 8 and 0 give 8 * 16 + 0 = 128.
        int high = HexDigit(text[1 + 2 * i]), low = HexDigit(text[2 + 2 * i]);
        if (high < 0 || low < 0) return std::nullopt;
        parts[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return SRgb{parts[0], parts[1], parts[2]};
}

CResult<TBrandingEntries> LoadBrandingInfo(const std::string& path) {
    CResult<plist_t> loaded = LoadProperties(path);
    if (!loaded) return loaded.Error();
    // From here the tree belongs to this function and is freed on both ways out.
    plist_t root = *loaded;
    if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return SError{"read branding " + path, "not a dictionary", 0};
    }
    TBrandingEntries entries;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!key) break;
        if (value && plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            // The map copies the key and the text, so both buffers can be freed within this round.
            if (text) entries[key] = text;
            free(text);
        }
        free(key);
    }
    free(it);
    plist_free(root);
    return entries;
}

CResult<void> StoreBrandingInfo(const std::string& path, const TBrandingEntries& entries) {
    plist_t dict = CreateEmptyProperties();
    for (const auto& [key, value] : entries) SetStringProperty(dict, key.c_str(), value.c_str());
    bool stored = ChangePropertiesInFile(path, dict);
    DestroyProperties(dict);
    if (!stored) return SError{"store branding " + path, "cannot write the file", 0};
    return {};
}

CBrandingTable::CBrandingTable() { Build({}); }

void CBrandingTable::Load(const TBrandingEntries& entries) { Build(entries); }

// Every member is assigned anew, so a key that has gone from the file returns to its default
// instead of keeping the value of the previous load.
void CBrandingTable::Build(const TBrandingEntries& entries) {
    m_ShortName = TextOr(entries, "short_agent_name", kBuiltInShortName);
    m_LongName = TextOr(entries, "long_agent_name", kBuiltInLongName);
    // Empty stands for not set. One web_app_name replaces both service names; without it they take
    // the built-in names, even when the entries rename the agent.
    const std::string webApp = TextOr(entries, "web_app_name", "");
    // Each key has its only closing bracket at the end, so none is the beginning of another and
    // the row order does not affect which one matches.
    m_Placeholders = {
        {"$(BRAND_SHORT_NAME)", m_ShortName},
        {"$(BRAND_LONG_NAME)", m_LongName},
        {"$(BRAND_SHORT_SERVICE)", webApp.empty() ? kBuiltInShortName : webApp},
        {"$(BRAND_LONG_SERVICE)", webApp.empty() ? kBuiltInLongName : webApp},
        {"$(BRAND_COMPANY_NAME)", TextOr(entries, "company", kBuiltInCompany)},
        {"$(VERSION)", "8.4.2.3"},
        {"$(BUILD_TYPE:-%s)", ""},
        {"$(BUILD_DATE)", "Thu Nov  3 08:34:35 2022"},
        {"$(PROTOCOL_VERSION)", "435"},
        {"$(BUILD_TYPE:BUILD TYPE: %s)", ""},
        {"$(VENDOR_BRAND)", "zmr"},
        {"$(COPYRIGHT_STRING)", TextOr(entries, "copyright_string", kBuiltInCopyright)},
        {"$(orsetta.default.shares)", "Documents"},
        {"$(orsetta.default.filter)", "all"},
    };
    m_HeaderText = ParseBrandingColor(Entry(entries, "header_text_color"));
    const std::string background = Entry(entries, "header_text_bgcolor");
    // The default covers only an absent or empty entry; a malformed colour gives none at all.
    m_HeaderBackground = ParseBrandingColor(background.empty() ? kDefaultHeaderBackground : background);
    m_LogoUrl = Entry(entries, "logo_bitmap_url");
    m_LorvaneLogoUrl = Entry(entries, "lorvane_folder_icon_url");
    const std::string general = Entry(entries, "general_url");
    // The empty case is handled here so that a file without general_url does not log a refusal.
    m_WebServerUrl = general.empty() ? std::string() : AcceptableWebServerUrl(general);
}

std::string CBrandingTable::ProcessString(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = text.find("$(", pos);
        if (next == std::string::npos) break;
        out.append(text, pos, next - pos);
        const std::pair<std::string, std::string>* hit = nullptr;
        for (const auto& entry : m_Placeholders)
            if (text.compare(next, entry.first.size(), entry.first) == 0) {
                hit = &entry;
                break;
            }
        if (hit) {
            out += hit->second;
            pos = next + hit->first.size();
        } else {
            out += "$(";
            pos = next + 2;
        }
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}

// The key is the full form with "$(" and ")". An unknown key gives an empty text, as does a known
// one whose value is empty.
std::string CBrandingTable::Value(const std::string& placeholder) const {
    for (const auto& [key, value] : m_Placeholders)
        if (key == placeholder) return value;
    return {};
}

std::string AcceptableWebServerUrl(const std::string& text) {
    if (HttpsAuthority(text).empty()) {
        VLOG(1, "Branding: general_url ignored, not an https address with a valid host: "
                    << ShortTextForLog(text));
        return {};
    }
    return text;
}

bool IsAcceptableImageUrl(const std::string& text) { return !HttpsAuthority(text).empty(); }

namespace {
// The getters return references into this pair, so a reference kept by a caller shows the new text
// after SetApplicationNames.
std::pair<std::string, std::string>& Names() {
    static std::pair<std::string, std::string> names{kBuiltInLongName, kBuiltInShortName};
    return names;
}
}  // namespace

const std::string& ApplicationLongName() { return Names().first; }
const std::string& ApplicationShortName() { return Names().second; }
void SetApplicationNames(const std::string& longName, const std::string& shortName) {
    Names() = {longName, shortName};
}

}  // namespace velko::ui
