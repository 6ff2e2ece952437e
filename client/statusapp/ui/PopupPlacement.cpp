/*
 * Pure geometry for popup windows: which screen area to use, and where a popup starts, rests and
 * leaves.
 */
#include "client/statusapp/ui/PopupPlacement.h"

#include "client/statusapp/ui/UserNotifications.h"

namespace velko::statusapp::ui {

QRect PopupScreenRect(const std::vector<SScreenInfo>& screens, int primaryIndex) {
    if (screens.size() > 1) {
        // Sizes are compared rather than rectangles; a panel on any edge makes the available size
        // smaller.
        for (const SScreenInfo& s : screens)
            if (s.available.size() != s.geometry.size()) return s.available;
    }
    if (primaryIndex < 0 || static_cast<size_t>(primaryIndex) >= screens.size()) return {};
    return screens[static_cast<size_t>(primaryIndex)].available;
}

// The right edge is x + width, because QRect::right() is one less. With a margin of 10, a popup
// 340 wide in an area 1920 wide from x = 0 rests at x = 1570.
QPoint PopupSlotOrigin(const QRect& area, const QSize& size, int yOffset) {
    return QPoint(area.x() + area.width() - size.width() - kPopupMargin, area.y() + kPopupMargin + yOffset);
}

QPoint PopupStartOrigin(const QRect& area, const QSize& size) {
    return QPoint(area.x() + area.width() - size.width() - kPopupMargin, area.y() - size.height() - 300);
}

QPoint PopupHiddenOrigin(const QRect& area, const QSize& size) {
    return QPoint(area.x() + area.width(), area.y() - size.height() - 300);
}

bool UseDesktopNotifications(const QString& platformName, bool forced) {
    return forced || platformName.startsWith("wayland");
}

}  // namespace velko::statusapp::ui
