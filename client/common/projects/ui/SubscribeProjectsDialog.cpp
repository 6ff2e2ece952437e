/*
 * Builds the subscribe dialog's widgets and passes clicks and selection changes to a
 * CSubscribeProjects, which decides what is shown and sent. Control runs in a circle: a widget
 * signal calls the model, and the model answers through the ISubscribeProjectsView methods
 * implemented here. Both sides name a project by its row index, so the tree's top-level order must
 * stay that of the last SetRows. What the model writes into the tree must not return as a user's
 * selection, which blocked signals and m_Updating prevent. Callbacks given to other windows hold a
 * QPointer, because the dialog may be gone when they fire.
 */
#include "client/common/projects/ui/SubscribeProjectsDialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/common/projects/ui/PartialSubscriptionWindow.h"
#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/HelpPopover.h"
#include "client/common/ui/MessageBox.h"
#include "client/common/ui/Widgets.h"

namespace velko::projects {

namespace {

QString SubscribeDialogText(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

}  // namespace

// The settings reader is copied twice, into m_Settings for the selective-sync window and into the
// model, so it must not be moved from in the initializer list.
CSubscribeProjectsDialog::CSubscribeProjectsDialog(IAgentPort& port, platform::CEventLoop& loop, CProjectsList& list,
                                                   bool showKnown, CSubscribeProjects::TDelegate delegate,
                                                   QWidget* parent, TSubscriptionSettingsReader settings)
    : QDialog(parent), m_Port(port), m_Loop(loop), m_Projects(list), m_Settings(settings) {
    setObjectName("SubscribeProjects");
    // close() leads to deletion, so the dialog must be created with new and callers should watch
    // it through a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(SubscribeDialogText("SubscribeProjects.Title", "Sync Projects"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    m_Info = new QLabel(SubscribeDialogText("SubscribeProjects.Choose", "Select the Projects to sync to this computer:"), this);
    m_Info->setObjectName("info");
    m_Info->setWordWrap(true);
    layout->addWidget(m_Info);

    m_List = new QTreeWidget(this);
    m_List->setObjectName("projects");
    m_List->setAccessibleName(SubscribeDialogText("SubscribeProjects.ListName", "Projects"));
    m_List->setRootIsDecorated(false);
    m_List->setUniformRowHeights(true);
    m_List->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_List->setHeaderLabels({SubscribeDialogText("SubscribeProjects.Name", "Project"), SubscribeDialogText("SubscribeProjects.Owner", "Owner"),
                             SubscribeDialogText("SubscribeProjects.Size", "Size")});
    // The project name takes all spare width; the last-section stretch is switched off below, as
    // otherwise Size would grow too.
    m_List->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_List->header()->setStretchLastSection(false);
    m_List->setMinimumSize(fontMetrics().averageCharWidth() * 70, fontMetrics().height() * 14);
    m_Info->setBuddy(m_List);
    layout->addWidget(m_List, 1);

    m_UseLocalFiles = new QCheckBox(SubscribeDialogText("SubscribeProjects.UseLocalFiles", "Populate from local files"), this);
    m_UseLocalFiles->setObjectName("useLocalFiles");
    // An explicit hide survives the show() of the dialog, so the box stays away until SetButtons
    // makes it visible.
    m_UseLocalFiles->hide();
    // Made right after the box: the tab order reaches the help from it.
    m_LocalFilesHelp = new ui::CHelpButton(this);
    m_LocalFilesHelp->setObjectName("useLocalFilesHelp");
    m_LocalFilesHelp->setAccessibleName(SubscribeDialogText("SubscribeProjects.LocalFilesHelpName", "Help on local files"));
    m_LocalFilesHelp->hide();
    m_LocalFilesPopover = new ui::CHelpPopover(
        m_LocalFilesHelp,
        SubscribeDialogText("SubscribeProjects.LocalFilesHelp",
                            "Use this when this computer already holds copies of the project's files, from an earlier "
                            "copy or a backup. After Sync you choose that folder: files whose content matches are "
                            "copied from it instead of being downloaded, and the rest comes from the service. The "
                            "folder itself stays as it is."));
    auto* localFiles = new QHBoxLayout();
    localFiles->addWidget(m_UseLocalFiles);
    localFiles->addWidget(m_LocalFilesHelp);
    localFiles->addStretch(1);
    layout->addLayout(localFiles);

    auto* buttons = new QHBoxLayout();
    m_Indicator = new QProgressBar(this);
    // An empty range makes the bar a moving busy sign without a percentage, since the wait has no
    // measurable progress.
    m_Indicator->setRange(0, 0);
    m_Indicator->setMaximumWidth(fontMetrics().averageCharWidth() * 12);
    m_Indicator->setAccessibleName(SubscribeDialogText("SubscribeProjects.Waiting", "Waiting for the agent"));
    m_Indicator->hide();
    m_Selective = new QPushButton(SubscribeDialogText("SubscribeProjects.Selective", "Selective Sync..."), this);
    m_Selective->setObjectName("selective");
    m_Close = new QPushButton(SubscribeDialogText("SubscribeProjects.Close", "Close"), this);
    m_Close->setObjectName("close");
    m_Subscribe = new QPushButton(SubscribeDialogText("SubscribeProjects.Subscribe", "Sync"), this);
    m_Subscribe->setObjectName("subscribe");
    m_Subscribe->setDefault(true);
    buttons->addWidget(m_Indicator);
    buttons->addStretch(1);
    buttons->addWidget(m_Selective);
    buttons->addWidget(m_Close);
    buttons->addWidget(m_Subscribe);
    layout->addLayout(buttons);

    ui::AssignAutomationNames(this);

    // The model is made only after all widgets exist because it calls back into this view, and
    // before the connections, whose lambdas use m_Model unchecked.
    m_Model = std::make_unique<CSubscribeProjects>(port, loop, list, *this, showKnown, std::move(delegate), settings);
    connect(m_List, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionFromView(); });
    // Only single selection, which the delegate mode sets, takes a double click as the choice;
    // with extended selection it does nothing more than select.
    connect(m_List, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (m_List->selectionMode() == QAbstractItemView::SingleSelection) m_Model->onDoubleClick();
    });
    connect(m_UseLocalFiles, &QCheckBox::toggled, this, [this](bool on) { m_Model->SetUseLocalFiles(on); });
    connect(m_Subscribe, &QPushButton::clicked, this, [this] { m_Model->subscribeClicked(); });
    connect(m_Selective, &QPushButton::clicked, this, [this] { m_Model->partialSubscribeClicked(); });
    connect(m_Close, &QPushButton::clicked, this, [this] { m_Model->closeClicked(); });
}

CSubscribeProjectsDialog::~CSubscribeProjectsDialog() = default;

void CSubscribeProjectsDialog::Open() {
    // The model goes first so that its info text and button visibility are already in place when
    // adjustSize measures the dialog.
    m_Model->Open();
    if (parentWidget()) {
        // Qt applies a modality change only when a window is shown, so this has to come before
        // show().
        setWindowModality(Qt::WindowModal);
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        adjustSize();
        // Subtracting the dialog's own centre gives its top-left corner: with an available area of
        // 1920x1040 at the origin and a 600x400 dialog, (959,519) minus (299,199) moves it to
        // (660,320).
        move(screen->availableGeometry().center() - rect().center());
    }
    show();
    raise();
    activateWindow();
}

// Turns the selected tree items into row indexes for the model. It returns at once while SetRows
// or SetSelection is changing the tree, so the model is not called again from inside its own
// update.
void CSubscribeProjectsDialog::SelectionFromView() {
    if (m_Updating) return;
    std::vector<size_t> rows;
    for (QTreeWidgetItem* item : m_List->selectedItems())
        rows.push_back(static_cast<size_t>(m_List->indexOfTopLevelItem(item)));
    m_Model->SelectionChanged(rows);
}

void CSubscribeProjectsDialog::SetInfoText(const std::string& text) { m_Info->setText(QString::fromStdString(text)); }

void CSubscribeProjectsDialog::SetSingleSelection(bool single) {
    m_List->setSelectionMode(single ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
}

// Rebuilds the tree from scratch, which also drops the selection without telling the model; a
// selection that should survive has to be set again through SetSelection.
void CSubscribeProjectsDialog::SetRows(const std::vector<CProject>& rows) {
    const QSignalBlocker quiet(m_List);
    m_Updating = true;
    m_List->clear();
    for (const CProject& p : rows) {
        // A size of zero or less leaves the column blank instead of showing a zero size.
        const int64_t size = p.totalSize();
        auto* item = new QTreeWidgetItem(
            {QString::fromStdString(p.name()), QString::fromStdString(p.owner()),
             size > 0 ? QString::fromStdString(client::FileSizeString(size)) : QString()});
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        m_List->addTopLevelItem(item);
    }
    m_Updating = false;
}

// Replaces the selection by the given row indexes. An index without a row gets a null item from
// topLevelItem and is skipped.
void CSubscribeProjectsDialog::SetSelection(const std::vector<size_t>& rows) {
    const QSignalBlocker quiet(m_List);
    m_Updating = true;
    m_List->clearSelection();
    for (size_t r : rows)
        if (QTreeWidgetItem* item = m_List->topLevelItem(static_cast<int>(r))) item->setSelected(true);
    m_Updating = false;
    m_List->viewport()->update();
}

// Applies the whole button state at once, so the model can send it again at any time. Visibility
// and enabling are set separately: a hidden button still carries its enabled flag.
void CSubscribeProjectsDialog::SetButtons(const SSubscribeButtons& b) {
    m_Selective->setVisible(b.SelectiveVisible);
    m_UseLocalFiles->setVisible(b.LocalFilesVisible);
    // The help stays usable before a row is chosen; it goes with the box.
    m_LocalFilesHelp->setVisible(b.LocalFilesVisible);
    m_Subscribe->setEnabled(b.SubscribeEnabled);
    m_Selective->setEnabled(b.SelectiveEnabled);
    m_UseLocalFiles->setEnabled(b.LocalFilesEnabled);
    m_List->setEnabled(b.ListEnabled);
    m_Close->setEnabled(b.CloseEnabled);
    m_Indicator->setVisible(b.Busy);
}

// The alert's title serves as both window title and headline, with the message below it. The call
// returns while the box is still open, so the model goes on without waiting for the user; the
// object name lets the box be found among the dialog's children.
void CSubscribeProjectsDialog::ShowAlert(const SProjectsAlert& alert) {
    ui::SMessageBox box;
    box.title = QString::fromStdString(alert.Title);
    box.text = QString::fromStdString(alert.Title);
    box.informativeText = QString::fromStdString(alert.Message);
    box.icon = alert.Critical ? QMessageBox::Critical : QMessageBox::Warning;
    for (const std::string& b : alert.Buttons) box.buttons << QString::fromStdString(b);
    ui::ShowWindowModalMessageBox(this, box, nullptr)->setObjectName("alert");
}

// The callback may come after this dialog was deleted, so it checks the QPointer before calling
// done. A null window from Start becomes false, the view's sign that none was opened.
bool CSubscribeProjectsDialog::OpenSelectiveSync(const CProject& project, std::function<void(const CProject&)> done) {
    QPointer<CSubscribeProjectsDialog> self(this);
    auto* window = CPartialSubscriptionWindow::Start(
        m_Port, m_Loop, m_Projects, project, this,
        [self, done = std::move(done)](const CProject& chosen) {
            if (self && done) done(chosen);
        },
        m_Settings);
    return window != nullptr;
}

void CSubscribeProjectsDialog::SetProjectLoader(TProjectLoaderOpener opener) {
    // An empty opener must reach the model as null. Wrapped in the lambda below it would look like
    // a working loader, and the local-files box would be offered with nothing behind it.
    if (!opener) {
        m_Model->SetProjectLoader(nullptr);
        return;
    }
    QPointer<CSubscribeProjectsDialog> self(this);
    m_Model->SetProjectLoader([self, opener = std::move(opener)](const std::vector<CProject>& projects,
                                                                CSubscribeProjects::TPopulated done) {
        // The dialog passes itself as parent, which the model cannot do because it knows only the
        // view interface.
        if (self) opener(projects, self.data(), std::move(done));
    });
}

void CSubscribeProjectsDialog::CloseWindow() { close(); }

// Both ways of closing meet here: the Close button arrives through closeClicked and CloseWindow,
// the close box directly. The model may therefore hear of one closing twice and has to commit only
// once.
void CSubscribeProjectsDialog::closeEvent(QCloseEvent* event) {
    m_Model->windowClosing();
    QDialog::closeEvent(event);
}

}  // namespace velko::projects
