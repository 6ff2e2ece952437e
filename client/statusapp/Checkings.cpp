/*
 * Connection status calls only store the latest value. The first settings notification then picks
 * the account, loads its settings, runs the checks if that value says logged in, and saves.
 * Adapter events change the same m_Settings on their own path and save at once, with m_Modified
 * deciding whether the file is written. The agent id selects the file, so a limitation reported
 * before the id is known waits in the pending fields until loadSettings merges it.
 */
#include "client/statusapp/Checkings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <vector>

#include "client/common/ProgramConfig.h"
#include "client/common/agents/AgentEventDispatcher.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "platform/clock/Clock.h"

namespace velko::client {
namespace {

constexpr const char* kMissingShares = "missing-shares";
constexpr const char* kSuspendedTimestamp = "backup-suspended-timestamp";

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

CheckingController::CheckingController(AccountList& accounts, ICheckingAlerts& alerts, platform::IClock* clock)
    : m_Accounts(accounts), m_Alerts(alerts), m_Clock(clock) {}

CheckingController::~CheckingController() { detach(); }

void CheckingController::attach(CAgentEventDispatcher& dispatcher) {
    // A second attach replaces the earlier registrations instead of adding to them.
    detach();
    // The controller must be owned by a shared_ptr here: for any other object weak_from_this gives
    // an empty pointer.
    m_Accounts.addClient(weak_from_this());
    RegisterConnectionStatusObserver(&m_ConnectionObserver, this, &CheckingController::OnConnectionStatus);
    m_Observing = true;
    dispatcher.RegisterEventName("routing_network_adapter", this, &CheckingController::handleRoutingNetworkAdapter);
    m_Dispatcher = &dispatcher;
}

void CheckingController::detach() {
    // The flag and the pointer record what attach registered, so detach may run twice, or from the
    // destructor of a controller that was never attached.
    if (m_Observing) RemoveAgentObserver(&m_ConnectionObserver);
    m_Observing = false;
    if (m_Dispatcher) m_Dispatcher->UnregisterTarget(this);
    m_Dispatcher = nullptr;
    m_Accounts.removeClient(this);
}

void CheckingController::OnConnectionStatus(void* context, const std::optional<std::string>& agentId, int status,
                                            long timestamp) {
    static_cast<CheckingController*>(context)->notifyConnectionStatus(status, timestamp, agentId);
}

long CheckingController::UnixNow() const {
    platform::IClock& clock = m_Clock ? *m_Clock : platform::Clock();
    // The clock counts from its own reference date; the constant shifts that to 1970, and the cast
    // drops the fraction of a second.
    return static_cast<long>(clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

// Starts no check itself. notifyAgentSettings reads the stored value, so the status has to arrive
// before the settings notification to have an effect.
void CheckingController::notifyConnectionStatus(int status, long, const std::optional<std::string>&) {
    m_ConnectionStatus = status;
}

void CheckingController::notifyAgentSettings(unsigned, const std::string& agentId) {
    if (m_ChecksDone) return;
    // The account is recorded even when the checks are skipped, so the limitation is still kept
    // in its file for the rest of the run.
    m_AgentID = agentId;
    // Needs m_AgentID set first, because SettingsPath derives the file from it. It also replaces
    // anything loaded before the account was known.
    loadSettings();
    if (m_ConnectionStatus == kConnectionStatusLoggedIn) {
        // The policy gates the folder check alone; the suspension reminder runs whatever its
        // value.
        if (m_Accounts.defaultConfig().policyControlsBackup() == 0) checkMissingSharesForAgentID(agentId);
        checkBackupSuspended();
    }
    // One save covers both checks and a pending limitation that loadSettings has merged.
    saveSettings();
    m_ChecksDone = true;
}

// Warns about the difference between the folders missing now and those saved earlier. With A saved
// and A and B missing, the text names only B and the saved list becomes A and B. Once A exists
// again it leaves the list, so a later loss is news again.
void CheckingController::checkMissingSharesForAgentID(const std::string& agentId) {
    std::shared_ptr<Account> account = m_Accounts.accountForAgentID(agentId);
    if (!account) return;
    EnsureLoaded();
    const std::vector<std::string> previousList = m_Settings.GetStringArray(kMissingShares);
    const std::set<std::string> previous(previousList.begin(), previousList.end());
    std::set<std::string> current;
    std::string message;
    int count = 0;
    for (const std::string& path : account->storageSettings().topLevelPaths()) {
        if (PathExists(path)) continue;
        // A path selected twice is named and counted once.
        if (!current.insert(path).second) continue;
        if (previous.count(path)) continue;
        message += "\t" + path + "\n";
        ++count;
    }
    // A folder that came back changes the set too, so the list can be rewritten without a warning
    // being shown.
    if (current != previous) {
        plist_t array = plist_new_array();
        for (const std::string& path : current) plist_array_append_item(array, plist_new_string(path.c_str()));
        m_Settings.SetNode(kMissingShares, array);
        m_Modified = true;
    }
    if (count != 0) {
        m_Alerts.ShowWarning(LocalizedText("Checking.MissingBackups",
                                           "At login, we found these backup items missing from your machine:\n\n") +
                             message);
    }
}

void CheckingController::checkBackupSuspended() {
    EnsureLoaded();
    if (!m_Settings.Has(kSuspendedTimestamp)) return;
    const long now = UnixNow();
    // Falling back to now makes the difference 0, which raises no reminder.
    const int64_t since = m_Settings.GetInt64(kSuspendedTimestamp, now);
    // Exactly 172800 seconds is still quiet; 172801 warns.
    if (now - since <= kBackupSuspendedReminderSeconds) return;
    // Restarting the period here makes the next reminder wait just as long again.
    m_Settings.SetInt64(kSuspendedTimestamp, now);
    m_Modified = true;
    m_Alerts.ShowWarning(LocalizedText("Checking.BackupSuspended",
                                       "Your backup has been suspended or unused for 2 days.\n\nYou can fix this by "
                                       "changing the connection settings for the current network connection."));
}

// The presence of the timestamp is itself the state: it exists while the backup is limited. A
// repeated limited report must leave it alone, or the period would start over each time.
void CheckingController::updateBackupSuspended(bool limited) {
    if (m_AgentID.empty()) {
        // No account yet: remember the state and the time it began until one is recorded.
        if (!limited) m_PendingSince = 0;
        else if (!m_PendingLimited.value_or(false)) m_PendingSince = UnixNow();
        m_PendingLimited = limited;
        return;
    }
    EnsureLoaded();
    if (!limited) {
        if (m_Settings.Has(kSuspendedTimestamp)) {
            m_Settings.Remove(kSuspendedTimestamp);
            m_Modified = true;
        }
    } else if (!m_Settings.Has(kSuspendedTimestamp)) {
        m_Settings.SetInt64(kSuspendedTimestamp, UnixNow());
        m_Modified = true;
    }
}

void CheckingController::handleRoutingNetworkAdapter(const NotificationDictionary& info) {
    // A missing value counts as not limited, as does any text other than "1".
    updateBackupSuspended(info.GetString("limit-backup").value_or(std::string()) == "1");
    saveSettings();
}

std::string CheckingController::SettingsPath() const {
    std::shared_ptr<Account> account = m_Accounts.accountForAgentID(m_AgentID);
    return account ? account->accountFolderPath() + "/checkings.plist" : std::string();
}

void CheckingController::loadSettings() {
    m_Settings = CSettingsDictionary();
    // Set before reading, so a missing or unreadable file counts as loaded and leaves the settings
    // empty.
    m_Loaded = true;
    m_Modified = false;
    const std::string path = SettingsPath();
    // Read only when present: the store's reader would create the file.
    if (!path.empty() && access(path.c_str(), F_OK) == 0) {
        CResult<plist_t> loaded = LoadProperties(path);
        if (!loaded) VLOG(2, loaded.Error().Text());
        else if (!m_Settings.Adopt(*loaded)) VLOG(2, "Ignoring " << path << ": not a dictionary");
    }
    // With pending "limited since 900", a file that holds 100 keeps 100, and a file without a
    // timestamp gets 900. Pending "not limited" removes either.
    if (m_PendingLimited && !m_AgentID.empty()) {
        // What the file held from earlier runs decides; the pending state only continues it.
        const bool limited = *m_PendingLimited;
        m_PendingLimited.reset();
        if (!limited && m_Settings.Has(kSuspendedTimestamp)) {
            m_Settings.Remove(kSuspendedTimestamp);
            m_Modified = true;
        } else if (limited && !m_Settings.Has(kSuspendedTimestamp)) {
            m_Settings.SetInt64(kSuspendedTimestamp, m_PendingSince);
            m_Modified = true;
        }
    }
}

void CheckingController::EnsureLoaded() {
    if (!m_Loaded) loadSettings();
}

const CSettingsDictionary& CheckingController::settings() {
    EnsureLoaded();
    return m_Settings;
}

void CheckingController::saveSettings() {
    if (!m_Modified) return;
    const std::string path = SettingsPath();
    // The flag stays set here, so a later call can still write the change.
    if (path.empty()) return;
    // Replaced atomically: a run killed while writing leaves the old file, never half of one.
    CResult<void> stored = StoreProperties(path, m_Settings.Node());
    if (!stored) VLOG(2, stored.Error().Text());
    m_Modified = false;
}

}  // namespace velko::client
