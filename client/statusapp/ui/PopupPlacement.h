#pragma once
// Where popup windows go: the top-right corner of the available area (without panels), 10
// points from its edges and from each other; a popup slides down into its slot from above the
// screen and leaves past the top-right corner. Qt's coordinates (origin top-left).
//
// Any thread; pure functions.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <vector>

namespace velko::statusapp::ui {

struct SScreenInfo {
    QRect geometry;
    QRect available;
};

// With more than one screen, the available area of the first screen whose available area
// differs in size from its geometry (the one with the panel); else, or when none differs, the
// primary screen's (primaryIndex; out of range gives an empty rectangle).
QRect PopupScreenRect(const std::vector<SScreenInfo>& screens, int primaryIndex);

// The slot of a popup yOffset points below the first one.
QPoint PopupSlotOrigin(const QRect& area, const QSize& size, int yOffset);
// Where a popup starts its slide: at its slot's x, 300 points above the area's top edge.
QPoint PopupStartOrigin(const QRect& area, const QSize& size);
// Where a hiding popup slides to: past the area's top-right corner.
QPoint PopupHiddenOrigin(const QRect& area, const QSize& size);

// Windows cannot be placed where the platform decides their position (Wayland): popups become
// desktop notifications there, or everywhere when forced.
bool UseDesktopNotifications(const QString& platformName, bool forced);

}  // namespace velko::statusapp::ui
