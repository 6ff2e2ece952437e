/*
 * Shows four stacked pages over one shared row of buttons and leaves the rules to a
 * CProjectFolderDialog model that the widget owns and serves as host. User input goes straight to
 * the model's setters; the model reports back through DialogChanged, which copies its whole state
 * into the widgets. m_Updating keeps that copy from being taken for user input by the combo boxes,
 * and m_Closing marks that the window is really going away. The widgets have to exist before the
 * model is made, and the model has to be destroyed before the widgets.
 */
#include "client/prefpane/projects/ProjectFolderDialogWidget.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "client/common/projects/ProjectsList.h"
#include "client/common/ui/AutomationNames.h"
#include "client/common/ui/MessageBox.h"

namespace velko::prefpane {

namespace {

// The model keeps its texts as UTF-8 std::string, which fromStdString expects and toStdString
// gives back, so names outside ASCII survive the round trip.
QString DialogText(const std::string& text) { return QString::fromStdString(text); }

using EField = CProjectFolderDialog::EField;
using EWindow = CProjectFolderDialog::EWindow;

}  // namespace

// The pages and buttons are built first and the model last, because opening a window in the model
// can call back into DialogChanged, which touches widgets of all four pages. The handlers
// connected before that are harmless: they look up m_Model when a signal arrives, not when they
// are connected.
CProjectFolderDialogWidget::CProjectFolderDialogWidget(projects::CProjectsList& list, projects::IAgentPort& port,
                                                       platform::CEventLoop& loop, SFolderDialogSettings settings,
                                                       SFolderDialogPorts ports, const std::string& path,
                                                       QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("Folder Project"));
    setAccessibleName(windowTitle());
    setObjectName(QStringLiteral("Folder project dialog"));
    setWindowModality(Qt::WindowModal);
    // Qt deletes the dialog once it closes, so it has to be created with new, and a pointer kept
    // by the creator is dangling after the close.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QVBoxLayout(this);
    m_Pages = new QStackedWidget(this);
    m_Chooser = MakeChooser();
    m_Create = MakeCreate();
    m_Sync = MakeSync();
    m_Merge = MakeMerge();
    // Pages are later switched by widget pointer, not by index, so their order here has no effect
    // on DialogChanged.
    for (QWidget* page : {m_Chooser, m_Create, m_Sync, m_Merge}) m_Pages->addWidget(page);
    layout->addWidget(m_Pages, 1);

    auto* bottom = new QHBoxLayout();
    m_Busy = new QProgressBar(this);
    m_Busy->setRange(0, 0);  // turns while the agent has not answered
    m_Busy->setTextVisible(false);
    m_Busy->setAccessibleName(tr("Request in progress"));
    m_Busy->setMaximumWidth(120);
    bottom->addWidget(m_Busy);
    bottom->addStretch(1);
    m_Cancel = new QPushButton(tr("Cancel"), this);
    m_Cancel->setObjectName(QStringLiteral("Folder project cancel"));
    m_Ok = new QPushButton(tr("OK"), this);
    m_Ok->setObjectName(QStringLiteral("Folder project OK"));
    // Enter in a text field presses this button; while DialogChanged has it disabled, Enter starts
    // nothing.
    m_Ok->setDefault(true);
    bottom->addWidget(m_Cancel);
    bottom->addWidget(m_Ok);
    layout->addLayout(bottom);
    connect(m_Cancel, &QPushButton::clicked, this, [this] { m_Model->Cancel(); });
    connect(m_Ok, &QPushButton::clicked, this, [this] { m_Model->Ok(); });

    m_Model = std::make_unique<CProjectFolderDialog>(list, port, loop, std::move(settings), std::move(ports),
                                                     static_cast<IFolderDialogHost&>(*this));
    // An empty path starts at the choice of action; a given one, such as a dropped folder, skips
    // the chooser and lands in the create window.
    if (path.empty()) m_Model->OpenChooser();
    else m_Model->OpenCreateFor(path);
    ui::AssignAutomationNames(this);
    resize(560, 300);
    // Brings the widgets in step with the model once more, so the first display is right even if
    // opening reported nothing.
    DialogChanged();
}

CProjectFolderDialogWidget::~CProjectFolderDialogWidget() {
    // The model's callbacks reach this widget: it goes first.
    m_Closing = true;
    // Left to the implicit order, the model would go after this destructor's body, when the widget
    // is already partly dismantled. With m_Closing set first, a DialogChanged or CloseDialog made
    // while the model is torn down returns at once.
    m_Model.reset();
}

// The page starts as a child of the dialog and is handed to the stack by the constructor, so Qt's
// parent chain frees it. The same holds for the other three pages.
QWidget* CProjectFolderDialogWidget::MakeChooser() {
    auto* page = new QWidget(this);
    page->setAccessibleName(tr("Choose what to do"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel(tr("What do you want to do with a folder of your own?"), page));
    m_CreateChoice = new QPushButton(tr("Create a new project from a local folder"), page);
    m_CreateChoice->setObjectName(QStringLiteral("Create project choice"));
    auto* sync = new QPushButton(tr("Sync a project into a new local folder"), page);
    sync->setObjectName(QStringLiteral("Sync project choice"));
    auto* merge = new QPushButton(tr("Merge a project with a local folder"), page);
    merge->setObjectName(QStringLiteral("Merge project choice"));
    for (QPushButton* b : {m_CreateChoice, sync, merge}) layout->addWidget(b);
    layout->addStretch(1);
    connect(m_CreateChoice, &QPushButton::clicked, this, [this] { m_Model->ChooseCreate(); });
    connect(sync, &QPushButton::clicked, this, [this] { m_Model->ChooseSync(); });
    connect(merge, &QPushButton::clicked, this, [this] { m_Model->ChooseMerge(); });
    return page;
}

QWidget* CProjectFolderDialogWidget::MakeCreate() {
    auto* page = new QWidget(this);
    page->setAccessibleName(tr("Create a project"));
    auto* form = new QFormLayout(page);
    auto* row = new QHBoxLayout();
    m_ImportPath = new QLineEdit(page);
    m_ImportPath->setObjectName(QStringLiteral("Folder to create from"));
    m_ImportPath->setAccessibleName(tr("Folder to create the project from"));
    auto* browse = new QPushButton(tr("Browse..."), page);
    browse->setObjectName(QStringLiteral("Browse folder to create from"));
    row->addWidget(m_ImportPath, 1);
    row->addWidget(browse);
    form->addRow(tr("Folder:"), row);
    m_ProjectName = new QLineEdit(page);
    m_ProjectName->setObjectName(QStringLiteral("Project name"));
    m_ProjectName->setAccessibleName(tr("Project name"));
    form->addRow(tr("Project name:"), m_ProjectName);
    m_NameError = new QLabel(page);
    m_NameError->setObjectName(QStringLiteral("Project name error"));
    // QLabel guesses the format by default and would render a message that looks like markup as
    // rich text; plain text shows it character for character.
    m_NameError->setTextFormat(Qt::PlainText);
    m_NameError->setWordWrap(true);
    m_NameError->setStyleSheet(QStringLiteral("color: #F3523E"));
    form->addRow(QString(), m_NameError);
    m_Owner = new QComboBox(page);
    m_Owner->setObjectName(QStringLiteral("Project owner"));
    m_Owner->setAccessibleName(tr("Owner"));
    form->addRow(tr("Owner:"), m_Owner);
    // textEdited fires for typing but not for setText, so the refresh in DialogChanged cannot loop
    // back into the model and this handler needs no m_Updating check. The combo boxes do need one.
    connect(m_ImportPath, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_Model->SetFieldText(EField::kImportPath, text.toStdString()); });
    connect(m_ProjectName, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_Model->SetFieldText(EField::kProjectName, text.toStdString()); });
    connect(browse, &QPushButton::clicked, this, [this] { Browse(EField::kImportPath, m_ImportPath, true); });
    return page;
}

QWidget* CProjectFolderDialogWidget::MakeSync() {
    auto* page = new QWidget(this);
    page->setAccessibleName(tr("Sync a project into a folder"));
    auto* form = new QFormLayout(page);
    m_SyncProject = new QComboBox(page);
    m_SyncProject->setObjectName(QStringLiteral("Project to sync"));
    m_SyncProject->setAccessibleName(tr("Project to sync"));
    form->addRow(tr("Project:"), m_SyncProject);
    m_TargetLabel = new QLabel(page);
    m_TargetLabel->setObjectName(QStringLiteral("Target folder hint"));
    form->addRow(m_TargetLabel);
    auto* row = new QHBoxLayout();
    m_ExportPath = new QLineEdit(page);
    m_ExportPath->setObjectName(QStringLiteral("Folder to sync into"));
    m_ExportPath->setAccessibleName(tr("Folder to sync the project into"));
    auto* browse = new QPushButton(tr("Browse..."), page);
    browse->setObjectName(QStringLiteral("Browse folder to sync into"));
    row->addWidget(m_ExportPath, 1);
    row->addWidget(browse);
    form->addRow(tr("Folder:"), row);
    // currentIndexChanged also fires when code changes the index or fills the box. Without the
    // check, a refresh would send the model a choice nobody made, and that could start another
    // refresh inside the first.
    connect(m_SyncProject, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_Updating) ProjectChosen(m_SyncProject);
    });
    connect(m_ExportPath, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_Model->SetFieldText(EField::kExportPath, text.toStdString()); });
    connect(browse, &QPushButton::clicked, this, [this] { Browse(EField::kExportPath, m_ExportPath, true); });
    return page;
}

QWidget* CProjectFolderDialogWidget::MakeMerge() {
    auto* page = new QWidget(this);
    page->setAccessibleName(tr("Merge a project with a folder"));
    auto* form = new QFormLayout(page);
    m_MergeProject = new QComboBox(page);
    m_MergeProject->setObjectName(QStringLiteral("Project to merge"));
    m_MergeProject->setAccessibleName(tr("Project to merge"));
    form->addRow(tr("Project:"), m_MergeProject);
    auto* row = new QHBoxLayout();
    m_MergePath = new QLineEdit(page);
    m_MergePath->setObjectName(QStringLiteral("Folder to merge"));
    m_MergePath->setAccessibleName(tr("Folder to merge with the project"));
    auto* browse = new QPushButton(tr("Browse..."), page);
    browse->setObjectName(QStringLiteral("Browse folder to merge"));
    row->addWidget(m_MergePath, 1);
    row->addWidget(browse);
    form->addRow(tr("Folder:"), row);
    m_MergeMethod = new QComboBox(page);
    m_MergeMethod->setObjectName(QStringLiteral("Merge method"));
    m_MergeMethod->setAccessibleName(tr("Merge method"));
    // The items go in before the signal is connected below. Adding the first one moves the index
    // from -1 to 0, and a handler connected by then would reach for m_Model, which does not exist
    // yet. The prompt carries empty data, the model's value for no method.
    m_MergeMethod->addItem(tr("Choose a merge method"), QString());
    for (const char* method : {"0", "1", "2"})
        m_MergeMethod->addItem(DialogText(MergeMethodDescription(method)), QString::fromLatin1(method));
    form->addRow(tr("Method:"), m_MergeMethod);
    m_MergeMethodText = new QLabel(page);
    m_MergeMethodText->setWordWrap(true);
    form->addRow(QString(), m_MergeMethodText);
    connect(m_MergeProject, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_Updating) ProjectChosen(m_MergeProject);
    });
    connect(m_MergePath, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_Model->SetFieldText(EField::kMergePath, text.toStdString()); });
    connect(m_MergeMethod, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_Updating) m_Model->SetMergeMethod(m_MergeMethod->currentData().toString().toStdString());
    });
    connect(browse, &QPushButton::clicked, this, [this] { Browse(EField::kMergePath, m_MergePath, false); });
    return page;
}

// Opens the folder browser without blocking: open() returns at once and the answer comes later
// through fileSelected. The chooser belongs to this dialog and deletes itself when closed;
// cancelling it emits no fileSelected, so the field stays as it was.
void CProjectFolderDialogWidget::Browse(EField field, QLineEdit* edit, bool allowCreate) {
    auto* chooser = new QFileDialog(this, tr("Choose a folder"), QDir::homePath());
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    // In read-only mode the browser offers no way to make a folder. Create and sync pass
    // allowCreate as true, while merge passes false because it works on a folder that already
    // holds files.
    chooser->setOption(QFileDialog::ReadOnly, !allowCreate);
    chooser->setWindowModality(Qt::WindowModal);
    connect(chooser, &QFileDialog::fileSelected, this, [this, field, edit](const QString& folder) {
        // The model judges the folder before the field shows it. On a refusal the message appears
        // and the edit is left alone; there is nothing to choose in that alert, so its answer is
        // dropped.
        if (auto refused = m_Model->BrowsedFolder(field, folder.toStdString())) {
            Alert({"", *refused, {"OK"}, true}, [](int) {});
            return;
        }
        // The text is read back from the model instead of taken from the chooser, so the edit
        // shows what the model holds for the field.
        SetText(edit, m_Model->FieldText(field), false);
    });
    chooser->open();
}

// Brings a project box in line with the model and selects the model's project. It relies on
// DialogChanged having set m_Updating, since clear, addItem and setCurrentIndex can all emit
// currentIndexChanged.
void CProjectFolderDialogWidget::FillProjects(QComboBox* box) {
    const std::string chosen = m_Model->Project() ? m_Model->Project()->id() : std::string();
    // Row 0 is a prompt with an empty id. With three projects, one of them archived, the lists
    // hold three entries: the prompt and the two that are not archived.
    QStringList ids{QString()}, names{tr("Choose a project")};
    for (const projects::CProject& project : m_Model->SubscribableProjects()) {
        if (project.archived()) continue;
        ids << DialogText(project.id());
        names << DialogText(project.name());
    }
    // The counts are compared first, so the loop never asks the box for a row it lacks. Names are
    // compared as well as ids, so a renamed project also causes a rebuild.
    bool same = box->count() == ids.size();
    for (int i = 0; same && i < ids.size(); ++i) same = box->itemData(i).toString() == ids[i] && box->itemText(i) == names[i];
    if (!same) {
        // Rebuilt only when the projects changed: the box may be the sender of this update.
        box->clear();
        for (int i = 0; i < ids.size(); ++i) box->addItem(names[i], ids[i]);
    }
    // findData gives -1 when the model's project is not listed, for instance because it is
    // archived; the box then falls back to the prompt.
    const int index = chosen.empty() ? 0 : box->findData(DialogText(chosen));
    box->setCurrentIndex(index < 0 ? 0 : index);
}

// Looks the project up by id because rows do not match positions in the model's list: the prompt
// shifts them by one and archived projects are left out. The prompt's empty id is not meant to
// match a project. SubscribableProjects returns a copy that lives until the loop ends, so the
// reference passed to SetProject stays valid even if the model changes its own list meanwhile.
void CProjectFolderDialogWidget::ProjectChosen(QComboBox* box) {
    const std::string id = box->currentData().toString().toStdString();
    for (const projects::CProject& project : m_Model->SubscribableProjects()) {
        if (project.id() == id) return m_Model->SetProject(project);
    }
}

void CProjectFolderDialogWidget::SetText(QLineEdit* edit, const std::string& text, bool red) {
    const QString value = DialogText(text);
    // setText moves the cursor to the end and drops the selection and undo history. Since typing
    // leads back here through the model, setting an equal text would throw the cursor out of the
    // middle of a word.
    if (edit->text() != value) edit->setText(value);
    edit->setStyleSheet(red ? QStringLiteral("color: #F3523E") : QString());
}

// Copies the complete state on each call instead of tracking what changed, so it may be called at
// any time. It does nothing before the constructor has stored the model or once closing has begun.
void CProjectFolderDialogWidget::DialogChanged() {
    if (!m_Model || m_Closing) return;
    m_Updating = true;
    const EWindow window = m_Model->Window();
    switch (window) {
        case EWindow::kCreate: m_Pages->setCurrentWidget(m_Create); break;
        case EWindow::kSync: m_Pages->setCurrentWidget(m_Sync); break;
        case EWindow::kMerge: m_Pages->setCurrentWidget(m_Merge); break;
        // kNone shows the chooser page too, so the stack has a page to show even before a window
        // is opened.
        default: m_Pages->setCurrentWidget(m_Chooser); break;
    }
    m_CreateChoice->setEnabled(m_Model->CreateChoiceEnabled());
    SetText(m_ImportPath, m_Model->FieldText(EField::kImportPath), m_Model->FieldRed(EField::kImportPath));
    SetText(m_ExportPath, m_Model->FieldText(EField::kExportPath), m_Model->FieldRed(EField::kExportPath));
    SetText(m_MergePath, m_Model->FieldText(EField::kMergePath), m_Model->FieldRed(EField::kMergePath));
    SetText(m_ProjectName, m_Model->FieldText(EField::kProjectName), false);
    m_NameError->setText(DialogText(m_Model->NameError()));
    m_NameError->setVisible(!m_Model->NameError().empty());
    m_TargetLabel->setText(DialogText(m_Model->TargetLabel()));
    // Only the box of the page in front is filled; the other one catches up when its window comes
    // to the front.
    if (window == EWindow::kSync) FillProjects(m_SyncProject);
    if (window == EWindow::kMerge) FillProjects(m_MergeProject);
    // The prompt takes index 0, so method "1" is found at index 2. An empty or unlisted method
    // ends at the prompt.
    const int method = m_MergeMethod->findData(DialogText(m_Model->MergeMethod()));
    m_MergeMethod->setCurrentIndex(method < 0 ? 0 : method);
    m_MergeMethodText->setText(DialogText(MergeMethodDescription(m_Model->MergeMethod())));
    m_Owner->clear();
    m_Owner->addItem(tr("Me"), QString());
    for (const STeamUser& user : m_Model->Users())
        m_Owner->addItem(QStringLiteral("%1 (%2)").arg(DialogText(user.name), DialogText(user.mail)), DialogText(user.id));
    // The create request names no owner: the choice is shown, not sent.
    m_Owner->setEnabled(false);

    // The chooser needs no OK, as its three buttons act directly; enabled stays false there as
    // well.
    m_Ok->setVisible(window != EWindow::kChooser);
    bool enabled = false;
    if (window == EWindow::kCreate) {
        m_Ok->setText(tr("Create"));
        enabled = m_Model->CreateEnabled();
    } else if (window == EWindow::kSync) {
        m_Ok->setText(tr("Sync"));
        enabled = m_Model->SyncEnabled();
    } else if (window == EWindow::kMerge) {
        m_Ok->setText(tr("Merge"));
        enabled = m_Model->MergeEnabled();
    }
    m_Ok->setEnabled(enabled);
    // Busy and CancelEnabled are opposites in the model, so the progress bar shows exactly while
    // Cancel is greyed out.
    m_Cancel->setEnabled(m_Model->CancelEnabled());
    m_Busy->setVisible(m_Model->Busy());
    m_Updating = false;
}

// Turns the message box's return code into the button index the model expects: the second button
// returns kFirstButtonReturn + 1, which becomes 1, and a code below kFirstButtonReturn becomes -1,
// for dismissed.
void CProjectFolderDialogWidget::Alert(const SFolderAlert& alert, std::function<void(int)> done) {
    ui::SMessageBox box;
    box.title = DialogText(alert.title);
    box.text = DialogText(alert.text);
    box.icon = alert.critical ? QMessageBox::Critical : QMessageBox::Warning;
    for (const std::string& button : alert.buttons) box.buttons.push_back(DialogText(button));
    ui::ShowWindowModalMessageBox(this, box, [done = std::move(done)](int answer) {
        done(answer >= ui::kFirstButtonReturn ? answer - ui::kFirstButtonReturn : -1);
    });
}

// The model's way to end the dialog. m_Closing is set before done so that later model callbacks
// are ignored and a second call has no effect. Deletion on close is deferred to the event loop, so
// the model that is still on the call stack survives until it returns.
void CProjectFolderDialogWidget::CloseDialog() {
    if (m_Closing) return;
    m_Closing = true;
    // The base version is named outright; the result is Accepted whatever led here, so it does not
    // tell a finished request from a cancelled one.
    QDialog::done(QDialog::Accepted);
}

// Qt routes Escape and the close button through reject to this override, which a disabled Cancel
// button does not prevent. The window stays open here and the decision goes to the model, whose
// CloseDialog call then closes it through the base class.
void CProjectFolderDialogWidget::done(int result) {
    // Escape or the window's close button: the request stops with the window.
    if (!m_Closing && m_Model) {
        m_Model->Cancel();
        return;
    }
    QDialog::done(result);
}

}  // namespace velko::prefpane
