#pragma once
// The folder trees' row: a check box, a small flag image, an image and a title in one row, as
// an item delegate. The model gives the check state (Qt::CheckStateRole), the image
// (Qt::DecorationRole, drawn 16 × 16), the title (Qt::DisplayRole) and, when the row shows a
// flag, kShowFlagImageRole true and the flag (kFlagImageRole, drawn 11 × 11). A click on the
// check box or Space on the row toggles it; a mixed state becomes checked, since only the model
// sets the mixed state (unless the delegate allows it).
//
// Thread: the GUI thread.
#include <QStyledItemDelegate>

namespace velko::statusapp::ui {

inline constexpr int kFlagImageRole = Qt::UserRole + 70;
inline constexpr int kShowFlagImageRole = Qt::UserRole + 71;
inline constexpr int kCellImageSide = 16;
inline constexpr int kCellFlagSide = 11;

struct SCombinedCellLayout {
    QRect check;
    QRect flag;   // empty when the row shows no flag
    QRect image;
    QRect title;
};

// Where the parts go in a row: the check box first, the flag 24 points from the row's left, the
// image 35 points from it, the title 3 points after the image; each centred in the row's height.
SCombinedCellLayout CombinedCellLayout(const QRect& row, const QSize& checkSize, bool showFlag);

class CCombinedCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CCombinedCellDelegate(bool allowMixedState = false, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The state a toggle leads to.
    Qt::CheckState NextState(Qt::CheckState state) const;

private:
    QSize CheckSize(const QStyleOptionViewItem& option) const;

    bool m_AllowMixed;
};

}  // namespace velko::statusapp::ui
