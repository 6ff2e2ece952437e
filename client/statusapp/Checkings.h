#pragma once
// The login-time checks: once per run, at the first settings notification after an agent has
// logged in, the controller tells the user about backup folders that no longer exist and about a
// backup the network connection has limited for more than two days. What was already told is
// kept in the account's "checkings.plist" ("missing-shares": the folders reported missing,
// "backup-suspended-timestamp": seconds since 1970 since the limitation or the last reminder),
// so each problem is told once and not at every log-in.
//
// Main thread of the program. The alerts go through ICheckingAlerts, which must not block (the
// window shows and returns). Times come from the injected clock.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "client/common/SettingsDictionary.h"
#include "client/statusapp/Accounts.h"
#include "common/notify/Notifications.h"

namespace velko::platform {
class IClock;
}
namespace velko::client {

class CAgentEventDispatcher;

class ICheckingAlerts {
public:
    virtual ~ICheckingAlerts() = default;
    // A warning with the application's long name as title and one "OK" button; the program is
    // brought to the front first.
    virtual void ShowWarning(const std::string& text) = 0;
};

// Connection status of a logged-in agent.
inline constexpr int kConnectionStatusLoggedIn = 4;
// How long a limited backup waits for its reminder.
inline constexpr long kBackupSuspendedReminderSeconds = 172800;

class CheckingController : public IAccountListClient, public std::enable_shared_from_this<CheckingController> {
public:
    // accounts and alerts must outlive the controller; clock null: the process clock.
    CheckingController(AccountList& accounts, ICheckingAlerts& alerts, platform::IClock* clock = nullptr);
    ~CheckingController() override;

    // Joins the account list's clients, observes the agents' connection status and the
    // "routing_network_adapter" events of the dispatcher (which must outlive the controller or
    // detach). detach undoes all of it; the destructor calls it.
    void attach(CAgentEventDispatcher& dispatcher);
    void detach();

    // Observer and client calls.
    void notifyConnectionStatus(int status, long timestamp, const std::optional<std::string>& agentId);
    void notifyAgentSettings(unsigned hint, const std::string& agentId) override;
    void handleRoutingNetworkAdapter(const NotificationDictionary& info);

    void checkMissingSharesForAgentID(const std::string& agentId);
    void checkBackupSuspended();
    void updateBackupSuspended(bool limited);

    // The account whose file is used; empty before the first settings notification.
    const std::string& agentID() const { return m_AgentID; }
    bool checksDone() const { return m_ChecksDone; }

    void loadSettings();
    void saveSettings();
    const CSettingsDictionary& settings();

private:
    static void OnConnectionStatus(void* context, const std::optional<std::string>& agentId, int status, long timestamp);
    std::string SettingsPath() const;
    void EnsureLoaded();
    long UnixNow() const;

    AccountList& m_Accounts;
    ICheckingAlerts& m_Alerts;
    platform::IClock* m_Clock;
    CAgentEventDispatcher* m_Dispatcher = nullptr;
    SAgentObserver m_ConnectionObserver;
    bool m_Observing = false;

    CSettingsDictionary m_Settings;
    bool m_Loaded = false;
    bool m_Modified = false;
    std::string m_AgentID;
    int m_ConnectionStatus = 0;
    bool m_ChecksDone = false;
    // A limitation reported before any account was recorded: whether the connection is limited
    // and since when. Merged into the account's file once it is known.
    std::optional<bool> m_PendingLimited;
    long m_PendingSince = 0;
};

}  // namespace velko::client
