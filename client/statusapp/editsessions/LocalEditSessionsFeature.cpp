/*
 * Ties the local edit sessions together for the tray program: the engine, its controller, the
 * window and the popups meet here. The engine calls out through CHost, which passes requests on to
 * the popup queue, the icon flag and the window. User actions come back through the window or as
 * popup links and reach the controller. Work that finishes later, such as opening a copy, holds a
 * weak reference to m_Alive and does nothing once the feature has dropped it. Engine, controller
 * and window are built in that order and destroyed in the reverse one.
 */
#include "client/statusapp/editsessions/LocalEditSessionsFeature.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThreadPool>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/GuiThreadCalls.h"
#include "client/common/ui/MessageBox.h"
#include "client/statusapp/editsessions/LocalEditSessionsWindow.h"
#include "client/statusapp/editsessions/SessionPopup.h"
#include "common/system/DesktopOpen.h"

namespace velko::statusapp {

// Keeps just a reference to the feature, so it can be created in the initializer list, before the
// engine, controller and window exist.
class CLocalEditSessionsFeature::CHost : public ILocalEditHost {
public:
    explicit CHost(CLocalEditSessionsFeature& f) : f(f) {}
    void ShowSessionPopup(int type, const std::string& path) override {
        if (f.m_Wiring.notifications) f.m_Wiring.notifications->ShowNotificationForSession(type, path);
    }
    void HideSessionPopup(const std::string& path) override {
        if (f.m_Wiring.notifications) f.m_Wiring.notifications->HideNotificationForSession(path);
    }
    void MoveSessionPopup(const std::string& from, const std::string& to) override {
        if (f.m_Wiring.notifications) f.m_Wiring.notifications->UpdateNotificationPathFrom(from, to);
    }
    void SetLocalEditSessions(bool any) override {
        if (f.m_Wiring.setIconFlag) f.m_Wiring.setIconFlag(any);
    }
    std::string UserId() const override { return f.m_Wiring.userId ? f.m_Wiring.userId() : std::string(); }
    void OpenFile(const std::string& path, std::function<void(bool)> done) override {
        // Copied on the GUI thread and moved into the task, so the worker does not read the
        // feature's wiring, which may be gone while the opener still runs.
        std::function<bool(const std::string&)> opener =
            f.m_Wiring.opener ? f.m_Wiring.opener : [](const std::string& p) { return OpenFileForEditing(p); };
        // The opener is waited for: never on the GUI thread. Its answer is queued to the
        // application and dropped there when the feature is gone (checked on the GUI thread only).
        QThreadPool::globalInstance()->start([opener = std::move(opener), path, alive = std::weak_ptr<int>(f.m_Alive),
                                              done = std::move(done), queue = velko::ui::GuiThreadQueue()] {
            const bool opened = opener(path);
            velko::ui::PostToGuiThread(queue, [alive, done, opened] {
                if (!alive.expired()) done(opened);
            });
        });
    }
    void ShowUnableToOpen(const std::string& fileName) override {
        f.ShowWindow();
        velko::ui::SMessageBox box;
        box.icon = QMessageBox::Warning;
        box.text = QString::fromStdString(client::LocalizedText("LocalEditSession.UnableToOpen", "Unable to open file"));
        box.informativeText =
            QString::fromStdString(client::LocalizedText("LocalEditSession.UnableToOpen2", "Unable to open file '%1'"))
                .arg(QString::fromStdString(fileName));
        box.buttons = {QString::fromStdString(client::LocalizedText("LocalEditSessionsController.Ok", "Ok"))};
        velko::ui::ShowWindowModalMessageBox(f.m_Window, box, [](int) {});
    }
    CLocalEditSessionsFeature& f;
};

CLocalEditSessionsFeature::CLocalEditSessionsFeature(SLocalEditSessionsWiring wiring)
    : m_Wiring(std::move(wiring)), m_Host(std::make_unique<CHost>(*this)) {
    // Must be filled in before it is copied into the controller's host below. The lambda holds the
    // queue pointer, not the feature; without a queue it answers false.
    if (!m_Wiring.loggedIn) {
        ui::CUserNotifications* queue = m_Wiring.notifications;
        m_Wiring.loggedIn = [queue] { return queue && queue->Connected(); };
    }
    // Loop, dispatcher and sender are dereferenced here, so unlike the popup queue they may not be
    // null.
    m_Engine = CLocalEditSessions::Create(*m_Wiring.loop, *m_Wiring.dispatcher, *m_Wiring.sender, *m_Host,
                                          m_Wiring.configFolder);
    SLocalEditSessionsHost host;
    host.loggedIn = m_Wiring.loggedIn;
    host.userFullName = m_Wiring.userFullName;
    host.projectName = m_Wiring.projectName;
    host.documentsFolder = [] {
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    };
    m_Controller = std::make_unique<CLocalEditSessionsController>(m_Engine.get(), std::move(host));
    m_Window = new CLocalEditSessionsWindow(*m_Controller);
}

CLocalEditSessionsFeature::~CLocalEditSessionsFeature() {
    // First of all, so that a popup's lookup or link that fires during the steps below finds the
    // token expired.
    m_Alive.reset();
    if (m_Wiring.notifications) m_Wiring.notifications->HideNotificationForIdentifierStartingWith(ui::kSessionPrefix);
    // The window goes before the controller because its destructor calls SetView on it; the
    // controller goes before the engine, whose raw pointer it was given.
    delete m_Window.data();
    m_Controller.reset();
    m_Engine.reset();
}

void CLocalEditSessionsFeature::ShowWindow() {
    if (m_Window) m_Window->Present();
}

void CLocalEditSessionsFeature::HandleNotification(const std::string& link) {
    const std::string prefix = "notification:";
    // The prefix counts only at the very start: "notification:local-edit-sessions" becomes
    // "local-edit-sessions" and shows the window, while other text goes to the controller without
    // the prefix.
    const std::string text = link.rfind(prefix, 0) == 0 ? link.substr(prefix.size()) : link;
    if (text == "local-edit-sessions") ShowWindow();
    else m_Controller->HandleNotification(text);
}

std::unique_ptr<ui::IPopup> CLocalEditSessionsFeature::MakePopup(ui::EPathPopup kind, int type,
                                                                  const std::string& path,
                                                                  ui::IPopupDelegate& delegate) {
    if (kind != ui::EPathPopup::kSession) return nullptr;
    // The popup may outlive the feature in the queue's clean-up: it asks only while both live.
    TSessionLookup lookup = [this, alive = std::weak_ptr<int>(m_Alive)](const std::string& p) -> std::optional<SEditSession> {
        if (alive.expired()) return std::nullopt;
        // Looked up by path at each call, since a kept index would go stale when sessions come and
        // go.
        const std::optional<size_t> index = m_Engine ? m_Engine->IndexForFilePath(p) : std::nullopt;
        if (!index) return std::nullopt;
        return *m_Engine->SessionAtIndex(*index);
    };
    // The buttons' links stay in this program: they reach the controller directly.
    TLinkSender links = [this, alive = std::weak_ptr<int>(m_Alive)](const std::string& link) {
        if (!alive.expired()) HandleNotification(link);
    };
    return std::make_unique<CSessionPopup>(type, path, delegate, std::move(lookup), std::move(links));
}

void CLocalEditSessionsFeature::CloseWindows() {
    // The window is not set to delete itself on close, so ShowWindow can present the same one
    // again.
    if (m_Window) m_Window->close();
}

}  // namespace velko::statusapp
