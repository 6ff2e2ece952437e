#pragma once
// The tray's agent-event handling (events/) reaches the program's real parts through these:
// the supervisor over CAgentProcessManager, the accounts over AccountList, the folder rule over
// RemoveAccountOwnFiles, the desktop over CProgramStarter and the program's restart and quit.
// The windows, popups and web side do not exist yet: CLogOnlyUserInterface and CLogOnlyWebAccess
// are stand-ins that log what they were asked and answer nothing.
//
// Thread: the main (GUI) thread, like the ports. The objects given to the constructors must
// outlive the ports.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/common/agents/AgentSupervision.h"
#include "client/statusapp/Accounts.h"
#include "client/statusapp/events/Ports.h"
#include "client/statusapp/events/ProgramStarter.h"
#include "client/statusapp/transfers/TransferPorts.h"

namespace velko::statusapp {

// Stops are asynchronous, while the event handlers ask for "stop, empty the folder, start" in
// one go: what is asked for an agent that is still stopping (emptying its folder, starting it)
// waits for the end of that agent, in the order asked, so no file is removed under a running
// agent and the start is not lost on a process that is still ending.
class CSupervisorPort final : public IAgentSupervisor {
public:
    CSupervisorPort(client::CAgentProcessManager& manager, client::AccountList& accounts);
    ~CSupervisorPort() override;

    void StartAllAgents(bool hwApproved) override;
    void StartAgent(const std::string& agentId, bool hwApproved) override;
    void RestartAllAgents() override;
    void RestartAgent(const std::string& agentId) override;
    void StopAgent(const std::string& agentId) override;
    void StopAllAgents() override;
    void SetShouldBeRunning(const std::string& agentId, bool shouldRun) override;

    // Runs action now when the agent is not stopping, else once it has ended.
    void AfterStop(const std::string& agentId, std::function<void()> action);
    bool Stopping(const std::string& agentId) const { return m_AfterStop.count(agentId) != 0; }
    // From StopAllAgents until the last of those agents has ended.
    bool StoppingAll() const { return m_StoppingAll; }
    // The account of an agent id (none for an unknown id).
    std::optional<client::SAgentAccount> AccountFor(const std::string& agentId) const;

private:
    void StopThen(const client::SAgentAccount& account);

    client::CAgentProcessManager& m_Manager;
    client::AccountList& m_Accounts;
    std::map<std::string, std::vector<std::function<void()>>> m_AfterStop;  // agents stopping
    bool m_StoppingAll = false;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

class CAccountsPort final : public IAccounts {
public:
    explicit CAccountsPort(client::AccountList& accounts) : m_Accounts(accounts) {}

    std::vector<std::string> AgentIds() const override;
    std::optional<std::string> ConfigFolder(const std::string& agentId) const override;
    std::string DefaultConfigPath() const override;
    std::optional<bool> BackupEnabled() const override;
    int PolicyControlsProjects() const override;
    int SyncProjectAcceptMode() const override;
    CResult<void> SetSyncProjectAcceptMode(int mode) override;
    bool DebugTabEnabled() const override;
    CResult<void> SetDebugTabEnabled(bool on) override;
    std::string Rcid() const override;
    CResult<void> SetGreenCheckmarks(const std::string& agentId, bool on) override;
    CResult<void> SetTraceLevel(const std::string& agentId, int level) override;
    CResult<TStoragePaths> StoragePaths(const std::string& agentId) const override;
    CResult<void> StoreStoragePaths(const std::string& agentId, const TStoragePaths& paths) override;
    CResult<void> SetAdapterLimited(const std::string& uniqueId) override;
    std::vector<std::string> OpenableRoots() const override;

private:
    client::AccountList& m_Accounts;
};

// Empties through RemoveAccountOwnFiles (own entries only, nothing through a link), after the
// account's agent has ended: keeping the settings for a re-initialisation, all of them when every
// agent is being stopped (the service deleted this computer).
class CFolderRulePort final : public IFolderRule {
public:
    explicit CFolderRulePort(CSupervisorPort& supervisor) : m_Supervisor(supervisor) {}
    // Success when the emptying is done or waits for the agent's end (its failure is logged then).
    CResult<void> EmptyAccountFolder(const std::string& agentId, const std::string& folder) override;

private:
    CSupervisorPort& m_Supervisor;
};

// Stand-in until the tray's windows exist: logs each request.
class CLogOnlyUserInterface final : public IUserInterface {
public:
    void ShowNotification(const TEventPairs& event) override;
    void ShowMessage(const SPopup& popup) override;
    void TransferProgress() override {}
    void BackupProgress() override {}
    void SetBackupError(bool on) override;
    void SetLimitedConnection(bool on) override;
    void SetOutOfQuota(bool on) override;
    void SetStatusIcon(int connectionStatus) override;
    void SetStatusItemEnabled(bool on) override;
    void SetLockedFilesConnected(bool) override {}
    void ShowHardwareChanged() override;
    void ShowEulaAcceptance(bool remind) override;
    void OpenSubscribeDialog(const std::string& agentId) override;
    void ShowFullDiskAccess(const std::string& scannerPath) override;
    void ShowConflictDialog(const std::string& oldName, const std::string& newName) override;
    void ShowNetworkError(const std::string& message) override;
    // The alert is not shown: the question stays unanswered (backup stays as it is).
    void AskAllowBackup(const std::string& title, const std::string& text, std::function<void(bool)> answer) override;
    void CloseAllowBackupAlert() override {}

    // The conflict dialog, where the program has one; otherwise the request is logged.
    std::function<void(const std::string& oldName, const std::string& newName)> conflictDialog;
    // The subscribe dialog, likewise.
    std::function<void(const std::string& agentId)> subscribeDialog;
};

// Stand-in until the web side is wired: every request fails, logged.
class CLogOnlyWebAccess final : public IWebAccess {
public:
    void GetOneTimeToken(bool wantTerminate, std::function<void(std::optional<std::string>)> done) override;
    std::optional<std::string> PassHashFromToken(const std::string& token) override;
    void SendCommand(const TEventPairs& command, std::function<void(CResult<std::string>)> done) override;
    void LaunchUrl(const std::string& format, const std::string& account, bool wantTerminate) override;
};

struct SDesktopHost {
    std::function<void(const std::string& accountFolder)> runSetup;
    std::function<void()> scheduleRestart;
    std::function<void()> terminate;
};

// The transfers and restore windows' view of the accounts: settings of the first account, team
// names, and each account's storage quota record (reread from its file).
class CTransfersAccountsPort final : public ITransfersAccounts {
public:
    explicit CTransfersAccountsPort(client::AccountList& accounts) : m_Accounts(accounts) {}
    std::string TeamForAgent(const std::string& agentId) const override;
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> QuotaRecords() const override;
    double TransferOverheadPerFile() const override;
    double BandwidthSafetyFactor() const override;
    bool AnySyncEnabled() const override;
    bool AnyBackup() const override;
    bool DebugTabEnabled() const override;
    bool AgentConfigLocked() const override;
    std::string ConfigFolder() const override;

private:
    client::AccountList& m_Accounts;
};

class CDesktopPort final : public IDesktop {
public:
    CDesktopPort(CProgramStarter& starter, SDesktopHost host) : m_Starter(starter), m_Host(std::move(host)) {}
    void OpenPath(const std::string& resolvedPath) override;
    void RevealPath(const std::string& resolvedPath) override;
    void OpenWebPage(const std::string& url) override;
    void OpenPreferences(const std::string& tab) override;
    void RunSetup(const std::string& accountFolder) override;
    void ScheduleRestart() override;
    void Terminate() override;

private:
    CProgramStarter& m_Starter;
    SDesktopHost m_Host;
};

}  // namespace velko::statusapp
