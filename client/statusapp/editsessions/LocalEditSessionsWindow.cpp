/*
 * Draws the list of open edit sessions and the sheets that ask about them. The controller holds
 * the sessions and reports changes by index; the window keeps one row widget per index, asks the
 * controller for the row's data and fills it in. Clicks travel the other way: a row emits a
 * signal, the window turns the row into its current index and calls the controller. Questions are
 * shown window-modal and answered through callbacks, with m_Sheet marking the one that is up, so
 * that a second is not stacked on it.
 */
#include "client/statusapp/editsessions/LocalEditSessionsWindow.h"

#include <sys/stat.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/MessageBox.h"

namespace velko::statusapp {
namespace {

QString TrL(const char* key, const char* text) { return QString::fromStdString(client::LocalizedText(key, text)); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QString SessionPicturesText(const std::vector<std::string>& images) {
    QString text;
    for (const std::string& image : images) {
        if (image == "in-sync") text += QStringLiteral(" \u2713");
        else if (image == "syncing") text += QStringLiteral(" \u21bb");
        else if (image == "permissionViolation") text += QStringLiteral(" \u26a0");
        else if (image == "locked" || image == "locked_red") text += QStringLiteral(" \U0001f512");
    }
    return text;
}

// Must know the same names as SessionPicturesText, or a mark would be visible but not spoken. With
// the default texts, "syncing" and "locked_red" give "syncing, locked by another user"; an empty
// or unknown list gives an empty string, which Fill checks for.
QString SessionPicturesDescription(const std::vector<std::string>& images) {
    QStringList parts;
    for (const std::string& image : images) {
        if (image == "in-sync") parts << TrL("LocalEditSessions.InSync", "in sync");
        else if (image == "syncing") parts << TrL("LocalEditSessions.Syncing", "syncing");
        else if (image == "permissionViolation") parts << TrL("LocalEditSessions.Problem", "not saved to the service");
        else if (image == "locked") parts << TrL("LocalEditSessions.LockedByYou", "locked by you");
        else if (image == "locked_red") parts << TrL("LocalEditSessions.LockedByOther", "locked by another user");
    }
    return parts.join(QStringLiteral(", "));
}

// --- a row ------------------------------------------------------------------------------------

CSessionRowWidget::CSessionRowWidget(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    auto* texts = new QVBoxLayout;
    m_Name = new QPushButton(this);
    m_Name->setFlat(true);
    m_Name->setStyleSheet(QStringLiteral("text-align: left; font-weight: bold;"));
    m_Detail = new QLabel(this);
    // Long states wrap rather than push the row's buttons out of the window.
    m_Detail->setWordWrap(true);
    // The label would otherwise guess the format, and a detail that looks like markup would be
    // rendered instead of shown as written.
    m_Detail->setTextFormat(Qt::PlainText);
    m_Detail->setAccessibleName(TrL("LocalEditSessions.DetailName", "Session state"));
    texts->addWidget(m_Name);
    texts->addWidget(m_Detail);
    // The stretch of 1 gives spare width to the texts; the buttons added after it keep their
    // natural size.
    layout->addLayout(texts, 1);
    m_SaveAs = new QPushButton(TrL("LocalEditSessions.SaveAsButton", "Save As..."), this);
    m_Retry = new QPushButton(TrL("LocalEditSessions.Retry", "Retry"), this);
    m_Cancel = new QPushButton(TrL("LocalEditSessions.Cancel", "Cancel"), this);
    m_Finish = new QPushButton(TrL("LocalEditSessions.Finish", "Finish"), this);
    for (QPushButton* b : {m_SaveAs, m_Retry, m_Cancel, m_Finish}) layout->addWidget(b);
    connect(m_Name, &QPushButton::clicked, this, &CSessionRowWidget::NameClicked);
    connect(m_Finish, &QPushButton::clicked, this, &CSessionRowWidget::FinishClicked);
    // Cancel and Finish emit the same signal, so the controller gets the same call for both and
    // has to tell them apart by the session's state.
    connect(m_Cancel, &QPushButton::clicked, this, &CSessionRowWidget::FinishClicked);
    connect(m_SaveAs, &QPushButton::clicked, this, &CSessionRowWidget::SaveAsClicked);
    connect(m_Retry, &QPushButton::clicked, this, &CSessionRowWidget::RetryClicked);
}

// Sets the visibility and texts of the whole row anew, so one widget can be filled repeatedly as
// its session changes state and nothing of the earlier state remains.
void CSessionRowWidget::Fill(const SSessionRow& row) {
    const QString name = Q(row.fileName);
    m_Name->setText(name + SessionPicturesText(row.images));
    const QString pictures = SessionPicturesDescription(row.images);
    // The glyphs in the visible text are replaced by words here: a synced "a.txt" is announced as
    // "a.txt, in sync".
    m_Name->setAccessibleName(pictures.isEmpty() ? name : name + QStringLiteral(", ") + pictures);
    m_Name->setEnabled(row.nameClickable);
    m_Name->setToolTip(row.nameClickable ? TrL("LocalEditSessions.OpenTip", "Open the file") : QString());
    m_Detail->setText(Q(row.detail));
    m_SaveAs->setVisible(row.saveAs);
    m_Retry->setVisible(row.retry);
    m_Cancel->setVisible(row.cancel);
    m_Finish->setVisible(row.finish);
    // The title is compared in its untranslated form and translated afterwards; a value other than
    // "Discard" shows as Finish.
    m_Finish->setText(row.finishTitle == "Discard" ? TrL("LocalEditSessions.Discard", "Discard")
                                                   : TrL("LocalEditSessions.Finish", "Finish"));
    // Has to follow the setText above, as the spoken name is made from the button's current text:
    // "Save As..." on a.txt becomes "Save As a.txt". Without the file name the buttons of
    // different rows would sound alike.
    for (QPushButton* b : {m_SaveAs, m_Retry, m_Cancel, m_Finish})
        b->setAccessibleName(b->text().remove(QStringLiteral("...")) + QStringLiteral(" ") + name);
}

// --- the conflict sheet -----------------------------------------------------------------------

CConflictSheet::CConflictSheet(QWidget* parent, const SConflictSheet& sheet, const QString& saveStart, TAnswer answer)
    : QDialog(parent), m_SaveStart(saveStart), m_Original(Q(sheet.fileName)), m_Rename(sheet.rename),
      m_Answer(std::move(answer)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(m_Original);
    setAccessibleName(TrL("LocalEditSessions.ConflictSheet", "Keep your changes"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
    top->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* original = new QLabel(m_Original + SessionPicturesText(sheet.images), this);
    original->setAccessibleName(TrL("LocalEditSessions.OriginalName", "File"));
    auto* detail = new QLabel(Q(sheet.detail), this);
    detail->setWordWrap(true);
    texts->addWidget(original);
    texts->addWidget(detail);
    top->addLayout(texts, 1);
    layout->addLayout(top);

    // Renaming has two captions: with a project name the text ends in "to" and the name follows in
    // bold; without one it stands alone. When not renaming the caption is "Save As", again
    // followed by the project name if there is one.
    QString label = m_Rename ? (sheet.projectName.empty()
                                    ? TrL("LocalEditSessions.RenameAsNew", "Rename and sync as new file")
                                    : TrL("LocalEditSessions.RenameAsNewProject", "Rename and sync as new file to"))
                             : TrL("LocalEditSessions.SaveAs", "Save As");
    auto* caption = new QLabel(this);
    // Rich text is needed for the bold project name, so both the label and the name are escaped; a
    // project called "A<B" is then shown literally.
    caption->setTextFormat(Qt::RichText);
    caption->setText(label.toHtmlEscaped() +
                     (sheet.projectName.empty() ? QString()
                                                : QStringLiteral(" <b>") + Q(sheet.projectName).toHtmlEscaped() +
                                                      QStringLiteral("</b>")));
    layout->addWidget(caption);
    auto* row = new QHBoxLayout;
    m_NewName = new QLineEdit(this);
    m_NewName->setAccessibleName(label);
    m_NewName->setMinimumWidth(m_Rename ? 404 : 308);
    // When saving elsewhere the path cannot be typed: it comes in through Chosen, together with
    // the answer about replacing an existing file.
    m_NewName->setReadOnly(!m_Rename);
    if (m_Rename) m_NewName->setText(Q(sheet.newName));
    caption->setBuddy(m_NewName);
    row->addWidget(m_NewName, 1);
    m_Browse = new QPushButton(TrL("LocalEditSessions.Browse", "Browse..."), this);
    m_Browse->setVisible(!m_Rename);
    row->addWidget(m_Browse);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(TrL("LocalEditSessionsController.Cancel", "Cancel"), this);
    m_Save = new QPushButton(TrL("LocalEditSessions.SaveAs", "Save As"), this);
    m_Save->setDefault(true);
    // A rename starts with a proposed name and can be saved at once; otherwise the button waits
    // until Chosen has supplied a path.
    m_Save->setEnabled(m_Rename);
    buttons->addWidget(cancel);
    buttons->addWidget(m_Save);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] {
        // An empty optional means cancelled. The callback's result is ignored, since the sheet
        // closes either way, and the callback is then dropped so that it cannot be answered twice.
        if (m_Answer) m_Answer(std::nullopt);
        m_Answer = nullptr;
        close();
    });
    connect(m_Save, &QPushButton::clicked, this, &CConflictSheet::Save);
    connect(m_Browse, &QPushButton::clicked, this, &CConflictSheet::Browse);
    // The sheet is created with new and frees itself after closing. The window's m_Sheet is a
    // QPointer, so it turns null at that point and the next sheet can be shown.
    setAttribute(Qt::WA_DeleteOnClose);
}

void CConflictSheet::Browse() {
    auto* dialog = new QFileDialog(this, TrL("LocalEditSessions.SaveFile", "Save file %1").arg(m_Original));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The replacement is asked here, window-modal; the dialog's own question would nest a loop.
    dialog->setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::DontUseNativeDialog);
    // A start of "/home/u/a.txt" opens the dialog in "/home/u" with "a.txt" filled in as the name.
    dialog->setDirectory(QFileInfo(m_SaveStart).absolutePath());
    dialog->selectFile(QFileInfo(m_SaveStart).fileName());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        struct stat st {};
        const std::string chosen = path.toStdString();
        // lstat does not follow symbolic links, so a link counts as an existing entry even when
        // its target is gone. If the call fails, the path is taken as new and passed on without
        // permission to replace.
        if (lstat(chosen.c_str(), &st) != 0) {
            Chosen(path, false);
            return;
        }
        // Directories, symbolic links and devices end here. Chosen is not called, so the sheet
        // keeps the path it had before and the user has to browse again.
        if (!S_ISREG(st.st_mode)) {
            velko::ui::SMessageBox box;
            box.icon = QMessageBox::Warning;
            box.text = TrL("LocalEditSessions.NotAFile", "\"%1\" is not a file and cannot be replaced.").arg(path);
            velko::ui::ShowWindowModalMessageBox(this, box, [](int) {});
            return;
        }
        velko::ui::SMessageBox box;
        box.icon = QMessageBox::Warning;
        box.text = TrL("LocalEditSessions.Replace", "\"%1\" already exists. Do you want to replace it?")
                       .arg(QFileInfo(path).fileName());
        box.buttons = {TrL("LocalEditSessions.ReplaceButton", "Replace"),
                       TrL("LocalEditSessionsController.Cancel", "Cancel")};
        // The answer arrives later, when the sheet may already be deleted, hence the guarded
        // pointer in place of this.
        QPointer<CConflictSheet> self(this);
        velko::ui::ShowWindowModalMessageBox(this, box, [self, path](int answer) {
            // The first button is Replace, following the order of box.buttons; with another answer
            // the sheet stays as it was.
            if (self && answer == velko::ui::kFirstButtonReturn) self->Chosen(path, true);
        });
    });
    dialog->open();
}

// Path and flag are set together so that a confirmation belongs to the path it was given for:
// after agreeing to replace a.txt, choosing a new b.txt sets the flag back to false.
void CConflictSheet::Chosen(const QString& path, bool replaceConfirmed) {
    m_NewName->setText(path);
    m_ReplaceConfirmed = replaceConfirmed;
    m_Save->setEnabled(true);
}

void CConflictSheet::Save() {
    // Already answered: a further click does nothing.
    if (!m_Answer) return;
    ILocalEditSessionsView::SSheetAnswer answer{m_NewName->text().toStdString(), m_ReplaceConfirmed};
    // False means the answer was not accepted. The sheet stays open with its callback in place, so
    // the user can change the name and save again.
    if (!m_Answer(answer)) return;
    m_Answer = nullptr;
    close();
}

// --- the window -------------------------------------------------------------------------------

CLocalEditSessionsWindow::CLocalEditSessionsWindow(CLocalEditSessionsController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Controller(controller) {
    setWindowTitle(TrL("LocalEditSessions.Title", "Opened Files"));
    setAccessibleName(windowTitle());
    setObjectName("local_edit_sessions_window");
    resize(640, 320);
    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    m_List = new QVBoxLayout(content);
    m_Empty = new QLabel(TrL("LocalEditSessions.None", "No file is opened for editing."), content);
    m_List->addWidget(m_Empty);
    // Rows are inserted ahead of the empty label and this stretch, which keeps them packed at the
    // top.
    m_List->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll);
    // Registers for later changes; Reload then adds the sessions the controller already has.
    m_Controller.SetView(this);
    Reload();
}

// The controller must still exist here, and may not keep a pointer to a view that is gone.
CLocalEditSessionsWindow::~CLocalEditSessionsWindow() { m_Controller.SetView(nullptr); }

// Names by position for the automation interface of test builds: "session_<row>_finish"...
void CLocalEditSessionsWindow::NameRows() {
    // Runs again after each insertion and removal because positions shift: once row 0 is gone, the
    // former "session_1_finish" is "session_0_finish".
    for (size_t i = 0; i < m_Rows.size(); ++i) {
        const QString prefix = QStringLiteral("session_%1_").arg(i);
        CSessionRowWidget* row = m_Rows[i];
        row->Name()->setObjectName(prefix + "name");
        row->Detail()->setObjectName(prefix + "detail");
        row->SaveAs()->setObjectName(prefix + "saveas");
        row->Retry()->setObjectName(prefix + "retry");
        row->Cancel()->setObjectName(prefix + "cancel");
        row->Finish()->setObjectName(prefix + "finish");
    }
}

void CLocalEditSessionsWindow::Reload() {
    for (CSessionRowWidget* row : m_Rows) delete row;
    m_Rows.clear();
    for (size_t i = 0; i < m_Controller.Count(); ++i) RowInserted(i);
    // RowInserted only hides the label, and with no sessions the loop does not run, so the empty
    // case is settled here.
    m_Empty->setVisible(m_Rows.empty());
}

// Returns m_Rows.size(), one past the last valid index, for a row that is no longer listed.
size_t CLocalEditSessionsWindow::IndexOf(const CSessionRowWidget* row) const {
    for (size_t i = 0; i < m_Rows.size(); ++i)
        if (m_Rows[i] == row) return i;
    return m_Rows.size();
}

void CLocalEditSessionsWindow::RowInserted(size_t index) {
    auto* row = new CSessionRowWidget(m_List->parentWidget());
    // An index past the end is clamped: 5 with two rows present inserts at 2.
    const size_t at = std::min(index, m_Rows.size());
    m_Rows.insert(m_Rows.begin() + std::ptrdiff_t(at), row);
    m_List->insertWidget(int(at), row);
    // The handlers capture the row rather than its index, which changes as other rows come and go.
    // With rows A, B and C, a click on B reports 1, and after A is removed it reports 0.
    connect(row, &CSessionRowWidget::NameClicked, this, [this, row] { m_Controller.NameClicked(IndexOf(row)); });
    connect(row, &CSessionRowWidget::FinishClicked, this, [this, row] { m_Controller.FinishClicked(IndexOf(row)); });
    connect(row, &CSessionRowWidget::SaveAsClicked, this, [this, row] { m_Controller.SaveAsClicked(IndexOf(row)); });
    connect(row, &CSessionRowWidget::RetryClicked, this, [this, row] { m_Controller.RetryClicked(IndexOf(row)); });
    // Fills the new row through m_Rows, so it has to come after the insertion above.
    RowChanged(at);
    NameRows();
    m_Empty->setVisible(false);
}

void CLocalEditSessionsWindow::RowChanged(size_t index) {
    if (index >= m_Rows.size()) return;
    // If the controller has no data for the index, the row keeps its present contents.
    if (const std::optional<SSessionRow> row = m_Controller.Row(index)) m_Rows[index]->Fill(*row);
}

void CLocalEditSessionsWindow::RowRemoved(size_t index) {
    if (index >= m_Rows.size()) return;
    CSessionRowWidget* row = m_Rows[index];
    m_Rows.erase(m_Rows.begin() + std::ptrdiff_t(index));
    // Hidden at once because the deletion waits for the event loop. Its children's names are
    // cleared below, since NameRows hands the same names to the rows that remain and a lookup
    // could otherwise find the dying widget.
    row->hide();
    // Later: the click that removed it may still be running inside it.
    for (QWidget* child : row->findChildren<QWidget*>()) child->setObjectName(QString());
    row->deleteLater();
    NameRows();
    m_Empty->setVisible(m_Rows.empty());
}

void CLocalEditSessionsWindow::Present() {
    show();
    raise();
    activateWindow();
}

void CLocalEditSessionsWindow::ShowOfflineWarning() {
    // One sheet at a time: while another is up the request is dropped, and HasSheet tells a caller
    // so beforehand.
    if (m_Sheet) return;
    Present();
    velko::ui::SMessageBox box;
    box.icon = QMessageBox::Warning;
    box.text = TrL("LocalEditSessionsController.ActionUnavailable", "Action unavailable");
    box.informativeText = TrL("LocalEditSessionsController.YouAreOffline", "This action is unavailable while you are offline.");
    box.buttons = {TrL("LocalEditSessionsController.Ok", "Ok")};
    m_Sheet = velko::ui::ShowWindowModalMessageBox(this, box, [](int) {});
}

void CLocalEditSessionsWindow::AskDiscard(const std::string& fileName, std::function<void(bool)> answer) {
    // Returns without calling answer when a sheet is already up.
    if (m_Sheet) return;
    Present();
    velko::ui::SMessageBox box;
    box.icon = QMessageBox::Warning;
    box.text = TrL("LocalEditSessionsController.ChangesNotSaved", "Your changes are not saved!");
    box.informativeText = TrL("LocalEditSessionsController.Deleted", "Changes to '%1' will be lost").arg(Q(fileName));
    box.buttons = {TrL("LocalEditSessionsController.Discard", "Discard"),
                   TrL("LocalEditSessionsController.Cancel", "Cancel")};
    m_Sheet = velko::ui::ShowWindowModalMessageBox(this, box, [answer = std::move(answer)](int result) {
        // True only for Discard, the first button; another result keeps the changes.
        answer(result == velko::ui::kFirstButtonReturn);
    });
}

void CLocalEditSessionsWindow::ShowConflictSheet(const SConflictSheet& sheet, const std::string& saveStart,
                                                 std::function<bool(std::optional<SSheetAnswer>)> answer) {
    if (m_Sheet) return;
    Present();
    auto* dialog = new CConflictSheet(this, sheet, Q(saveStart), std::move(answer));
    // Recorded before Browse runs below, so HasSheet is already true while the save dialog is
    // open.
    m_Sheet = dialog;
    dialog->open();
    // Saving elsewhere needs a path that only the save dialog supplies, so it opens right away.
    // Cancelling it leaves the sheet up, where Browse can open it again.
    if (!sheet.rename) dialog->Browse();
}

void CLocalEditSessionsWindow::ShowConflictingName(const std::string& originalName) {
    // Placed over the open sheet if there is one, because the window beneath is blocked by it. The
    // box is not stored in m_Sheet, so the conflict sheet remains the current one and can take
    // another name.
    QWidget* over = m_Sheet ? m_Sheet.data() : this;
    velko::ui::SMessageBox box;
    box.icon = QMessageBox::Warning;
    box.text = TrL("LocalEditSessionsController.ConflictName", "Conflicting Filename");
    box.informativeText =
        TrL("LocalEditSessionsController.ChangeName", "Please use different name than '%1'.").arg(Q(originalName));
    box.buttons = {TrL("LocalEditSessionsController.Ok", "Ok")};
    velko::ui::ShowWindowModalMessageBox(over, box, [](int) {});
}

}  // namespace velko::statusapp
