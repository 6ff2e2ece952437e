#pragma once
// The partner branding of the desktop programs without any widget: the placeholder table that
// rebrands every text the programs show, the two header colours and the addresses of the
// branded images, built from built-in values and the account's "branding.plist" (written by the
// agent's branding module, which then posts the settings-changed hint kHintBranding).
//
// Plain data, no thread of its own: the GUI thread owns the shared table (Branding.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/Result.h"

namespace velko::ui {

// A colour read from "#rrggbb".
struct SRgb {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const SRgb&) const = default;
};

// "#" and exactly six hexadecimal digits (either case); anything else gives no colour.
std::optional<SRgb> ParseBrandingColor(const std::string& text);

// The entries of branding.plist: key → text (values that are not strings are left out).
using TBrandingEntries = std::map<std::string, std::string>;

// Reads branding.plist at `path`. A missing or unreadable file is an error the caller treats
// as "no branding" (the built-in values stay).
CResult<TBrandingEntries> LoadBrandingInfo(const std::string& path);
// Merges the entries into the file at `path` (other keys stay).
CResult<void> StoreBrandingInfo(const std::string& path, const TBrandingEntries& entries);

class CBrandingTable {
public:
    // The built-in values: the product's own names, no colours, no images.
    CBrandingTable();

    // Applies branding.plist's entries: each text that is missing or empty keeps its built-in
    // value. Replaces the table, the colours and the image addresses.
    void Load(const TBrandingEntries& entries);

    // Every occurrence of every placeholder replaced by its value, scanning the text once from
    // the start: a value is never searched again, so a partner's name that happens to hold a
    // placeholder is shown as written.
    std::string ProcessString(const std::string& text) const;

    // In table order (the 14 placeholders).
    const std::vector<std::pair<std::string, std::string>>& Placeholders() const { return m_Placeholders; }
    std::string Value(const std::string& placeholder) const;

    const std::string& LongName() const { return m_LongName; }
    const std::string& ShortName() const { return m_ShortName; }
    const std::optional<SRgb>& HeaderTextColor() const { return m_HeaderText; }
    const std::optional<SRgb>& HeaderBackgroundColor() const { return m_HeaderBackground; }
    // Addresses as the file gives them (unchecked; the image loader checks them).
    const std::string& LogoUrl() const { return m_LogoUrl; }
    const std::string& LorvaneLogoUrl() const { return m_LorvaneLogoUrl; }
    // The web front end's address the partner names, when it is one the programs may use
    // (AcceptableWebServerUrl); empty when there is none or it was refused.
    const std::string& WebServerUrl() const { return m_WebServerUrl; }

private:
    void Build(const TBrandingEntries& entries);

    std::vector<std::pair<std::string, std::string>> m_Placeholders;
    std::string m_LongName, m_ShortName;
    std::optional<SRgb> m_HeaderText, m_HeaderBackground;
    std::string m_LogoUrl, m_LorvaneLogoUrl, m_WebServerUrl;
};

// "general_url" becomes the web server the programs open and log in to: only an https URL whose
// host (with an optional port) passes IsAcceptableHostName, with no user part. Returns the text
// to store, or an empty text (and one log line) when it is refused.
std::string AcceptableWebServerUrl(const std::string& text);

// Branding images come from addresses the service names: only https.
bool IsAcceptableImageUrl(const std::string& text);

// The process-wide application names, set by every load of the shared branding.
const std::string& ApplicationLongName();
const std::string& ApplicationShortName();
void SetApplicationNames(const std::string& longName, const std::string& shortName);

}  // namespace velko::ui
