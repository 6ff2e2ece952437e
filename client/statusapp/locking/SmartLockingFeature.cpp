/*
 * Puts smart locking together for the tray and keeps it running: the constructor builds account
 * view, office backend, locked-files list, manager and window in dependency order, then connects
 * the event sources. Bus events and connection changes go to the manager. Project changes also
 * refresh the LibreOffice folders, and changed settings reload the account view before anyone
 * reads it. The manager calls back through MakeBadge for badges, while the popups' buttons return
 * through MakePopup's action. The callbacks capture the feature itself, so the destructor
 * disconnects them before it frees what they use.
 */
#include "client/statusapp/locking/SmartLockingFeature.h"

#include <QGuiApplication>
#include <cstdlib>

#include "client/common/ProgramConfig.h"
#include "client/common/UpdateSettings.h"
#include "client/common/projects/ProjectsList.h"
#include "client/statusapp/locking/LockedFilesWindow.h"
#include "client/statusapp/locking/LibreOfficeBackend.h"
#include "client/statusapp/locking/LibreOfficeProfile.h"
#include "client/statusapp/locking/LockBadgeWindow.h"
#include "client/statusapp/locking/OfficeBackends.h"
#include "client/statusapp/locking/X11BadgeDesk.h"
#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

namespace {

// libreOffice is set only when the LibreOffice backend is made, and does not own it. With a script
// it stays null, and MakeBadge, FollowSmartBadge and FollowProjectRoots take that as having no
// LibreOffice to serve.
std::unique_ptr<collab::IOfficeBackend> DefaultOffice(platform::CEventLoop& loop, CLibreOfficeBackend*& libreOffice) {
#ifdef VELKO_TEST_HOOKS
    // Builds made for tests: the end-to-end tests play the office program from a file.
    if (const char* script = std::getenv(CSmartLockingFeature::kOfficeScriptVariable); script && *script == '/') {
        client::LogLine(std::string("INFO: smart locking follows the office script ") + script);
        return std::make_unique<CScriptFileOfficeBackend>(loop, script);
    }
#endif
    auto office = std::make_unique<CLibreOfficeBackend>(loop, CurrentLockIdentity());
    libreOffice = office.get();
    // Other programs' windows can be seen and placed beside only on X11.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // The lambda shares ownership of the X connection, so it lives as long as the backend
        // keeps the window source.
        auto windows = std::make_shared<CX11Windows>();
        if (windows->Valid()) office->SetWindowSource([windows] { return windows->Snapshot(); });
    }
    return office;
}

}  // namespace

CSmartLockingFeature::CSmartLockingFeature(platform::CEventLoop& loop, SSmartLockingParts parts)
    : m_Loop(loop), m_Parts(std::move(parts)), m_Popups(m_Parts.popups) {
    auto folderOf = m_Parts.accountFolder ? m_Parts.accountFolder
                                          : [](const std::string& agentId) { return client::AccountFolderPath(agentId); };
    // The projects list works through the port, and the project paths through the list, so they
    // are made in this order.
    m_Port = std::make_unique<projects::CBusAgentPort>();
    m_Projects = std::make_unique<projects::CProjectsList>(*m_Port, loop);
    m_FolderOf = folderOf;
    m_Account = std::make_unique<CSettingsAccountView>(folderOf);
    m_ProjectPaths = std::make_unique<CProjectsPaths>(*m_Projects);
    // The team link: the web front end of the server settings, the first account's cell and the
    // signed path under the server settings' direct-link key (none without the key).
    std::function<std::string()> webBaseUrl = m_Parts.webBaseUrl;
    if (!webBaseUrl) webBaseUrl = [] { return client::zmrUpdateSettings::settings().webServerName(); };
    m_Desktop = MakeTeamLinkDesktop(*m_Account, std::move(webBaseUrl));
    // An office passed in by the caller leaves m_LibreOffice null, even if it happens to be a
    // LibreOffice backend.
    m_Office = m_Parts.office ? std::move(m_Parts.office) : DefaultOffice(loop, m_LibreOffice);
    m_LockedFiles = std::make_unique<collab::LockedFilesList>(m_Agent, *m_Account, &m_Popups);
    m_Delayed = std::make_unique<collab::CDelayedCalls>(loop.GetClock());
    // The context is built from dereferenced members, so each one named here must exist by now and
    // outlast the manager. MakeBadge runs later, whenever a badge is asked for.
    m_Context = std::make_unique<collab::SCollabContext>(collab::SCollabContext{
        m_Agent, *m_Account, m_Popups, *m_Office, *m_Desktop, *m_LockedFiles, loop.GetClock(), *m_Delayed,
        *m_ProjectPaths, [this] { return MakeBadge(); }});
    m_Manager = std::make_unique<collab::SmartLockingManager>(*m_Context);
    // The settings observer reports changes only from its registration on, so the present badge
    // setting is applied here once.
    FollowSmartBadge();

    // Shared by all features and never deleted, so the reference the controller takes cannot
    // dangle.
    static IFileRevealer* const noRevealer = [] {
        struct CNone : IFileRevealer {
            void RevealFile(const std::string&) override {}
        };
        return new CNone;
    }();
    SProjectNames names;
    // A path for which the list has no relative form is shown in full rather than as an empty
    // text.
    names.relativePath = [this](const std::string& path) {
        const std::string relative = m_Projects->relativePathForPath(path);
        return relative.empty() ? path : relative;
    };
    names.projectName = [this](const std::string& path) {
        return m_Projects->projectNameForPath(path).value_or(std::string());
    };
    m_LockedFilesController = std::make_unique<CLockedFilesController>(
        *m_LockedFiles, m_Agent, std::move(names), m_Parts.revealer ? *m_Parts.revealer : *noRevealer);
    m_Window = std::make_unique<CLockedFilesWindow>(*m_LockedFilesController);

    m_Events = std::make_unique<collab::CBusAgentEvents>(
        [this](const std::string& name, const collab::TEventValues& event) { m_Manager->handleEvent(name, event); });
    // The manager hears the status first, because the controller is then given the manager's own
    // connected() and not the raw number.
    m_Port->RegisterConnectionStatus(this, [this](const std::optional<std::string>&, int status) {
        m_Manager->notifyConnectionStatus(status);
        m_LockedFilesController->setConnected(m_Manager->connected());
    });
    m_Projects->AddClient(this, [this](const projects::SProjectsChange&) {
        m_LockedFilesController->projectsListChanged();
        FollowProjectRoots();
        // Windows seen before the projects were known get their smart locks now.
        for (const auto& watcher : m_Manager->watchers())
            if (watcher->running()) watcher->checkAllBadgesWindows();
    });
    RegisterAgentSettingsObserver(&m_SettingsObserver, this, &CSmartLockingFeature::OnSettings);

    m_DelayedTimer = loop.AddTimer(loop.Now() + kDelayedCallsSeconds, kDelayedCallsSeconds, [this] { m_Delayed->RunDue(); });
    m_SavedTimer = loop.AddTimer(loop.Now() + kSavedCheckSeconds, kSavedCheckSeconds, [this] { m_Manager->checkSavedStates(); });
    // Started last, so that the client registered above and everything it touches are ready for
    // the first change.
    m_Projects->Start();
}

// Timers, observer and registrations go first, so that nothing calls into a half-destroyed
// feature. Then users go before what they use: the window before its controller, the controller
// and the manager before the locked-files list, and the manager before the office.
CSmartLockingFeature::~CSmartLockingFeature() {
    m_Loop.RemoveTimer(m_DelayedTimer);
    m_Loop.RemoveTimer(m_SavedTimer);
    RemoveAgentObserver(&m_SettingsObserver);
    m_Port->UnregisterTarget(this);
    m_Projects->RemoveClient(this);
    m_Events.reset();
    m_Window.reset();
    m_LockedFilesController.reset();
    // The manager confirms what it still holds before the channel goes.
    m_Manager.reset();
    m_LockedFiles.reset();
    m_Office.reset();
}

std::unique_ptr<collab::ISmartLockBadge> CSmartLockingFeature::MakeBadge() {
    // The badge window needs the office window's place; without it the popups stand in.
    if (!m_LibreOffice || !m_LibreOffice->HasWindowGeometry()) return std::make_unique<CHeadlessBadge>();
    SBadgeEnvironment environment;
    environment.loop = &m_Loop;
    environment.smartLockingEnabled = [this] { return m_Account->SmartLocking(); };
    // Asked on the badge's worker: the bridge blocks until LibreOffice answers.
    environment.savedQuestion = [this](const std::string& path) { return m_LibreOffice->SavedQuestion(path); };
    // The desk is tried once and shared by the badges. After a failed connection m_BadgeDesk stays
    // null, and later badges get that null without another attempt.
    if (!m_BadgeDeskTried) {
        m_BadgeDeskTried = true;
        auto desk = std::make_shared<CX11BadgeDesk>();
        if (desk->Valid()) m_BadgeDesk = std::move(desk);
    }
    environment.desk = m_BadgeDesk;
    return std::make_unique<CLockBadgeWindow>(std::move(environment));
}

// Runs at construction and at each settings change of the first account, so it must bear
// repeating: the profile is checked each time, but the bridge is replaced only when the setting
// differs from m_Bridged.
void CSmartLockingFeature::FollowSmartBadge() {
    if (!m_LibreOffice) return;
    const bool on = m_Account->SmartBadge();
    const std::string profile = DefaultOfficeProfileFile();
    if (!on) {
        // Written again at every settings change: a LibreOffice running meanwhile may have put its
        // own copy of the profile back.
        if (RemoveOwnOfficeConnectionItem(profile) == EProfileEdit::Failed)
            client::LogLine("WARNING: the LibreOffice profile could not be restored: " + profile);
        // An empty m_Bridged differs from both true and false, so the first run sets the bridge
        // whichever way the setting stands.
        if (m_Bridged != false) m_LibreOffice->SetBridge(nullptr);
        m_Bridged = false;
        return;
    }
    // Without a token m_Bridged is left alone, so the next settings change tries again.
    const auto token = LoadOrMakeOfficeToken(m_FolderOf("1"));
    if (!token) {
        client::LogLine("WARNING: no private name for the LibreOffice connection could be made");
        return;
    }
    // The profile item and the bridge must carry the same pipe name, or the two ends would not
    // meet.
    const std::string pipe = OfficePipeName(*token);
    switch (ApplyOfficeConnectionItem(profile, OfficeConnectionSetting(pipe))) {
        case EProfileEdit::Written:
            client::LogLine("INFO: LibreOffice will accept the tray's connection from its next start");
            break;
        case EProfileEdit::Failed: client::LogLine("WARNING: the LibreOffice profile could not be edited: " + profile); break;
        case EProfileEdit::Unchanged: break;
    }
    if (m_Bridged != true) m_LibreOffice->SetBridge(std::make_shared<CLibreOfficeBridge>(pipe));
    m_Bridged = true;
}

void CSmartLockingFeature::FollowProjectRoots() {
    if (!m_LibreOffice) return;
    std::vector<std::string> roots;
    for (const auto& project : m_Projects->subscribedSyncProjects())
        if (!project.path().empty()) roots.push_back(project.path());
    m_LibreOffice->SetProjectRoots(roots);
}

// Plain callback without an object: context is the this pointer given at registration. A change
// without an agent id is taken to concern the first account too, while one for "2" is ignored.
void CSmartLockingFeature::OnSettings(void* context, const std::optional<std::string>& agentId, unsigned hint) {
    auto* self = static_cast<CSmartLockingFeature*>(context);
    // Smart locking follows the first account.
    if (agentId && *agentId != "1") return;
    // Reloaded first, because FollowSmartBadge and the manager read their settings from this same
    // view.
    self->m_Account->Reload();
    self->FollowSmartBadge();
    self->m_Manager->notifyAgentSettings(hint);
}

std::unique_ptr<ui::IPopup> CSmartLockingFeature::MakePopup(ui::EPathPopup kind, int type, const std::string& path,
                                                           ui::IPopupDelegate& delegate) {
    if (kind != ui::EPathPopup::kSmartLock) return nullptr;
    // The hook is looked up at the click, not here, so setting or clearing it also affects popups
    // already open.
    TPopupAction action = [this](const std::string& p, int t, const std::string& a) {
        if (m_Hook)
            m_Hook(p, t, a);
        else
            HandlePopupAction(p, t, a);
    };
    return CSmartLockPopup::Create(type, path, delegate, std::move(action), SecondsSinceLookedAt(path));
}

void CSmartLockingFeature::HandlePopupAction(const std::string& path, int type, const std::string& action) {
    m_Manager->handlePopupAction(path, std::to_string(type), action);
}

// Looks through the watchers and then the auxiliary one, and the first lock found for the path
// decides. A lock looked at when the loop clock read 100.0 gives 12.5 at 112.5. No lock, or one
// never looked at, gives nullopt rather than zero, which would mean just now.
std::optional<double> CSmartLockingFeature::SecondsSinceLookedAt(const std::string& path) const {
    const collab::SmartLock* lock = nullptr;
    for (const auto& watcher : m_Manager->watchers())
        if ((lock = watcher->smartLockForPath(path))) break;
    if (!lock) lock = m_Manager->auxWatcher().smartLockForPath(path);
    if (!lock || !lock->lookedAt()) return std::nullopt;
    return m_Loop.Now() - *lock->lookedAt();
}

void CSmartLockingFeature::ShowLockedFiles() { m_LockedFilesController->show(); }

}  // namespace velko::statusapp
