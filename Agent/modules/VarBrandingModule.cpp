/*
 * Copies the account properties that carry a fixed prefix into a property list file and announces
 * the change. Initialize joins the session, whose property messages arrive in OnPropertiesChanged;
 * there a dictionary is built, stored and released within the one call. Halt leaves the session
 * and does nothing when none is joined.
 */
#include "Agent/modules/VarBrandingModule.h"

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/text/LogText.h"

namespace velko {
namespace {

constexpr char kPrefix[] = "branding.";
// sizeof counts the terminating NUL: 10 - 1 = 9 characters.
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

}  // namespace

bool CVarBrandingModule::Initialize(CConfiguration*, ISession* session) {
    if (!m_Session && session) {
        m_Session = session;
        m_Session->AddClient(this);
    }
    return true;
}

void CVarBrandingModule::Halt() {
    if (!m_Session) return;
    m_Session->RemoveClient(this);
    m_Session = nullptr;
}

void CVarBrandingModule::OnPropertiesChanged(const TStringMap& properties) {
    // Starts empty for each message, so entries from earlier messages are not merged in.
    plist_t branding = CreateEmptyProperties();
    size_t matched = 0;
    // The map is ordered: keys go in ascending order.
    for (const auto& [key, value] : properties) {
        // A key shorter than the prefix compares unequal, so substr below stays in range.
        // "branding.logo" becomes "logo".
        if (key.compare(0, kPrefixLength, kPrefix) != 0) continue;
        const std::string name = key.substr(kPrefixLength);
        VLOG(4, "var branding: " << LogText(name) << "=" << LogText(value));
        if (!SetStringProperty(branding, name.c_str(), value.c_str())) {
            VLOG(2, "var branding: " << LogText(name) << " skipped: not UTF-8");
            continue;
        }
        ++matched;
    }
    if (matched > 0) {
        const std::string path = m_Path.empty() ? GetConfigurationPath("branding.plist") : m_Path;
        if (!StorePropertiesToFile(path, branding)) VLOG(2, "Cannot store " << LogText(path));
        NotificationManager().NotifyAgentSettingsChanged(kBrandingHint);
    }
    // Needed on both paths, since the dictionary is created even when nothing matches.
    DestroyProperties(branding);
}

}  // namespace velko
