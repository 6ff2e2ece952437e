#pragma once
// Colours as hexadecimal text ("#rrggbb"), as the settings files and the branding hold them.
#include <QColor>
#include <QString>

namespace velko::ui {

// "#" and the red, green and blue components as two lower-case hexadecimal digits each; an
// empty text for an invalid colour.
QString HexadecimalValue(const QColor& color);
// A leading "#" is dropped and the rest read as a hexadecimal number (0 when it is not one);
// its low 24 bits give red, green and blue. Always a valid, opaque colour.
QColor ColorFromHexadecimalValue(const QString& text);

}  // namespace velko::ui
