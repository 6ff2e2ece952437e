/*
 * Paints the status images by name. TrayImage takes an optional "-w" off the name, checks the rest
 * against TrayImageNames and draws a ring common to all images, then a mark chosen by name and,
 * for two of them, a filled dot. A name added to that list needs a branch here as well, or it
 * shows only the ring.
 */
#include "client/statusapp/ui/TrayImages.h"

#include <QPainter>
#include <QPainterPath>

#include "client/statusapp/ui/StatusIconModel.h"

namespace velko::statusapp::ui {

namespace {

bool IsKnown(const std::string& base) {
    for (const std::string& n : TrayImageNames())
        if (n == base) return true;
    return false;
}

}  // namespace

QPixmap TrayImage(const std::string& name, int side, qreal devicePixelRatio) {
    // The length test keeps a bare "-w" from counting as the white form of an empty name.
    const bool white = name.size() > 2 && name.compare(name.size() - 2, 2, "-w") == 0;
    const std::string base = white ? name.substr(0, name.size() - 2) : name;
    if (!IsKnown(base) || side <= 0) return {};
    // Real pixels: side 19 at a ratio of 2 gives 38 by 38.
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes are laid out on the 19-point grid of the SVG files.
    p.scale(side / 19.0, side / 19.0);
    const QColor ink = base == "mini-error" ? QColor("#d0312d") : white ? QColor(Qt::white) : QColor("#303030");
    // The width is in grid units and scales with the shapes: 3.2 at side 38.
    QPen pen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(9.5, 9.5), 7.5, 7.5);
    QPainterPath mark;
    if (base == "mini-online") {
        mark.moveTo(5.5, 9.8);
        mark.lineTo(8.4, 12.6);
        mark.lineTo(13.5, 6.8);
    } else if (base == "mini-disconnected" || base == "mini-disconnected-dirty") {
        mark.moveTo(4.2, 14.8);
        mark.lineTo(14.8, 4.2);
    } else if (base == "mini-progress-1") {
        mark.moveTo(9.5, 14);
        mark.lineTo(9.5, 5.5);
        mark.moveTo(6.5, 8.5);
        mark.lineTo(9.5, 5.5);
        mark.lineTo(12.5, 8.5);
    } else if (base == "mini-error") {
        mark.moveTo(9.5, 5);
        mark.lineTo(9.5, 11);
    } else if (base == "mini-open-local") {
        mark.addRect(6, 6, 7, 7);
    }
    p.drawPath(mark);
    // The dots are filled without an outline, which would make them larger than their radius.
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    if (base == "mini-disconnected-dirty") p.drawEllipse(QPointF(14.5, 14.5), 3, 3);
    if (base == "mini-error") p.drawEllipse(QPointF(9.5, 13.8), 1.1, 1.1);
    return pixmap;
}

}  // namespace velko::statusapp::ui
