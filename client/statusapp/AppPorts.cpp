/*
 * Connects the tray's event handling and transfers view to the agent manager, the accounts, the
 * desktop and the log. Starts, restarts and folder emptying for an agent that is stopping go
 * through a queue of its own: StopThen opens it, AfterStop adds to it, and the manager's stop
 * callback runs it in order. Account setters change a settings object first and then store it, and
 * only the store reaches the file. The queues and the stopping flag have no lock, so calls and
 * callbacks must stay on one thread.
 */
#include "client/statusapp/AppPorts.h"

#include <plist/plist.h>

#include <cstdlib>

#include "client/common/DeviceSettings.h"
#include "client/common/agents/ProgramLog.h"
#include "client/statusapp/AccountFiles.h"

namespace velko::statusapp {

using client::LogLine;

// ---- supervisor ----

CSupervisorPort::CSupervisorPort(client::CAgentProcessManager& manager, client::AccountList& accounts)
    : m_Manager(manager), m_Accounts(accounts) {}

// Destroying m_Alive disarms the stop callbacks still held by the manager: their weak_ptr has
// expired, and they return before touching a member of the port.
CSupervisorPort::~CSupervisorPort() = default;

std::optional<client::SAgentAccount> CSupervisorPort::AccountFor(const std::string& agentId) const {
    const std::shared_ptr<client::Account> account = m_Accounts.accountForAgentID(agentId);
    if (!account) return std::nullopt;
    return client::SAgentAccount{account->agentID(), account->accountFolderPath()};
}

void CSupervisorPort::StartAllAgents(bool hwApproved) {
    // An agent still stopping starts once it has ended; the others now.
    for (const auto& account : m_Accounts.accounts()) {
        const std::string id = account->agentID();
        // Only the id is captured, and the account is looked up again when the action runs,
        // possibly much later. An account that has left the list by then is skipped rather than
        // started with an outdated folder.
        AfterStop(id, [this, id, hwApproved] {
            if (const auto a = AccountFor(id)) m_Manager.StartAgentForAccount(*a, hwApproved);
        });
    }
}

// With no stop pending, the manager is called before this returns. During a stop the start takes
// its place behind what was asked earlier, such as emptying the folder.
void CSupervisorPort::StartAgent(const std::string& agentId, bool hwApproved) {
    AfterStop(agentId, [this, agentId, hwApproved] {
        if (const auto a = AccountFor(agentId)) m_Manager.StartAgentForAccount(*a, hwApproved);
    });
}

void CSupervisorPort::RestartAllAgents() {
    for (const auto& account : m_Accounts.accounts()) RestartAgent(account->agentID());
}

// A restart asked during a stop waits too, so the manager gets it only after the stop callback. An
// id without an account does nothing.
void CSupervisorPort::RestartAgent(const std::string& agentId) {
    AfterStop(agentId, [this, agentId] {
        if (const auto a = AccountFor(agentId)) m_Manager.RestartAgentForAccount(*a);
    });
}

void CSupervisorPort::StopAgent(const std::string& agentId) {
    if (const auto a = AccountFor(agentId)) StopThen(*a);
}

void CSupervisorPort::StopAllAgents() {
    for (const auto& account : m_Accounts.accounts())
        StopThen({account->agentID(), account->accountFolderPath()});
    // Set after the loop because a stop may complete inside the manager's call. If every callback
    // has already come, the map is empty and the flag must stay false, as no later callback would
    // clear it. If agent 1 has ended and agent 2 has not, the map holds "2" and the flag is true
    // until that callback.
    m_StoppingAll = !m_AfterStop.empty();
}

void CSupervisorPort::SetShouldBeRunning(const std::string& agentId, bool shouldRun) {
    // The manager keeps "wanted" with the process: an agent that must not come back is stopped
    // (it is ending by itself anyway), one that is wanted again is started.
    if (shouldRun) {
        StartAgent(agentId, false);
    } else {
        StopAgent(agentId);
    }
}

void CSupervisorPort::StopThen(const client::SAgentAccount& account) {
    const std::string id = account.agentId;
    // The entry marks the agent as stopping, even with no actions in it. It must exist before the
    // manager is called, or a callback coming during that call would find nothing and the entry
    // made afterwards would stay. An existing entry is left alone, so a second stop keeps the
    // actions already waiting.
    m_AfterStop.try_emplace(id);
    std::weak_ptr<int> alive = m_Alive;
    m_Manager.StopAgentForAccount(account, [this, alive, id] {
        if (alive.expired()) return;
        const auto found = m_AfterStop.find(id);
        // Two stops of one agent share one entry: the first callback empties it, and another one
        // arriving after that ends here.
        if (found == m_AfterStop.end()) return;
        // The actions are moved out and the entry erased before the first one runs. An action that
        // calls AfterStop for this agent is then served at once, and one that stops it again opens
        // a new entry instead of changing the vector being walked. With "empty the folder" and
        // "start" queued for agent 1, both run in that order while Stopping("1") is already false.
        std::vector<std::function<void()>> actions = std::move(found->second);
        m_AfterStop.erase(found);
        // One agent's end leaves the flag set while others are still stopping; the last one clears
        // it, before its own actions run.
        if (m_AfterStop.empty()) m_StoppingAll = false;
        for (auto& action : actions) action();
    });
}

void CSupervisorPort::AfterStop(const std::string& agentId, std::function<void()> action) {
    const auto found = m_AfterStop.find(agentId);
    if (found == m_AfterStop.end()) {
        action();
        return;
    }
    // Actions still queued when the port is destroyed are dropped without running.
    found->second.push_back(std::move(action));
}

// ---- accounts ----

std::vector<std::string> CAccountsPort::AgentIds() const {
    std::vector<std::string> ids;
    for (const auto& account : m_Accounts.accounts()) ids.push_back(account->agentID());
    return ids;
}

std::optional<std::string> CAccountsPort::ConfigFolder(const std::string& agentId) const {
    const auto account = m_Accounts.accountForAgentID(agentId);
    if (!account) return std::nullopt;
    return account->accountFolderPath();
}

std::string CAccountsPort::DefaultConfigPath() const { return m_Accounts.defaultConfigPath(); }

std::optional<bool> CAccountsPort::BackupEnabled() const {
    // No account gives no answer at all, which callers can tell from false, the setting being off.
    if (m_Accounts.count() == 0) return std::nullopt;
    return m_Accounts.defaultConfig().backupEnabled();
}

namespace {

// The integer under key, -1 when it was never set.
int Int32OrUnset(const client::zmrAgentSettings& settings, const char* key) {
    plist_t dict = settings.dictionary();
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    // A missing key and a value of another type both read as unset. A stored -1 cannot be told
    // from them.
    if (!node || plist_get_node_type(node) != PLIST_UINT) return -1;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // The library hands the integer over as unsigned 64-bit, so a negative one arrives as a huge
    // number: 18446744073709551615 turns back into -1 through int64_t.
    return static_cast<int>(static_cast<int64_t>(value));
}

CResult<void> Stored(client::zmrAgentSettings& settings) {
    if (settings.store()) return Success();
    return SError{"store " + settings.path(), "the settings could not be written", 0};
}

}  // namespace

int CAccountsPort::PolicyControlsProjects() const {
    return Int32OrUnset(m_Accounts.defaultConfig(), "policy_projects");
}

int CAccountsPort::SyncProjectAcceptMode() const {
    return Int32OrUnset(m_Accounts.defaultConfig(), "sync_project_accept_mode");
}

CResult<void> CAccountsPort::SetSyncProjectAcceptMode(int mode) {
    client::zmrAgentSettings& settings = m_Accounts.defaultConfig();
    settings.setSyncProjectAcceptMode(mode);
    return Stored(settings);
}

bool CAccountsPort::DebugTabEnabled() const { return m_Accounts.debugTabEnabled(); }

CResult<void> CAccountsPort::SetDebugTabEnabled(bool on) {
    client::zmrAgentSettings& settings = m_Accounts.defaultConfig();
    settings.setDebugTabEnabled(on);
    return Stored(settings);
}

std::string CAccountsPort::Rcid() const { return m_Accounts.defaultConfig().rcid(); }

// This and the trace level belong to one agent and go to that account's own settings, while the
// accept mode and the debug tab go to the default configuration.
CResult<void> CAccountsPort::SetGreenCheckmarks(const std::string& agentId, bool on) {
    const auto account = m_Accounts.accountForAgentID(agentId);
    if (!account) return SError{"green check marks of agent " + agentId, "no such account", 0};
    account->agentSettings().setGreenCheckmarks(on);
    return Stored(account->agentSettings());
}

CResult<void> CAccountsPort::SetTraceLevel(const std::string& agentId, int level) {
    const auto account = m_Accounts.accountForAgentID(agentId);
    if (!account) return SError{"trace level of agent " + agentId, "no such account", 0};
    account->agentSettings().setTraceLevel(level);
    return Stored(account->agentSettings());
}

CResult<TStoragePaths> CAccountsPort::StoragePaths(const std::string& agentId) const {
    const auto account = m_Accounts.accountForAgentID(agentId);
    if (!account) return SError{"backup selection of agent " + agentId, "no such account", 0};
    TStoragePaths paths;
    plist_t array = account->storageSettings().pathsAndFlags();
    // A missing list, or a node that is not an array, counts as zero entries: the result is an
    // empty selection, not an error.
    const uint32_t count = array && plist_get_node_type(array) == PLIST_ARRAY ? plist_array_get_size(array) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        plist_t entry = plist_array_get_item(array, i);
        // An entry is an array of a string and a boolean, for instance ["/home/u/Documents",
        // true]. One that is too short or has other types is skipped, and the rest are still read.
        if (plist_get_node_type(entry) != PLIST_ARRAY || plist_array_get_size(entry) < 2) continue;
        plist_t path = plist_array_get_item(entry, 0);
        plist_t flag = plist_array_get_item(entry, 1);
        if (plist_get_node_type(path) != PLIST_STRING || plist_get_node_type(flag) != PLIST_BOOLEAN) continue;
        // The library allocates this string for the caller. The list takes a copy, so the text is
        // freed on each pass; free accepts the null left when no text came back.
        char* text = nullptr;
        plist_get_string_val(path, &text);
        uint8_t included = 0;
        plist_get_bool_val(flag, &included);
        if (text) paths.emplace_back(text, included != 0);
        free(text);
    }
    return paths;
}

CResult<void> CAccountsPort::StoreStoragePaths(const std::string& agentId, const TStoragePaths& paths) {
    const auto account = m_Accounts.accountForAgentID(agentId);
    if (!account) return SError{"backup selection of agent " + agentId, "no such account", 0};
    // Builds the same shape that StoragePaths reads. The new array replaces the whole selection,
    // so paths must hold every entry to keep, and an empty list stores an empty array.
    plist_t array = plist_new_array();
    for (const auto& [path, included] : paths) {
        plist_t entry = plist_new_array();
        plist_array_append_item(entry, plist_new_string(path.c_str()));
        plist_array_append_item(entry, plist_new_bool(included));
        plist_array_append_item(array, entry);
    }
    client::zmr_StorageSettings& storage = account->storageSettings();
    storage.setPathsAndFlags(array);
    // Appending gave each entry to its parent, so this one call releases the whole tree. It comes
    // before store(), so the setter must not hold on to the pointer.
    plist_free(array);
    if (!storage.store()) return SError{"store the backup selection of agent " + agentId, "not written", 0};
    return Success();
}

CResult<void> CAccountsPort::SetAdapterLimited(const std::string& uniqueId) {
    client::zmr_RoutingAdapterSettings adapters;  // the first account's file
    (void)adapters.load();  // a missing file is an empty list
    // The list is loaded first so that the modes of the other adapters are written back along with
    // this one.
    adapters.setModeForId(uniqueId, 1);
    if (!adapters.store()) return SError{"store the network adapters' settings", "not written", 0};
    return Success();
}

std::vector<std::string> CAccountsPort::OpenableRoots() const {
    // The projects model is not in this program yet: the master project folder, which holds the
    // projects' local folders.
    std::vector<std::string> roots;
    // Without an account, or with an empty master folder setting, the list is empty and offers no
    // root.
    if (m_Accounts.count() == 0) return roots;
    const std::string master = m_Accounts.defaultConfig().masterProjectFolder();
    if (!master.empty()) roots.push_back(master);
    return roots;
}

// ---- folder rule ----

CResult<void> CFolderRulePort::EmptyAccountFolder(const std::string& agentId, const std::string& folder) {
    // Only a computer the service deleted stops every agent before emptying: its settings go too,
    // so the restarted program finds none and runs the set-up. A re-initialisation keeps them.
    const client::ECleanup what = m_Supervisor.StoppingAll() ? client::ECleanup::kAll : client::ECleanup::kKeepSettings;
    // The choice in what is made at the request and copied in. StopThen clears StoppingAll before
    // it runs the last agent's actions, so asking again in here could keep the settings of a
    // deleted computer. folder is copied as well, since the caller's string may be gone by then.
    auto empty = [folder, what] {
        const client::SAccountCleanup done = client::RemoveAccountOwnFiles(folder, what);
        // Removed names are logged before the error is returned, so an emptying that failed
        // halfway still shows what went.
        for (const std::string& name : done.removed) LogLine("INFO: removed " + folder + "/" + name);
        return done.error;
    };
    if (m_Supervisor.Stopping(agentId)) {
        m_Supervisor.AfterStop(agentId, [empty, folder] {
            if (const int error = empty()) LogLine("ERROR: " + PosixError("empty " + folder, error).Text());
        });
        return Success();
    }
    if (const int error = empty()) return PosixError("empty " + folder, error);
    return Success();
}

// ---- stand-ins ----

void CLogOnlyUserInterface::ShowNotification(const TEventPairs& event) {
    // Pairs are joined in the event's order: a=1 and b=2 end up as "notification: a=1 b=2".
    std::string text;
    for (const auto& [key, value] : event) text += " " + key + "=" + value;
    LogLine("INFO: [log-only popups] notification:" + text);
}

void CLogOnlyUserInterface::ShowMessage(const SPopup& popup) {
    LogLine("INFO: [log-only popups] message: " + popup.text);
}

void CLogOnlyUserInterface::SetBackupError(bool on) {
    LogLine(std::string("INFO: [log-only status icon] backup error ") + (on ? "on" : "off"));
}

void CLogOnlyUserInterface::SetLimitedConnection(bool on) {
    LogLine(std::string("INFO: [log-only status icon] limited connection ") + (on ? "on" : "off"));
}

void CLogOnlyUserInterface::SetOutOfQuota(bool on) {
    LogLine(std::string("INFO: [log-only status icon] out of quota ") + (on ? "on" : "off"));
}

void CLogOnlyUserInterface::SetStatusIcon(int connectionStatus) {
    LogLine("INFO: [log-only status icon] connection status " + std::to_string(connectionStatus));
}

void CLogOnlyUserInterface::SetStatusItemEnabled(bool on) {
    LogLine(std::string("INFO: [log-only status icon] ") + (on ? "enabled" : "disabled"));
}

void CLogOnlyUserInterface::ShowHardwareChanged() { LogLine("INFO: [log-only windows] hardware changed"); }

void CLogOnlyUserInterface::ShowEulaAcceptance(bool remind) {
    LogLine(std::string("INFO: [log-only windows] licence agreement") + (remind ? " (reminder)" : ""));
}

void CLogOnlyUserInterface::OpenSubscribeDialog(const std::string& agentId) {
    // The program may set this hook after construction, so it is tested on each call.
    if (subscribeDialog) {
        subscribeDialog(agentId);
        return;
    }
    LogLine("INFO: [log-only windows] subscribe dialog for agent " + agentId);
}

void CLogOnlyUserInterface::ShowFullDiskAccess(const std::string& scannerPath) {
    LogLine("INFO: [log-only windows] full disk access for " + scannerPath);
}

void CLogOnlyUserInterface::ShowConflictDialog(const std::string& oldName, const std::string& newName) {
    if (conflictDialog) {
        conflictDialog(oldName, newName);
        return;
    }
    LogLine("INFO: [log-only windows] conflict " + oldName + " -> " + newName);
}

void CLogOnlyUserInterface::ShowNetworkError(const std::string& message) {
    LogLine("INFO: [log-only windows] network error: " + message);
}

// The callback is dropped without a call, so a caller must not wait for an answer.
void CLogOnlyUserInterface::AskAllowBackup(const std::string& title, const std::string&, std::function<void(bool)>) {
    LogLine("INFO: [log-only windows] limited connection question: " + title);
}

void CLogOnlyWebAccess::GetOneTimeToken(bool, std::function<void(std::optional<std::string>)> done) {
    LogLine("INFO: [log-only web] one-time token not asked");
    // Called before this method returns, so the caller's state must be ready for the answer when
    // it asks.
    done(std::nullopt);
}

std::optional<std::string> CLogOnlyWebAccess::PassHashFromToken(const std::string&) { return std::nullopt; }

void CLogOnlyWebAccess::SendCommand(const TEventPairs& command, std::function<void(CResult<std::string>)> done) {
    // The value of the first pair serves as the command's name in the log and the error, so the
    // order of the pairs matters. An empty command gives an empty name.
    const std::string name = command.empty() ? std::string() : command.front().second;
    LogLine("INFO: [log-only web] command not sent: " + name);
    done(SError{"web command " + name, "the web side is not wired in this program yet", 0});
}

void CLogOnlyWebAccess::LaunchUrl(const std::string& format, const std::string&, bool) {
    LogLine("INFO: [log-only web] page not opened: " + format);
}

// ---- desktop ----

void CDesktopPort::OpenPath(const std::string& resolvedPath) { (void)m_Starter.OpenWithDesktop(resolvedPath); }
void CDesktopPort::RevealPath(const std::string& resolvedPath) { (void)m_Starter.RevealWithDesktop(resolvedPath); }
// Web addresses take the same desktop call as local paths. These methods return void, so the
// starter's result is discarded on purpose.
void CDesktopPort::OpenWebPage(const std::string& url) { (void)m_Starter.OpenWithDesktop(url); }
void CDesktopPort::OpenPreferences(const std::string& tab) { (void)m_Starter.OpenPreferences(tab); }

void CDesktopPort::RunSetup(const std::string& accountFolder) {
    // A hook the host left empty turns the request into a no-op; calling an empty std::function
    // would throw. The same holds for the restart and quit hooks.
    if (m_Host.runSetup) m_Host.runSetup(accountFolder);
}

void CDesktopPort::ScheduleRestart() {
    if (m_Host.scheduleRestart) m_Host.scheduleRestart();
}

void CDesktopPort::Terminate() {
    if (m_Host.terminate) m_Host.terminate();
}

// --- CTransfersAccountsPort --------------------------------------------------------------------

std::string CTransfersAccountsPort::TeamForAgent(const std::string& agentId) const {
    // An agent without a team gets an empty string, so callers can't tell it from a team with an
    // empty name.
    return m_Accounts.teamForAgentID(agentId).value_or("");
}

std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> CTransfersAccountsPort::QuotaRecords() const {
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> records;
    for (const auto& account : m_Accounts.accounts()) {
        client::zmr_StorageQuotaInfo& quota = account->storageQuotaInfo();
        // The numbers are told apart by position only, total first and stored second: 100 total
        // with 40 stored for agent 1 is {"1", {100, 40}}.
        records.push_back({account->agentID(), {quota.totalThisComputer(), quota.storedThisComputer()}});
    }
    return records;
}

double CTransfersAccountsPort::TransferOverheadPerFile() const {
    return m_Accounts.defaultConfig().transferOverheadPerFile();
}

double CTransfersAccountsPort::BandwidthSafetyFactor() const {
    return m_Accounts.defaultConfig().bandwidthSafetyFactor();
}

bool CTransfersAccountsPort::AnySyncEnabled() const {
    for (const auto& account : m_Accounts.accounts())
        if (account->agentSettings().syncEnabled()) return true;
    return false;
}

bool CTransfersAccountsPort::AnyBackup() const {
    for (const auto& account : m_Accounts.accounts())
        if (account->agentSettings().backupEnabled()) return true;
    // With backup off in every account, a backup selection still counts, but only that of agent
    // "1". The pointer is tested first because there may be no such account.
    const auto first = m_Accounts.accountForAgentID("1");
    return first && !first->storageSettings().topLevelPaths().empty();
}

bool CTransfersAccountsPort::DebugTabEnabled() const { return m_Accounts.defaultConfig().debugTabEnabled(); }

bool CTransfersAccountsPort::AgentConfigLocked() const {
    return m_Accounts.defaultConfig().agentConfigLockedEnabled();
}

std::string CTransfersAccountsPort::ConfigFolder() const { return m_Accounts.defaultConfigPath(); }

}  // namespace velko::statusapp
