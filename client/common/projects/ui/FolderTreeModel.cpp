/*
 * Presents the project tree to Qt without copying it: an index carries an item pointer, and rows
 * are worked out from the parent's current child list when asked for. A check-box click goes from
 * setData through the callback to the window's model, which changes the tree and asks for a
 * reload. Reload then moves the persistent indexes Qt holds, so expansion and the current row
 * follow their items to new positions.
 */
#include "client/common/projects/ui/FolderTreeModel.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include "client/statusapp/ui/CombinedCell.h"

namespace velko::projects {

namespace {

// The partial-selection marker: a small filled square, as a check box shows a mixed state.
QPixmap MarkerImage() {
    QPixmap image(statusapp::ui::kCellFlagSide, statusapp::ui::kCellFlagSide);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QApplication::palette().color(QPalette::Highlight));
    // The inset is 1.5 on each side: an image 12 wide would get a square 9 wide, from 1.5 to 10.5.
    painter.drawRoundedRect(QRectF(1.5, 1.5, image.width() - 3, image.height() - 3), 2, 2);
    return image;
}

int RowIn(const std::vector<CBrowseProjectItem*>& list, const CBrowseProjectItem* item) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == item) return static_cast<int>(i);
    return -1;
}

}  // namespace

CProjectFolderTreeModel::CProjectFolderTreeModel(CBrowseProject& tree, TCheck check, QObject* parent)
    : QAbstractItemModel(parent),
      m_Tree(tree),
      m_Check(std::move(check)),
      m_Modifiers([] { return QGuiApplication::keyboardModifiers(); }),
      m_Folder(QApplication::style()->standardIcon(QStyle::SP_DirIcon).pixmap(statusapp::ui::kCellImageSide)),
      m_Marker(MarkerImage()) {}

CBrowseProjectItem* CProjectFolderTreeModel::Item(const QModelIndex& index) const {
    return index.isValid() ? static_cast<CBrowseProjectItem*>(index.internalPointer()) : nullptr;
}

QModelIndex CProjectFolderTreeModel::IndexOf(const CBrowseProjectItem* item) const {
    if (!item) return {};
    const CBrowseProjectItem* parent = item->parent();
    // Only the tree's own top item may lack a parent; a parentless item from elsewhere gets an
    // invalid index.
    if (!parent) return item == m_Tree.parent() ? createIndex(0, 0, const_cast<CBrowseProjectItem*>(item)) : QModelIndex();
    const int row = RowIn(parent->children(), item);
    // The item counts only if its whole chain of ancestors is listed. The recursion climbs to the
    // project folder, and one missing link makes the result invalid.
    if (row < 0 || !IndexOf(parent).isValid()) return {};
    return createIndex(row, 0, const_cast<CBrowseProjectItem*>(item));
}

QModelIndex CProjectFolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row == 0 ? createIndex(0, 0, m_Tree.parent()) : QModelIndex();
    const std::vector<CBrowseProjectItem*> children = Item(parent)->children();
    if (row >= static_cast<int>(children.size())) return {};
    return createIndex(row, 0, children[static_cast<size_t>(row)]);
}

QModelIndex CProjectFolderTreeModel::parent(const QModelIndex& child) const {
    const CBrowseProjectItem* item = Item(child);
    return item ? IndexOf(item->parent()) : QModelIndex();
}

int CProjectFolderTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return 1;
    // By Qt's convention only column 0 has children.
    if (parent.column() != 0) return 0;
    return static_cast<int>(Item(parent)->children().size());
}

int CProjectFolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool CProjectFolderTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return true;
    // Expanding a folder has its children listed ahead of the rest, so a folder's arrow shows as
    // soon as its own listing is in.
    return !Item(parent)->children().empty();
}

QVariant CProjectFolderTreeModel::data(const QModelIndex& index, int role) const {
    CBrowseProjectItem* item = Item(index);
    if (!item) return {};
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(item->labelText());
        case Qt::AccessibleTextRole:
            return QString::fromStdString(item->name());
        case Qt::CheckStateRole:
            // Reduced to two states: a partial selection is shown through the marker roles below,
            // not as Qt::PartiallyChecked.
            return item->checkFlag() ? Qt::Checked : Qt::Unchecked;
        case Qt::DecorationRole:
            return m_Folder;
        case statusapp::ui::kShowFlagImageRole:
            return item->showArrow();
        case statusapp::ui::kFlagImageRole:
            return m_Marker;
        default:
            return {};
    }
}

bool CProjectFolderTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    CBrowseProjectItem* item = Item(index);
    if (!item || role != Qt::CheckStateRole) return false;
    const bool checked = value.toInt() != Qt::Unchecked;
    // Compared for equality, so Control together with Shift is handled as a plain click.
    const bool controlOnly = m_Modifiers() == Qt::ControlModifier;
    // No dataChanged is emitted here; the callback leads to Reload, which refreshes the view.
    if (m_Check) m_Check(item, checked, controlOnly);
    return true;
}

Qt::ItemFlags CProjectFolderTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

void CProjectFolderTreeModel::Reload() {
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    // The old row is ignored and the item looked up afresh: a folder that moved from row 2 to row
    // 0 gets an index for row 0, and one no longer listed gets an invalid index. The item pointer
    // is followed, so the item must still exist.
    for (const QModelIndex& index : before) after.append(IndexOf(Item(index)));
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

}  // namespace velko::projects
