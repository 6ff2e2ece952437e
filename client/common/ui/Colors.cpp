#include "client/common/ui/Colors.h"

namespace velko::ui {

QString HexadecimalValue(const QColor& color) {
    if (!color.isValid()) return {};
    const QColor rgb = color.toRgb();
    // Scaled just below 256 and truncated, so 1.0 maps to ff and each step gets an equal share.
    auto component = [](float value) {
        return QStringLiteral("%1").arg(static_cast<int>(value * 255.99998474121094), 2, 16, QLatin1Char('0'));
    };
    return QLatin1Char('#') + component(rgb.redF()) + component(rgb.greenF()) + component(rgb.blueF());
}

QColor ColorFromHexadecimalValue(const QString& text) {
    QString digits = text.startsWith(QLatin1Char('#')) ? text.mid(1) : text;
    bool ok = false;
    unsigned long long value = digits.toULongLong(&ok, 16);
    if (!ok) value = 0;
    return QColor::fromRgb(static_cast<int>((value >> 16) & 255), static_cast<int>((value >> 8) & 255),
                           static_cast<int>(value & 255));
}

}  // namespace velko::ui
