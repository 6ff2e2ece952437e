/*
 * Turns versions found by the updater into popups, or into a log line when silent upgrades are
 * allowed. The updater fetches through a feed source and calls back into Found, which builds the
 * popup and passes it to the setup's show callback. A separate function brings an existing
 * autostart entry up to date.
 */
#include "client/statusapp/reports/TrayUpdates.h"

#include "client/common/ProgramConfig.h"
#include "client/common/agents/LoginItems.h"
#include "client/common/reports/CrashReportFiles.h"
#include "client/common/reports/FeedSource.h"
#include "client/statusapp/ui/MessageContent.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"

namespace velko::statusapp {

CTrayUpdates::CTrayUpdates(platform::CEventLoop& loop, STrayUpdatesSetup setup,
                           std::unique_ptr<reports::IFeedSource> source)
    : m_Setup(std::move(setup)), m_Source(std::move(source)) {
    // The source must exist before the updater is made, which receives it by reference.
    if (!m_Source) m_Source = std::make_unique<reports::CWebFeedSource>(loop, m_Setup.caFile);
    reports::SUpdaterSetup updater;
    updater.updateServer = m_Setup.updateServer;
    updater.rcid = m_Setup.rcid;
    updater.localUpgradeTest = m_Setup.localUpgradeTest;
    updater.currentVersion = m_Setup.currentVersion.empty() ? reports::kProductVersion : m_Setup.currentVersion;
    // Captures this, so the object must stay at its address; the deleted copy operations also rule
    // out moves.
    updater.announce = [this](const std::string& version, const std::string& link) { Found(version, link); };
    m_Updater = std::make_unique<reports::CUpdater>(loop, *m_Source, std::move(updater));
}

CTrayUpdates::~CTrayUpdates() {
    // The updater's pending answer refers to the source: it goes first.
    m_Updater.reset();
    m_Source.reset();
}

void CTrayUpdates::Start() { m_Updater->Start(); }

SPopup CTrayUpdates::Notice(const std::string& version, const std::string& link) {
    SPopup popup;
    popup.text = client::FormatLocalized("Updater.NewVersion", "A new version (%s) is available.", version.c_str());
    if (!link.empty()) {
        popup.linkText = client::LocalizedText("Updater.Download", "Download page");
        popup.link = link;
        // The popups carry an icon only beside a button.
        popup.iconUrl = std::string(ui::kOwnIconScheme) + "update_available";
    }
    return popup;  // stays until dismissed
}

void CTrayUpdates::Found(const std::string& version, const std::string& link) {
    if (m_Setup.silentUpgradeAllowed) {
        VLOG(1, "INFO: version " << version << " is left to the package manager's unattended upgrade");
        return;
    }
    VLOG(1, "INFO: version " << version << " announced" << (link.empty() ? " without a download page" : ""));
    // Without a show callback the find is logged and nothing more. Versions already shown are not
    // remembered here: each call that gets this far shows a popup.
    if (m_Setup.show) m_Setup.show(Notice(version, link));
}

bool RefreshAutostartEntry() {
    // This test comes first because the write below would otherwise bring back an entry the user
    // removed.
    if (!client::CLoginItems::IsInLoginItems()) return false;
    std::string current;
    // An entry that cannot be read counts as stale and is rewritten; one equal to the expected
    // content is left untouched.
    if (LoadDataFromFile(client::CLoginItems::LoginItemPath(), current) &&
        current == client::CLoginItems::LoginItemContent())
        return false;
    // Written as the login item is everywhere else (mode, folder, rename into place).
    client::CLoginItems::AddToLoginItems();
    VLOG(1, "INFO: autostart entry refreshed for this version");
    return true;
}

}  // namespace velko::statusapp
