/*
 * Builds the import window's widgets once and redraws all of them from each display the controller
 * sends. Button presses and the close box go the other way, straight to the controller, which
 * decides what happens next; the window keeps no state of the import itself. The constructor
 * attaches the window as its last step and the destructor detaches it. Alerts are answered later
 * through a callback that receives the index of the chosen button. A flag tells the controller's
 * own Hide() from a close by the user, so that only the latter is reported back.
 */
#include "client/statusapp/import/ProjectLoaderWindow.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/MessageBox.h"

namespace velko::statusapp {

namespace {

QString WindowText(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

}  // namespace

CProjectLoaderWindow::CProjectLoaderWindow(CProjectLoaderController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Controller(controller) {
    setObjectName("ProjectLoaderWindow");
    setWindowTitle(WindowText("ProjectLoaderController.Title", "Project Loader"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    m_Step = new QLabel(this);
    m_Step->setObjectName("step");
    QFont bold = m_Step->font();
    bold.setBold(true);
    m_Step->setFont(bold);
    m_Step->setAccessibleName(WindowText("ProjectLoaderController.StepName", "Step"));
    layout->addWidget(m_Step);

    auto* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    m_Project = AddRow(grid, 0, "project", WindowText("ProjectLoaderController.ProjectLabel", "Project:"));
    m_File = AddRow(grid, 1, "file", WindowText("ProjectLoaderController.FileLabel", "File:"));
    m_Progress = AddRow(grid, 2, "progress", WindowText("ProjectLoaderController.ProgressLabel", "Progress:"));
    m_Matched = AddRow(grid, 3, "matched", WindowText("ProjectLoaderController.MatchedLabel", "Matched files:"));
    m_ToBeSynced = AddRow(grid, 4, "tobesynced", WindowText("ProjectLoaderController.ToBeSyncedLabel", "To be synced:"));
    // This line has no label of its own and takes row 5, under the to-be-synced value. Since it
    // wraps, its height depends on the width, which Update has to allow for.
    m_ToBeSynced2 = new QLabel(this);
    m_ToBeSynced2->setObjectName("tobesynced2");
    m_ToBeSynced2->setWordWrap(true);
    grid->addWidget(m_ToBeSynced2, 5, 1);
    m_Status = AddRow(grid, 6, "status", WindowText("ProjectLoaderController.StatusLabel", "Status:"));
    layout->addLayout(grid);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_Stop = new QPushButton(WindowText("ProjectLoaderController.Stop", "Stop"), this);
    m_Stop->setObjectName("stop");
    // It has no title yet: Update sets it from HideTitle, which turns to "Close" when the import
    // finishes.
    m_Hide = new QPushButton(this);
    m_Hide->setObjectName("hide");
    m_Hide->setDefault(true);
    buttons->addWidget(m_Stop);
    buttons->addWidget(m_Hide);
    layout->addLayout(buttons);
    connect(m_Stop, &QPushButton::clicked, this, [this] { m_Controller.StopButtonPressed(); });
    connect(m_Hide, &QPushButton::clicked, this, [this] { m_Controller.HideButtonPressed(); });
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    // Comes last because from here on the controller can call Update, which uses the widgets made
    // above.
    m_Controller.SetView(this);
}

CProjectLoaderWindow::~CProjectLoaderWindow() { m_Controller.SetView(nullptr); }

// The value takes the plain name and the label gets "Label" added, so ValueLabel("file") finds the
// value and not its label.
CProjectLoaderWindow::SRow CProjectLoaderWindow::AddRow(QGridLayout* grid, int row, const QString& name,
                                                        const QString& label) {
    SRow r{new QLabel(label, this), new QLabel(this)};
    r.Label->setObjectName(name + "Label");
    r.Value->setObjectName(name);
    r.Value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    r.Value->setAccessibleName(label);
    r.Label->setBuddy(r.Value);
    grid->addWidget(r.Label, row, 0, Qt::AlignRight | Qt::AlignTop);
    grid->addWidget(r.Value, row, 1);
    return r;
}

// Gives null for a name that no label has.
QLabel* CProjectLoaderWindow::ValueLabel(const QString& row) const { return findChild<QLabel*>(row); }

void CProjectLoaderWindow::Update(const SImportDisplay& d) {
    m_Step->setText(QString::fromStdString(d.Step));
    const std::pair<const SRow*, const SImportLine*> rows[] = {{&m_Project, &d.Project}, {&m_File, &d.File},
                                                               {&m_Progress, &d.Progress}, {&m_Matched, &d.Matched},
                                                               {&m_ToBeSynced, &d.ToBeSynced}, {&m_Status, &d.Status}};
    for (const auto& [row, line] : rows) {
        row->Label->setVisible(line->Visible);
        row->Value->setVisible(line->Visible);
        row->Value->setText(QString::fromStdString(line->Value));
    }
    m_ToBeSynced2->setText(QString::fromStdString(d.ToBeSynced2ndLine));
    m_ToBeSynced2->setVisible(d.ToBeSynced.Visible && !d.ToBeSynced2ndLine.empty());
    m_Stop->setVisible(d.CancelVisible);
    m_Hide->setText(QString::fromStdString(d.HideTitle));
    // Rows come and go with the phases: the window grows to show them all, never shrinks under
    // the user's own size.
    layout()->activate();
    // The layout has just been activated so that these hints count the rows as they are now shown.
    const QSize wanted = sizeHint().expandedTo(minimumSizeHint());
    // Wrapped text can need more height in a narrow window than the size hint allows for, so the
    // height is also asked for at the current width.
    const int height = std::max(wanted.height(), layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : 0);
    // Each side can only grow: at 500 x 200 with 400 x 260 wanted, the window becomes 500 x 260.
    if (height > this->height() || wanted.width() > width()) resize(std::max(width(), wanted.width()), std::max(this->height(), height));
}

void CProjectLoaderWindow::Show() {
    show();
    raise();
    activateWindow();
}

void CProjectLoaderWindow::Hide() {
    // The flag is up only while hide() runs, so a later close by the user is reported again.
    m_Hiding = true;
    hide();
    m_Hiding = false;
}

void CProjectLoaderWindow::closeEvent(QCloseEvent* event) {
    if (!m_Hiding) m_Controller.WindowWillClose();
    QWidget::closeEvent(event);
}

void CProjectLoaderWindow::ShowAlert(const SImportAlert& alert, std::function<void(int)> done) {
    ui::SMessageBox box;
    box.title = windowTitle();
    box.text = QString::fromStdString(alert.Message);
    box.informativeText = QString::fromStdString(alert.Details);
    box.icon = alert.Critical ? QMessageBox::Critical : QMessageBox::Warning;
    for (const std::string& b : alert.Buttons) box.buttons << QString::fromStdString(b);
    // done is moved into the callback because the answer may come after this method has returned.
    // Subtracting the first button's code turns the answer into an index into alert.Buttons, 0 for
    // the first.
    ui::ShowWindowModalMessageBox(this, box, [done = std::move(done)](int answer) {
        if (done) done(answer - ui::kFirstButtonReturn);
    });
}

}  // namespace velko::statusapp
