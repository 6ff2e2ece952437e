/*
 * Draws the transfers window with Qt widgets and keeps no transfer data of its own. The
 * constructor builds three pages and their tables, registers with the controller and draws
 * everything once; from then on the controller calls Update() with a mask, and the window reads
 * texts, counts and cells back from it. A list of table records links a table's identifier, widget
 * and column identifiers, and both filling and lookup go through it. Double clicks on completed
 * rows travel the other way, as row numbers. The controller must outlive the window, whose
 * destructor still calls it.
 */
#include "client/statusapp/transfers/TransfersWindow.h"

#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

#include "client/common/ProgramConfig.h"

namespace velko::statusapp {
namespace {

QString TrT(const char* key, const char* text) { return QString::fromStdString(client::LocalizedText(key, text)); }

// A progress bar counts in int: large byte counts are scaled to fit.
void SetBar(QProgressBar* bar, int64_t max, int64_t value) {
    // Maximum and value are shifted by the same amount, so the proportion stays. For a maximum of
    // 5000000000 the shift is 3, giving 625000000; a value of 1250000000 becomes 156250000, still
    // a quarter.
    int shift = 0;
    while ((max >> shift) > 0x3fffffff) ++shift;
    // The range goes first because Qt ignores a value outside the current range. A negative
    // maximum counts as 0, which also keeps the bounds of the clamp below in order.
    bar->setRange(0, static_cast<int>(std::max<int64_t>(0, max) >> shift));
    bar->setValue(static_cast<int>(std::clamp<int64_t>(value, 0, std::max<int64_t>(0, max)) >> shift));
}

// The text can be selected by mouse and keyboard so that a user can copy it. The name is for
// screen readers, since the text itself changes with the state.
QLabel* MakeLabel(const QString& name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAccessibleName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

}  // namespace

CTransfersWindow::CTransfersWindow(CTransfersController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Controller(controller) {
    setWindowTitle(TrT("Transfers.Title", "Transfers"));
    setAccessibleName(windowTitle());
    resize(760, 520);
    auto* layout = new QVBoxLayout(this);
    // The tabs stay empty while the pages are built. UpdateTabs() puts the pages in later,
    // depending on which ones the controller reports as present.
    m_Tabs = new QTabWidget(this);
    m_Tabs->setAccessibleName(TrT("Transfers.Tabs", "Transfer kinds"));
    layout->addWidget(m_Tabs);

    // Sync.
    m_SyncTab = new QWidget(this);
    auto* sync = new QVBoxLayout(m_SyncTab);
    m_Inbound = MakeLabel(TrT("Transfers.Inbound", "Downloads"), m_SyncTab);
    m_Outbound = MakeLabel(TrT("Transfers.Outbound", "Uploads"), m_SyncTab);
    m_SyncTimeLeft = MakeLabel(TrT("Transfers.SyncTimeLeft", "Sync time left"), m_SyncTab);
    m_FsaImage = new QLabel(m_SyncTab);
    m_FsaImage->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(16, 16));
    m_FsaImage->setToolTip(TrT("Transfers.FromLan", "A file comes from a computer on the local network"));
    m_FsaImage->setAccessibleName(m_FsaImage->toolTip());
    // Hidden until UpdateSyncInfo() finds that the controller wants it shown.
    m_FsaImage->hide();
    sync->addWidget(m_Inbound);
    sync->addWidget(m_Outbound);
    sync->addWidget(m_SyncTimeLeft);
    sync->addWidget(m_FsaImage);
    // The two tables share the height through a splitter the user can drag. The stretch of 1 given
    // when it is added lets it take the spare height, so the labels above keep their own size.
    auto* syncSplit = new QSplitter(Qt::Vertical, m_SyncTab);
    // The first string of a column is the identifier passed to CellText() and must match what the
    // controller knows; the second is only the heading. The "sync" column has no heading because
    // it shows an arrow.
    syncSplit->addWidget(MakeTable(ETransfersTable::kSync,
                                   {{"sync", ""}, {"folder", TrT("Transfers.Folder", "Folder")},
                                    {"file", TrT("Transfers.File", "File")}, {"status", TrT("Transfers.Status", "Status")},
                                    {"team", TrT("Transfers.Team", "Team")}},
                                   TrT("Transfers.SyncTable", "Files being synced")));
    syncSplit->addWidget(MakeTable(ETransfersTable::kCompletedSync,
                                   {{"sync", ""}, {"time_completed", TrT("Transfers.Time", "Completed")},
                                    {"folder", TrT("Transfers.Folder", "Folder")}, {"file", TrT("Transfers.File", "File")},
                                    {"size", TrT("Transfers.Result", "Result")}},
                                   TrT("Transfers.CompletedSyncTable", "Completed sync operations")));
    sync->addWidget(syncSplit, 1);

    // Backup.
    m_BackupTab = new QWidget(this);
    auto* backup = new QVBoxLayout(m_BackupTab);
    m_Progress = new QProgressBar(m_BackupTab);
    m_Progress->setAccessibleName(TrT("Transfers.BackupProgress", "Backup progress of this session"));
    // The percentage is switched off; the labels below the bar tell the amounts instead.
    m_Progress->setTextVisible(false);
    m_ProgressText = MakeLabel(TrT("Transfers.Pending", "Files pending backup"), m_BackupTab);
    m_TimeLeft = MakeLabel(TrT("Transfers.TimeLeft", "Backup time left"), m_BackupTab);
    m_Banned = MakeLabel(TrT("Transfers.Notes", "Backup notes"), m_BackupTab);
    m_Warning = MakeLabel(TrT("Transfers.Warning", "Backup warning"), m_BackupTab);
    for (QWidget* w : std::initializer_list<QWidget*>{m_Progress, m_ProgressText, m_TimeLeft, m_Banned, m_Warning})
        backup->addWidget(w);
    auto* backupSplit = new QSplitter(Qt::Vertical, m_BackupTab);
    backupSplit->addWidget(MakeTable(ETransfersTable::kStore,
                                     {{"folder", TrT("Transfers.Folder", "Folder")}, {"file", TrT("Transfers.File", "File")},
                                      {"status", TrT("Transfers.Status", "Status")}, {"team", TrT("Transfers.Team", "Team")}},
                                     TrT("Transfers.StoreTable", "Files being backed up")));
    backupSplit->addWidget(MakeTable(ETransfersTable::kCompletedStore,
                                     {{"time_completed", TrT("Transfers.Time", "Completed")},
                                      {"folder", TrT("Transfers.Folder", "Folder")}, {"file", TrT("Transfers.File", "File")},
                                      {"size", TrT("Transfers.Size", "Size")}, {"team", TrT("Transfers.Team", "Team")}},
                                     TrT("Transfers.CompletedStoreTable", "Completed backups")));
    backup->addWidget(backupSplit, 1);

    // LAN servers.
    m_LanTab = new QWidget(this);
    auto* lan = new QVBoxLayout(m_LanTab);
    // Both tables on this page are refilled under the same bit, kViewLanServers.
    lan->addWidget(MakeTable(ETransfersTable::kLanServers,
                             {{"name", TrT("Transfers.Name", "Name")}, {"ID", "ID"}, {"host", TrT("Transfers.Host", "Host")},
                              {"port", TrT("Transfers.Port", "Port")}, {"status", TrT("Transfers.Status", "Status")}},
                             TrT("Transfers.LanServers", "LAN servers")));
    lan->addWidget(MakeTable(ETransfersTable::kLanHistory,
                             {{"timestamp", TrT("Transfers.Time", "Time")}, {"rcid", "ID"},
                              {"message", TrT("Transfers.Message", "Message")}},
                             TrT("Transfers.LanHistory", "LAN server history")));

    // The widget's row number can be passed on as it is because Fill() puts the controller's row r
    // into widget row r and sorting is not enabled. Turning sorting on would make a double click
    // open the wrong file.
    connect(Table(ETransfersTable::kCompletedStore), &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { m_Controller.StoredRowDoubleClicked(static_cast<size_t>(row)); });
    connect(Table(ETransfersTable::kCompletedSync), &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { m_Controller.SyncRowDoubleClicked(static_cast<size_t>(row)); });
    // Comes after the widgets exist, since the controller may call Update() from here on. Events
    // may have arrived before the window was made, so all bits are set to draw the present state,
    // including the tabs.
    m_Controller.SetView(this);
    Update(~0u);
}

// The controller's refresh timers can fire after the window is gone; without this they would call
// a destroyed view.
CTransfersWindow::~CTransfersWindow() { m_Controller.SetView(nullptr); }

// The table is made without a parent; the splitter or layout it is added to takes ownership, so
// the caller must add it. The record kept in m_Tables only points to it.
QTableWidget* CTransfersWindow::MakeTable(ETransfersTable id, const std::vector<std::pair<std::string, QString>>& columns,
                                          const QString& name) {
    auto* table = new QTableWidget(0, static_cast<int>(columns.size()));
    table->setAccessibleName(name);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    QStringList headers;
    // Stays in step with the headings: entry c names widget column c, which Fill() relies on.
    std::vector<std::string> ids;
    for (const auto& c : columns) {
        headers << c.second;
        ids.push_back(c.first);
    }
    table->setHorizontalHeaderLabels(headers);
    // Just wide enough for the arrow icon.
    if (!columns.empty() && columns[0].first == "sync") table->setColumnWidth(0, 28);
    m_Tables.push_back(STable{id, table, std::move(ids)});
    return table;
}

// Gives null for a table that was not made. The constructor uses the result unchecked because it
// has made both tables by then.
QTableWidget* CTransfersWindow::Table(ETransfersTable table) const {
    for (const STable& t : m_Tables)
        if (t.id == table) return t.widget;
    return nullptr;
}

// Rewrites the whole table from the controller's current list. Shrinking the row count deletes the
// surplus items, and setItem() takes ownership of the new item and deletes the one it replaces, so
// nothing has to be freed here.
void CTransfersWindow::Fill(const STable& table) {
    const int rows = static_cast<int>(m_Controller.RowCount(table.id));
    table.widget->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        for (size_t c = 0; c < table.columns.size(); ++c) {
            const std::string text = m_Controller.CellText(table.id, static_cast<size_t>(r), table.columns[c]);
            auto* item = new QTableWidgetItem;
            if (table.columns[c] == "sync") {
                // The direction becomes a picture, and a text other than these two leaves the cell
                // without one. The word itself is kept as accessible text, since a screen reader
                // cannot read the icon.
                if (text == "outbound") item->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
                else if (text == "inbound") item->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
                item->setData(Qt::AccessibleTextRole, QString::fromStdString(text));
            } else {
                item->setText(QString::fromStdString(text));
            }
            table.widget->setItem(r, static_cast<int>(c), item);
        }
    }
}

// Bits are handled independently, so a mask of 0x3 redraws the backup texts and the store table
// and leaves the rest alone. Bits without a matching part are ignored, which is why the
// constructor can pass all ones.
void CTransfersWindow::Update(unsigned parts) {
    if (parts & kViewTabs) UpdateTabs();
    if (parts & kViewBackupInfo) UpdateBackupInfo();
    if (parts & kViewSyncInfo) UpdateSyncInfo();
    // The LAN bit stands here twice because it covers two tables.
    const std::pair<unsigned, ETransfersTable> tables[] = {
        {kViewStoreTable, ETransfersTable::kStore},          {kViewCompletedStoreTable, ETransfersTable::kCompletedStore},
        {kViewSyncTable, ETransfersTable::kSync},            {kViewCompletedSyncTable, ETransfersTable::kCompletedSync},
        {kViewLanServers, ETransfersTable::kLanServers},     {kViewLanServers, ETransfersTable::kLanHistory}};
    for (const auto& [bit, id] : tables) {
        if (!(parts & bit)) continue;
        for (const STable& t : m_Tables)
            if (t.id == id) Fill(t);
    }
}

void CTransfersWindow::UpdateTabs() {
    // Sync first when present, then backup, then the LAN servers.
    QWidget* current = m_Tabs->currentWidget();
    // Rebuilding from empty keeps the order fixed when a tab comes back. clear() removes the pages
    // without deleting them. The current page had to be read before this, as it is lost here.
    m_Tabs->clear();
    const std::vector<std::tuple<bool, QWidget*, QString>> tabs = {
        {m_Controller.SyncTab(), m_SyncTab, TrT("Transfers.SyncTab", "Sync")},
        {m_Controller.BackupTab(), m_BackupTab, TrT("Transfers.BackupTab", "Backup")},
        {m_Controller.LanServersTab(), m_LanTab, TrT("Transfers.LanTab", "LAN Servers")}};
    for (const auto& [present, page, label] : tabs) {
        if (present) {
            m_Tabs->addTab(page, label);
        } else {
            // A removed page would otherwise stay a child of the tab widget. Hiding it is needed
            // too: as a child of the window outside any layout, it could appear on top of the
            // tabs.
            page->setParent(this);  // kept for when the tab comes back
            page->hide();
        }
    }
    // Restores the user's choice by page, since its index may have moved: backup is 1 beside sync
    // but 0 without it. On the first call, or when the chosen page has gone, the result is -1 and
    // Qt's own choice, the first tab, stands.
    const int index = m_Tabs->indexOf(current);
    if (index >= 0) m_Tabs->setCurrentIndex(index);
}

void CTransfersWindow::UpdateBackupInfo() {
    // The bar is set even while hidden, so it is right at the moment it appears.
    SetBar(m_Progress, m_Controller.ProgressMax(), m_Controller.ProgressValue());
    m_Progress->setVisible(!m_Controller.ProgressHidden());
    m_ProgressText->setText(QString::fromStdString(m_Controller.ProgressText()));
    m_TimeLeft->setText(QString::fromStdString(m_Controller.TimeLeftText()));
    m_Banned->setText(QString::fromStdString(m_Controller.BannedFilesText()));
    m_Warning->setText(QString::fromStdString(m_Controller.WarnMsgText()));
}

// Empty texts are set as well, which clears a label when the sync work is done.
void CTransfersWindow::UpdateSyncInfo() {
    m_Inbound->setText(QString::fromStdString(m_Controller.InboundText()));
    m_Outbound->setText(QString::fromStdString(m_Controller.OutboundText()));
    m_SyncTimeLeft->setText(QString::fromStdString(m_Controller.SyncTimeLeftText()));
    m_FsaImage->setVisible(m_Controller.FsaImageShown());
}

void CTransfersWindow::BringToFront() {
    show();
    // Clears only the minimized flag, so a maximized window comes back maximized. Showing alone
    // would leave a minimized window in the task bar, and raising alone would not give it the
    // keyboard.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

}  // namespace velko::statusapp
