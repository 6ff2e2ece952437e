/*
 * Builds the tray's Qt menu and joins it to the rules that decide its items and to the port that
 * carries out its actions. m_Items pairs each item built here with its action. Opening the menu
 * reads the port's state, validates and applies every pair and then starts the countdown; closing
 * stops it. Trigger finds a chosen item in the same list and calls the port.
 */
#include "client/statusapp/ui/StatusMenu.h"

#include <QGuiApplication>
#include <QIcon>

#include "client/common/ProgramConfig.h"

namespace velko::statusapp::ui {

namespace {
QString Text(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

// An unknown name yields a null icon, which Apply would set over the current one, so a new image
// name in the model needs a branch here.
QIcon NamedImage(const std::string& name) {
    if (name == "permissionViolation") return QIcon::fromTheme("dialog-warning");
    if (name == "project-folder") return QIcon::fromTheme("folder");
    return {};
}
}  // namespace

// The countdown's callbacks look up the port and the items only when they run, which is after the
// items exist: constructing the countdown just stores them.
CStatusMenu::CStatusMenu(platform::CEventLoop& loop, IStatusMenuPort& port, QObject* parent)
    : QObject(parent),
      m_Port(port),
      m_Menu(std::make_unique<QMenu>()),
      m_Countdown(
          loop, [this] { return m_Port.MenuState().snoozeSecondsLeft; },
          [this](const SMenuItemState& holder, const SMenuItemState& unsnooze) {
              Apply(Item(EMenuAction::kSnoozeHolder), holder);
              Apply(Item(EMenuAction::kUnsnooze), unsnooze);
          }) {
    m_Menu->setAccessibleName(Text("StatusItem.Menu", "Status menu"));
    Add(m_Menu.get(), EMenuAction::kPreferences, Text("StatusItem.Preferences", "Preferences..."));
    Add(m_Menu.get(), EMenuAction::kGoToWebService, Text("StatusItem.WebService", "Open the Web Page"), "webService");
    Add(m_Menu.get(), EMenuAction::kShowProjectFolder, Text("StatusItem.ProjectFolder", "Project Folder"));
    m_Menu->addSeparator();
    Add(m_Menu.get(), EMenuAction::kPermissionsViolations, Text("MenuItem.PermissionsViolations", "Sync violations..."));
    Add(m_Menu.get(), EMenuAction::kSyncErrors, Text("MenuItem.SyncErrors", "Sync errors..."));
    m_Menu->addSeparator();
    QMenu* snooze = m_Menu->addMenu(Text("StatusItem.Snooze", "Snooze"));
    snooze->menuAction()->setObjectName("snooze");
    // addMenu makes the submenu's own action, so it is listed by hand. It gets no Trigger
    // connection, because choosing it just opens the choices.
    m_Items.emplace_back(snooze->menuAction(), EMenuAction::kSnoozeHolder);
    Add(snooze, EMenuAction::kSnooze, Text("StatusItem.Snooze1", "For 1 Hour"), "1");
    Add(snooze, EMenuAction::kSnooze, Text("StatusItem.Snooze2", "For 2 Hours"), "2");
    Add(snooze, EMenuAction::kSnooze, Text("StatusItem.Snooze3", "For 4 Hours"), "3");
    Add(snooze, EMenuAction::kSnooze, Text("StatusItem.Snooze4", "Until Midnight"), "4");
    Add(m_Menu.get(), EMenuAction::kUnsnooze, Text("StatusItem.Unsnooze", "Resume"), "unsnooze");
    m_QuitSeparator = m_Menu->addSeparator();
    Add(m_Menu.get(), EMenuAction::kQuit, Text("StatusItem.Quit", "Quit"));
    connect(m_Menu.get(), &QMenu::aboutToShow, this, &CStatusMenu::MenuWillOpen);
    connect(m_Menu.get(), &QMenu::aboutToHide, this, &CStatusMenu::MenuDidClose);
}

CStatusMenu::~CStatusMenu() { m_Countdown.MenuDidClose(); }

QAction* CStatusMenu::Add(QMenu* menu, EMenuAction action, const QString& title, const std::string& identifier) {
    QAction* item = menu->addAction(title);
    if (!identifier.empty()) item->setObjectName(QString::fromStdString(identifier));
    m_Items.emplace_back(item, action);
    // The modifiers are polled as the item fires, so Ctrl pressed after the menu opened still
    // counts.
    connect(item, &QAction::triggered, this,
            [this, item] { Trigger(item, QGuiApplication::queryKeyboardModifiers()); });
    return item;
}

// Each item goes directly before the same separator, so several keep the order of their calls.
// They stay out of m_Items, which is why opening the menu doesn't touch them, and
// QWidget::insertAction leaves their ownership with the caller.
void CStatusMenu::AddItem(QAction* action) { m_Menu->insertAction(m_QuitSeparator, action); }

// Without an identifier the first match wins: Item(kSnooze) gives choice "1", while Item(kSnooze,
// "3") gives the 4-hour item.
QAction* CStatusMenu::Item(EMenuAction action, const std::string& identifier) const {
    for (const auto& [item, a] : m_Items)
        if (a == action && (identifier.empty() || item->objectName().toStdString() == identifier)) return item;
    return nullptr;
}

void CStatusMenu::Apply(QAction* item, const SMenuItemState& state) {
    if (!item) return;
    item->setVisible(state.visible);
    item->setEnabled(state.enabled);
    // Title and image are set only when given, so an item whose rule gives none keeps what it has.
    // The data is always overwritten, which clears an old folder path.
    if (state.title) item->setText(QString::fromStdString(*state.title));
    if (!state.image.empty()) item->setIcon(NamedImage(state.image));
    item->setData(QString::fromStdString(state.representedPath));
}

void CStatusMenu::MenuWillOpen() {
    const SMenuState state = m_Port.MenuState();
    for (const auto& [item, action] : m_Items) Apply(item, ValidateMenuItem(action, state));
    m_Countdown.MenuWillOpen();
}

void CStatusMenu::MenuDidClose() { m_Countdown.MenuDidClose(); }

void CStatusMenu::Trigger(QAction* item, Qt::KeyboardModifiers modifiers) {
    for (const auto& [candidate, action] : m_Items) {
        if (candidate != item) continue;
        switch (action) {
            case EMenuAction::kPreferences:
                m_Port.OpenPreferences(OpensDebugPreferences(modifiers & Qt::ControlModifier, modifiers & Qt::MetaModifier));
                return;
            case EMenuAction::kGoToWebService:
                m_Port.GoToWebService();
                return;
            case EMenuAction::kShowProjectFolder: {
                // Apply stored the path when the menu opened. It is empty before the first
                // opening, while sync is off or with no folder set, and then nothing is started.
                const std::string folder = item->data().toString().toStdString();
                if (!folder.empty()) m_Port.ShowProjectFolder(folder);
                return;
            }
            case EMenuAction::kPermissionsViolations:
                m_Port.ShowPermissionViolations();
                return;
            case EMenuAction::kSyncErrors:
                m_Port.ShowSyncErrors();
                return;
            case EMenuAction::kSnooze:
                // The object name doubles as the choice, so the names given in the constructor
                // must match those IStatusMenuPort::Snooze accepts.
                m_Port.Snooze(item->objectName().toStdString());
                return;
            case EMenuAction::kUnsnooze:
                m_Port.Unsnooze();
                return;
            case EMenuAction::kQuit:
                m_Port.Quit();
                return;
            case EMenuAction::kSnoozeHolder:
            case EMenuAction::kOther:
                return;
        }
    }
}

}  // namespace velko::statusapp::ui
