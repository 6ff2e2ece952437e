#pragma once
// The folder tree as a Qt item model for the backup selection window: one row object per place
// a folder is shown (a folder reached through a shortcut and through "/" is two rows over one
// ring of nodes), built lazily as the view asks. Titles are plain text, drawn by the combined
// cell; check boxes forward to the window.
//
// Thread: the GUI thread.
#include <QAbstractItemModel>
#include <QIcon>

#include <memory>
#include <vector>

namespace velko::client::backup {

class zmr_FileSystemItem;
class zmr_SharingWindowController;

class CFolderTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit CFolderTreeModel(zmr_SharingWindowController* window, QObject* parent = nullptr);
    ~CFolderTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    zmr_FileSystemItem* itemAt(const QModelIndex& index) const;
    // The first row showing the folder at path, loading the rows on the way; invalid when none.
    QModelIndex indexForPath(const std::string& path);
    // The row title as shown.
    static QString titleOf(zmr_FileSystemItem* item);

private:
    struct SRow;
    SRow* rowOf(const QModelIndex& index) const;
    void loadRows(SRow* row) const;

    zmr_SharingWindowController* m_Window;
    std::unique_ptr<SRow> m_Root;
    QIcon m_FolderIcon;
    QIcon m_VolumeIcon;
    QIcon m_FlagIcon;
};

}  // namespace velko::client::backup
