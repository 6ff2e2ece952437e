#pragma once
// The tray's side of the agents' reports: the agent events it handles (registered with the
// programs' dispatcher, in one fixed order), the connection status, the agents' errors, the
// status request, settings changes, and the operations the menu and the other windows call
// (snooze, the settings program, log level, re-initialisation, green check marks, a backup
// folder, web pages). Everything outside it is reached through Ports.h.
//
// Thread: the main (GUI) thread: construction, every handler and operation, destruction. Handlers
// never block: alerts, tokens and web answers come back by callback. The ports, the loop and the
// dispatcher must outlive the controller; it unregisters from the dispatcher when destroyed, and
// callbacks that arrive after that are dropped.
//
// Events from the bus are outside input: what they ask to open or upload passes the checks of
// OpenRequests.h first, and a refusal is logged, never acted on.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/events/Ports.h"
#include "client/statusapp/events/Snooze.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

struct SAgentEventsPorts {
    IEventSender* sender = nullptr;
    IAgentSupervisor* supervisor = nullptr;
    IAccounts* accounts = nullptr;
    IFolderRule* folderRule = nullptr;
    IUserInterface* ui = nullptr;
    IDesktop* desktop = nullptr;
    IWebAccess* web = nullptr;
    IReportFiles* reports = nullptr;
};

// Hints of the settings-changed notification.
inline constexpr unsigned kHintDebugSettings = 0x4;
inline constexpr unsigned kHintConfigFolder = 0x200;
inline constexpr unsigned kHintUserSettingsUpdated = 0x4000;
// The crash reporter's type of a database-rebuild report.
inline constexpr long kDatabaseRebuildReport = 2;

class CAgentEventsController : public client::IConnectionStatusSink,
                               public client::IConnectionErrorSink,
                               public client::IReportStatusSink,
                               public client::IAgentSettingsSink {
public:
    CAgentEventsController(platform::CEventLoop& loop, client::CAgentEventDispatcher& dispatcher,
                           const SAgentEventsPorts& ports);
    ~CAgentEventsController() override;
    CAgentEventsController(const CAgentEventsController&) = delete;
    CAgentEventsController& operator=(const CAgentEventsController&) = delete;

    // The event names registered, in registration order.
    static const std::vector<std::string>& EventNames();
    // Registers the handlers (once).
    void RegisterAgentEvents();

    // Observer callbacks (the launch registers them on the bus).
    void NotifyConnectionStatus(int status, long timestamp, const std::optional<std::string>& agentId) override;
    void NotifyConnectionError(const std::string& tag, const std::string& message, int domain, int code,
                               const std::optional<std::string>& agentId) override;
    void NotifyReportStatus(const std::optional<std::string>& agentId) override;
    void NotifyAgentSettings(unsigned hint, const std::optional<std::string>& agentId) override;
    void HandleSilentUpgrade();

    // Operations of the menu and the windows.
    void SetConnectionStatus(int status);
    int ConnectionStatus() const { return m_ConnectionStatus; }
    bool IsConnected() const { return m_ConnectionStatus != 1; }
    CSnooze& Snooze() { return m_Snooze; }
    void OpenPreferences(const std::string& tab = std::string());
    void OpenDebugPreferences();
    void OpenAboutPreferences();
    void OpenSharingWindow(const std::string& agentId);
    void ChangeLogLevel(int level, const std::string& agentId);
    void ReinitializeAgent(const std::string& agentId);
    void ReinitShareInfo(const std::string& agentId);
    // For one account, or every account without one.
    void ProcessGreenCheckmarks(bool on, const std::optional<std::string>& agentId);
    void SetGreenCheckmarks(bool on, const std::string& agentId);
    // Adds the folder ("~" expanded) to the account's backup selection unless it is there.
    void SavePath(const std::string& path, const std::string& agentId);
    void StartGetAgentState(const std::string& token);
    void LaunchUrl(const std::string& format, const std::string& account);
    void BlockingStatus(bool blocking);
    void AskAllowBackup(const std::string& uniqueId, bool ask, const std::string& agentId);
    void SetWantTerminate(bool on) { m_WantTerminate = on; }
    // Where a web link of a "user_message" goes (the tray's link router, which asks for the
    // password before a page with a login ticket); unset: straight to the desktop.
    void SetLinkOpener(std::function<void(const std::string& link, const std::string& agentId)> opener) {
        m_LinkOpener = std::move(opener);
    }

    // The events the tray's other windows send (named here so every sender spells them alike).
    void AnnounceQuit();                                  // "agent-quit" to every agent
    void SendEulaAccepted();                              // the licence window's acceptance
    void SendHardwareChangeApproved();                    // the hardware-change window's approval
    void RequestFileInfo(const std::string& fileId);      // the URL command "openfile?fileid="

    // What the tests look at.
    long long TotalFiles() const { return m_TotalFiles; }
    long long StoredFiles() const { return m_StoredFiles; }
    bool AllowBackupAlertOpen() const { return m_AllowBackupAlert; }
    bool AgentStateRequestPending() const { return m_AgentStateRequest; }

private:
    void HandleRequestConnect(const NotificationDictionary& info);
    void HandleRequestRestart(const NotificationDictionary& info);
    void HandleRequestReinitShareInfo(const NotificationDictionary& info);
    void HandleAccountNotActivated(const NotificationDictionary& info);
    void HandleShowMessage(const NotificationDictionary& info);
    void HandleUpgradeMessage(const NotificationDictionary& info);
    void HandleUpgradeAction(const NotificationDictionary& info);
    void HandleUserMessage(const NotificationDictionary& info);
    void HandleSyncProgress(const NotificationDictionary& info);
    void HandleStoreStatus(const NotificationDictionary& info);
    void HandleStoreProgress(const NotificationDictionary& info);
    void HandleStoreFileEnd(const NotificationDictionary& info);
    void HandleSyncNewProject(const NotificationDictionary& info);
    void HandleSyncAddProjectsWindow(const NotificationDictionary& info);
    void HandleRoutingNetworkAdapter(const NotificationDictionary& info);
    void HandleOpenPreferences(const NotificationDictionary& info);
    void HandleSyncQuotaStatus(const NotificationDictionary& info);
    void HandleSyncConflictResolved(const NotificationDictionary& info);
    void HandleSyncResponse(const NotificationDictionary& info);
    void HandleExecuteCommand(const NotificationDictionary& info);
    void HandleServerResponse(const NotificationDictionary& info);
    void HandleOpenFile(const NotificationDictionary& info);
    void HandleSyncListChanged(const NotificationDictionary& info);
    void HandleEulaAccept(const NotificationDictionary& info);
    void HandleSnoozeFromPrefPane(const NotificationDictionary& info);
    void HandleAddFullDiskAccess(const NotificationDictionary& info);
    void HandleUploadReportFile(const NotificationDictionary& info);

    void ReceiveAgentStatus(const std::string& body);
    void ReceiveError(const std::string& message);
    void PostApprovalMessage(const std::optional<std::string>& agentId, const std::string& text);
    // The path to hand to the desktop, or none after logging why not.
    std::optional<std::string> Openable(const std::string& path, bool reveal, const char* event);

    client::CAgentEventDispatcher& m_Dispatcher;
    SAgentEventsPorts m_Ports;
    CSnooze m_Snooze;
    bool m_Registered = false;
    int m_ConnectionStatus = 0;
    bool m_StartedDisconnectTimeout = false;
    long long m_TotalFiles = 0;
    long long m_StoredFiles = 0;
    bool m_AllowBackupAlert = false;
    bool m_AgentStateRequest = false;
    bool m_WantTerminate = false;
    std::function<void(const std::string&, const std::string&)> m_LinkOpener;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);  // callbacks hold it weakly
};

// NSString's boolValue: after blanks, a sign and zeros, "Y", "y", "T", "t" or a digit 1-9.
bool BoolValue(const std::optional<std::string>& text);
// The integer at the start of the text (blanks skipped); 0 when there is none.
long long IntegerValue(const std::optional<std::string>& text);

}  // namespace velko::statusapp
