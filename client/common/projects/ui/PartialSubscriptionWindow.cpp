/*
 * Shows the selective-sync dialog and carries calls both ways: button, check-box and expansion
 * signals go to the model, which answers through the view methods. Start makes the widgets in the
 * constructor and only then calls Build, as the model uses the view while it is being constructed.
 * The tree model comes last, so the view methods that need it test for null. Two statics track the
 * windows: the one open now, and those not yet deleted.
 */
#include "client/common/projects/ui/PartialSubscriptionWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/MessageBox.h"
#include "client/statusapp/ui/CombinedCell.h"

namespace velko::projects {

namespace {

QString WindowText(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

// A QPointer turns null when its window is destroyed, so the entry cannot dangle even if the
// window goes without a close event.
QPointer<CPartialSubscriptionWindow>& OpenWindow() {
    static QPointer<CPartialSubscriptionWindow> window;
    return window;
}

// Also holds windows that are closed but still waiting to be deleted, which the single pointer
// above no longer knows.
std::vector<QPointer<CPartialSubscriptionWindow>>& LiveWindows() {
    static std::vector<QPointer<CPartialSubscriptionWindow>> windows;
    return windows;
}

}  // namespace

CPartialSubscriptionWindow* CPartialSubscriptionWindow::Start(IAgentPort& port, platform::CEventLoop& loop,
                                                              CProjectsList& list, const CProject& project,
                                                              QWidget* parent, CPartialSubscription::TDelegate delegate,
                                                              TSubscriptionSettingsReader settings) {
    // One window at a time: while one is open, a second call creates nothing and the caller gets
    // null.
    if (OpenWindow()) return nullptr;
    auto* window = new CPartialSubscriptionWindow(parent);
    OpenWindow() = window;
    auto& live = LiveWindows();
    // Entries of deleted windows read as null; dropping them here keeps the list from growing with
    // every opening.
    live.erase(std::remove(live.begin(), live.end(), nullptr), live.end());
    live.emplace_back(window);
    window->Build(port, loop, list, project, std::move(delegate), std::move(settings));
    if (parent) window->setWindowModality(Qt::WindowModal);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

CPartialSubscriptionWindow* CPartialSubscriptionWindow::Current() { return OpenWindow(); }

void CPartialSubscriptionWindow::DeleteAll() {
    std::vector<QPointer<CPartialSubscriptionWindow>> windows;
    // The static list is emptied before the first deletion, so nothing that runs during a
    // destructor can disturb the loop. Windows that have gone in the meantime read as null, and
    // deleting null does nothing.
    windows.swap(LiveWindows());
    for (const QPointer<CPartialSubscriptionWindow>& window : windows) delete window.data();
}

CPartialSubscriptionWindow::CPartialSubscriptionWindow(QWidget* parent) : QDialog(parent) {
    setObjectName("PartialSubscription");
    // Closing also deletes the dialog, later and through the event loop, so the pointer returned
    // by Start must not be kept past the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(WindowText("PartialSubscription.Title", "Selective Sync"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);

    m_Tree = new QTreeView(this);
    m_Tree->setObjectName("folders");
    m_Tree->setAccessibleName(WindowText("PartialSubscription.Folders", "Folders to sync"));
    m_Tree->setHeaderHidden(true);
    // setItemDelegate does not take ownership, so the tree is made the delegate's parent and
    // deletes it.
    m_Tree->setItemDelegate(new statusapp::ui::CCombinedCellDelegate(false, m_Tree));
    // Sized from the font to follow the user's text size: characters 7 wide and 15 high give a
    // minimum of 420 by 270.
    m_Tree->setMinimumSize(fontMetrics().averageCharWidth() * 60, fontMetrics().height() * 18);
    layout->addWidget(m_Tree, 1);

    auto* grid = new QGridLayout();
    m_ProjectTitle = new QLabel(WindowText("PartialSubscription.Project", "Project:"), this);
    m_Project = new QLabel(this);
    m_Project->setObjectName("projectName");
    m_SizeTitle = new QLabel(WindowText("PartialSubscription.Selected", "Selected:"), this);
    m_Size = new QLabel(this);
    m_Size->setObjectName("selectedSize");
    m_ProjectTitle->setBuddy(m_Project);
    m_SizeTitle->setBuddy(m_Size);
    grid->addWidget(m_ProjectTitle, 0, 0);
    grid->addWidget(m_Project, 0, 1);
    grid->addWidget(m_SizeTitle, 1, 0);
    grid->addWidget(m_Size, 1, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    // Shown once the sizes are known.
    for (QLabel* label : {m_ProjectTitle, m_Project, m_SizeTitle, m_Size}) label->hide();

    auto* buttons = new QHBoxLayout();
    m_Indicator = new QProgressBar(this);
    // A range of 0 to 0 makes the bar a busy indicator, as the length of the wait is not known.
    m_Indicator->setRange(0, 0);
    m_Indicator->setMaximumWidth(fontMetrics().averageCharWidth() * 12);
    m_Indicator->setAccessibleName(WindowText("PartialSubscription.Waiting", "Waiting for the agent"));
    m_Indicator->hide();
    m_Close = new QPushButton(WindowText("PartialSubscription.Close", "Close"), this);
    // Names of their own: the subscribe dialog under the window has "close" and "subscribe".
    m_Close->setObjectName("closeFolders");
    m_Subscribe = new QPushButton(WindowText("PartialSubscription.Subscribe", "Sync"), this);
    m_Subscribe->setObjectName("syncFolders");
    m_Subscribe->setDefault(true);
    buttons->addWidget(m_Indicator);
    buttons->addStretch(1);
    buttons->addWidget(m_Close);
    buttons->addWidget(m_Subscribe);
    layout->addLayout(buttons);

    // Flips the check box of the current folder, alone (as a Control-click does); keyboard users
    // and the test automation have no modifier-click.
    auto* toggle = new QAction(WindowText("PartialSubscription.ToggleFolder", "Toggle this folder only"), this);
    toggle->setObjectName("toggleFolderOnly");
    toggle->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Space));
    addAction(toggle);
    connect(toggle, &QAction::triggered, this, [this] { ToggleCurrent(); });
    ui::AssignAutomationNames(this);
}

void CPartialSubscriptionWindow::Build(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                       const CProject& project, CPartialSubscription::TDelegate delegate,
                                       TSubscriptionSettingsReader settings) {
    // The model's constructor already calls SetTreeEnabled(false) on this window, so the tree
    // widget must exist by now.
    m_Model = std::make_unique<CPartialSubscription>(port, loop, list, *this, project, std::move(delegate),
                                                     std::move(settings));
    // Refers to the model's tree and so has to come second. Until it is set, ReloadTree and
    // ExpandRoot do nothing.
    m_TreeModel = std::make_unique<CProjectFolderTreeModel>(
        m_Model->Tree(), [this](CBrowseProjectItem* item, bool checked, bool controlOnly) {
            m_Model->SetItemChecked(item, checked, controlOnly);
        });
    m_Tree->setModel(m_TreeModel.get());
    m_Tree->setEnabled(m_TreeReady);
    connect(m_Tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        m_Model->ItemExpanded(m_TreeModel->Item(index));
    });
    connect(m_Tree, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        const CBrowseProjectItem* item = m_TreeModel->Item(index);
        // The project folder stays open.
        if (item == m_Model->Tree().parent()) {
            m_Tree->expand(index);
            return;
        }
        m_Model->ItemCollapsed(item);
    });
    connect(m_Subscribe, &QPushButton::clicked, this, [this] { m_Model->subscribeClicked(); });
    connect(m_Close, &QPushButton::clicked, this, [this] { m_Model->closeClicked(); });
}

CPartialSubscriptionWindow::~CPartialSubscriptionWindow() {
    // The view goes before the model it shows; the model goes before the tree items it points to.
    m_Tree->setModel(nullptr);
    m_TreeModel.reset();
    m_Model.reset();
}

void CPartialSubscriptionWindow::ToggleCurrent() {
    // The shortcut belongs to the dialog, not to the tree, so it can fire while the tree is
    // disabled. The check keeps the choice fixed before the list is merged and during a request.
    if (!m_Tree->isEnabled() || !m_TreeModel) return;
    CBrowseProjectItem* item = m_TreeModel->Item(m_Tree->currentIndex());
    // Passes the opposite of the present tick, with controlOnly true so that the folders below
    // keep theirs.
    if (item) m_Model->SetItemChecked(item, item->checkFlag() == 0, true);
}

void CPartialSubscriptionWindow::ReloadTree() {
    if (m_TreeModel) m_TreeModel->Reload();
}

void CPartialSubscriptionWindow::SetTreeEnabled(bool enabled) {
    // Remembered apart from the widget's own state, because EnableUI also switches the tree and
    // must know whether it was ready.
    m_TreeReady = enabled;
    m_Tree->setEnabled(enabled);
}

void CPartialSubscriptionWindow::EnableUI(bool enabled) {
    // After a failed request the buttons always come back, but the tree only if its subscription
    // list has been merged.
    m_Tree->setEnabled(enabled && m_TreeReady);
    m_Subscribe->setEnabled(enabled);
    m_Close->setEnabled(enabled);
    m_Indicator->setVisible(!enabled);
}

void CPartialSubscriptionWindow::ShowSelection(const std::string& projectName, const std::string& selectedSize) {
    m_Project->setText(QString::fromStdString(projectName));
    m_Size->setText(QString::fromStdString(selectedSize));
    for (QLabel* label : {m_ProjectTitle, m_Project, m_SizeTitle, m_Size}) label->show();
}

void CPartialSubscriptionWindow::ExpandRoot() {
    // Row 0 under the invisible top is the project folder.
    if (m_TreeModel) m_Tree->expand(m_TreeModel->index(0, 0));
}

void CPartialSubscriptionWindow::ShowAlert(const SProjectsAlert& alert, std::function<void(int answer)> answer) {
    ui::SMessageBox box;
    box.title = QString::fromStdString(alert.Title);
    box.text = QString::fromStdString(alert.Title);
    box.informativeText = QString::fromStdString(alert.Message);
    box.icon = alert.Critical ? QMessageBox::Critical : QMessageBox::Warning;
    for (const std::string& b : alert.Buttons) box.buttons << QString::fromStdString(b);
    // Escape and the close box answer as the first button, the one that changes nothing.
    box.escapeButton = 0;
    // The box reports a button code, and subtracting the first code gives the index into
    // alert.Buttons: kFirstButtonReturn + 1 becomes 1, which the model takes as consent. Alerts
    // that only inform pass no callback, hence the test.
    QMessageBox* shown = ui::ShowWindowModalMessageBox(this, box, [answer = std::move(answer)](int result) {
        if (answer) answer(result - ui::kFirstButtonReturn);
    });
    shown->setObjectName("alert");
}

void CPartialSubscriptionWindow::CloseWindow() { close(); }

void CPartialSubscriptionWindow::closeEvent(QCloseEvent* event) {
    // A close from the title bar reaches the window first, so the model is told here and stops its
    // timer. If the model started the close itself, this call returns at once.
    if (m_Model) m_Model->closeClicked();
    // Cleared now and not on deletion, so a new window can open while this one waits to be
    // deleted. The comparison protects the entry of a newer window.
    if (OpenWindow() == this) OpenWindow() = nullptr;
    QDialog::closeEvent(event);
}

}  // namespace velko::projects
