/*
 * Builds the populate dialog's widgets and passes user input to a CPopulateProjects model, which
 * drives the widgets back through the view methods. Typing, a chosen folder, Start and Cancel go
 * to the model; the project line, enabled states, waiting indicator, alerts and closing come back
 * from it. Help popover handling stays in the dialog. The model is created after the widgets and
 * before the signal connections, because it may call the view at once and the slots use it.
 */
#include "client/statusapp/import/PopulateProjectsDialog.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/MessageBox.h"
#include "client/common/ui/Widgets.h"

namespace velko::statusapp {

namespace {

// The key and its English text are passed together to LocalizedText; the result is read as UTF-8.
QString DialogText(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

}  // namespace

CPopulateProjectsDialog::CPopulateProjectsDialog(projects::IAgentPort& port, platform::CEventLoop& loop,
                                                 CPopulateProjects::TStarter starter,
                                                 CPopulateProjects::TDelegate delegate, QWidget* parent)
    : QDialog(parent) {
    setObjectName("PopulateProject");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(DialogText("PopulateProjects.Title", "Populate Project"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    m_NameLabel = new QLabel(this);
    m_Name = new QLabel(this);
    m_Name->setObjectName("projectName");
    m_NameLabel->setBuddy(m_Name);
    grid->addWidget(m_NameLabel, 0, 0);
    // Spans two columns, so the name has the room of both the field and the browse button below
    // it.
    grid->addWidget(m_Name, 0, 1, 1, 2);
    auto* locationLabel = new QLabel(DialogText("PopulateProjects.Location", "&Location:"), this);
    m_Location = new QLineEdit(this);
    m_Location->setObjectName("location");
    m_Location->setAccessibleName(DialogText("PopulateProjects.LocationName", "Source folder"));
    // The buddy makes the "&L" shortcut of the label move focus to the field.
    locationLabel->setBuddy(m_Location);
    m_Browse = new QPushButton(DialogText("PopulateProjects.Browse", "&Browse..."), this);
    m_Browse->setObjectName("browse");
    grid->addWidget(locationLabel, 1, 0);
    grid->addWidget(m_Location, 1, 1);
    grid->addWidget(m_Browse, 1, 2);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    m_Help = new QLabel(DialogText("PopulateProjects.Help",
                             "Choose a folder that already holds copies of the project's files. Files whose content "
                             "matches are taken from it instead of being downloaded."),
                        this);
    m_Help->setObjectName("help");
    m_Help->setWordWrap(true);
    m_Help->setFrameShape(QFrame::StyledPanel);
    m_Help->hide();
    layout->addWidget(m_Help);

    auto* buttons = new QHBoxLayout();
    m_HelpButton = new ui::CHelpButton(this);
    m_HelpButton->setObjectName("helpButton");
    m_HelpButton->setAccessibleName(DialogText("PopulateProjects.HelpName", "Help"));
    m_Indicator = new QProgressBar(this);
    m_Indicator->setRange(0, 0);  // busy
    m_Indicator->setMaximumWidth(fontMetrics().averageCharWidth() * 12);
    m_Indicator->setAccessibleName(DialogText("PopulateProjects.Waiting", "Waiting for the import to start"));
    m_Indicator->hide();
    m_Cancel = new QPushButton(DialogText("PopulateProjects.Cancel", "Cancel"), this);
    m_Cancel->setObjectName("cancel");
    m_Start = new QPushButton(DialogText("PopulateProjects.Start", "Start"), this);
    m_Start->setObjectName("start");
    // Return typed in the location field then presses Start, as long as Start is enabled.
    m_Start->setDefault(true);
    buttons->addWidget(m_HelpButton);
    buttons->addStretch(1);
    buttons->addWidget(m_Indicator);
    buttons->addWidget(m_Cancel);
    buttons->addWidget(m_Start);
    layout->addLayout(buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 70);

    // The model calls SetStartEnabled while it is being built, so m_Start and the other widgets
    // must exist by now. The connections below use m_Model and so come after it.
    m_Model = std::make_unique<CPopulateProjects>(port, loop, *this, std::move(starter), std::move(delegate));
    connect(m_Location, &QLineEdit::textChanged, this, [this](const QString& t) { m_Model->LocationChanged(t.toStdString()); });
    connect(m_Browse, &QPushButton::clicked, this, [this] { Browse(); });
    connect(m_Start, &QPushButton::clicked, this, [this] { m_Model->Start(); });
    connect(m_Cancel, &QPushButton::clicked, this, [this] { m_Model->Cancel(); });
    // The button asks for the popover after a hover and leaving it hides it again; a click toggles it.
    connect(m_HelpButton, &ui::CHelpButton::showPopOver, this, [this] { m_Help->show(); });
    connect(m_HelpButton, &ui::CHelpButton::hidePopOver, this, [this] { m_Help->hide(); });
    // isHidden() reads the label's own hidden flag, not whether the dialog is on screen, so each
    // click flips it.
    connect(m_HelpButton, &QToolButton::clicked, this, [this] { m_Help->setVisible(m_Help->isHidden()); });
}

// m_Model is destroyed before the QDialog base deletes the child widgets, so the model's
// destructor still finds them alive.
CPopulateProjectsDialog::~CPopulateProjectsDialog() = default;

void CPopulateProjectsDialog::ShowAsSheet() {
    // Modality must be set before show(), since Qt ignores a change on a visible window. Without a
    // parent the dialog stays modeless.
    if (parentWidget()) setWindowModality(Qt::WindowModal);
    show();
    raise();
    activateWindow();
}

// isVisible() also needs the dialog itself to be shown, so this is false before ShowAsSheet even
// if the label was unhidden.
bool CPopulateProjectsDialog::HelpShown() const { return m_Help->isVisible(); }

// Returns at once; the answer arrives later through fileSelected. Cancelling the chooser emits no
// such signal, so the location stays as it was. As a child of this dialog the chooser cannot
// outlive it.
void CPopulateProjectsDialog::Browse() {
    auto* chooser = new QFileDialog(this, DialogText("PopulateProjects.ChoosePath", "Choose Source For Projects"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setLabelText(QFileDialog::Accept, DialogText("PopulateProjects.Add", "Add"));
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& path) {
        // The path goes to the model, not straight to the field; the model writes it back through
        // SetLocation.
        m_Model->FolderChosen(path.toStdString());
    });
    chooser->open();
}

void CPopulateProjectsDialog::SetProjectName(const std::string& label, const std::string& name) {
    m_NameLabel->setText(QString::fromStdString(label));
    m_Name->setText(QString::fromStdString(name));
}

void CPopulateProjectsDialog::SetLocation(const std::string& path) {
    // Without the blocker, setText would emit textChanged and report the model's own change back
    // to it as if the user had typed it. Signals resume when the blocker leaves scope.
    const QSignalBlocker quiet(m_Location);
    m_Location->setText(QString::fromStdString(path));
}

void CPopulateProjectsDialog::SetStartEnabled(bool enabled) { m_Start->setEnabled(enabled); }

void CPopulateProjectsDialog::SetWaiting(bool waiting) {
    m_Indicator->setVisible(waiting);
    m_Browse->setEnabled(!waiting);
    m_Cancel->setEnabled(!waiting);
    // The end of a wait does not enable Start by itself: with "/x" in the field it comes back,
    // with an empty field it stays off.
    m_Start->setEnabled(!waiting && !m_Location->text().isEmpty());
}

// Returns before the user answers, so the callback is moved into the box's handler and kept there.
// An empty callback is allowed and skipped.
void CPopulateProjectsDialog::ShowAlert(const SImportAlert& alert, std::function<void(int)> done) {
    ui::SMessageBox box;
    box.title = windowTitle();
    box.text = QString::fromStdString(alert.Message);
    box.informativeText = QString::fromStdString(alert.Details);
    box.icon = alert.Critical ? QMessageBox::Critical : QMessageBox::Warning;
    for (const std::string& b : alert.Buttons) box.buttons << QString::fromStdString(b);
    ui::ShowWindowModalMessageBox(this, box, [done = std::move(done)](int answer) {
        // Turns the box's return code into a position counted from zero: an answer equal to
        // kFirstButtonReturn is passed on as 0.
        if (done) done(answer - ui::kFirstButtonReturn);
    });
}

// With WA_DeleteOnClose set, close() also schedules deletion. Qt deletes later from the event
// loop, so the model method that called this can still return.
void CPopulateProjectsDialog::CloseDialog() { close(); }

}  // namespace velko::statusapp
