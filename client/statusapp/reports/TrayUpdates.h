#pragma once
// New versions in the tray. The packages of the distribution install and update the programs, so
// the tray only reads the update feed (at start and every hour, reports::CUpdater over the web
// client) and, for a version newer than its own, shows one notice whose button opens the download
// page (an https page on the update server; without one the notice has no button). Nothing is
// downloaded or run. With the account's "auto_upgrade" set the upgrade is left to the package
// manager's unattended runs: the find is logged and no notice asks the user.
//
// Thread: the GUI thread, whose loop runs the checks; destroying the object drops a check in
// flight.
#include <functional>
#include <memory>
#include <string>

#include "client/common/reports/Updater.h"
#include "client/statusapp/events/Ports.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

struct STrayUpdatesSetup {
    std::string updateServer;           // the server settings' update server (scheme optional)
    std::string rcid;                   // the default account's
    bool localUpgradeTest = false;      // "debug_local_upgrade"
    bool silentUpgradeAllowed = false;  // "auto_upgrade"
    std::string currentVersion;         // empty: this program's
    std::string caFile;                 // the certificates trusted (tests); empty: the system's
    // Shows the notice (the tray's popups).
    std::function<void(const SPopup&)> show;
};

class CTrayUpdates {
public:
    // source: the feed's fetch; unset: the web client's (CWebFeedSource). The loop outlives the
    // object.
    CTrayUpdates(platform::CEventLoop& loop, STrayUpdatesSetup setup,
                 std::unique_ptr<reports::IFeedSource> source = nullptr);
    ~CTrayUpdates();
    CTrayUpdates(const CTrayUpdates&) = delete;
    CTrayUpdates& operator=(const CTrayUpdates&) = delete;

    // The first check now, then one every hour on the loop's clock.
    void Start();
    const std::string& FeedUrl() const { return m_Updater->FeedUrlInUse(); }

    // The notice of a newer version; link empty: no button.
    static SPopup Notice(const std::string& version, const std::string& link);

private:
    void Found(const std::string& version, const std::string& link);

    STrayUpdatesSetup m_Setup;
    std::unique_ptr<reports::IFeedSource> m_Source;
    std::unique_ptr<reports::CUpdater> m_Updater;
};

// At each start: an autostart entry this user has is rewritten when it differs from the one this
// version installs (an entry the user removed stays removed). True when it was rewritten.
bool RefreshAutostartEntry();

}  // namespace velko::statusapp
