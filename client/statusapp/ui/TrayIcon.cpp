/*
 * Shows the status image through one of two outlets, a system tray icon or a small window with a
 * button, both opening the caller's menu. The constructor chooses once, so exactly one of m_Tray
 * and m_Window is set, and the other methods branch on that. ShowImage stores the plain name and
 * Redraw derives the drawn one from it, so a change of appearance can redraw without a new call
 * from the model.
 */
#include "client/statusapp/ui/TrayIcon.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QIcon>

#include "client/common/ProgramConfig.h"
#include "client/statusapp/ui/DarkAppearance.h"
#include "client/statusapp/ui/StatusIconModel.h"
#include "client/statusapp/ui/TrayImages.h"

namespace velko::statusapp::ui {

CTrayIcon::CTrayIcon(QMenu* menu, CDarkAppearance* appearance, EHost host, QObject* parent)
    : QObject(parent), m_Menu(menu), m_Appearance(appearance) {
    // kTray does not ask whether a tray exists. kAuto asks only here, so a tray that appears later
    // does not replace the window.
    const bool tray = host == EHost::kTray || (host == EHost::kAuto && QSystemTrayIcon::isSystemTrayAvailable());
    if (tray) {
        m_Tray = std::make_unique<QSystemTrayIcon>();
        m_Tray->setContextMenu(menu);
        // Some hosts send a plain click only as "activated": the menu opens for it too.
        connect(m_Tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && m_Menu) m_Menu->popup(QCursor::pos());
        });
    } else {
        m_Window = std::make_unique<QWidget>(nullptr, Qt::Window);
        m_Window->setWindowTitle(QString::fromStdString(client::LocalizedText("StatusItem.WindowTitle", "Status")));
        m_Window->setAccessibleName(m_Window->windowTitle());
        auto* layout = new QHBoxLayout(m_Window.get());
        layout->setContentsMargins(6, 6, 6, 6);
        // The window owns the button, so m_Button is a plain pointer that is valid as long as
        // m_Window.
        m_Button = new QToolButton(m_Window.get());
        m_Button->setAccessibleName(QString::fromStdString(client::LocalizedText("StatusItem.Menu", "Status menu")));
        m_Button->setIconSize(QSize(32, 32));
        m_Button->setAutoRaise(true);
        m_Button->setPopupMode(QToolButton::InstantPopup);
        m_Button->setMenu(menu);
        m_Button->setFocusPolicy(Qt::StrongFocus);
        layout->addWidget(m_Button);
    }
    if (appearance) connect(appearance, &CDarkAppearance::DarkModeChanged, this, [this](bool) { Redraw(); });
    // Draws the default name, so there is an image before the first ShowImage.
    Redraw();
}

CTrayIcon::~CTrayIcon() = default;

void CTrayIcon::ShowImage(const std::string& name) {
    m_Name = name;
    Redraw();
}

void CTrayIcon::Redraw() {
    // The status window draws on the window's own background, which follows the same scheme.
    const bool dark = m_Appearance && m_Appearance->DarkModeForStatusItem();
    // m_Name is left as it was given, so returning to light needs no suffix removed.
    m_Drawn = DrawnImageName(m_Name, dark);
    QIcon icon;
    // Several sizes let the panel or the button take a close match instead of scaling one small
    // image.
    for (const int side : {kTrayImageSide, 22, 32, 48, 64}) icon.addPixmap(TrayImage(m_Drawn, side));
    if (m_Tray) m_Tray->setIcon(icon);
    if (m_Button) {
        m_Button->setIcon(icon);
        m_Window->setWindowIcon(icon);
    }
}

void CTrayIcon::SetToolTip(const QString& text) {
    if (m_Tray) m_Tray->setToolTip(text);
    if (m_Button) m_Button->setToolTip(text);
}

QRect CTrayIcon::ScreenGeometry() const {
    if (m_Tray) return m_Tray->geometry();
    // A hidden window has no place on the screen to report.
    if (m_Window && m_Window->isVisible()) return m_Window->frameGeometry();
    return QRect();
}

void CTrayIcon::Show() {
    if (m_Tray) m_Tray->show();
    if (m_Window) m_Window->show();
}

}  // namespace velko::statusapp::ui
