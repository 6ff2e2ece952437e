/*
 * Builds the tray program's objects, connects them through ports and callbacks, and runs the
 * program's start and end. The constructor builds but starts no agent. Launch serves a URL
 * argument or takes the instance name; ContinueLaunch then registers the observers, lets the
 * set-up checks end the start early, and starts the agents. Quit has the agents stopped, and
 * EndProgram runs when that is done. The flags m_Launched, m_Observing, m_Quitting and m_Ended
 * guard these steps against repeating. Many callbacks test a member first, because its object is
 * made later or destroyed earlier than the callback's holder.
 */
#include "client/statusapp/StatusApplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/common/StorageSettings.h"
#include "client/common/UpdateSettings.h"
#include "client/common/reports/SupportInfo.h"
#include "client/common/web/WebApiRequest.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/projects/ProjectsList.h"
#include "client/common/web/LanServers.h"
#include "client/statusapp/DispatcherWebPort.h"
#include "client/common/reports/CrashReportFiles.h"
#include "client/statusapp/AfterUpdate.h"
#include "client/statusapp/LaunchGates.h"
#include "client/statusapp/TrayHostPort.h"
#include "client/statusapp/WebAccess.h"
#include "client/statusapp/policy/AgentPoliciesApplier.h"
#include "client/statusapp/reports/CrashQuestion.h"
#include "client/statusapp/reports/TrayReports.h"
#include "client/statusapp/reports/TraySupportInfo.h"
#include "client/statusapp/reports/TrayUpdates.h"
#include "client/statusapp/editsessions/LocalEditSessionsFeature.h"
#include "client/statusapp/syncerrors/SyncErrorsFeature.h"
#include "client/statusapp/transfers/FileManagerReveal.h"
#include "client/statusapp/ui/PopupFactory.h"
#include "client/statusapp/ui/StatusIconModel.h"
#include "client/statusapp/windows/TrayPresence.h"
#include "common/base/Error.h"
#include "common/config/Configuration.h"
#include "common/runtime/FatalSignal.h"

namespace velko::statusapp {

using client::LogLine;

namespace {

// "/opt/b/app" gives "/opt/b". "/app" has its only slash at 0, so one character is kept and the
// result is "/" rather than an empty string. A path without a slash, the empty one included, gives
// ".", the current folder.
std::string ProgramFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// Stand-in until the checks' alert window exists: the warning goes to the log.
class CStatusApplication::CLogOnlyCheckingAlerts final : public client::ICheckingAlerts {
public:
    void ShowWarning(const std::string& text) override { LogLine("WARNING: [log-only alerts] " + text); }
};

// A change of the LAN servers redraws the transfers window's LAN tab, once it exists.
class CStatusApplication::CLanServersDelegate final : public web::ILanServerListDelegate {
public:
    explicit CLanServersDelegate(CStatusApplication& app) : m_App(app) {}
    void ServerListChanged() override {
        if (m_App.m_TransferWindows) m_App.m_TransferWindows->Transfers().LanServersChanged();
    }

private:
    CStatusApplication& m_App;
};

// Told by the account list once it reloaded an account whose settings changed.
class CStatusApplication::CSettingsFollower final : public client::IAccountListClient {
public:
    explicit CSettingsFollower(CStatusApplication& app) : m_App(app) {}
    // The presence and the sync errors hear of every change, whatever the hint says. The trace
    // level follows only kHintDebugInfo, and comes from the default account rather than from the
    // account whose id was passed. The count is tested so that defaultConfig() is not asked of an
    // empty list.
    void notifyAgentSettings(unsigned hint, const std::string&) override {
        if (m_App.m_Presence) m_App.m_Presence->SettingsChanged();
        if (m_App.m_SyncErrors) m_App.m_SyncErrors->NotifyAgentSettings();
        if ((hint & kHintDebugInfo) && CLogger::m_Instance && m_App.m_Accounts->count() > 0)
            CLogger::m_Instance->SetTraceLevel(m_App.m_Accounts->defaultConfig().traceLevel());
    }

private:
    CStatusApplication& m_App;
};

// The order of construction follows the dependencies. The controller is given bare pointers to the
// ports, the presence, the web access and the reports, so these must exist before it. Where an
// object made early needs one made later, it gets a lambda that reads the member when called. Keep
// this in mind when moving a block.
CStatusApplication::CStatusApplication(platform::CEventLoop& loop, SStatusAppHost host)
    : m_Loop(loop), m_Host(std::move(host)) {
    if (m_Host.openSubscribeDialog)
        m_Ui.subscribeDialog = [open = m_Host.openSubscribeDialog](const std::string&) { open(); };
    // An empty folder from the host means the one the running executable is in. The helper folder
    // falls back to the program folder, so it has to be worked out second.
    m_ProgramFolder = m_Host.programFolder.empty() ? ProgramFolderOf(OwnExecutable()) : m_Host.programFolder;
    m_HelperFolder = m_Host.helperFolder.empty() ? m_ProgramFolder : m_Host.helperFolder;

    m_Accounts = std::make_unique<client::AccountList>(true, true);
    m_SettingsFollower = std::make_shared<CSettingsFollower>(*this);
    m_Accounts->addClient(m_SettingsFollower);

    client::SAgentSupervisionHost supervision;
    supervision.agentExecutable = m_ProgramFolder + "/zmrAgent";
    // Built anew at each call, so the manager gets the accounts as they are when it asks, not as
    // they were at construction.
    supervision.accounts = [this] {
        std::vector<client::SAgentAccount> list;
        for (const auto& account : m_Accounts->accounts())
            list.push_back({account->agentID(), account->accountFolderPath()});
        return list;
    };
    supervision.traceLevel = [this] { return int(m_Accounts->defaultConfig().traceLevel()); };
    // An agent killed from outside (the kernel's out-of-memory killer, a user's kill -9) could
    // write no crash file itself; one its own handler caught has written one already.
    supervision.agentEndedBySignal = [](const client::SAgentAccount& account, pid_t pid, int signal) {
        const std::string folder = GetCrashReportsFolder();
        // With no reports folder there is nowhere to write, and a file that already carries this
        // pid describes the same end, so one death does not give two crash files.
        if (folder.empty() || HasCrashFileFor(folder, "zmrAgent", pid)) return;
        const CResult<std::string> written = WriteChildCrashFile(folder, "zmrAgent", pid, signal);
        if (written)
            LogLine("INFO: agent " + account.agentId + " ended by signal " + std::to_string(signal) +
                    ": crash file " + *written);
        else
            LogLine("ERROR: " + written.Error().Text());
    };
    m_Manager = std::make_unique<client::CAgentProcessManager>(m_Loop, supervision);

    // The starter and the set-up launcher look in m_HelperFolder, while the agent is taken from
    // m_ProgramFolder; a host that replaces the helper folder leaves the agent's path as it was.
    m_Starter = std::make_unique<CProgramStarter>(m_Loop, m_HelperFolder);

    client::SSetupLauncherHost setup;
    setup.setupExecutable = m_HelperFolder + "/orsetta";
    setup.programArguments = m_Host.arguments;
    setup.orsettaHandle = [this] { return m_Accounts->defaultConfig().orsettaHandle().value_or(""); };
    setup.teamKey = [] { return client::AccountList::teamKey().value_or(""); };
    setup.showAlert = [](const std::string& title, const std::string& text) {
        LogLine("WARNING: [log-only alerts] " + title + ": " + text);
    };
    setup.quit = [this] { Quit(); };
    m_SetupLauncher = std::make_unique<client::CSetupLauncher>(m_Loop, setup);

    m_SupervisorPort = std::make_unique<CSupervisorPort>(*m_Manager, *m_Accounts);
    m_AccountsPort = std::make_unique<CAccountsPort>(*m_Accounts);
    m_FolderRule = std::make_unique<CFolderRulePort>(*m_SupervisorPort);
    SDesktopHost desktop;
    desktop.runSetup = [this](const std::string& folder) { RunSetup(folder); };
    // The host may supply its own restart. Otherwise the executable is spawned with "--start-delay
    // 5", so the new process waits while this one is still ending. Nothing here ends this process;
    // that is the separate terminate function below.
    desktop.scheduleRestart = [this] {
        if (m_Host.scheduleRestart) {
            m_Host.scheduleRestart();
            return;
        }
        const CResult<void> spawned = SpawnRestart(OwnExecutable(), kRestartDelaySeconds);
        if (!spawned) LogLine("ERROR: " + spawned.Error().Text());
    };
    desktop.terminate = [this] { Quit(); };
    m_Desktop = std::make_unique<CDesktopPort>(*m_Starter, desktop);

    if (m_Host.withPresence) {
        STrayHostParts parts;
        parts.accounts = m_Accounts.get();
        parts.sender = &m_Sender;
        parts.desktop = m_Desktop.get();
        // A function instead of a pointer, because the controller is made further down and itself
        // needs the presence that this host serves.
        parts.controller = [this] { return m_Controller.get(); };
        parts.quit = [this] { Quit(); };
        // The sync errors are made at launch, after the presence: until then, none.
        parts.showSyncErrors = [this] {
            if (m_SyncErrors) m_SyncErrors->ShowSyncErrors();
        };
        parts.showPermissionViolations = [this] {
            if (m_SyncErrors) m_SyncErrors->ShowFixPermissions();
        };
        parts.syncErrors = [this] { return m_SyncErrors ? int(m_SyncErrors->SyncErrors().NumberOfSyncErrors()) : 0; };
        parts.permissionViolations = [this] {
            return m_SyncErrors ? int(m_SyncErrors->FixPermissions().NumberOfViolations()) : 0;
        };
        parts.openSubscribeDialog = m_Host.openSubscribeDialog;
        parts.openNotificationLink = [this](const std::string& link) {
            if (m_LinkRouter) m_LinkRouter->Open(link);
        };
        parts.localEditSessionsLink = [this](const std::string& link) {
            if (m_EditSessions) m_EditSessions->HandleNotification(link);
        };
        m_TrayHost = std::make_unique<CTrayHostPort>(std::move(parts));
        windows::STrayPresenceOptions options;
        options.forceNotifications = m_Host.forceDesktopNotifications;
        options.caFile = m_Host.webCaFile;
        options.timeScale = m_Host.timeScale;
        m_Presence = std::make_unique<windows::CTrayPresence>(m_Loop, *m_TrayHost, m_Ui, options);
    }

    SAgentEventsPorts ports;
    ports.sender = &m_Sender;
    ports.supervisor = m_SupervisorPort.get();
    ports.accounts = m_AccountsPort.get();
    ports.folderRule = m_FolderRule.get();
    // Without a presence the controller works against m_Ui, and further down against m_Web in
    // place of the web access, so it runs the same way with no windows. The casts give both
    // branches of the conditional one common interface type.
    ports.ui = m_Presence ? static_cast<IUserInterface*>(m_Presence.get()) : &m_Ui;
    ports.desktop = m_Desktop.get();
    if (m_Host.withPresence) {
        CWebAccess::SHooks web;
        web.caFile = m_Host.webCaFile;
        web.terminate = [this] { Quit(); };
        m_WebAccess = std::make_unique<CWebAccess>(m_Loop, *m_Accounts, std::move(web));
    }
    ports.web = m_WebAccess ? static_cast<IWebAccess*>(m_WebAccess.get()) : &m_Web;
    // Has to come before the next line, which takes the bare pointer this call creates.
    CreateReports();
    ports.reports = m_Reports.get();
    m_Controller = std::make_unique<CAgentEventsController>(m_Loop, client::CAgentEventDispatcher::Default(), ports);

    m_TransfersAccounts = std::make_unique<CTransfersAccountsPort>(*m_Accounts);
    m_Revealer = std::make_unique<CFileManagerRevealer>([this](const std::string& path) { m_Desktop->RevealPath(path); });
    m_WebPort = std::make_unique<CDispatcherWebPort>(client::CAgentEventDispatcher::Default(), m_Sender);
    m_LanDelegate = std::make_unique<CLanServersDelegate>(*this);
    m_LanServers = std::make_unique<web::CLanServerList>(*m_WebPort, *m_LanDelegate, [] { return double(time(nullptr)); });
    STransferWindowsPorts transfers;
    transfers.sender = &m_Sender;
    transfers.lanServers = m_LanServers.get();
    transfers.ui = &m_Ui;
    transfers.accounts = m_TransfersAccounts.get();
    transfers.revealer = m_Revealer.get();
    m_TransferWindows = std::make_unique<CTransferWindows>(m_Loop, client::CAgentEventDispatcher::Default(), transfers);

    m_CheckingAlerts = std::make_unique<CLogOnlyCheckingAlerts>();
    m_Checkings = std::make_shared<client::CheckingController>(*m_Accounts, *m_CheckingAlerts);
    CreateUrlHandling();
}

CStatusApplication::~CStatusApplication() {
    // Agents the manager kills on its way out complete their stops after the objects EndProgram
    // reaches are gone.
    m_Ended = true;
    RemoveObservers();
    if (m_Checkings) m_Checkings->detach();
    m_UrlScheme.reset();
    m_FinderRequests.reset();
    m_UrlCommands.reset();
    m_SyncErrors.reset();
    // The policies client holds a reference to *m_Policies, so it leaves the account list before
    // the applier is destroyed. Otherwise a settings change in between would reach a dead object.
    if (m_PoliciesClient) m_Accounts->removeClient(m_PoliciesClient.get());
    m_Policies.reset();
    if (m_EditSessionsClient) m_Accounts->removeClient(m_EditSessionsClient.get());
    // The feature was given a pointer to the presence's notifications, and the controller below
    // may hold the presence as its user interface, so both go before m_Presence.
    m_EditSessions.reset();
    m_Controller.reset();
    m_Presence.reset();
    // Its destructor removes the signal match and releases the name through the bus, so it must
    // run while the connection is still attached.
    m_Instance.reset();
    if (m_Bus) m_Bus->Detach();
}

void CStatusApplication::Launch() {
    if (m_Launched) return;
    m_Launched = true;
    // A URL argument takes its own path and returns before the steps below, so Launch itself
    // neither asks a running instance to quit nor goes on to the agents for it.
    if (const auto url = UrlArgument(m_Host.arguments)) {
        ServeLaunchUrl(*url);
        return;
    }
    m_UrlScheme = std::make_unique<CUrlSchemeRegistration>();
    m_Bus = std::make_unique<platform::CBusConnection>();
    // OpenSession reports a negative errno, which is turned positive for the message. A failed
    // Attach gives no code, so EIO is logged for it. Either way the start goes on, just without
    // the instance name.
    if (const int error = m_Bus->OpenSession(); error < 0 || !m_Bus->Attach(m_Loop)) {
        LogLine("ERROR: no session bus: " + PosixError("connect", error < 0 ? -error : EIO).Text());
        ContinueLaunch(false);
        return;
    }
    m_Instance = std::make_unique<CSingleInstance>(m_Loop, *m_Bus);
    // Both handlers are in place before Acquire, since requests can arrive as soon as the name is
    // taken. When the name is free, Acquire calls ContinueLaunch before it returns.
    m_Instance->SetQuitHandler([this] { Quit(); });
    m_Instance->SetUrlHandler([this](const std::string& url) { OpenUrl(url); });
    m_Instance->Acquire([this](bool owned) { ContinueLaunch(owned); });
}

void CStatusApplication::ContinueLaunch(bool ownsInstanceName) {
    // Waiting for another instance can take about 30 seconds, and Quit may have been called in the
    // meantime; starting agents then would undo it.
    if (m_Quitting) return;
    if (!ownsInstanceName) LogLine("WARNING: running without the session's instance name");
    // The observers come before StartAllAgents, so that the agents' first events already find
    // them. The two checks that follow return before the icon is shown or any agent is started.
    RegisterObservers();
    if (RunSetupIfNeeded()) return;
    if (HandleLeftScanShareInfo()) return;
    if (m_Presence) {
        m_Presence->Show();
    } else {
        LogLine("INFO: [log-only status icon] status item not shown: this run has no windows");
    }
    // The first start after an update: the master folder gets this version's icon again.
    if (m_SyncErrors && TakeVersionChange(m_Host.versionStampFile, reports::kProductVersion))
        m_SyncErrors->ReplaceMasterFolderIcon();
    CreateSymLinkToRoot();
    m_Manager->StartAllAgents(false);
    LogLine("INFO: started " + std::to_string(m_Accounts->count()) + " agent(s)");
    StartReports();
}

void CStatusApplication::RegisterObservers() {
    if (m_Observing) return;
    m_Observing = true;
    m_Controller->RegisterAgentEvents();
    if (m_Presence) m_Presence->RegisterAgentEvents(client::CAgentEventDispatcher::Default());
    // The sink pointers are cast to the exact interface on purpose. A context travels to its
    // callback as an untyped pointer, as the silent upgrade lambda below shows, and with several
    // base classes the address of one interface may differ from that of the whole object.
    RegisterAgentErrorObserver(&m_ErrorObserver, static_cast<client::IConnectionErrorSink*>(m_Controller.get()),
                               client::ForwardConnectionError);
    RegisterConnectionStatusObserver(&m_StatusObserver,
                                     static_cast<client::IConnectionStatusSink*>(m_Controller.get()),
                                     client::ForwardConnectionStatus);
    RegisterAgentReportStatusObserver(&m_ReportObserver, static_cast<client::IReportStatusSink*>(m_Controller.get()),
                                      client::ForwardReportStatusEvent);
    RegisterAgentSettingsObserver(&m_SettingsObserver, static_cast<client::IAgentSettingsSink*>(m_Controller.get()),
                                  client::ForwardAgentSettingsEvent);
    // Here the context is the application itself, and the controller is looked up when the event
    // comes.
    RegisterSilentUpgradeObserver(&m_UpgradeObserver, this,
                                  [](void* context) {
                                      auto* app = static_cast<CStatusApplication*>(context);
                                      if (app->m_Controller) app->m_Controller->HandleSilentUpgrade();
                                  });
    m_Checkings->attach(client::CAgentEventDispatcher::Default());
    m_FinderRequests->Register(client::CAgentEventDispatcher::Default());
    m_TransferWindows->Start();
    // The connection status goes to three receivers: the controller, the transfers and the restore
    // part. Each registration has an observer member of its own, so that RemoveObservers can take
    // it back by address.
    RegisterConnectionStatusObserver(&m_TransfersStatusObserver,
                                     static_cast<client::IConnectionStatusSink*>(&m_TransferWindows->Transfers()),
                                     client::ForwardConnectionStatus);
    RegisterConnectionStatusObserver(&m_RestoreStatusObserver,
                                     static_cast<client::IConnectionStatusSink*>(&m_TransferWindows->Restore()),
                                     client::ForwardConnectionStatus);
    RegisterAgentSettingsObserver(&m_TransfersSettingsObserver,
                                  static_cast<client::IAgentSettingsSink*>(&m_TransferWindows->Transfers()),
                                  client::ForwardAgentSettingsEvent);
    CreateSyncErrors();
    CreateLocalEditSessions();
}

namespace {
// An account list client that calls back on every settings change of any account.
class CAccountsChangedClient final : public client::IAccountListClient {
public:
    explicit CAccountsChangedClient(std::function<void()> changed) : m_Changed(std::move(changed)) {}
    void notifyAgentSettings(unsigned, const std::string&) override { m_Changed(); }

private:
    std::function<void()> m_Changed;
};
}  // namespace

// May run several times: once from RegisterObservers and, if the account list was empty then,
// again on settings changes until an account exists. After that the m_EditSessions test ends
// further calls. Without a presence there are no notifications or popups to connect to, so nothing
// is made.
void CStatusApplication::CreateLocalEditSessions() {
    if (m_EditSessions || !m_Presence) return;
    if (m_Accounts->accounts().empty()) {
        // The first account's settings notification adds it to the list, then comes here.
        if (!m_EditSessionsClient) {
            // Made only on the first pass with an empty list, so the client is added once, however
            // many settings changes lead back here. The m_Quitting test keeps a late notification
            // from building the feature while the agents are being stopped.
            m_EditSessionsClient = std::make_shared<CAccountsChangedClient>([this] {
                if (!m_Quitting) CreateLocalEditSessions();
            });
            m_Accounts->addClient(m_EditSessionsClient);
        }
        return;
    }
    SLocalEditSessionsWiring wiring;
    wiring.loop = &m_Loop;
    wiring.dispatcher = &client::CAgentEventDispatcher::Default();
    wiring.sender = &m_Sender;
    wiring.notifications = &m_Presence->Notifications();
    // front() is valid here, because an empty list has returned above.
    wiring.configFolder = m_Accounts->accounts().front()->accountFolderPath();
    wiring.setIconFlag = [this](bool on) {
        if (m_Presence) m_Presence->IconModel().SetLocalEditSessions(on);
    };
    // This function and the next read the account when they are called, and they may be called
    // long after this method has ended. The count is therefore tested again, and an empty string
    // is the answer when no account is left.
    wiring.userId = [this] {
        return m_Accounts->count() ? m_Accounts->defaultConfig().userId().value_or(std::string()) : std::string();
    };
    wiring.userFullName = [this] { return m_Accounts->count() ? m_Accounts->defaultConfig().fullName() : std::string(); };
    // The conflict sheet names the file's project from the tray's one projects list.
    wiring.projectName = [this](const std::string& projectId) {
        // A host without a projects list and an id the list does not know both end in an empty
        // name.
        const std::optional<projects::CProject> project =
            m_Host.projects ? m_Host.projects->projectWithId(projectId) : std::nullopt;
        return project ? project->name() : std::string();
    };
    m_EditSessions = std::make_unique<CLocalEditSessionsFeature>(std::move(wiring));
    // The presence keeps this maker and outlives the feature in the destructor, so the lambda
    // looks at the member each time and returns no popup once the feature is gone.
    m_Presence->PopupFactory().AddPathPopupMaker([this](ui::EPathPopup kind, int type, const std::string& path,
                                                        ui::IPopupDelegate& delegate) -> std::unique_ptr<ui::IPopup> {
        return m_EditSessions ? m_EditSessions->MakePopup(kind, type, path, delegate) : nullptr;
    });
}

void CStatusApplication::CreateSyncErrors() {
    if (m_SyncErrors) return;
    SSyncErrorsWiring wiring;
    wiring.loop = &m_Loop;
    wiring.dispatcher = &client::CAgentEventDispatcher::Default();
    wiring.sender = &m_Sender;
    wiring.desktop = m_Desktop.get();
    // Looked up again on each call, since the first account can change. The result is null while
    // there is no account, so users of the pointer have to expect that.
    wiring.firstAccountSettings = [this]() -> client::zmrAgentSettings* {
        const auto& accounts = m_Accounts->accounts();
        return accounts.empty() ? nullptr : &accounts.front()->agentSettings();
    };
    wiring.projects = m_Host.projects;
    wiring.openableRoots = [this] { return m_AccountsPort->OpenableRoots(); };
    // Until the status icon is in this build, its two flags are logged.
    wiring.setSyncError = [this](bool on) {
        if (m_Presence)
            m_Presence->IconModel().SetSyncError(on);
        else
            LogLine(std::string("INFO: [log-only status icon] sync error ") + (on ? "on" : "off"));
    };
    wiring.setPermissionsViolation = [this](bool on) {
        if (m_Presence)
            m_Presence->IconModel().SetPermissionsViolation(on);
        else
            LogLine(std::string("INFO: [log-only status icon] permissions violation ") + (on ? "on" : "off"));
    };
    // Relative to the program folder: from "/usr/bin" the path leads to
    // "/usr/share/icons/hicolor/scalable/apps".
    wiring.masterFolderIconFile = m_ProgramFolder + "/../share/icons/hicolor/scalable/apps/brimo-quillfen.svg";
    m_SyncErrors = std::make_unique<CSyncErrorsFeature>(std::move(wiring));
    // The dialog belongs to the feature made just above, so m_Ui can be given it only now.
    m_Ui.conflictDialog = [this](const std::string& oldName, const std::string& newName) {
        if (m_SyncErrors) m_SyncErrors->ShowConflictDialog(oldName, newName);
    };
}

namespace {
// Settings changes of any account reach the policy through the account list.
class CPoliciesSettingsClient final : public client::IAccountListClient {
public:
    explicit CPoliciesSettingsClient(CAgentPoliciesApplier& applier) : m_Applier(applier) {}
    void notifyAgentSettings(unsigned hint, const std::string& agentId) override {
        m_Applier.NotifyAgentSettings(hint, agentId);
    }

private:
    CAgentPoliciesApplier& m_Applier;
};
}  // namespace

// Only the first call has an effect. The settings client joins the account list before Start, so
// the applier is already reachable by settings changes when its work begins.
void CStatusApplication::StartProjectsPolicy(projects::CProjectsList& projects, projects::IAgentPort& port) {
    if (m_Policies) return;
    SPolicyWiring wiring;
    wiring.settings = [this]() -> client::zmrAgentSettings* {
        const auto& accounts = m_Accounts->accounts();
        return accounts.empty() ? nullptr : &accounts.front()->agentSettings();
    };
    wiring.notifySettingsChanged = [this](const std::string& agentId, unsigned hint) {
        m_Sender.PostSettingsChanged(agentId, hint);
    };
    m_Policies = std::make_unique<CAgentPoliciesApplier>(projects, port, std::move(wiring));
    m_PoliciesClient = std::make_shared<CPoliciesSettingsClient>(*m_Policies);
    m_Accounts->addClient(m_PoliciesClient);
    m_Policies->Start();
}

// Called from EndProgram and again from the destructor; m_Observing turns the second call, or a
// call before anything was registered, into nothing. The eight observers taken back here are the
// eight that RegisterObservers sets up. One added there needs its line here too, or events would
// still be forwarded to a receiver that is gone.
void CStatusApplication::RemoveObservers() {
    if (!m_Observing) return;
    m_Observing = false;
    RemoveAgentObserver(&m_ErrorObserver);
    RemoveAgentObserver(&m_StatusObserver);
    RemoveAgentObserver(&m_ReportObserver);
    RemoveAgentObserver(&m_SettingsObserver);
    RemoveAgentObserver(&m_UpgradeObserver);
    RemoveAgentObserver(&m_TransfersStatusObserver);
    RemoveAgentObserver(&m_RestoreStatusObserver);
    RemoveAgentObserver(&m_TransfersSettingsObserver);
    m_Checkings->detach();
}

// The answer true tells ContinueLaunch to stop, so no agent is started beside the set-up program.
// No folder is passed, because the set-up is not for one particular account.
bool CStatusApplication::RunSetupIfNeeded() {
    if (!m_Accounts->needSetup()) return false;
    RunSetup(std::nullopt);
    return true;
}

void CStatusApplication::RunSetup(const std::optional<std::string>& accountFolder) {
    // The launcher quits the program once the set-up program runs (or cannot).
    (void)m_SetupLauncher->RunOrsettaForAccount(accountFolder);
}

// The first account whose "scan_share_info" flag is set decides: the settings open at "Folders",
// the program quits and later accounts are not looked at. The flag is only read here, so a start
// that still finds it set ends the same way.
bool CStatusApplication::HandleLeftScanShareInfo() {
    for (const auto& account : m_Accounts->accounts()) {
        const std::string id = account->agentID();
        if (!client::zmr_PersistentFlag::isSet("scan_share_info", id)) continue;
        LogLine("INFO: backup folders of agent " + id + " not chosen yet: opening the settings");
        LogLine("INFO: [log-only updater] post-update checks not run");
        m_Desktop->OpenPreferences("Folders");
        m_Sender.PostAgentEvent(id, "storage_window", {});
        Quit();
        return true;
    }
    return false;
}

void CStatusApplication::CreateSymLinkToRoot() {
    const std::string folder = m_Accounts->defaultConfigPath();
    if (folder.empty()) return;
    const std::string path = folder + "/Primary Volume";
    struct stat st;
    // lstat looks at the entry itself, so even a link with a missing target counts as present. An
    // error other than ENOENT, such as EACCES, does not show that the name is free, so no link is
    // attempted then either.
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;  // something is there: left alone
    if (symlink("/", path.c_str()) != 0) LogLine("ERROR: SymLink create failure: " + PosixError(path, errno).Text());
}

void CStatusApplication::OpenUrl(const std::string& url) {
    // A URL that arrives while the agents are being stopped is dropped.
    if (m_Quitting) return;
    m_UrlCommands->Serve(url);
}

void CStatusApplication::Quit() {
    if (m_Quitting) return;
    // Set before the calls below, so that one of them leading back to Quit returns at once.
    // ContinueLaunch and OpenUrl read the same flag to do nothing from here on.
    m_Quitting = true;
    m_TransferWindows->ApplicationWillTerminate();
    LogLine("INFO: quitting: stopping the agents");
    m_Controller->AnnounceQuit();
    // EndProgram runs only as this call's completion, so the host is told to quit after the agents
    // have stopped, not when Quit returns. The loop has to keep running until then.
    m_Manager->StopAllAgents([this] { EndProgram(); });
}

void CStatusApplication::EndProgram() {
    if (m_Ended) return;
    m_Ended = true;
    // The observers go first, so that a last event does not reach windows that are being halted.
    RemoveObservers();
    if (m_Presence) m_Presence->Halt();
    // What is not sent stays in the reports folder for the next start.
    m_Reports->Abort();
    LogLine("INFO: every agent has ended; exiting");
    if (m_Host.quit) m_Host.quit();
}

// The crash reports over the default account's settings; the question needs the windows.
void CStatusApplication::CreateReports() {
    STrayReportsSetup setup = DefaultTrayReportsSetup();
    setup.configurationFolder = m_Accounts->defaultConfigPath();
    // The lambdas below capture this reference by reference, which binds them to the list itself
    // and not to the local name. They stay valid after this method returns, for as long as the
    // list lives.
    client::AccountList& accounts = *m_Accounts;
    setup.user = [&accounts] {
        reports::SReportUser user;
        // Without an account the report user keeps its default values, and the settings are not
        // touched.
        if (accounts.count() == 0) return user;
        client::zmrAgentSettings& settings = accounts.defaultConfig();
        user.userId = settings.userId().value_or(std::string());
        user.email = settings.email();
        user.userName = settings.userName();
        return user;
    };
    setup.debugTabEnabled = [&accounts] { return accounts.count() > 0 && accounts.defaultConfig().debugTabEnabled(); };
    if (m_Host.withPresence) {
        m_CrashQuestion = std::make_unique<CCrashQuestion>();
        setup.ask = [this](time_t newest, std::function<void(reports::ECrashAnswer)> answer) {
            if (m_CrashQuestion) m_CrashQuestion->Ask(newest, std::move(answer));
        };
    }
    m_Reports = std::make_unique<CTrayReports>(m_Loop, std::move(setup));
    // Decided at construction: with no presence or no account m_SupportInfo stays null, which is
    // why StartReports tests it.
    if (m_Host.withPresence && m_Accounts->count() > 0) {
        m_SupportInfo = std::make_unique<CTraySupportInfo>(
            m_Loop, [] { return web::ApiBaseUrl(client::zmrUpdateSettings::settings().apiServerName()); },
            reports::SupportInfoPath(), m_Host.webCaFile);
    }
}

// Launch's last steps: the crash files of earlier runs, then the support contacts.
void CStatusApplication::StartReports() {
    m_Reports->CheckCrashInBackground();
    if (m_SupportInfo)
        m_SupportInfo->Start(m_Accounts->count() ? m_Accounts->defaultConfig().userId().value_or(std::string())
                                                 : std::string());
    StartUpdates();
}

// The update feed at start and every hour; a newer version's notice goes through the popups.
void CStatusApplication::StartUpdates() {
    if (!m_Host.withPresence) return;
    // Stands before the account test, so the entry is refreshed even when no account exists and no
    // update check follows.
    RefreshAutostartEntry();
    if (m_Accounts->count() == 0) return;
    client::zmrAgentSettings& account = m_Accounts->defaultConfig();
    STrayUpdatesSetup setup;
    // The server name and the account's values are read once, here. The update check works with
    // what they are at this moment, unlike the functions given to the reports, which ask the
    // account list each time.
    setup.updateServer = client::zmrUpdateSettings::settings().updateServerName();
    setup.rcid = account.rcid();
    setup.localUpgradeTest = account.localUpgradeTest();
    setup.silentUpgradeAllowed = account.silentUpgradeAllowed();
    setup.caFile = m_Host.webCaFile;
    setup.show = [this](const SPopup& notice) {
        if (m_Presence) m_Presence->ShowMessage(notice);
    };
    m_Updates = std::make_unique<CTrayUpdates>(m_Loop, std::move(setup));
    m_Updates->Start();
}

}  // namespace velko::statusapp
