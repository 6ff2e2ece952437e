/*
 * Builds the table window once and then refills it whole from the controller on every Reload.
 * Ticks, the select-all box, the unlock button and double clicks go through signal handlers to the
 * controller, which reaches the window through the view interface it is registered under. One flag
 * tells a refill from an edit by the user. Table row numbers are the controller's row indexes, so
 * nothing here may sort or reorder the table.
 */
#include "client/statusapp/locking/LockedFilesWindow.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace velko::statusapp {

CLockedFilesWindow::CLockedFilesWindow(CLockedFilesController& controller) : m_Controller(controller) {
    setWindowTitle(tr("Locked Files"));
    setObjectName("locked_files");
    setAccessibleName(tr("Locked Files"));
    resize(720, 360);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(tr("Files you have locked. Tick the files to unlock and press Unlock."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    m_Table = new QTableWidget(0, kColumns, this);
    m_Table->setObjectName("locked_files_table");
    m_Table->setAccessibleName(tr("Locked files"));
    m_Table->setHorizontalHeaderLabels({QString(), tr("File"), tr("Project"), tr("Team"), tr("Locked")});
    m_Table->verticalHeader()->hide();
    m_Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_Table->horizontalHeader()->setSectionResizeMode(kPath, QHeaderView::Stretch);
    for (int column : {int(kCheckbox), int(kProject), int(kTeam), int(kLockTime)})
        m_Table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    layout->addWidget(m_Table, 1);
    auto* row = new QHBoxLayout;
    m_SelectAll = new QCheckBox(tr("Select all"), this);
    m_SelectAll->setObjectName("select_all");
    row->addWidget(m_SelectAll);
    row->addStretch(1);
    m_Unlock = new QPushButton(tr("Unlock"), this);
    m_Unlock->setObjectName("unlock");
    m_Unlock->setAccessibleName(tr("Unlock the ticked files"));
    row->addWidget(m_Unlock);
    layout->addLayout(row);

    // The clicked signal comes from the user only, while toggled would also fire for the
    // setChecked call in Reload and send the state back to the controller.
    connect(m_SelectAll, &QCheckBox::clicked, this, [this](bool on) { m_Controller.selectAllClicked(on); });
    connect(m_Unlock, &QPushButton::clicked, this, [this] { m_Controller.unlockFiles(); });
    // itemChanged also fires while Reload sets up its cells, so those changes are dropped;
    // otherwise a refill would report every tick back as a new one.
    connect(m_Table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (m_Filling || item->column() != kCheckbox) return;
        m_Controller.setTicked(size_t(item->row()), item->checkState() == Qt::Checked);
    });
    connect(m_Table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { m_Controller.onDoubleClick(row); });
    // Registering waits until the table, box and button exist, because Reload uses all three. The
    // direct call then shows the locks already known.
    m_Controller.SetView(this);
    Reload();
}

// The controller outlives the window, so its view pointer must be cleared before the window goes.
CLockedFilesWindow::~CLockedFilesWindow() { m_Controller.SetView(nullptr); }

void CLockedFilesWindow::Reload() {
    m_Filling = true;
    const size_t rows = m_Controller.RowCount();
    // Shrinking deletes the surplus items, and setItem below deletes the item it replaces. Item
    // pointers taken before a Reload therefore dangle after it.
    m_Table->setRowCount(int(rows));
    for (size_t i = 0; i < rows; ++i) {
        const SLockedFileRow r = m_Controller.Row(i);
        const int row = int(i);
        auto* tick = new QTableWidgetItem;
        Qt::ItemFlags flags = Qt::ItemIsSelectable;
        if (r.selectable) flags |= Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
        tick->setFlags(flags);
        tick->setCheckState(r.ticked ? Qt::Checked : Qt::Unchecked);
        tick->setData(Qt::AccessibleTextRole, r.selectable ? tr("Tick to unlock") : tr("Unlock pending"));
        m_Table->setItem(row, kCheckbox, tick);
        const QString lockTime = QLocale().toString(QDateTime::fromSecsSinceEpoch(r.lockTime), QLocale::ShortFormat);
        const QString texts[] = {QString::fromStdString(r.relativePath), QString::fromStdString(r.project),
                                 QString::fromStdString(r.team), lockTime};
        // The order of texts must match EColumn: column kPath (1) reads texts[0] and kLockTime (4)
        // reads texts[3].
        for (int column = kPath; column < kColumns; ++column) {
            auto* item = new QTableWidgetItem(texts[column - kPath]);
            // Rows whose unlock is pending are drawn disabled.
            item->setFlags(r.selectable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsSelectable);
            if (column == kPath) item->setToolTip(QString::fromStdString(r.path));
            m_Table->setItem(row, column, item);
        }
    }
    m_SelectAll->setEnabled(m_Controller.SelectAllEnabled());
    m_SelectAll->setChecked(m_Controller.SelectAllChecked());
    m_Unlock->setEnabled(m_Controller.UnlockEnabled());
    // Every path out of the refill has to reach this line, or later ticks by the user would be
    // ignored.
    m_Filling = false;
}

void CLockedFilesWindow::BringToFront() {
    show();
    raise();
    activateWindow();
}

}  // namespace velko::statusapp
