#pragma once
// New versions: the packages of the distribution install and update the programs, so the
// updater only reads the service's update feed (at start and every 3,600 s) and, when the feed's
// first item is newer than this program, announces it once with a link to its download page.
// Nothing is downloaded or run. After an upgrade the running instances restart on the
// "silent-upgrade" notification, and PostUpdate refreshes the autostart entry.
//
// Threads: the loop the updater was made with (the GUI thread's); the feed source answers there.
#include <functional>
#include <memory>
#include <string>

#include "common/base/Result.h"
#include "platform/runloop/EventLoop.h"

namespace velko::reports {

inline constexpr const char* kFeedPath = "/update/rqn/macver-rqn-41.xml";
inline constexpr double kUpdateCheckInterval = 3600.0;

// "https://" + server unless server names a scheme.
std::string UpdateBaseUrl(const std::string& updateServer);
// "<base>/update/rqn/macver-rqn-41.xml?rcid=<rcid>" (the rcid percent-encoded), or with a local
// upgrade test "file://<home>/upgradetest/update/rqn/macver-rqn-41.xml".
std::string FeedUrl(const std::string& base, const std::string& rcid, bool localUpgradeTest);

struct SFeedItem {
    std::string version;      // the enclosure's (or the item's) version
    std::string title;
    std::string downloadUrl;  // the enclosure's path made absolute on the update base
};
// The feed's first item; an error when the text is no feed or its first item has no enclosure.
// Parsed without network access or entity expansion.
CResult<SFeedItem> ParseFeed(const std::string& feed, const std::string& base);

// -1, 0, 1 as a is older than, equal to or newer than b, by dotted numeric parts ("8.10" > "8.9";
// a missing part counts as 0).
int CompareVersions(const std::string& a, const std::string& b);

// The one fetch the updater needs (a web client's HTTPS GET, or a file read for the local
// upgrade test): the body or an error, on the updater's loop, once.
class IFeedSource {
public:
    virtual ~IFeedSource() = default;
    virtual void Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) = 0;
};

struct SUpdaterSetup {
    std::string updateServer;          // zmrUpdateSettings' update server
    std::string rcid;                  // the default account's
    bool localUpgradeTest = false;     // "debug_local_upgrade"
    std::string currentVersion = "8.4.2.3";
    // A newer version: the popup. link is the download page, https only (else empty: text only).
    std::function<void(const std::string& version, const std::string& link)> announce;
};

class CUpdater {
public:
    // loop and source must outlive the updater.
    CUpdater(platform::CEventLoop& loop, IFeedSource& source, SUpdaterSetup setup);
    ~CUpdater();
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // Checks now and every kUpdateCheckInterval seconds.
    void Start();
    void CheckNow();
    const std::string& FeedUrlInUse() const { return m_FeedUrl; }

private:
    void Loaded(CResult<std::string> feed);

    platform::CEventLoop& m_Loop;
    IFeedSource& m_Source;
    const SUpdaterSetup m_Setup;
    const std::string m_Base;
    const std::string m_FeedUrl;
    std::string m_Announced;  // the version announced already
    bool m_Fetching = false;
    platform::CEventLoop::Id m_Timer = 0;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

// Tells every instance of this user's session to restart after an upgrade ("silent-upgrade").
void RestartAllInstances();

// After an upgrade: the autostart entry is refreshed when it differs from what this version
// installs. autostartPath is the entry, content the entry this version writes. True when it
// changed (written atomically).
CResult<bool> PostUpdate(const std::string& autostartPath, const std::string& content);

}  // namespace velko::reports
