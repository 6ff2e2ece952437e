#pragma once
// The tray's menu: the items the tray's controller owns (Preferences, the web page, the
// project folder, permission violations, sync errors, the snooze choices, Resume, Quit), shown,
// hidden and retitled by the rules of StatusMenuModel.h every time the menu opens, and the
// resume countdown while it is open. Other windows add their own items (AddItem); those are
// left as they are.
//
// Thread: the GUI thread, which runs the loop (through the Qt loop bridge).
#include <QAction>
#include <QMenu>
#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "client/statusapp/ui/Ports.h"
#include "client/statusapp/ui/StatusMenuModel.h"

namespace velko::statusapp::ui {

class CStatusMenu : public QObject {
    Q_OBJECT
public:
    CStatusMenu(platform::CEventLoop& loop, IStatusMenuPort& port, QObject* parent = nullptr);
    ~CStatusMenu() override;

    QMenu* Menu() const { return m_Menu.get(); }
    // The item of an action (and identifier, for the snooze choices); null when there is none.
    QAction* Item(EMenuAction action, const std::string& identifier = {}) const;
    // An item of another window, placed before the Quit item's separator.
    void AddItem(QAction* action);

    // Called as the menu opens and closes (public for tests without a display).
    void MenuWillOpen();
    void MenuDidClose();
    // What choosing the item does; the modifiers held decide Preferences' tab.
    void Trigger(QAction* item, Qt::KeyboardModifiers modifiers);

private:
    QAction* Add(QMenu* menu, EMenuAction action, const QString& title, const std::string& identifier = {});
    void Apply(QAction* item, const SMenuItemState& state);

    IStatusMenuPort& m_Port;
    std::unique_ptr<QMenu> m_Menu;
    QAction* m_QuitSeparator = nullptr;
    std::vector<std::pair<QAction*, EMenuAction>> m_Items;
    CResumeCountdown m_Countdown;
};

}  // namespace velko::statusapp::ui
