#pragma once
// The tray program's application object: the launch sequence in its fixed order, the running
// state (accounts, one agent per account, the agent-event handling, the login-time checks) and
// the quit. Plain C++ over the main loop; the Qt program around it (main/main.cpp) only makes
// the application object, drives the loop through the Qt bridge and ends when told.
//
// A start with a "zmr:" URL while no other instance runs serves the URL and ends, without the
// launch sequence and without agents.
//
// Launch, in order: the bus and the session's instance name (another instance is asked to quit,
// at most 30 s, without blocking), the agent events and the bus observers, the set-up program
// when every account still needs set-up (then the program ends), an account whose set-up left
// "scan_share_info" (the settings program on its Folders tab, "storage_window" to that agent,
// no agent, the program ends), the "Primary Volume" link, every agent, the checks.
//
// Quit: "agent-quit" to every agent ("0"), every agent stopped, and once the last has ended the
// host's quit. Nothing waits on the GUI thread.
//
// Thread: the main (GUI) thread, which runs the loop; the loop must be the process's main loop
// (CEventLoop::SetMain) and outlive the object.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/common/agents/AgentSupervision.h"
#include "client/common/agents/SetupLauncher.h"
#include "client/statusapp/Accounts.h"
#include "client/statusapp/AppPorts.h"
#include "client/statusapp/Checkings.h"
#include "client/statusapp/SingleInstance.h"
#include "client/statusapp/events/AgentEventsController.h"
#include "client/statusapp/events/BusEventSender.h"
#include "client/statusapp/events/ProgramStarter.h"
#include "client/statusapp/transfers/TransferWindows.h"
#include "client/statusapp/urlcommands/FinderRequests.h"
#include "client/statusapp/urlcommands/LinkRouter.h"
#include "client/statusapp/urlcommands/UrlCommandActions.h"
#include "client/statusapp/urlcommands/UrlCommands.h"
#include "client/statusapp/urlcommands/UrlScheme.h"
#include "platform/bus/Bus.h"

namespace velko::projects {
class CProjectsList;
}

namespace velko::statusapp::windows {
class CTrayPresence;
}
namespace velko::web {
class CLanServerList;
}

namespace velko::projects {
class CProjectsList;
class IAgentPort;
}  // namespace velko::projects

namespace velko::statusapp {

class CTrayHostPort;

struct SStatusAppHost {
    // The program's arguments after its name, the start delay taken out.
    std::vector<std::string> arguments;
    // Where zmrAgent lies; empty: beside this executable.
    std::string programFolder;
    // Where orsetta and quillfen-prefs lie; empty: the program folder.
    std::string helperFolder;
    // Ends the program's event loop; called once.
    std::function<void()> quit;
    // Spawns the program again (after the restart delay); empty: SpawnRestart of this executable.
    std::function<void()> scheduleRestart;
    // The icon, menu, popups and windows (a QApplication must exist); without them requests for
    // them are only logged.
    bool withPresence = false;
    // Popups as desktop notifications even where windows can be placed.
    bool forceDesktopNotifications = false;
    // The certificate file the web client trusts (tests); empty: the system's store.
    std::string webCaFile;
    // Multiplies the tray's waits that tests shorten (the agreement's minute); 1 outside tests.
    double timeScale = 1.0;
    // The program's one projects list (its sync errors find projects by path in it) and what
    // opens the subscribe dialog (the agent's "add_projects_window", the new-projects popup's
    // link); unset: none is known and the request is logged.
    projects::CProjectsList* projects = nullptr;
    std::function<void()> openSubscribeDialog;
    // Where the version of the previous start is recorded (AfterUpdate.h); empty: no start counts
    // as one after an update.
    std::string versionStampFile;
};

class CSyncErrorsFeature;
class CDispatcherWebPort;
class CTrayReports;
class CCrashQuestion;
class CTraySupportInfo;
class CTrayUpdates;
class CWebAccess;
class CAgentPoliciesApplier;
class CLocalEditSessionsFeature;

class CStatusApplication {
public:
    CStatusApplication(platform::CEventLoop& loop, SStatusAppHost host);
    ~CStatusApplication();
    CStatusApplication(const CStatusApplication&) = delete;
    CStatusApplication& operator=(const CStatusApplication&) = delete;

    // Starts the launch sequence; returns at once (the instance wait runs on the loop).
    void Launch();
    // The menu's quit, another instance's request, a restart: idempotent.
    void Quit();

    bool Quitting() const { return m_Quitting; }
    bool Launched() const { return m_Launched; }
    client::AccountList& Accounts() { return *m_Accounts; }
    client::CAgentProcessManager& Supervisor() { return *m_Manager; }
    CAgentEventsController* EventsController() { return m_Controller.get(); }
    windows::CTrayPresence* Presence() { return m_Presence.get(); }
    // The sync errors and permission violations (windows, popups, icon flags); made at launch.
    CSyncErrorsFeature* SyncErrors() { return m_SyncErrors.get(); }
    // The service's projects policy over the tray's shared projects list and the port it uses;
    // bound where that list is made (both must outlive this object). Once.
    void StartProjectsPolicy(projects::CProjectsList& projects, projects::IAgentPort& port);
    // What the menu calls to open the transfers and restore windows and list recent files.
    ITransferWindows* TransferWindows() { return m_TransferWindows.get(); }
    // The "zmr:" commands' actions (their window hooks), the popup links' router and the file
    // manager's requests: windows made outside the application object are bound here.
    CUrlCommandActions& UrlActions() { return *m_UrlActions; }
    CLinkRouter& LinkRouter() { return *m_LinkRouter; }
    CFinderRequests& FinderRequests() { return *m_FinderRequests; }
    // Shows a file in the file manager (else its folder).
    IFileRevealer* Revealer() { return m_Revealer.get(); }
    // The local edit sessions (window, popups, menu title); made at launch when there is an account.
    CLocalEditSessionsFeature* LocalEditSessions() { return m_EditSessions.get(); }
    // The crash and bug reports: the start's check, the upload queue.
    CTrayReports& Reports() { return *m_Reports; }

private:
    void ContinueLaunch(bool ownsInstanceName);
    void RegisterObservers();
    void CreateSyncErrors();
    void CreateLocalEditSessions();
    void RemoveObservers();
    bool RunSetupIfNeeded();
    bool HandleLeftScanShareInfo();
    void CreateSymLinkToRoot();
    void OpenUrl(const std::string& url);
    void ServeLaunchUrl(const std::string& url);
    void CreateUrlHandling();
    void RunSetup(const std::optional<std::string>& accountFolder);
    void EndProgram();
    void CreateReports();
    void StartReports();
    void StartUpdates();

    platform::CEventLoop& m_Loop;
    SStatusAppHost m_Host;
    std::string m_ProgramFolder;
    std::string m_HelperFolder;

    std::unique_ptr<platform::CBusConnection> m_Bus;
    std::unique_ptr<CSingleInstance> m_Instance;
    std::unique_ptr<client::AccountList> m_Accounts;
    std::unique_ptr<client::CAgentProcessManager> m_Manager;
    std::unique_ptr<CProgramStarter> m_Starter;
    std::unique_ptr<client::CSetupLauncher> m_SetupLauncher;

    CBusEventSender m_Sender;
    std::unique_ptr<CSupervisorPort> m_SupervisorPort;
    std::unique_ptr<CAccountsPort> m_AccountsPort;
    std::unique_ptr<CFolderRulePort> m_FolderRule;
    CLogOnlyUserInterface m_Ui;
    CLogOnlyWebAccess m_Web;  // without a presence (no QApplication): no password dialog either
    std::unique_ptr<CWebAccess> m_WebAccess;
    std::unique_ptr<CTrayReports> m_Reports;
    std::unique_ptr<CTraySupportInfo> m_SupportInfo;
    std::unique_ptr<CTrayUpdates> m_Updates;
    // Goes before the reports: its box holds the answer to their check.
    std::unique_ptr<CCrashQuestion> m_CrashQuestion;
    std::unique_ptr<CDesktopPort> m_Desktop;
    std::unique_ptr<CTrayHostPort> m_TrayHost;
    std::unique_ptr<windows::CTrayPresence> m_Presence;
    std::unique_ptr<CAgentEventsController> m_Controller;
    std::unique_ptr<CSyncErrorsFeature> m_SyncErrors;
    std::unique_ptr<CAgentPoliciesApplier> m_Policies;
    std::shared_ptr<client::IAccountListClient> m_PoliciesClient;
    std::unique_ptr<CLocalEditSessionsFeature> m_EditSessions;
    // Makes the edit sessions once a first account appears after the launch.
    std::shared_ptr<client::IAccountListClient> m_EditSessionsClient;
    std::unique_ptr<CTransfersAccountsPort> m_TransfersAccounts;
    std::unique_ptr<IFileRevealer> m_Revealer;
    // The LAN servers the agent is connected to: the transfers window's LAN tab, and the answer to
    // the settings program's "lan-info" question.
    std::unique_ptr<CDispatcherWebPort> m_WebPort;
    class CLanServersDelegate;
    std::unique_ptr<CLanServersDelegate> m_LanDelegate;
    std::unique_ptr<web::CLanServerList> m_LanServers;
    std::unique_ptr<CTransferWindows> m_TransferWindows;

    // Settings another program changed reach the icon's popups, the violations list and the log.
    class CSettingsFollower;
    std::shared_ptr<CSettingsFollower> m_SettingsFollower;
    std::unique_ptr<IUrlConfirmation> m_UrlConfirmation;
    std::unique_ptr<CUrlCommandActions> m_UrlActions;
    std::unique_ptr<CUrlCommands> m_UrlCommands;
    std::unique_ptr<CLinkRouter> m_LinkRouter;
    std::unique_ptr<CFinderRequests> m_FinderRequests;
    std::unique_ptr<CUrlSchemeRegistration> m_UrlScheme;

    class CLogOnlyCheckingAlerts;
    std::unique_ptr<CLogOnlyCheckingAlerts> m_CheckingAlerts;
    std::shared_ptr<client::CheckingController> m_Checkings;

    SAgentObserver m_ErrorObserver;
    SAgentObserver m_StatusObserver;
    SAgentObserver m_ReportObserver;
    SAgentObserver m_SettingsObserver;
    SAgentObserver m_UpgradeObserver;
    SAgentObserver m_TransfersStatusObserver;
    SAgentObserver m_RestoreStatusObserver;
    SAgentObserver m_TransfersSettingsObserver;
    bool m_Observing = false;

    bool m_Launched = false;
    bool m_Quitting = false;
    bool m_Ended = false;
};

}  // namespace velko::statusapp
