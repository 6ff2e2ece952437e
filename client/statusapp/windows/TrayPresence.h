#pragma once
// The tray's presence on the desktop, as the agent-event handling sees it (IUserInterface): the
// popups (windows, or desktop notifications on Wayland or when forced), the panel icon with its
// image model fed from the agents' status and sync events, the status menu, and the windows of
// the hardware change, the licence agreement, the announcements and the unreadable folder.
// Requests for windows that live elsewhere (subscriptions, conflicts, network errors, the
// limited-connection question, the locked files) go to the fallback interface, unchanged.
//
// Thread: the GUI thread, which runs the loop. The host, the fallback and the HTTP client (when
// given) outlive the presence.
#include <QObject>

#include <memory>
#include <string>

#include "common/http/HttpClient.h"
#include "client/common/agents/AgentEventDispatcher.h"
#include "client/statusapp/events/Ports.h"
#include "client/statusapp/ui/TrayIcon.h"
#include "platform/runloop/EventLoop.h"

namespace velko::web {
class CWebApiConnection;
}

namespace velko::statusapp::ui {
class CDarkAppearance;
class CDesktopNotifications;
class CPopupFactory;
class CStatusIconModel;
class CStatusMenu;
class CUserNotifications;
}  // namespace velko::statusapp::ui

namespace velko::statusapp::windows {

class ITrayHost;
class CEulaOffer;
class CEulaWindow;
class CHardwareChangedWindow;
class CHttpsFetcher;
class CUnreadableFolderWindow;
struct SLoginItemPort;

struct STrayPresenceOptions {
    // Popups as desktop notifications even where windows can be placed.
    bool forceNotifications = false;
    ui::CTrayIcon::EHost iconHost = ui::CTrayIcon::EHost::kAuto;
    // Null: the presence's own curl client (TLS verified, answers bounded to 1 MiB).
    CHttpClientInterface* http = nullptr;
    // The own client's trusted certificates (tests); empty: the system's store.
    std::string caFile;
    // Null: the desktop's autostart entry.
    const SLoginItemPort* loginItem = nullptr;
    // Multiplies the agreement's minute between link requests after a failure (tests: below 1).
    double timeScale = 1.0;
};

class CTrayPresence final : public QObject, public IUserInterface {
    Q_OBJECT
public:
    CTrayPresence(platform::CEventLoop& loop, ITrayHost& host, IUserInterface& fallback, STrayPresenceOptions options);
    ~CTrayPresence() override;

    // The icon (or its status window) appears.
    void Show();
    // "sync_progress", "sync_cache_status" (the icon) and "announcement"; undone by the destructor.
    void RegisterAgentEvents(client::CAgentEventDispatcher& dispatcher);
    // For the demo and the desktop smoke test: opens the menu under the icon, saves a picture of
    // the whole screen as a PNG at path and, beside it, path + ".txt" with the icon's place and
    // the number of colours in it ("icon-colours N"); then done(saved). Waits for the panel to
    // embed the icon first (a few seconds of Qt timers: nothing the tray's behaviour depends on).
    void SaveScreenshot(const std::string& path, std::function<void(bool saved)> done);
    // Ends every web request and releases the web client. Called on the loop, inside a run of it
    // (the program's end): the client's release must happen on a running loop's thread.
    void Halt();
    // The first account's settings changed: the mirroring choice is read again.
    void SettingsChanged();

    // IUserInterface
    void ShowNotification(const TEventPairs& event) override;
    void ShowMessage(const SPopup& popup) override;
    void TransferProgress() override;
    void BackupProgress() override;
    void SetBackupError(bool on) override;
    void SetLimitedConnection(bool on) override;
    void SetOutOfQuota(bool on) override;
    void SetStatusIcon(int connectionStatus) override;  // logged: "status icon: connection status N"
    void SetStatusItemEnabled(bool on) override;
    void SetLockedFilesConnected(bool connected) override { m_Fallback.SetLockedFilesConnected(connected); }
    void ShowHardwareChanged() override;
    void ShowEulaAcceptance(bool remind) override;
    void OpenSubscribeDialog(const std::string& agentId) override { m_Fallback.OpenSubscribeDialog(agentId); }
    void ShowFullDiskAccess(const std::string& scannerPath) override;
    void ShowConflictDialog(const std::string& oldName, const std::string& newName) override {
        m_Fallback.ShowConflictDialog(oldName, newName);
    }
    void ShowNetworkError(const std::string& message) override { m_Fallback.ShowNetworkError(message); }
    void AskAllowBackup(const std::string& title, const std::string& text, std::function<void(bool)> answer) override {
        m_Fallback.AskAllowBackup(title, text, std::move(answer));
    }
    void CloseAllowBackupAlert() override { m_Fallback.CloseAllowBackupAlert(); }

    // Event handlers (public for tests).
    void HandleSyncProgress(const NotificationDictionary& info);
    void HandleSyncCacheStatus(const NotificationDictionary& info);
    void HandleAnnouncement(const NotificationDictionary& info);

    ui::CUserNotifications& Notifications() { return *m_Notifications; }
    // Where features hand in the makers of their own popups (the edit sessions', smart locking's).
    ui::CPopupFactory& PopupFactory() { return *m_Factory; }
    ui::CStatusIconModel& IconModel() { return *m_IconModel; }
    ui::CStatusMenu& Menu() { return *m_Menu; }
    ui::CTrayIcon& Icon() { return *m_Icon; }
    CEulaOffer& EulaOffer() { return *m_EulaOffer; }
    CEulaWindow& EulaWindow() { return *m_EulaWindow; }
    CHardwareChangedWindow& HardwareWindow() { return *m_HardwareWindow; }
    CUnreadableFolderWindow& UnreadableFolderWindow() { return *m_UnreadableWindow; }
    bool UsesDesktopNotifications() const;

private:
    // The picture once the panel has given the icon its place (tries: quarter seconds waited).
    void ShootWhenIconPlaced(const std::string& path, std::function<void(bool saved)> done, int tries);
    void FetchEulaLinks(std::function<void(CResult<std::string>)> done);

    platform::CEventLoop& m_Loop;
    ITrayHost& m_Host;
    IUserInterface& m_Fallback;
    std::unique_ptr<CCurlHttpClient> m_OwnHttp;
    CHttpClientInterface* m_Http = nullptr;
    std::unique_ptr<CHttpsFetcher> m_Fetcher;
    std::unique_ptr<web::CWebApiConnection> m_Api;
    std::unique_ptr<ui::CDarkAppearance> m_Appearance;
    std::unique_ptr<ui::CDesktopNotifications> m_DesktopNotifications;
    std::unique_ptr<ui::CPopupFactory> m_Factory;
    std::unique_ptr<ui::CUserNotifications> m_Notifications;
    std::unique_ptr<ui::CStatusMenu> m_Menu;
    std::unique_ptr<ui::CTrayIcon> m_Icon;
    std::unique_ptr<ui::CStatusIconModel> m_IconModel;
    std::unique_ptr<CEulaWindow> m_EulaWindow;
    std::unique_ptr<CEulaOffer> m_EulaOffer;
    std::unique_ptr<CHardwareChangedWindow> m_HardwareWindow;
    std::unique_ptr<CUnreadableFolderWindow> m_UnreadableWindow;
    client::CAgentEventDispatcher* m_Dispatcher = nullptr;
    bool m_Halted = false;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
};

}  // namespace velko::statusapp::windows
