/*
 * Shows the restore controller's state in a Qt window and holds none of its own beyond the
 * widgets. The controller calls Update with a mask of the parts that changed, and the window then
 * reads those parts back through the getters. A click on Cancel goes the other way, straight to
 * the controller. The constructor registers the window as the controller's view and the destructor
 * withdraws it, so the controller must outlive the window.
 */
#include "client/statusapp/transfers/RestoreWindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "client/common/ProgramConfig.h"

namespace velko::statusapp {
namespace {

QString TrR(const char* key, const char* text) { return QString::fromStdString(client::LocalizedText(key, text)); }

// Identifiers the controller's cell functions expect, not display text. Their order must match the
// headers given to MakeTable and their number the column loops in Update.
const char* const kTransferColumns[] = {"%", "file", "copied", "size", "team"};
const char* const kCompletedColumns[] = {"file", "size"};

QTableWidget* MakeTable(const QStringList& headers, const QString& name, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setAccessibleName(name);
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

}  // namespace

// Qt::Window keeps this a separate top-level window even when it has a parent. The widgets made
// here belong to their Qt parents, so nothing is deleted by hand.
CRestoreWindow::CRestoreWindow(CRestoreController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Controller(controller) {
    setWindowTitle(TrR("Restore.Title", "Restore"));
    setAccessibleName(windowTitle());
    resize(640, 480);
    auto* layout = new QVBoxLayout(this);
    m_Path = new QLabel(this);
    m_Path->setAccessibleName(TrR("Restore.Folder", "Restore folder"));
    m_Path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_Status = new QLabel(this);
    m_Status->setAccessibleName(TrR("Restore.StatusName", "Restore status"));
    m_TimeLeft = new QLabel(this);
    m_TimeLeft->setAccessibleName(TrR("Restore.TimeLeft", "Restore time left"));
    m_Progress = new QProgressBar(this);
    m_Progress->setAccessibleName(TrR("Restore.Progress", "Restore progress"));
    m_Progress->setTextVisible(false);
    m_Cancel = new QPushButton(TrR("Restore.Cancel", "Cancel"), this);
    m_Cancel->setAccessibleName(TrR("Restore.CancelName", "Cancel the restore"));
    connect(m_Cancel, &QPushButton::clicked, this, [this] { m_Controller.CancelRestore(); });
    layout->addWidget(m_Path);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(m_Progress, 1);
    progressRow->addWidget(m_Cancel);
    layout->addLayout(progressRow);
    layout->addWidget(m_Status);
    layout->addWidget(m_TimeLeft);
    auto* split = new QSplitter(Qt::Vertical, this);
    m_Transfers = MakeTable({"%", TrR("Restore.File", "File"), TrR("Restore.Copied", "Copied"), TrR("Restore.Size", "Size"),
                             TrR("Restore.Team", "Team")},
                            TrR("Restore.Transfers", "Files being restored"), split);
    m_Transfers->setColumnWidth(0, 48);
    m_Completed = MakeTable({TrR("Restore.File", "File"), TrR("Restore.Size", "Size")},
                            TrR("Restore.Completed", "Files restored"), split);
    split->addWidget(m_Transfers);
    split->addWidget(m_Completed);
    layout->addWidget(split, 1);
    // Comes after all widgets exist, because Update uses them without checks. The full mask then
    // fills in restores that began before the window was opened.
    m_Controller.SetView(this);
    Update(~0u);
}

// Without this the controller would keep a pointer to a destroyed view and call it on the next
// change.
CRestoreWindow::~CRestoreWindow() { m_Controller.SetView(nullptr); }

void CRestoreWindow::Update(unsigned parts) {
    if (parts & kRestoreInfo) {
        m_Path->setText(QString::fromStdString(m_Controller.RestorePath()));
        m_Status->setText(QString::fromStdString(m_Controller.StatusLine()));
        m_TimeLeft->setText(QString::fromStdString(m_Controller.TimeLeftText()));
        const int64_t max = std::max<int64_t>(0, m_Controller.ProgressMax());
        // The progress bar takes int, while byte counts are 64-bit, so both range and value are
        // halved until the maximum fits. For 10000000000 bytes the shift becomes 4 and the maximum
        // 625000000; a value of 4000000000 becomes 250000000, still 40 percent.
        int shift = 0;
        while ((max >> shift) > 0x3fffffff) ++shift;
        m_Progress->setRange(0, static_cast<int>(max >> shift));
        // Clamped before the shift, so a value outside the range cannot overflow the int or be
        // refused by the bar.
        m_Progress->setValue(static_cast<int>(std::clamp<int64_t>(m_Controller.ProgressValue(), 0, max) >> shift));
        m_Cancel->setEnabled(m_Controller.CancelEnabled());
    }
    if (parts & kRestoreTable) {
        const int rows = static_cast<int>(m_Controller.Transfers().size());
        // Rows must exist before setItem can fill them; shrinking the count also deletes the items
        // of the dropped rows.
        m_Transfers->setRowCount(rows);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < 5; ++c) {
                // The table owns its items and deletes the one it replaces, so making new ones at
                // each update does not leak.
                m_Transfers->setItem(r, c, new QTableWidgetItem(QString::fromStdString(
                                               m_Controller.TransferCell(static_cast<size_t>(r), kTransferColumns[c]))));
            }
        }
    }
    if (parts & kRestoreCompletedTable) {
        const int rows = static_cast<int>(m_Controller.Completed().size());
        m_Completed->setRowCount(rows);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < 2; ++c) {
                m_Completed->setItem(r, c, new QTableWidgetItem(QString::fromStdString(
                                               m_Controller.CompletedCell(static_cast<size_t>(r), kCompletedColumns[c]))));
            }
        }
    }
}

void CRestoreWindow::BringToFront() {
    show();
    // Clears the minimized bit alone, so a maximized window stays maximized when it comes back;
    // raising it would not restore it from the minimized state.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

}  // namespace velko::statusapp
