/*
 * Draws a fixed set of line icons in code, each in white or dark ink. SupportImage accepts only
 * names from SupportImageNames, which makes two from each entry of kBases; it then cuts off the
 * ink suffix, scales a painter to the 20-unit grid and lets Draw add the strokes. A new picture
 * needs both an entry in kBases and a branch in Draw: without the entry its name is refused,
 * without the branch the pixmap stays transparent.
 */
#include "client/common/ui/SupportImages.h"

#include <QPainter>
#include <QPainterPath>

namespace velko::ui {

namespace {

const char* const kBases[] = {"3048_phone", "3044_letter", "3045_globe", "3046_lightbulb", "3047_question",
                              "update_available"};

// Laid out on a 20-point grid, strokes 1.6 wide with round ends, as the tray's status images.
void Draw(QPainter& p, const QString& base) {
    if (base == "3048_phone") {
        p.drawRoundedRect(QRectF(6, 2, 8, 16), 2, 2);
        p.drawLine(QPointF(9, 15), QPointF(11, 15));
    } else if (base == "3044_letter") {
        p.drawRoundedRect(QRectF(2.5, 5, 15, 10.5), 1.2, 1.2);
        QPainterPath flap;
        flap.moveTo(3, 5.8);
        flap.lineTo(10, 11);
        flap.lineTo(17, 5.8);
        p.drawPath(flap);
    } else if (base == "3045_globe") {
        p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
        p.drawEllipse(QPointF(10, 10), 3.3, 7.5);
        p.drawLine(QPointF(2.5, 10), QPointF(17.5, 10));
        p.drawLine(QPointF(4, 6), QPointF(16, 6));
        p.drawLine(QPointF(4, 14), QPointF(16, 14));
    } else if (base == "3046_lightbulb") {
        QPainterPath bulb;
        bulb.moveTo(7.6, 13.2);
        bulb.cubicTo(7.4, 11.6, 4.6, 10.4, 4.6, 7.6);
        bulb.cubicTo(4.6, 4.6, 7.0, 2.2, 10, 2.2);
        bulb.cubicTo(13.0, 2.2, 15.4, 4.6, 15.4, 7.6);
        bulb.cubicTo(15.4, 10.4, 12.6, 11.6, 12.4, 13.2);
        bulb.closeSubpath();
        p.drawPath(bulb);
        p.drawLine(QPointF(7.8, 15.4), QPointF(12.2, 15.4));
        p.drawLine(QPointF(8.8, 17.6), QPointF(11.2, 17.6));
    } else if (base == "3047_question") {
        p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
        QPainterPath mark;
        mark.moveTo(7.4, 7.8);
        mark.cubicTo(7.4, 6.2, 8.6, 5.2, 10, 5.2);
        mark.cubicTo(11.5, 5.2, 12.6, 6.2, 12.6, 7.6);
        mark.cubicTo(12.6, 9.4, 10, 9.6, 10, 11.6);
        p.drawPath(mark);
        // A point drawn with the round-capped pen comes out as a dot as wide as the stroke.
        p.drawPoint(QPointF(10, 14.4));
    } else if (base == "update_available") {
        p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
        p.drawLine(QPointF(10, 5.5), QPointF(10, 13.5));
        QPainterPath head;
        head.moveTo(6.6, 10.4);
        head.lineTo(10, 13.8);
        head.lineTo(13.4, 10.4);
        p.drawPath(head);
    }
}

}  // namespace

QStringList SupportImageNames() {
    QStringList names;
    for (const char* base : kBases) {
        names << QString::fromLatin1(base) + "_w" << QString::fromLatin1(base) + "_b";
    }
    return names;
}

QPixmap SupportImage(const QString& name, int side, qreal devicePixelRatio) {
    // The exact match also ensures that the name ends in a two-character suffix, which is cut off
    // below.
    if (side < 1 || devicePixelRatio <= 0 || !SupportImageNames().contains(name)) return {};
    const bool white = name.endsWith(QStringLiteral("_w"));
    const QString base = name.left(name.size() - 2);
    // Side 20 at ratio 2 gives 40 × 40 pixels, while the painter still works in 20 points.
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Scales the pen too: at side 40 the factor is 2 and a stroke is 3.2 points wide.
    p.scale(side / 20.0, side / 20.0);
    const QColor ink = white ? QColor(Qt::white) : QColor(0x30, 0x30, 0x30);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    Draw(p, base);
    return pixmap;
}

}  // namespace velko::ui
