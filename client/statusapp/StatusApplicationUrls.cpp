// The application object's "zmr:" links, popup links and file-manager requests: the URL commands
// with their actions and question, the link router and the file manager's requests, bound to the
// application's parts; and the start that only serves a URL.
#include "client/common/UpdateSettings.h"
#include "client/common/agents/ProgramLog.h"
#include "client/common/web/PublicLinks.h"
#include "client/statusapp/StatusApplication.h"
#include "client/statusapp/editsessions/LocalEditSessionsFeature.h"
#include "client/statusapp/WebAccess.h"
#include "client/statusapp/syncerrors/SyncErrorsFeature.h"
#include "client/statusapp/ui/DarkAppearance.h"
#include "client/statusapp/urlcommands/UrlConfirmation.h"
#include "client/statusapp/windows/TrayPresence.h"
#include "common/runtime/StatePaths.h"
#include "common/system/DesktopOpen.h"

namespace velko::statusapp {

using client::LogLine;

// Wires the "zmr:" commands, the popup links and the file manager's requests to the application's
// parts through hooks, and serves a start made for a URL alone. The hooks capture the application
// object and mostly read its members when called, so parts may be made or replaced later. The
// controller, the accounts port and the desktop port are dereferenced during the wiring and must
// exist before it. The web access must exist by then too, or its hooks stay unset. A URL-only
// start uses the same commands and then ends the program.
void CStatusApplication::CreateUrlHandling() {
    // Captures nothing, so it converts to a plain function pointer that the hooks below copy and
    // can still call after this method returns. Without an account it gives null, which each
    // caller has to test.
    client::zmrAgentSettings* (*first)(client::AccountList&) = [](client::AccountList& list) -> client::zmrAgentSettings* {
        return list.count() ? &list.defaultConfig() : nullptr;
    };
    // The question follows the same host flag that promises a QApplication, so a start without one
    // gets the windowless variant.
    if (m_Host.withPresence)
        m_UrlConfirmation = std::make_unique<CUrlConfirmationBox>();
    else
        m_UrlConfirmation = std::make_unique<CNoWindowConfirmation>();

    SUrlActionHooks actions;
    actions.agentLogPath = GetLogFilePath(kAgentLogFileName);
    actions.createAllFilesZip = [] { (void)client::AccountList::createAllFilesZip(); };
    actions.quit = [this] { Quit(); };
    actions.showTransfers = [this] { m_TransferWindows->ShowTransfers(); };
    // Tested when the action runs, not here: a request before the sync errors exist does nothing,
    // a later one reaches them.
    actions.showPermissionViolations = [this] {
        if (m_SyncErrors) m_SyncErrors->ShowFixPermissions();
    };
    actions.projects = [this] { return m_Host.projects; };
    actions.sender = &m_Sender;
    m_UrlActions = std::make_unique<CUrlCommandActions>(*m_Controller, *m_AccountsPort, *m_Desktop, std::move(actions));
    m_UrlCommands = std::make_unique<CUrlCommands>(*m_UrlActions, *m_UrlConfirmation);

    SLinkRouterHooks links;
    links.openPreferences = [this] { m_Controller->OpenPreferences(); };
    links.post = [this](const std::string& agentId, const std::string& event, const TEventPairs& pairs) {
        m_Sender.PostAgentEvent(agentId, event, pairs);
    };
    links.showPermissionViolations = [this] {
        if (m_SyncErrors) m_SyncErrors->ShowFixPermissions();
    };
    links.showSyncErrors = [this] {
        if (m_SyncErrors) m_SyncErrors->ShowSyncErrors();
    };
    // m_FinderRequests is made only at the end of this method, after the router. This works
    // because the member is read when the link is opened.
    links.copyPublicLink = [this] { m_FinderRequests->CopyLink(); };
    links.reveal = [this](const std::string& path) { m_Revealer->RevealFile(path); };
    // Without an account the answer is false, and askForPassword() is not called.
    links.askForPassword = [this, first] {
        client::zmrAgentSettings* settings = first(*m_Accounts);
        return settings && settings->askForPassword();
    };
    links.openWebPage = [this](const std::string& url) { m_Desktop->OpenWebPage(url); };
    links.openSubscribeDialog = m_Host.openSubscribeDialog;
    // Puts the prefix back before the rest: "/abc" is handed on as
    // "notification:local-edit-sessions/abc".
    links.localEditSessions = [this](const std::string& rest) {
        if (m_EditSessions) m_EditSessions->HandleNotification("notification:local-edit-sessions" + rest);
    };
    // Decided once, here: without web access the hook stays empty, and web access made afterwards
    // would not fill it.
    if (m_WebAccess)
        links.authenticate = [this](const std::string& agentId, std::function<void(bool)> done) {
            m_WebAccess->Authenticate(agentId, std::move(done));
        };
    m_LinkRouter = std::make_unique<CLinkRouter>(std::move(links));
    m_Controller->SetLinkOpener([this](const std::string& link, const std::string& agentId) {
        m_LinkRouter->Open(link, agentId);
    });

    SFinderRequestHooks finder;
    finder.showPermissionViolations = [this] {
        if (m_SyncErrors) m_SyncErrors->ShowFixPermissions();
    };
    // No account and a key without a value both give an empty string, so the receiver cannot tell
    // them apart.
    finder.setting = [this](const std::string& key) {
        return m_Accounts->count() ? m_Accounts->defaultConfig().settingsValue(key).value_or(std::string()) : std::string();
    };
    finder.userId = [this, first] {
        client::zmrAgentSettings* settings = first(*m_Accounts);
        return settings ? settings->userId().value_or(std::string()) : std::string();
    };
    finder.rcid = [this, first] {
        client::zmrAgentSettings* settings = first(*m_Accounts);
        return settings ? settings->rcid() : std::string();
    };
    finder.cellId = [this, first] {
        client::zmrAgentSettings* settings = first(*m_Accounts);
        return settings ? settings->cellId().value_or(std::string()) : std::string();
    };
    finder.dark = [] { return ui::CDarkAppearance::Shared() && ui::CDarkAppearance::Shared()->DarkModeForStatusItem(); };
    finder.launchUrl = [this](const std::string& format) { m_Controller->LaunchUrl(format, std::string()); };
    if (m_WebAccess)
        finder.getTicket = [this](std::function<void(std::optional<std::string>)> done) {
            m_WebAccess->GetTicket(std::move(done));
        };
    // The page carries a login ticket: opened as the password controller opens its pages (https
    // only, logged without the ticket).
    finder.openWebPage = [](const std::string& url) { (void)OpenWebUrl(url); };
    // The presence is looked up for each popup; while there is none, the popup goes to m_Ui.
    finder.showPopup = [this](const SPopup& popup) {
        if (m_Presence)
            static_cast<IUserInterface*>(m_Presence.get())->ShowMessage(popup);
        else
            m_Ui.ShowMessage(popup);
    };
    // The key is read again on every call, so a changed server setting takes effect without
    // rebuilding the hooks. Failure to get the key or to build the path gives no value.
    finder.directLinkPath = [this](const std::string& userId, const std::string& fileId) -> std::optional<std::string> {
        const CResult<std::string> key = web::DirectLinkKeyFromServerSettings(m_Accounts->defaultConfigPath());
        if (!key) return std::nullopt;
        const CResult<std::string> path = web::DirectLinkPath(userId, fileId, *key);
        if (!path) return std::nullopt;
        return *path;
    };
    finder.webBaseUrl = [] { return client::zmrUpdateSettings::settings().webServerName(); };
    // Left empty without a presence, since no QApplication is promised then.
    if (m_Host.withPresence) finder.copyToClipboard = [](const std::string& text) { return CopyTextToClipboard(text); };
    finder.post = [this](const std::string& agentId, const std::string& event, const TEventPairs& pairs) {
        m_Sender.PostAgentEvent(agentId, event, pairs);
    };
    m_FinderRequests = std::make_unique<CFinderRequests>(std::move(finder));
}

// Needs CreateUrlHandling to have run, as it uses m_UrlCommands directly. Launching mode is set
// before Serve so that it already holds while the command is handled.
void CStatusApplication::ServeLaunchUrl(const std::string& url) {
    // Started only for the URL: no instance name, no agents; the program ends once the command
    // has done what it does (for one that asks first: once the question is answered).
    m_UrlCommands->SetLaunching(true);
    m_UrlCommands->Serve(url, [this](CUrlCommands::SServed) {
        // If a quit is already under way, for instance through the command's own quit action, the
        // ending is left to it. Otherwise the flag is set before EndProgram, so a second call
        // would stop at this test.
        if (m_Quitting) return;
        m_Quitting = true;
        LogLine("INFO: started for a URL only: ending without agents");
        EndProgram();
    });
}

}  // namespace velko::statusapp
