#pragma once
// The local edit sessions as the tray program holds them: the engine over the first account's
// configuration folder, the window's controller and window, the session popups for the popup
// queue, the status-menu item's title and the links of the popups' buttons.
//
// GUI thread, on the loop the dispatcher delivers on. Everything in SLocalEditSessionsWiring
// must outlive the feature. Opening a copy hands it to the desktop's opener on a worker thread
// (the opener is waited for); the answer comes back on the GUI thread.
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/statusapp/editsessions/LocalEditSessionsController.h"
#include "client/statusapp/editsessions/LocalEditSessionsWindow.h"
#include "client/statusapp/ui/UserNotifications.h"

namespace velko::statusapp {

struct SLocalEditSessionsWiring {
    platform::CEventLoop* loop = nullptr;
    client::CAgentEventDispatcher* dispatcher = nullptr;
    IEventSender* sender = nullptr;
    // The popup queue (null: no popups).
    ui::CUserNotifications* notifications = nullptr;
    // The first account's configuration folder ("Local/" and the sessions file go there).
    std::string configFolder;
    std::function<void(bool any)> setIconFlag;
    std::function<std::string()> userId;
    std::function<std::string()> userFullName;
    std::function<std::string(const std::string& projectID)> projectName;
    // Whether an agent is logged in (default: the popup queue's view of it).
    std::function<bool()> loggedIn;
    // Tests: the opener of a checked copy (default: the desktop's opener). Runs on a worker.
    std::function<bool(const std::string& path)> opener;
};

class CLocalEditSessionsFeature final {
public:
    explicit CLocalEditSessionsFeature(SLocalEditSessionsWiring wiring);
    ~CLocalEditSessionsFeature();
    CLocalEditSessionsFeature(const CLocalEditSessionsFeature&) = delete;
    CLocalEditSessionsFeature& operator=(const CLocalEditSessionsFeature&) = delete;

    // "notification:local-edit-sessions" and the menu item.
    void ShowWindow();
    // The menu item's title; none hides it.
    std::optional<std::string> MenuTitle() const { return SessionsMenuTitle(m_Controller->Count()); }
    // A popup button's link, with or without "notification:".
    void HandleNotification(const std::string& link);
    // For the popup factory: the session popups (null for other kinds).
    std::unique_ptr<ui::IPopup> MakePopup(ui::EPathPopup kind, int type, const std::string& path,
                                          ui::IPopupDelegate& delegate);
    void CloseWindows();

    CLocalEditSessions* Engine() const { return m_Engine.get(); }
    CLocalEditSessionsController& Controller() { return *m_Controller; }
    CLocalEditSessionsWindow* Window() const { return m_Window; }

private:
    class CHost;
    SLocalEditSessionsWiring m_Wiring;
    std::unique_ptr<CHost> m_Host;
    std::unique_ptr<CLocalEditSessions> m_Engine;
    std::unique_ptr<CLocalEditSessionsController> m_Controller;
    QPointer<CLocalEditSessionsWindow> m_Window;
    std::shared_ptr<int> m_Alive = std::make_shared<int>(0);  // the popups' callbacks hold it weakly
};

}  // namespace velko::statusapp
