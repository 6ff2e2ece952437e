#pragma once
// The support sheet's line icons and the update notice's picture, drawn here (no artwork files):
// "3048_phone", "3044_letter", "3045_globe", "3046_lightbulb", "3047_question" and
// "update_available", each with "_w" (white ink, for a dark appearance) or "_b" (dark ink, for a
// light one).
//
// GUI thread (QPixmap).
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace velko::ui {

// The icon of that name at side × side points; null for an unknown name or a side below 1.
QPixmap SupportImage(const QString& name, int side = 20, qreal devicePixelRatio = 1.0);
// Every name SupportImage draws.
QStringList SupportImageNames();

}  // namespace velko::ui
