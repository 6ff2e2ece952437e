#pragma once
// Smart locking as the tray holds it for its whole life: the smart-locking manager with the
// locked-files list, made with the tray's adapters (first account's settings, the projects list
// for project paths, the desktop, the popup queue) over the session bus, its delays and the
// saved-state check on loop timers, the locked-files window with its menu entry, and the
// smart-lock popups.
//
// The office backend: LibreOffice seen through the lock files of the synced projects' folders
// (LibreOfficeBackend.h), following the projects list; in builds made for tests,
// QUILLFEN_OFFICE_SCRIPT may name a script file that plays an office program instead
// (OfficeBackends.h).
//
// Popup buttons act inside the program: they call the popup-action hook (path, type, action),
// by default the manager's own handler; the tray's link router may take the hook over.
//
// GUI thread; the loop and the parts' objects outlive the feature.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/collaboration/BusAgentChannel.h"
#include "client/collaboration/SmartLockingManager.h"
#include "client/common/projects/AgentPort.h"
#include "client/statusapp/locking/BadgeFollower.h"
#include "client/statusapp/locking/LockedFilesController.h"
#include "client/statusapp/locking/LockingPorts.h"
#include "client/statusapp/locking/SmartLockPopup.h"
#include "common/notify/Notifications.h"
#include "platform/runloop/EventLoop.h"

namespace velko::projects {
class CProjectsList;
}

namespace velko::statusapp {

class CLockedFilesWindow;
class CLibreOfficeBackend;

struct SSmartLockingParts {
    ui::CUserNotifications* popups = nullptr;  // the tray's popup queue; null: no popups
    IFileRevealer* revealer = nullptr;         // null: double clicks reveal nothing
    // An agent's configuration folder; empty: client::AccountFolderPath.
    std::function<std::string(const std::string& agentId)> accountFolder;
    // The web front end's base address; empty: the server settings' web server.
    std::function<std::string()> webBaseUrl;
    // The office program; null: the null backend (or the script of test builds).
    std::unique_ptr<collab::IOfficeBackend> office;
};

class CSmartLockingFeature {
public:
    static constexpr double kDelayedCallsSeconds = 0.25;
    static constexpr double kSavedCheckSeconds = 1.0;
    static constexpr char kOfficeScriptVariable[] = "QUILLFEN_OFFICE_SCRIPT";

    CSmartLockingFeature(platform::CEventLoop& loop, SSmartLockingParts parts);
    ~CSmartLockingFeature();
    CSmartLockingFeature(const CSmartLockingFeature&) = delete;
    CSmartLockingFeature& operator=(const CSmartLockingFeature&) = delete;

    // For the tray's popup factory: a smart-lock popup (null for other kinds, and for a reminder
    // of a file that has no smart lock).
    std::unique_ptr<ui::IPopup> MakePopup(ui::EPathPopup kind, int type, const std::string& path,
                                          ui::IPopupDelegate& delegate);
    // Where popup buttons go. Empty: back to HandlePopupAction.
    void SetPopupActionHook(TPopupAction hook) { m_Hook = std::move(hook); }
    // A popup action (the router calls it).
    void HandlePopupAction(const std::string& path, int type, const std::string& action);
    // The text after "notification:" of a link that begins with "smart-locking".
    void HandleNotificationLink(const std::string& text) { m_Manager->handleNotification(text); }

    void ShowLockedFiles();
    bool MenuItemVisible() const { return m_LockedFilesController->MenuItemVisible(); }
    std::string MenuItemTitle() const { return m_LockedFilesController->MenuItemTitle(); }

    collab::SmartLockingManager& Manager() { return *m_Manager; }
    collab::LockedFilesList& LockedFiles() { return *m_LockedFiles; }
    CLockedFilesController& LockedFilesController() { return *m_LockedFilesController; }
    CLockedFilesWindow* LockedFilesWindow() { return m_Window.get(); }

private:
    static void OnSettings(void* context, const std::optional<std::string>& agentId, unsigned hint);
    std::optional<double> SecondsSinceLookedAt(const std::string& path) const;
    // The synced projects' folders, to the LibreOffice backend.
    void FollowProjectRoots();
    // The badge window where the office windows' places are known (X11), else the headless one.
    std::unique_ptr<collab::ISmartLockBadge> MakeBadge();
    // With "smart_badge" on, LibreOffice's profile listens on our private pipe and the backend
    // speaks to it through the bridge; off, the profile item goes and lock files alone remain.
    void FollowSmartBadge();

    platform::CEventLoop& m_Loop;
    SSmartLockingParts m_Parts;
    collab::CBusAgentChannel m_Agent;
    std::unique_ptr<projects::CBusAgentPort> m_Port;
    std::unique_ptr<projects::CProjectsList> m_Projects;
    std::unique_ptr<CSettingsAccountView> m_Account;
    std::unique_ptr<CProjectsPaths> m_ProjectPaths;
    CPopupQueueNotifications m_Popups;
    std::unique_ptr<CLockingDesktop> m_Desktop;
    std::unique_ptr<collab::IOfficeBackend> m_Office;
    CLibreOfficeBackend* m_LibreOffice = nullptr;  // m_Office when it is LibreOffice's
    std::function<std::string(const std::string& agentId)> m_FolderOf;
    std::optional<bool> m_Bridged;  // the badge setting the bridge was last set up for
    // The desktop the badges keep to their windows on (X11), made with the first badge.
    std::shared_ptr<badge::IBadgeDesk> m_BadgeDesk;
    bool m_BadgeDeskTried = false;
    std::unique_ptr<collab::LockedFilesList> m_LockedFiles;
    std::unique_ptr<collab::CDelayedCalls> m_Delayed;
    std::unique_ptr<collab::SCollabContext> m_Context;
    std::unique_ptr<collab::SmartLockingManager> m_Manager;
    std::unique_ptr<collab::CBusAgentEvents> m_Events;
    std::unique_ptr<CLockedFilesController> m_LockedFilesController;
    std::unique_ptr<CLockedFilesWindow> m_Window;
    TPopupAction m_Hook;
    SAgentObserver m_SettingsObserver;
    platform::CEventLoop::Id m_DelayedTimer = 0;
    platform::CEventLoop::Id m_SavedTimer = 0;
};

}  // namespace velko::statusapp
