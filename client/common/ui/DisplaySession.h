#pragma once
// Whether a program can show windows: Qt ends the process when no platform plugin can start, so
// the programs ask first and say what is missing instead.
#include <cstdlib>

namespace velko::ui {

// A display server is named (X11 or Wayland), or Qt is told which platform to use.
inline bool HasDisplaySession() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace velko::ui
