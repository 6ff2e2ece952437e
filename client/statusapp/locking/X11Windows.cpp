/*
 * Lists the desktop's windows through EWMH and finds which of them show given LibreOffice
 * documents. Snapshot needs a valid connection and the window manager's client list, and other
 * failed answers only leave their fields at the defaults. MatchDocumentWindows uses no connection:
 * it compares titles with file names and leaves a document out when the name is ambiguous.
 */
#include "client/statusapp/locking/X11Windows.h"

#include <cstring>

#include "client/statusapp/locking/X11Ewmh.h"

namespace velko::statusapp {

struct CX11Windows::SConnection : SEwmhConnection {};

CX11Windows::CX11Windows() : m_Connection(std::make_unique<SConnection>()) {}

CX11Windows::~CX11Windows() = default;

bool CX11Windows::Valid() const { return m_Connection->Valid(); }

SX11Snapshot CX11Windows::Snapshot() {
    SX11Snapshot snapshot;
    if (!Valid()) return snapshot;
    SConnection& c = *m_Connection;
    xcb_ewmh_get_windows_reply_t list;
    // Without the client list the snapshot stays marked invalid, which differs from a valid one
    // with no windows.
    if (!xcb_ewmh_get_client_list_reply(&c.ewmh, xcb_ewmh_get_client_list(&c.ewmh, c.screen), &list, nullptr))
        return snapshot;
    snapshot.valid = true;
    xcb_window_t active = 0;
    if (xcb_ewmh_get_active_window_reply(&c.ewmh, xcb_ewmh_get_active_window(&c.ewmh, c.screen), &active, nullptr))
        snapshot.active = active;
    uint32_t desktop = 0;
    if (xcb_ewmh_get_current_desktop_reply(&c.ewmh, xcb_ewmh_get_current_desktop(&c.ewmh, c.screen), &desktop, nullptr))
        snapshot.currentDesktop = desktop;

    // A window may close between the list and these queries. Its requests then fail and it is
    // still added, with its id and whatever was answered. Each query waits for its reply, so the
    // time taken grows with the number of windows.
    for (uint32_t i = 0; i < list.windows_len; ++i) {
        const xcb_window_t id = list.windows[i];
        SX11Window window;
        window.id = id;
        uint32_t pid = 0;
        if (xcb_ewmh_get_wm_pid_reply(&c.ewmh, xcb_ewmh_get_wm_pid(&c.ewmh, id), &pid, nullptr))
            window.pid = static_cast<int>(pid);
        xcb_ewmh_get_utf8_strings_reply_t name;
        if (xcb_ewmh_get_wm_name_reply(&c.ewmh, xcb_ewmh_get_wm_name(&c.ewmh, id), &name, nullptr)) {
            window.title.assign(name.strings, name.strings_len);
            xcb_ewmh_get_utf8_strings_reply_wipe(&name);
        } else if (auto* reply = xcb_get_property_reply(
                       c.connection,
                       xcb_get_property(c.connection, 0, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024), nullptr)) {
            window.title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                                static_cast<size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        xcb_ewmh_get_atoms_reply_t state;
        if (xcb_ewmh_get_wm_state_reply(&c.ewmh, xcb_ewmh_get_wm_state(&c.ewmh, id), &state, nullptr)) {
            for (uint32_t s = 0; s < state.atoms_len; ++s)
                if (state.atoms[s] == c.ewmh._NET_WM_STATE_HIDDEN) window.hidden = true;
            xcb_ewmh_get_atoms_reply_wipe(&state);
        }
        if (auto* geometry = xcb_get_geometry_reply(c.connection, xcb_get_geometry(c.connection, id), nullptr)) {
            if (auto* moved = xcb_translate_coordinates_reply(
                    c.connection, xcb_translate_coordinates(c.connection, id, c.root, 0, 0), nullptr)) {
                window.rect = {double(moved->dst_x), double(moved->dst_y), double(geometry->width),
                               double(geometry->height)};
                std::free(moved);
            }
            std::free(geometry);
        }
        snapshot.windows.push_back(std::move(window));
    }
    xcb_ewmh_get_windows_reply_wipe(&list);
    return snapshot;
}

namespace {

std::string WindowFileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool TitleNamesDocument(const std::string& title, const std::string& name) {
    if (name.empty() || title.size() <= name.size() || title.compare(0, name.size(), name) != 0) return false;
    const std::string rest = title.substr(name.size());
    if (rest.compare(0, 3, " - ") != 0 && rest.compare(0, 2, " (") != 0) return false;
    return rest.find(" - LibreOffice") != std::string::npos;
}

}  // namespace

std::map<std::string, SX11Window> MatchDocumentWindows(const std::vector<std::string>& documentPaths,
                                                       const std::vector<SX11Window>& windows) {
    // Titles carry no folder, so "/x/a.odt" and "/y/a.odt" cannot be told apart: the name counts
    // two and neither is matched. A path given twice is left out likewise.
    std::map<std::string, int> sameName;
    for (const auto& path : documentPaths) ++sameName[WindowFileName(path)];
    std::map<std::string, SX11Window> matched;
    // Keeps a window from going to two documents. "a - b - LibreOffice Writer" fits both the name
    // "a" and the name "a - b", and the document listed first gets it.
    std::vector<bool> taken(windows.size(), false);
    for (const auto& path : documentPaths) {
        const std::string name = WindowFileName(path);
        if (sameName[name] != 1) continue;
        for (size_t i = 0; i < windows.size(); ++i) {
            if (taken[i] || !TitleNamesDocument(windows[i].title, name)) continue;
            taken[i] = true;
            matched.emplace(path, windows[i]);
            break;
        }
    }
    return matched;
}

}  // namespace velko::statusapp
