#pragma once
// The selective-sync window's item model over a CBrowseProject: an invisible top whose one row
// is the project folder, each folder's visible children below it, the check state, the folder
// image and the partial-selection marker for the combined cell. Check-box changes go to the
// window's model, with whether the Control key alone was held.
//
// Thread: the GUI thread. Items are the tree's own (stable) pointers; the tree must outlive the
// model.
#include <QAbstractItemModel>
#include <QPixmap>
#include <functional>

#include "client/common/projects/BrowseProject.h"

namespace velko::projects {

class CProjectFolderTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using TCheck = std::function<void(CBrowseProjectItem* item, bool checked, bool controlOnly)>;
    using TModifiers = std::function<Qt::KeyboardModifiers()>;

    CProjectFolderTreeModel(CBrowseProject& tree, TCheck check, QObject* parent = nullptr);

    // Where the modifiers of a click are read (the application's by default).
    void SetModifierSource(TModifiers modifiers) { m_Modifiers = std::move(modifiers); }
    // The tree changed below: rows may have come, gone or moved; expanded folders stay so.
    void Reload();

    CBrowseProjectItem* Item(const QModelIndex& index) const;
    QModelIndex IndexOf(const CBrowseProjectItem* item) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    CBrowseProject& m_Tree;
    TCheck m_Check;
    TModifiers m_Modifiers;
    QPixmap m_Folder;
    QPixmap m_Marker;
};

}  // namespace velko::projects
