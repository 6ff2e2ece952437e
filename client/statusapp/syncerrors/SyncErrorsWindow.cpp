/*
 * Draws the controller's error list as a table and turns selections and button clicks into
 * controller calls. Changes come back through ReloadErrors and SetButtons, which read the list and
 * the selected row from the controller, so the table holds no state of its own. m_Reloading marks
 * selections made by the code, which must not be reported back as the user's. The chooser and the
 * message boxes open without blocking and answer through callbacks, so the controller may be
 * called again after the opening call has returned.
 */
#include "client/statusapp/syncerrors/SyncErrorsWindow.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/MessageBox.h"

namespace velko::statusapp {

namespace {

// The table's columns, by the entry key each shows.
const char* const kErrorColumns[] = {"path", "msg"};

// The text is read as UTF-8, which is what fromStdString expects.
QString ErrQ(const std::string& s) { return QString::fromStdString(s); }
QString ErrL(const char* key, const char* english) { return ErrQ(client::LocalizedText(key, english)); }

}  // namespace

CSyncErrorsWindow::CSyncErrorsWindow(CProjectSyncErrorsController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Controller(controller) {
    setWindowTitle(ErrL("ProjectSyncErrors.Title", "Project Sync Errors"));
    setObjectName("ProjectSyncErrors");
    m_Table = new QTableWidget(0, 2, this);
    m_Table->setObjectName("errors");
    m_Table->setAccessibleName(ErrL("ProjectSyncErrors.TableName", "Sync errors"));
    m_Table->setHorizontalHeaderLabels({ErrL("ProjectSyncErrors.Path", "Location"), ErrL("ProjectSyncErrors.Error", "Error")});
    m_Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_Table->setWordWrap(true);
    m_Table->verticalHeader()->hide();
    m_Table->horizontalHeader()->setStretchLastSection(true);
    m_Table->horizontalHeader()->resizeSection(0, 260);
    // Rows as high as their message needs at the column's width, again after a resize.
    connect(m_Table->horizontalHeader(), &QHeaderView::sectionResized, m_Table,
            [this] { m_Table->resizeRowsToContents(); });
    connect(m_Table, &QTableWidget::itemSelectionChanged, this, [this] {
        // Selections set by ReloadErrors and SetButtons already come from the controller; sending
        // them back would make it handle its own update as a click.
        if (m_Reloading) return;
        // Single selection of whole rows gives at most one range, so its top row is the selected
        // row. No range means nothing is selected.
        const QList<QTableWidgetSelectionRange> ranges = m_Table->selectedRanges();
        m_Controller.SelectRow(ranges.isEmpty() ? std::nullopt
                                                : std::optional<size_t>(static_cast<size_t>(ranges.first().topRow())));
    });

    // Takes the controller method as a member pointer, so a button is tied to its action where it
    // is created and the clicked signal's checked flag is dropped.
    auto button = [this](const QString& text, const char* name, void (CProjectSyncErrorsController::*action)()) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        connect(b, &QPushButton::clicked, this, [this, action] { (m_Controller.*action)(); });
        return b;
    };
    using C = CProjectSyncErrorsController;
    m_Pick = button(ErrL("ProjectSyncErrors.PickNewDestination", "Pick new destination..."), "pick", &C::PickNewDestination);
    m_TakeOwnership = button(ErrL("ProjectSyncErrors.TakeOwnershipButton", "Take ownership"), "takeOwnership", &C::TakeOwnership);
    m_Unsubscribe = button(ErrL("ProjectSyncErrors.Unsubscribe", "Unsubscribe"), "unsubscribe", &C::Unsubscribe);
    m_Resume = button(ErrL("ProjectSyncErrors.Resume", "Resume"), "resume", &C::Resume);
    m_ContactSupport = button(ErrL("ProjectSyncErrors.ContactSupport", "Contact support"), "contactSupport", &C::ContactSupport);
    m_Cancel = button(ErrL("ProjectSyncErrors.Cancel", "Close"), "cancel", &C::Cancel);
    // These two stay hidden until SetButtons asks for them, as they apply to certain errors only.
    m_ContactSupport->hide();
    m_Resume->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_ContactSupport);
    // The stretch keeps the support button at the left edge and pushes the others to the right.
    buttons->addStretch(1);
    for (QPushButton* b : {m_Unsubscribe, m_TakeOwnership, m_Pick, m_Resume, m_Cancel}) buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_Table, 1);
    layout->addLayout(buttons);
    resize(720, 320);
    // Done last, so that calls through the view interface find the table and the buttons already
    // created.
    m_Controller.SetView(this);
}

// Detaches first, so the controller keeps no pointer to a destroyed view.
CSyncErrorsWindow::~CSyncErrorsWindow() { m_Controller.SetView(nullptr); }

void CSyncErrorsWindow::ReloadErrors() {
    // Changing the row count or the selection emits itemSelectionChanged, and the controller would
    // be told of a selection from a half-filled table.
    m_Reloading = true;
    const CProjectSyncErrorsList& list = m_Controller.Errors();
    m_Table->setRowCount(static_cast<int>(list.Count()));
    for (size_t row = 0; row < list.Count(); ++row) {
        for (int column = 0; column < 2; ++column) {
            auto* item = new QTableWidgetItem(ErrQ(list.ErrorAt(row).Value(kErrorColumns[column])));
            item->setToolTip(item->text());
            // The table takes ownership of the item and deletes the one it replaces, so refilling
            // leaks nothing.
            m_Table->setItem(static_cast<int>(row), column, item);
        }
    }
    m_Table->resizeRowsToContents();
    // The controller's selection wins over the table's, since after a change the same row number
    // may belong to another error.
    const std::optional<size_t> selected = m_Controller.SelectedRow();
    if (selected) {
        m_Table->selectRow(static_cast<int>(*selected));
    } else {
        m_Table->clearSelection();
    }
    m_Reloading = false;
}

void CSyncErrorsWindow::SetButtons(const SSyncErrorButtons& b) {
    m_Pick->setEnabled(b.pickEnabled);
    m_Pick->setVisible(b.pickVisible);
    m_TakeOwnership->setEnabled(b.takeOwnershipEnabled);
    m_Unsubscribe->setEnabled(b.unsubscribeEnabled);
    m_Resume->setVisible(b.resumeVisible);
    m_ContactSupport->setVisible(b.contactSupportVisible);
    // Marks the controller's row in the table. Skipped during a reload, which selects the row
    // itself; resetting the flag here would end that reload's protection too early.
    if (const std::optional<size_t> selected = m_Controller.SelectedRow(); selected && !m_Reloading) {
        m_Reloading = true;
        m_Table->selectRow(static_cast<int>(*selected));
        m_Reloading = false;
    }
}

// show() alone does not bring forward a window that is already open behind others.
void CSyncErrorsWindow::Present() {
    show();
    raise();
    activateWindow();
}

// Closing the chooser first gives its caller an empty answer. hide() sends no close event, so
// WindowClosed is not called on this path.
void CSyncErrorsWindow::Hide() {
    if (m_Chooser) m_Chooser->close();
    hide();
}

void CSyncErrorsWindow::ChooseFolder(const std::string& startFolder, bool allowCreate,
                                     std::function<void(std::optional<std::string>)> done) {
    // Keeps one chooser open at a time. Closing a visible dialog rejects it, so the earlier
    // request is answered with nullopt before the new one starts.
    if (m_Chooser) m_Chooser->close();
    auto* chooser = new QFileDialog(this, ErrL("ProjectSyncErrors.ChooseFolder", "Choose a folder"), ErrQ(startFolder));
    // The dialog deletes itself on closing, and m_Chooser, a QPointer, then becomes null by
    // itself.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly, true);
    chooser->setOption(QFileDialog::DontUseNativeDialog, true);
    // No "new folder" unless the master folder is being chosen.
    chooser->setOption(QFileDialog::ReadOnly, !allowCreate);
    chooser->setWindowModality(Qt::WindowModal);
    // Both handlers copy the pointer and so share one flag, which makes sure done runs at most
    // once for this chooser.
    auto answered = std::make_shared<bool>(false);
    connect(chooser, &QFileDialog::fileSelected, this, [this, done, answered](const QString& path) {
        if (*answered) return;
        *answered = true;
        // After the chooser has finished closing: the answer may open it again.
        QTimer::singleShot(0, this, [done, path] { done(path.toStdString()); });
    });
    connect(chooser, &QFileDialog::rejected, this, [done, answered] {
        if (*answered) return;
        *answered = true;
        // Called while the dialog is still closing, unlike a chosen path, which waits for the
        // timer.
        done(std::nullopt);
    });
    m_Chooser = chooser;
    chooser->open();
}

void CSyncErrorsWindow::ShowMessage(const std::string& text, std::function<void()> then) {
    ui::SMessageBox box;
    box.text = ErrQ(text);
    box.icon = QMessageBox::Warning;
    box.buttons = {ErrL("ProjectSyncErrors.Ok", "Ok")};
    // The box has one button, so the answer's number does not matter and then runs for whatever
    // closes it.
    ui::ShowWindowModalMessageBox(this, box, [then](int) { then(); });
}

void CSyncErrorsWindow::AskYesNo(const std::string& text, std::function<void(bool)> answer) {
    ui::SMessageBox box;
    box.text = ErrQ(text);
    box.icon = QMessageBox::Warning;
    box.buttons = {ErrL("ProjectSyncErrors.Yes", "Yes"), ErrL("ProjectSyncErrors.No", "No")};
    // Yes is listed first, so it returns the first button's number. Every other result counts as
    // no.
    ui::ShowWindowModalMessageBox(this, box, [answer](int button) { answer(button == ui::kFirstButtonReturn); });
}

void CSyncErrorsWindow::ShowSupportSheet() {
    // Without a sheet callback the plain box below shows m_SupportText, which stays empty until
    // SetSupportText is called.
    if (m_ShowSupportSheet) {
        m_ShowSupportSheet(this);
        return;
    }
    ui::SMessageBox box;
    box.text = ErrL("ProjectSyncErrors.SupportTitle", "Support");
    box.informativeText = m_SupportText;
    ui::ShowWindowModalMessageBox(this, box, [](int) {});
}

// The chooser goes first, so its empty answer reaches the controller before WindowClosed does.
void CSyncErrorsWindow::closeEvent(QCloseEvent* event) {
    if (m_Chooser) m_Chooser->close();
    QWidget::closeEvent(event);
    m_Controller.WindowClosed();
}

}  // namespace velko::statusapp
