#pragma once
// Other programs' windows on an X11 desktop, read through EWMH: the window manager's client list
// ("_NET_CLIENT_LIST") with each window's process ("_NET_WM_PID"), title ("_NET_WM_NAME", else
// "WM_NAME"), rectangle (the client area, without the window manager's decorations) in root
// coordinates and hidden state ("_NET_WM_STATE_HIDDEN"),
// the active window ("_NET_ACTIVE_WINDOW") and the current desktop ("_NET_CURRENT_DESKTOP").
// On Wayland no other program's windows can be seen: there is no X server to ask (or only
// Xwayland's own), and the tray does without the badge.
//
// GUI thread: a snapshot is a few short round trips to the X server.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/collaboration/OfficeBackend.h"

namespace velko::statusapp {

struct SX11Window {
    uint32_t id = 0;
    int pid = 0;  // 0: not told
    std::string title;
    collab::SRect rect;  // client area, top-left root coordinates
    bool hidden = false;
    bool operator==(const SX11Window&) const = default;
};

struct SX11Snapshot {
    bool valid = false;  // false: no window manager list could be read
    std::vector<SX11Window> windows;
    uint32_t active = 0;
    uint32_t currentDesktop = 0;
    bool operator==(const SX11Snapshot&) const = default;
};

class CX11Windows {
public:
    // Connects to the display named by DISPLAY; Valid() tells whether that worked.
    CX11Windows();
    ~CX11Windows();
    CX11Windows(const CX11Windows&) = delete;
    CX11Windows& operator=(const CX11Windows&) = delete;

    bool Valid() const;
    SX11Snapshot Snapshot();

private:
    struct SConnection;
    std::unique_ptr<SConnection> m_Connection;
};

// The LibreOffice window of each document: a window whose title begins with the document's file
// name followed by " - " or " (" and names LibreOffice ("... - LibreOffice Writer"). A window
// goes to at most one document; documents sharing a file name (in different folders) cannot be
// told apart by title and get none.
std::map<std::string, SX11Window> MatchDocumentWindows(const std::vector<std::string>& documentPaths,
                                                       const std::vector<SX11Window>& windows);

}  // namespace velko::statusapp
