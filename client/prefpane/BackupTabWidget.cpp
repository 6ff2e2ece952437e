/*
 * Puts the tab model on screen and passes the user's clicks back to it. State flows one way:
 * refresh() copies the folder cells, the switch and the button states out of the model, while the
 * click handlers call the model and leave the widgets to the next refresh(). m_Updating separates
 * the two directions, because filling the switch raises the same signal as a click. LinkedTextHtml
 * stands apart and turns a line with a link range into escaped rich text.
 */
#include "client/prefpane/BackupTabWidget.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

namespace velko::prefpane {

namespace {

QString QText(const std::string& text) { return QString::fromStdString(text); }

// Indexed by table column, so the order has to match the header labels; refresh() also relies on
// column 1 being the path.
const char* const kColumns[] = {"share", "path", "status"};

}  // namespace

// The link range counts bytes of the UTF-8 text, so the text is cut before it becomes a QString,
// whose positions count differently. For "Sync Complete (2 sync violations)" with start 15 and
// length 17 the pieces are "Sync Complete (", the anchor "2 sync violations" and ")".
QString LinkedTextHtml(const SLinkedText& line) {
    // A start at or past the end falls back to plain text; past the end, substr would throw.
    if (!line.HasLink() || line.linkStart >= line.text.size()) return QText(line.text).toHtmlEscaped();
    const size_t end = std::min(line.text.size(), line.linkStart + line.linkLength);
    const QString before = QText(line.text.substr(0, line.linkStart)).toHtmlEscaped();
    const QString link = QText(line.text.substr(line.linkStart, end - line.linkStart)).toHtmlEscaped();
    const QString after = QText(line.text.substr(end)).toHtmlEscaped();
    const QString href = QText(line.url).toHtmlEscaped();
    const QString style = line.color.empty() ? QString() : QStringLiteral(" style=\"color:%1\"").arg(QText(line.color).toHtmlEscaped());
    // One arg() call with three values replaces the places in a single pass, so a "%2" or "%3"
    // inside the address or text is not taken for a place to fill.
    return before + QStringLiteral("<a href=\"%1\"%2>%3</a>").arg(href, style, link) + after;
}

CBackupTabWidget::CBackupTabWidget(CBackupTab& tab, std::function<void(const std::string&)> openFolder, QWidget* parent)
    : QWidget(parent), m_Tab(tab), m_OpenFolder(std::move(openFolder)) {
    setAccessibleName(tr("Backup folders"));
    auto* layout = new QVBoxLayout(this);
    m_Policy = new QCheckBox(QText(CBackupTab::PolicyTitle()), this);
    m_Policy->setAccessibleName(tr("Backup policy"));
    // toggled also fires when refresh() calls setChecked, which must not reach SetPolicy as if the
    // user had clicked.
    connect(m_Policy, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_Updating) m_Tab.SetPolicy(on);
    });
    layout->addWidget(m_Policy);

    m_Table = new QTableWidget(0, 3, this);
    m_Table->setObjectName(QStringLiteral("Backup folders"));
    m_Table->setAccessibleName(tr("Backed-up folders"));
    m_Table->setHorizontalHeaderLabels({tr("Folder"), tr("Path"), tr("Status")});
    m_Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_Table->verticalHeader()->hide();
    m_Table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_Table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_Table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    connect(m_Table, &QTableWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
    layout->addWidget(m_Table, 1);

    auto* buttons = new QHBoxLayout();
    m_Add = new QPushButton(tr("Change Backup Selection..."), this);
    connect(m_Add, &QPushButton::clicked, this, [this] { m_Tab.OpenSharingWindow(); });
    m_Remove = new QPushButton(tr("Remove"), this);
    m_Remove->setObjectName(QStringLiteral("Remove folders"));
    m_Remove->setAccessibleName(tr("Remove selected folders"));
    connect(m_Remove, &QPushButton::clicked, this, [this] {
        const auto rows = SelectedRows();
        if (!rows.empty()) m_Tab.RemoveFolders(rows);
    });
    m_Show = new QPushButton(tr("Show Folder"), this);
    connect(m_Show, &QPushButton::clicked, this, [this] {
        const auto rows = SelectedRows();
        // The model judges the rows before rows[0] is read.
        if (m_Tab.CanShowInFileManager(rows) && m_OpenFolder) m_OpenFolder(m_Tab.Folders()[rows[0]]);
    });
    buttons->addWidget(m_Add);
    buttons->addWidget(m_Remove);
    buttons->addStretch(1);
    buttons->addWidget(m_Show);
    layout->addLayout(buttons);
    // Comes last because it touches the table, the buttons and the switch made above.
    refresh();
}

// Ranges can name a row more than once; the set drops the repeats and yields ascending row
// numbers.
std::vector<size_t> CBackupTabWidget::SelectedRows() const {
    std::set<size_t> rows;
    for (const auto& range : m_Table->selectedRanges())
        for (int row = range.topRow(); row <= range.bottomRow(); ++row) rows.insert(static_cast<size_t>(row));
    return {rows.begin(), rows.end()};
}

void CBackupTabWidget::refresh() {
    m_Updating = true;
    // The selection is kept by path across the reload.
    std::set<std::string> selected;
    // Read before the table is resized or refilled, since row numbers shift when a folder goes:
    // with A and B listed and B selected, B moves from row 1 to row 0 once A is removed.
    for (size_t row : SelectedRows()) {
        if (auto* item = m_Table->item(static_cast<int>(row), 1)) selected.insert(item->text().toStdString());
    }
    const auto& folders = m_Tab.Folders();
    m_Table->setRowCount(static_cast<int>(folders.size()));
    for (size_t row = 0; row < folders.size(); ++row) {
        for (int column = 0; column < 3; ++column) {
            // Plain text items: a folder named like markup stays its name.
            auto* item = new QTableWidgetItem(QText(m_Tab.Cell(row, kColumns[column])));
            // The table owns the item and deletes the one it replaces.
            m_Table->setItem(static_cast<int>(row), column, item);
        }
    }
    m_Table->clearSelection();
    // Select adds to the selection, so several rows can be restored; hence the clearing
    // beforehand.
    for (size_t row = 0; row < folders.size(); ++row)
        if (selected.count(folders[row]))
            m_Table->selectionModel()->select(m_Table->model()->index(static_cast<int>(row), 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_Policy->setChecked(m_Tab.PolicyOn());
    m_Policy->setEnabled(m_Tab.PolicyEnabled());
    m_Add->setEnabled(m_Tab.ManageEnabled());
    m_Updating = false;
    // Called directly, because the buttons may have to change although the selection did not, for
    // instance when a volume has gone offline.
    UpdateButtons();
}

void CBackupTabWidget::UpdateButtons() {
    const auto rows = SelectedRows();
    m_Remove->setEnabled(!rows.empty());
    m_Show->setEnabled(m_Tab.CanShowInFileManager(rows));
}

}  // namespace velko::prefpane
