#pragma once
// The tray's named images, drawn in code at any size (the SVG files under icons/ hold the same
// shapes for the icon theme; no SVG renderer is needed at run time). A name ending in "-w" is
// the white form for dark panels; "mini-error" keeps its red in both forms.
//
// Thread: the GUI thread (QPixmap).
#include <QPixmap>

#include <string>

namespace velko::statusapp::ui {

inline constexpr int kTrayImageSide = 19;  // points

// A transparent pixmap of side × side device-independent pixels; null for an unknown name.
QPixmap TrayImage(const std::string& name, int side = kTrayImageSide, qreal devicePixelRatio = 1.0);

}  // namespace velko::statusapp::ui
