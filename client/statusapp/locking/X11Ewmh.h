#pragma once
// One xcb connection to the display DISPLAY names, with the window manager's EWMH atoms: what
// the badge's window queries share. Not ready without a display or without a window manager
// that publishes the atoms; the destructor closes what was opened.
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace velko::statusapp {

struct SEwmhConnection {
    SEwmhConnection();
    ~SEwmhConnection();
    SEwmhConnection(const SEwmhConnection&) = delete;
    SEwmhConnection& operator=(const SEwmhConnection&) = delete;

    bool Valid() const { return ewmhReady && !xcb_connection_has_error(connection); }

    xcb_connection_t* connection = nullptr;
    xcb_ewmh_connection_t ewmh{};
    bool ewmhReady = false;
    int screen = 0;
    xcb_window_t root = 0;
};

}  // namespace velko::statusapp
