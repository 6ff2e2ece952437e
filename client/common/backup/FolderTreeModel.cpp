/*
 * Presents the folder nodes to a Qt view as rows that know their parent and position. An index
 * carries a pointer to its row, and an invalid index stands for the invisible top. The rows below
 * a folder are built when index() or rowCount() first asks for them. Titles and marks are read
 * from the node on demand, and a change of a check box goes to the window, which owns the
 * decision.
 */
#include "client/common/backup/FolderTreeModel.h"

#include <QApplication>
#include <QStyle>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/common/backup/BackupSelectionWindow.h"
#include "client/common/backup/FileSystemItem.h"
#include "client/statusapp/ui/CombinedCell.h"

namespace velko::client::backup {

// Indexes held by the view carry plain pointers to these rows. Children are therefore held through
// unique_ptr: the vector may move its elements as it grows, but a row stays at its address.
struct CFolderTreeModel::SRow {
    zmr_FileSystemItem* item = nullptr;  // null for the invisible top
    SRow* parent = nullptr;
    int row = 0;
    bool loaded = false;
    std::vector<std::unique_ptr<SRow>> children;
};

CFolderTreeModel::CFolderTreeModel(zmr_SharingWindowController* window, QObject* parent)
    : QAbstractItemModel(parent), m_Window(window), m_Root(std::make_unique<SRow>()) {
    QStyle* style = QApplication::style();
    m_FolderIcon = style->standardIcon(QStyle::SP_DirIcon);
    m_VolumeIcon = style->standardIcon(QStyle::SP_DriveHDIcon);
    m_FlagIcon = style->standardIcon(QStyle::SP_ArrowRight);
}

// Defined here because destroying m_Root needs the complete SRow, which the header only declares.
CFolderTreeModel::~CFolderTreeModel() = default;

CFolderTreeModel::SRow* CFolderTreeModel::rowOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<SRow*>(index.internalPointer()) : m_Root.get();
}

zmr_FileSystemItem* CFolderTreeModel::itemAt(const QModelIndex& index) const { return rowOf(index)->item; }

void CFolderTreeModel::loadRows(SRow* row) const {
    if (row->loaded) return;
    // Set before the folder is looked at, so an unreadable folder is settled too: it keeps no
    // children, and hasChildren() answers false from then on.
    row->loaded = true;
    if (!row->item) {
        for (const auto& root : zmr_FileSystemItem::getRootItems()) {
            auto r = std::make_unique<SRow>();
            r->item = root.get();
            r->parent = row;
            r->row = static_cast<int>(row->children.size());
            row->children.push_back(std::move(r));
        }
        return;
    }
    if (row->item->isUnreadable()) return;
    for (const auto& child : row->item->children()) {
        auto r = std::make_unique<SRow>();
        r->item = child.get();
        r->parent = row;
        r->row = static_cast<int>(row->children.size());
        row->children.push_back(std::move(r));
    }
}

QModelIndex CFolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    SRow* p = rowOf(parent);
    loadRows(p);
    if (row >= static_cast<int>(p->children.size())) return {};
    return createIndex(row, 0, p->children[static_cast<size_t>(row)].get());
}

QModelIndex CFolderTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    SRow* r = rowOf(child);
    // Rows directly below the invisible top report no parent, which is how Qt knows top-level
    // rows.
    if (!r->parent || r->parent == m_Root.get()) return {};
    return createIndex(r->parent->row, 0, r->parent);
}

int CFolderTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    SRow* p = rowOf(parent);
    loadRows(p);
    return static_cast<int>(p->children.size());
}

int CFolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool CFolderTreeModel::hasChildren(const QModelIndex& parent) const {
    SRow* p = rowOf(parent);
    if (!p->item) return true;
    // Until the rows are loaded the node answers, so drawing an expander builds no rows; a folder
    // that turns out empty answers false after loading.
    if (p->loaded) return !p->children.empty();
    return p->item->isExpandable();
}

QString CFolderTreeModel::titleOf(zmr_FileSystemItem* item) {
    QString title = QString::fromStdString(item->relativePath());
    if (item->isMissing()) {
        return title + QString::fromStdString(LocalizedText("Sharing.FolderMissing", " (Folder is missing)"));
    }
    if (!item->checkFlag()) return title;
    const int state = item->getScanningState();
    const int64_t visual = item->getVisualSize();
    // A folder waiting for a count keeps showing a size it already has, but with 0 it falls
    // through to (--- KB). Once its own files are counted, 0 is shown as a size. The >= relies on
    // the order of the state values.
    if (state >= zmr_FileSystemItem::kOwnFilesCounted || (state == zmr_FileSystemItem::kScanRequested && visual != 0)) {
        return title + "  (" + QString::fromStdString(FileSizeString(visual)) + ")";
    }
    return title + " (--- KB)";
}

QVariant CFolderTreeModel::data(const QModelIndex& index, int role) const {
    zmr_FileSystemItem* item = itemAt(index);
    if (!item) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // Showing a checked row that has not been scanned is what asks for its scan; a request
            // for the accessible text does not.
            if (role == Qt::DisplayRole && item->checkFlag() && !item->isMissing() &&
                item->getScanningState() == zmr_FileSystemItem::kNotScanned) {
                m_Window->scanWhenShown(item);
            }
            return titleOf(item);
        case Qt::ToolTipRole: return QString::fromStdString(item->fullPath());
        case Qt::CheckStateRole: return item->checkFlag() ? Qt::Checked : Qt::Unchecked;
        // The drive icon is left for a root whose duplicateItem() is itself.
        case Qt::DecorationRole: return item->parent() || item->duplicateItem() != item ? m_FolderIcon : m_VolumeIcon;
        case statusapp::ui::kShowFlagImageRole: return item->shouldBeMarked() && !item->checkFlag();
        case statusapp::ui::kFlagImageRole: return m_FlagIcon;
        default: return {};
    }
}

bool CFolderTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    zmr_FileSystemItem* item = itemAt(index);
    if (!item || role != Qt::CheckStateRole || !item->isCheckable()) return false;
    const bool wanted = value.toInt() == Qt::Checked;
    // toggleItem() is not told the wanted state, so a request for the state already set has to
    // stop here.
    if (wanted == item->checkFlag()) return false;
    m_Window->toggleItem(item);
    return true;
}

Qt::ItemFlags CFolderTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QModelIndex CFolderTreeModel::indexForPath(const std::string& path) {
    QModelIndex best;
    size_t bestLength = 0;
    for (int i = 0; i < rowCount({}); ++i) {
        QModelIndex r = index(i, 0, {});
        const std::string& rootPath = itemAt(r)->fullPath();
        // The longest matching root wins: for /home/u/Docs with roots / and /home/u, 7 characters
        // beat 1, and the descent starts nearer its goal.
        if (PathLiesUnder(path, rootPath) && (!best.isValid() || rootPath.size() > bestLength)) {
            best = r;
            bestLength = rootPath.size();
        }
    }
    QModelIndex at = best;
    while (at.isValid() && itemAt(at)->fullPath() != path) {
        QModelIndex next;
        for (int i = 0; i < rowCount(at); ++i) {
            QModelIndex c = index(i, 0, at);
            if (PathLiesUnder(path, itemAt(c)->fullPath())) {
                next = c;
                break;
            }
        }
        // When no child leads to path, next is invalid, which ends the loop and is returned as not
        // found.
        at = next;
    }
    return at;
}

}  // namespace velko::client::backup
