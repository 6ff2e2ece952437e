#pragma once
// The tray's icon on the desktop. With a tray host (QSystemTrayIcon registers a
// StatusNotifierItem where a watcher answers and uses XEmbed elsewhere) the icon sits in the
// panel and opens the menu; without one (isSystemTrayAvailable false) a small status window
// shows the same icon and opens the same menu from a button. The images are the model's names,
// drawn in their white form while the appearance is dark.
//
// Thread: the GUI thread. The menu and the appearance must outlive the icon.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <string>

namespace velko::statusapp::ui {

class CDarkAppearance;

class CTrayIcon : public QObject {
    Q_OBJECT
public:
    enum class EHost { kAuto, kTray, kStatusWindow };
    CTrayIcon(QMenu* menu, CDarkAppearance* appearance, EHost host = EHost::kAuto, QObject* parent = nullptr);
    ~CTrayIcon() override;

    // The model's draw callback: a named image ("mini-online" ...).
    void ShowImage(const std::string& name);
    void SetToolTip(const QString& text);
    // Shows the icon (or the status window).
    void Show();

    bool UsesStatusWindow() const { return m_Window != nullptr; }
    // Where the icon is on the screen (the panel's slot, or the status window); empty when unknown.
    QRect ScreenGeometry() const;
    QWidget* StatusWindow() const { return m_Window.get(); }
    // The image drawn last, white form included (tests).
    const std::string& DrawnImage() const { return m_Drawn; }

private:
    void Redraw();

    QPointer<QMenu> m_Menu;
    QPointer<CDarkAppearance> m_Appearance;
    std::unique_ptr<QSystemTrayIcon> m_Tray;
    std::unique_ptr<QWidget> m_Window;
    QToolButton* m_Button = nullptr;
    std::string m_Name = "mini-disconnected";
    std::string m_Drawn;
};

}  // namespace velko::statusapp::ui
