/*
 * Draws and handles an item view cell that combines a check box, an optional flag, an image and a
 * title. One layout function computes the rectangles for both painting and mouse handling, so a
 * click is tested against the box where it was drawn. The delegate keeps no cell state: paint
 * reads the model's roles, and editorEvent writes the next check state back to the model. The
 * offsets are repeated in sizeHint, which has to change together with the layout.
 */
#include "client/statusapp/ui/CombinedCell.h"

#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace velko::statusapp::ui {

namespace {
// The added 1 puts an odd spare pixel above the item: 15 high in a row of 20 starts 3 down, while
// 16 high starts 2 down.
QRect Centered(int x, const QRect& row, int width, int height) {
    return QRect(x, row.y() + (row.height() - height + 1) / 2, width, height);
}

QPixmap PixmapOf(const QVariant& value, int side) {
    // Requires the value's own type to be QIcon; one that is merely convertible goes on to the
    // pixmap branch.
    if (value.canConvert<QIcon>() && value.metaType() == QMetaType::fromType<QIcon>())
        return value.value<QIcon>().pixmap(side, side);
    if (value.canConvert<QPixmap>()) {
        const QPixmap p = value.value<QPixmap>();
        // Stretched to the full square, even if that distorts a picture that is not square. A null
        // pixmap falls through to the empty result, which paint skips.
        if (!p.isNull()) return p.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return {};
}
}  // namespace

SCombinedCellLayout CombinedCellLayout(const QRect& row, const QSize& checkSize, bool showFlag) {
    SCombinedCellLayout l;
    const int x = row.x();
    l.check = Centered(x + 4, row, checkSize.width(), checkSize.height());
    // The image starts at offset 35 with or without a flag, so titles line up across rows.
    if (showFlag) l.flag = Centered(x + 24, row, kCellFlagSide, kCellFlagSide);
    l.image = Centered(x + 35, row, kCellImageSide, kCellImageSide);
    // QRect::right() is the last pixel inside the rectangle, hence the 1; the 3 is the gap before
    // the title.
    const int titleX = l.image.right() + 1 + 3;
    // In a column too narrow for the title the width stops at 0 instead of going negative.
    l.title = QRect(titleX, row.y(), std::max(0, row.right() + 1 - titleX), row.height());
    return l;
}

CCombinedCellDelegate::CCombinedCellDelegate(bool allowMixedState, QObject* parent)
    : QStyledItemDelegate(parent), m_AllowMixed(allowMixedState) {}

// The box starts at offset 4, so with the cap of 18 it ends by 22, before the flag at 24.
QSize CCombinedCellDelegate::CheckSize(const QStyleOptionViewItem& option) const {
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    const int w = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget);
    const int h = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget);
    // Wider than the flag's offset would let the box run under the flag.
    return QSize(std::min(w, 18), std::min(h, 18));
}

// With mixed allowed the cycle is unchecked, partial, checked, unchecked. Otherwise partial is
// skipped, but a cell the model has set to partial still moves on to checked.
Qt::CheckState CCombinedCellDelegate::NextState(Qt::CheckState state) const {
    switch (state) {
        case Qt::Unchecked:
            return m_AllowMixed ? Qt::PartiallyChecked : Qt::Checked;
        case Qt::PartiallyChecked:
            return Qt::Checked;
        case Qt::Checked:
            return Qt::Unchecked;
    }
    // Reached only by a number outside the enumeration, since callers cast the model's integer.
    return Qt::Checked;
}

void CCombinedCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    // The row's background and selection as the view draws them, without its own contents.
    QStyleOptionViewItem background = opt;
    background.text.clear();
    background.icon = QIcon();
    background.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, opt.widget);

    const bool showFlag = index.data(kShowFlagImageRole).toBool();
    const SCombinedCellLayout l = CombinedCellLayout(opt.rect, CheckSize(opt), showFlag);

    const QVariant check = index.data(Qt::CheckStateRole);
    // A cell without check data gets no box, yet its image and title keep their places.
    if (check.isValid()) {
        QStyleOptionViewItem box = opt;
        box.rect = l.check;
        box.state &= ~QStyle::State_HasFocus;
        const auto state = static_cast<Qt::CheckState>(check.toInt());
        box.state |= state == Qt::Checked ? QStyle::State_On
                     : state == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                     : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, opt.widget);
    }
    if (showFlag) {
        const QPixmap flag = PixmapOf(index.data(kFlagImageRole), kCellFlagSide);
        if (!flag.isNull()) painter->drawPixmap(l.flag, flag);
    }
    const QPixmap image = PixmapOf(index.data(Qt::DecorationRole), kCellImageSide);
    if (!image.isNull()) painter->drawPixmap(l.image, image);

    const QString title = index.data(Qt::DisplayRole).toString();
    // Saved and restored so that this cell's pen and font do not carry over to whatever the view
    // paints next.
    painter->save();
    const QPalette::ColorRole role = (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled, role));
    painter->setFont(opt.font);
    painter->drawText(l.title, Qt::AlignVCenter | Qt::AlignLeft,
                      opt.fontMetrics.elidedText(title, opt.textElideMode, l.title.width()));
    painter->restore();
}

// Adds up the layout's offsets: 35 to the image, its side, the gap of 3, the text and 4 spare
// pixels. The height fits the tallest of image, font and box.
QSize CCombinedCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const int textWidth = opt.fontMetrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
    const int height = std::max({kCellImageSide + 2, opt.fontMetrics.height() + 4, CheckSize(opt).height() + 2});
    return QSize(35 + kCellImageSide + 3 + textWidth + 4, height);
}

// Returning true tells the view that the event is used up. Cells that are disabled, not checkable
// or without check data are left to the view.
bool CCombinedCellDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
    if (!model || !(index.flags() & Qt::ItemIsUserCheckable) || !(index.flags() & Qt::ItemIsEnabled)) return false;
    const QVariant value = index.data(Qt::CheckStateRole);
    if (!value.isValid()) return false;
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const SCombinedCellLayout l =
            CombinedCellLayout(option.rect, CheckSize(option), index.data(kShowFlagImageRole).toBool());
        // Only a left button release inside the box toggles; a release on the image or title is
        // refused.
        if (mouse->button() != Qt::LeftButton || !l.check.contains(mouse->position().toPoint())) return false;
    } else if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const SCombinedCellLayout l =
            CombinedCellLayout(option.rect, CheckSize(option), index.data(kShowFlagImageRole).toBool());
        // Swallowed on the box so the release toggles once and a double click does not expand.
        return l.check.contains(mouse->position().toPoint());
    } else if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Space and Select toggle the cell wherever the mouse is.
        if (key != Qt::Key_Space && key != Qt::Key_Select) return false;
    } else {
        return false;
    }
    // Reached by a release on the box or an accepted key. With mixed off, an unchecked cell (0) is
    // written as checked (2). The model's answer is returned, so a refused change counts as not
    // handled.
    return model->setData(index, NextState(static_cast<Qt::CheckState>(value.toInt())), Qt::CheckStateRole);
}

}  // namespace velko::statusapp::ui
