/*
 * Opens the connection in steps and stops at the first failure, with ewmhReady set only after the
 * atoms arrived, so the destructor can undo just the steps that were done.
 */
#include "client/statusapp/locking/X11Ewmh.h"

#include <cstdlib>

namespace velko::statusapp {

SEwmhConnection::SEwmhConnection() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    connection = xcb_connect(nullptr, &screen);
    if (!connection || xcb_connection_has_error(connection)) return;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection, &ewmh);
    if (!cookies || !xcb_ewmh_init_atoms_replies(&ewmh, cookies, nullptr)) return;
    ewmhReady = true;
    root = ewmh.screens[screen]->root;
}

SEwmhConnection::~SEwmhConnection() {
    if (ewmhReady) xcb_ewmh_connection_wipe(&ewmh);
    // A connection in error must be released too.
    if (connection) xcb_disconnect(connection);
}

}  // namespace velko::statusapp
