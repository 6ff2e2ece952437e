/*
 * Builds the Qt pages for the two projects tabs and keeps them in step with a plain C++ model.
 * User input goes one way, from widget signals and drops into the model; state comes back the
 * other way, when the model calls ProjectsChanged and the widgets are rewritten from its
 * accessors. The pages object also serves the model as host, putting its questions in message
 * boxes and opening the folder project dialogs. The constructor makes the list, the model and then
 * the pages, but data is first asked for in start(). Teardown runs from the dialogs back to the
 * list, because the later objects use the earlier ones.
 */
#include "client/prefpane/projects/ProjectsTabWidget.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "client/common/AgentSettings.h"
#include "client/common/Formatting.h"
#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/ui/ProjectsWindows.h"
#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/MessageBox.h"
#include "client/prefpane/projects/ProjectFolderDialogWidget.h"

namespace velko::prefpane {

namespace {

// The model's strings are taken as UTF-8, which is what fromStdString expects and what toStdString
// produces for dropped paths.
QString PageText(const std::string& text) { return QString::fromStdString(text); }

// The key is what the model's Cell understands and stays fixed; the title is only for display and
// goes through tr in SetUpTable.
struct SColumn {
    const char* key;
    const char* title;
};
// Both tables use this order as their column numbers. SetUpTable stretches column 3, the local
// folder, and FillTable treats "synced-size" specially, so a moved or renamed entry needs changes
// there too.
const SColumn kProjectColumns[] = {{"name", "Project"}, {"owner", "Owner"}, {"synced-size", "Synced"},
                                   {"local-path", "Local folder"}};

// The folder-project table takes one dropped folder (the model decides).
class CFolderDropTable : public QTableWidget {
public:
    // The table knows nothing of projects: it asks "can" on each drag event and again at the drop,
    // and calls "take" once for a drop that passed.
    CFolderDropTable(QWidget* parent, std::function<bool(const std::vector<std::string>&)> can,
                     std::function<void(const std::vector<std::string>&)> take)
        : QTableWidget(parent), m_Can(std::move(can)), m_Take(std::move(take)) {
        setAcceptDrops(true);
        // In a scroll area the viewport is the widget under the mouse, so it has to accept drops
        // as well as the table itself.
        viewport()->setAcceptDrops(true);
        // The drop position is not used, so a marker between rows would promise something that
        // does not happen.
        setDropIndicatorShown(false);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override { Check(event); }
    // Move events need the same check as enter events: the item view's own handler would judge the
    // drag by the table model's MIME types and could refuse a folder.
    void dragMoveEvent(QDragMoveEvent* event) override { Check(event); }
    void dropEvent(QDropEvent* event) override {
        const auto paths = Paths(event->mimeData());
        if (!m_Can(paths)) return event->ignore();
        // Reporting a copy keeps the source program from treating the drop as a move and removing
        // the user's folder.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        m_Take(paths);
    }

private:
    static std::vector<std::string> Paths(const QMimeData* data) {
        std::vector<std::string> out;
        if (!data || !data->hasUrls()) return out;
        // A URL that is not a local file becomes an empty string instead of being left out, so the
        // count stays true. A folder dragged together with a web link gives two entries and cannot
        // pass for a single folder.
        for (const QUrl& url : data->urls()) out.push_back(url.isLocalFile() ? url.toLocalFile().toStdString() : "");
        return out;
    }
    void Check(QDropEvent* event) {
        if (m_Can(Paths(event->mimeData()))) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    std::function<bool(const std::vector<std::string>&)> m_Can;
    std::function<void(const std::vector<std::string>&)> m_Take;
};

// Returns the table it was given, so a caller can create and set up a table in one expression.
// Both tables get the same columns and behaviour.
QTableWidget* SetUpTable(QTableWidget* table, const QString& name) {
    table->setObjectName(name);
    table->setAccessibleName(name);
    table->setColumnCount(static_cast<int>(std::size(kProjectColumns)));
    QStringList titles;
    for (const SColumn& c : kProjectColumns) titles << QObject::tr(c.title);
    table->setHorizontalHeaderLabels(titles);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With one row at most selected, SelectedRow can take the first entry and the model needs only
    // one index per table.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow setColumnCount, since the section has to exist, and the call for all sections,
    // which would otherwise overwrite this mode.
    table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    return table;
}

// Gives -1 when nothing is selected, the value the model's SelectRow takes as none.
int SelectedRow(QTableWidget* table) {
    const auto rows = table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

}  // namespace

// Turns the agent's settings into the plain values the folder dialog works with. Missing flags
// count as false, a missing master folder as an empty string and a missing project limit as 1.
SFolderDialogSettings FolderDialogSettings(const client::zmrAgentSettings& s) {
    SFolderDialogSettings out;
    out.rcid = s.rcid();
    out.masterFolder = s.getStringProperty("master_project_folder").value_or(std::string());
    out.restrictedToHome = s.boolValue("epf_restricted_to_userprofile", false);
    out.limitedAccount = s.boolValue("limited_connection_account", false);
    out.limitedProjectCount = s.integerValue("limited_connection_project_count", 1);
    out.preventProjectCreation = s.boolValue("prevent_project_creation_policy", false);
    out.allowNetwork = s.boolValue("sync_allow_network", false);
    out.allowExternal = s.boolValue("sync_allow_external", false);
    return out;
}

CProjectsPages::CProjectsPages(projects::IAgentPort& port, platform::CEventLoop& loop, SProjectsPagesOptions options,
                               QWidget* window)
    : QObject(window), m_Port(port), m_Loop(loop), m_Options(std::move(options)), m_Window(window) {
    m_List = std::make_unique<projects::CProjectsList>(m_Port, m_Loop, m_Options.cachePath);
    // moveToTrash and pathExists stay null here, which makes the model use os::MoveToTrash and
    // lstat.
    SProjectsTabPorts ports;
    ports.settings = m_Options.settings;
    ports.settingsChanged = m_Options.settingsChanged;
    ports.openFolder = m_Options.openFolder;
    // Unless the program brings its own, the shared projects windows open over this list.
    ports.selectiveSync = m_Options.selectiveSync ? m_Options.selectiveSync : [this](const projects::CProject& project) {
        projects::OpenSelectiveSyncWindow(project.id(), m_Port, m_Loop, *m_List, m_Window);
    };
    // The built-in dialog ignores the agent id, since it works on this object's own port and list.
    ports.openSubscribeDialog = m_Options.openSubscribeDialog ? m_Options.openSubscribeDialog : [this](const std::string&) {
        projects::OpenSubscribeDialog(m_Port, m_Loop, *m_List, false, m_Window);
    };
    ports.openFolderDialog = [this](const std::string& path) { openFolderDialog(path); };
    // The model keeps references to the list and to this object as its host, so the list has to
    // exist first and has to go last.
    m_Tab = std::make_unique<CProjectsTab>(*m_List, m_Port, m_Loop, m_Options.agentId, std::move(ports),
                                           static_cast<IProjectsTabHost&>(*this));
    m_ProjectsPage = MakeProjectsPage();
    m_FolderPage = MakeFolderPage();
    // A fixed identifier for each page, separate from the accessible name, which is translated.
    m_ProjectsPage->setProperty("tabIdentifier", QString::fromLatin1(kProjectsTab));
    m_FolderPage->setProperty("tabIdentifier", QString::fromLatin1(kFolderProjectsTab));
    ui::AssignAutomationNames(m_ProjectsPage);
    ui::AssignAutomationNames(m_FolderPage);
}

CProjectsPages::~CProjectsPages() {
    // Each QPointer turns null once its dialog is gone, and deleting null does nothing. Dialogs
    // still open are removed first because they were given the list.
    for (const QPointer<QWidget>& dialog : m_Dialogs) delete dialog.data();
    // The shared projects windows use the list and the port.
    projects::DeleteProjectsWindows();
    // The model calls back into the pages: it goes before them and before the list.
    m_Tab.reset();
    m_List.reset();
}

void CProjectsPages::start() {
    // The list starts before the model, whose own Start asks for the lists.
    m_List->Start();
    m_Tab->Start();
}

// Only builds and connects the widgets; their values come from ProjectsChanged. Signals that also
// fire on changes made by the program are guarded by m_Updating, while the buttons and check boxes
// use clicked, which setChecked does not emit.
QWidget* CProjectsPages::MakeProjectsPage() {
    auto* page = new QWidget(m_Window);
    page->setAccessibleName(tr("Projects"));
    auto* layout = new QVBoxLayout(page);
    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(tr("Master project folder:"), page));
    m_MasterFolder = new QLabel(page);
    m_MasterFolder->setObjectName(QStringLiteral("Master project folder"));
    m_MasterFolder->setAccessibleName(tr("Master project folder"));
    // The label shows an HTML link, so text put into it is read as markup; ProjectsChanged has to
    // escape the folder name for that reason.
    m_MasterFolder->setTextFormat(Qt::RichText);
    m_MasterFolder->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The link's address is ignored: the plain path from the model is opened, not the
    // percent-encoded URL.
    connect(m_MasterFolder, &QLabel::linkActivated, this, [this] {
        if (m_Options.openFolder && !m_Tab->MasterFolder().empty()) m_Options.openFolder(m_Tab->MasterFolder());
    });
    top->addWidget(m_MasterFolder, 1);
    layout->addLayout(top);

    m_ProjectsTable = SetUpTable(new QTableWidget(page), QStringLiteral("Synced projects"));
    connect(m_ProjectsTable, &QTableWidget::itemSelectionChanged, this, [this] {
        // Refilling the table can change its selection and emit this signal. Without the guard the
        // model would take that for a choice by the user.
        if (!m_Updating) m_Tab->SelectRow(false, SelectedRow(m_ProjectsTable));
    });
    connect(m_ProjectsTable, &QTableWidget::cellDoubleClicked, this, [this](int row) { m_Tab->DoubleClick(false, row); });
    layout->addWidget(m_ProjectsTable, 1);

    auto* buttons = new QHBoxLayout();
    m_Add = new QPushButton(tr("Sync Project..."), page);
    m_Add->setObjectName(QStringLiteral("Sync a project"));
    m_Unsubscribe = new QPushButton(tr("Unsync"), page);
    m_Unsubscribe->setObjectName(QStringLiteral("Unsync project"));
    m_Selective = new QPushButton(tr("Selective Sync..."), page);
    m_Selective->setObjectName(QStringLiteral("Selective sync"));
    m_Indicator = new QProgressBar(page);
    // A range of 0 to 0 makes Qt show a moving busy bar, as the unsync has no percentage to show.
    m_Indicator->setRange(0, 0);
    m_Indicator->setTextVisible(false);
    m_Indicator->setMaximumWidth(100);
    m_Indicator->setAccessibleName(tr("Unsync in progress"));
    for (QWidget* w : {static_cast<QWidget*>(m_Add), static_cast<QWidget*>(m_Unsubscribe),
                       static_cast<QWidget*>(m_Selective)})
        buttons->addWidget(w);
    buttons->addStretch(1);
    buttons->addWidget(m_Indicator);
    layout->addLayout(buttons);
    connect(m_Add, &QPushButton::clicked, this, [this] { m_Tab->AddProject(); });
    connect(m_Unsubscribe, &QPushButton::clicked, this, [this] { m_Tab->Unsubscribe(); });
    connect(m_Selective, &QPushButton::clicked, this, [this] { m_Tab->SelectiveSync(false); });

    auto* accept = new QHBoxLayout();
    accept->addWidget(new QLabel(tr("Newly shared projects:"), page));
    m_AcceptMode = new QComboBox(page);
    m_AcceptMode->setObjectName(QStringLiteral("Accept mode"));
    m_AcceptMode->setAccessibleName(tr("How newly shared projects are accepted"));
    // The position of an entry is the accept mode itself: "Sync automatically" sends 1, so
    // reordering the texts changes their meaning. The entries are added before the signal is
    // connected because adding the first one selects it, which would reach the model as a user's
    // choice.
    m_AcceptMode->addItems({tr("Ask me"), tr("Sync automatically"), tr("Do not sync")});
    connect(m_AcceptMode, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Clearing the selection also emits the signal, with index -1, which is not a mode to set.
        if (!m_Updating && index >= 0) m_Tab->SetAcceptMode(index);
    });
    accept->addWidget(m_AcceptMode);
    accept->addStretch(1);
    layout->addLayout(accept);
    m_GreenChecks = new QCheckBox(tr("Show green check marks on synced files"), page);
    m_GreenChecks->setObjectName(QStringLiteral("Green check marks"));
    connect(m_GreenChecks, &QCheckBox::clicked, this, [this](bool on) { m_Tab->SetGreenChecks(on); });
    layout->addWidget(m_GreenChecks);
    m_Policy = new QCheckBox(tr("Projects are controlled by the service's policy"), page);
    m_Policy->setObjectName(QStringLiteral("Projects policy"));
    connect(m_Policy, &QCheckBox::clicked, this, [this](bool on) { m_Tab->SetPolicy(on); });
    layout->addWidget(m_Policy);
    return page;
}

QWidget* CProjectsPages::MakeFolderPage() {
    auto* page = new QWidget(m_Window);
    page->setAccessibleName(tr("Folder Projects"));
    auto* layout = new QVBoxLayout(page);
    auto* hint = new QLabel(tr("Projects synced with folders of your choice. Drop a folder here to create a project."),
                            page);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    // Drop's result is not needed: dropEvent has just asked CanDrop about the same paths and
    // accepted the event.
    auto* table = new CFolderDropTable(
        page, [this](const std::vector<std::string>& paths) { return m_Tab->CanDrop(paths); },
        [this](const std::vector<std::string>& paths) { m_Tab->Drop(paths); });
    m_FolderTable = SetUpTable(table, QStringLiteral("Folder projects"));
    connect(m_FolderTable, &QTableWidget::itemSelectionChanged, this, [this] {
        if (!m_Updating) m_Tab->SelectRow(true, SelectedRow(m_FolderTable));
    });
    connect(m_FolderTable, &QTableWidget::cellDoubleClicked, this, [this](int row) { m_Tab->DoubleClick(true, row); });
    layout->addWidget(m_FolderTable, 1);
    auto* buttons = new QHBoxLayout();
    m_SyncFolder = new QPushButton(tr("Sync Folder..."), page);
    m_SyncFolder->setObjectName(QStringLiteral("Sync a folder project"));
    m_UnsyncFolder = new QPushButton(tr("Unsync"), page);
    m_UnsyncFolder->setObjectName(QStringLiteral("Unsync folder project"));
    m_SelectiveFolder = new QPushButton(tr("Selective Sync..."), page);
    m_SelectiveFolder->setObjectName(QStringLiteral("Selective sync of folder project"));
    // A widget can sit on one page only, so this page has its own bar; ProjectsChanged shows and
    // hides both together.
    m_Indicator2 = new QProgressBar(page);
    m_Indicator2->setRange(0, 0);
    m_Indicator2->setTextVisible(false);
    m_Indicator2->setMaximumWidth(100);
    m_Indicator2->setAccessibleName(tr("Unsync in progress"));
    for (QWidget* w : {static_cast<QWidget*>(m_SyncFolder), static_cast<QWidget*>(m_UnsyncFolder),
                       static_cast<QWidget*>(m_SelectiveFolder)})
        buttons->addWidget(w);
    buttons->addStretch(1);
    buttons->addWidget(m_Indicator2);
    layout->addLayout(buttons);
    connect(m_SyncFolder, &QPushButton::clicked, this, [this] { m_Tab->SyncFolderProject(); });
    connect(m_UnsyncFolder, &QPushButton::clicked, this, [this] { m_Tab->UnsyncFolderProject(); });
    connect(m_SelectiveFolder, &QPushButton::clicked, this, [this] { m_Tab->SelectiveSync(true); });
    return page;
}

// Rewrites all rows from the model. Call it with m_Updating set, since it disturbs the selection.
void CProjectsPages::FillTable(QTableWidget* table, bool folderTable) {
    const auto& rows = folderTable ? m_Tab->FolderProjects() : m_Tab->SyncProjects();
    // The selection is remembered by row number, before the row count changes. With row 4 selected
    // and only three rows left, nothing is selected again.
    const int selected = SelectedRow(table);
    // Table row r has to stay entry r of the model's vector, because SelectRow and DoubleClick
    // send the row number back. Sorting in the table would break that match.
    table->setRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < std::size(kProjectColumns); ++c) {
            std::string value = m_Tab->Cell(folderTable, r, kProjectColumns[c].key);
            // The size is formatted from the project's number and replaces what Cell returned.
            // Building a std::string makes this compare the text and not two pointers.
            if (std::string(kProjectColumns[c].key) == "synced-size")
                value = client::FileSizeString(rows[r].syncedSize());
            auto* item = new QTableWidgetItem(PageText(value));
            // The table takes ownership of the item and deletes the one that was in the cell
            // before.
            table->setItem(static_cast<int>(r), static_cast<int>(c), item);
        }
    }
    if (selected >= 0 && selected < table->rowCount()) table->selectRow(selected);
}

// The single path from model to widgets: everything is written anew on each call, so no widget has
// to track what changed.
void CProjectsPages::ProjectsChanged() {
    if (!m_ProjectsPage) return;
    // Has to be reset at the end; a return in between would leave the tables and the accept mode
    // box deaf to the user.
    m_Updating = true;
    FillTable(m_ProjectsTable, false);
    FillTable(m_FolderTable, true);
    const QString folder = PageText(m_Tab->MasterFolder());
    // Both values are escaped for HTML, so a folder named "A&B" shows as written. They go into one
    // arg call, which fills both places in a single pass; with chained calls, a percent code in
    // the link that begins with %2 could be taken for the second placeholder.
    m_MasterFolder->setText(folder.isEmpty() ? tr("(none)")
                                             : QStringLiteral("<a href=\"%1\">%2</a>")
                                                   .arg(PageText(m_Tab->MasterFolderLink()).toHtmlEscaped(),
                                                        folder.toHtmlEscaped()));
    const SProjectsControls c = m_Tab->Controls();
    m_Policy->setChecked(c.policyOn);
    m_Policy->setEnabled(c.policyEnabled);
    m_Add->setEnabled(c.add);
    m_SyncFolder->setEnabled(c.syncFolder);
    m_Unsubscribe->setEnabled(c.unsubscribe);
    m_Selective->setEnabled(c.selective);
    m_Selective->setVisible(m_Tab->SelectiveShown());
    m_SelectiveFolder->setVisible(m_Tab->SelectiveShown());
    m_UnsyncFolder->setEnabled(c.unsyncFolder);
    m_SelectiveFolder->setEnabled(c.selectiveFolder);
    m_GreenChecks->setEnabled(c.greenChecks);
    m_GreenChecks->setChecked(m_Tab->GreenChecks());
    m_AcceptMode->setEnabled(c.acceptMode);
    // With three entries, modes 0 to 2 are shown; 3 or more becomes -1, which leaves the box
    // without a choice. The model's own -1 passes through unchanged.
    m_AcceptMode->setCurrentIndex(m_Tab->AcceptMode() < m_AcceptMode->count() ? m_Tab->AcceptMode() : -1);
    m_Indicator->setVisible(m_Tab->Busy());
    m_Indicator2->setVisible(m_Tab->Busy());
    m_Updating = false;
    // The signal goes out only when a tab appears or disappears, not on each refresh. The new
    // state is stored before emitting and m_Updating is already cleared, so a slot that leads back
    // here neither repeats the signal nor has its changes ignored.
    if (m_LastProjectsShown != projectsShown() || m_LastFolderShown != folderShown()) {
        m_LastProjectsShown = projectsShown();
        m_LastFolderShown = folderShown();
        emit pagesChanged();
    }
}

// The callback is moved into the message box's handler, so it lives until the user answers.
void CProjectsPages::Ask(const SFolderAlert& question, std::function<void(int)> done) {
    ui::SMessageBox box;
    box.title = PageText(question.title);
    box.text = PageText(question.text);
    box.icon = question.critical ? QMessageBox::Critical : QMessageBox::Question;
    for (const std::string& button : question.buttons) box.buttons.push_back(PageText(button));
    ui::ShowWindowModalMessageBox(m_Window, box, [done = std::move(done)](int answer) {
        // Button codes count up from kFirstButtonReturn, so the first button gives 0 and the
        // second 1. A lower code means no listed button was chosen and becomes -1.
        done(answer >= ui::kFirstButtonReturn ? answer - ui::kFirstButtonReturn : -1);
    });
}

void CProjectsPages::openFolderDialog(const std::string& path) {
    // Asked for anew each time, as there may be no account; then no dialog opens.
    client::zmrAgentSettings* settings = m_Options.settings ? m_Options.settings() : nullptr;
    if (!settings) return;
    SFolderDialogPorts ports;
    ports.volumeExcluded = m_Options.volumeExcluded;
    ports.branding = m_Options.branding;
    auto* dialog = new CProjectFolderDialogWidget(*m_List, m_Port, m_Loop, FolderDialogSettings(*settings),
                                                  std::move(ports), path, m_Window);
    // Drops the entries of dialogs already deleted, so the list does not grow with each dialog
    // opened.
    m_Dialogs.erase(std::remove_if(m_Dialogs.begin(), m_Dialogs.end(), [](const QPointer<QWidget>& d) { return d.isNull(); }),
                    m_Dialogs.end());
    // Kept so that the destructor can delete a dialog that is still open before the list it uses.
    m_Dialogs.emplace_back(dialog);
    dialog->open();
}

}  // namespace velko::prefpane
