/*
 * Tells the badge how its office window stands on the X11 desktop, and asks the window manager to
 * put the badge back above it. Look collects its answers over the one connection opened at
 * construction, and a failed answer leaves its field at the default, except that an unknown
 * desktop counts as the current one. Without a valid connection or an office window, Look returns
 * a default result and RaiseAbove does nothing.
 */
#include "client/statusapp/locking/X11BadgeDesk.h"

#include "client/statusapp/locking/X11Ewmh.h"

namespace velko::statusapp {

namespace {
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;
// Left, middle and right button. The wheel arrives as buttons 4 and 5 and so does not count as a
// held button.
constexpr uint16_t kButtons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;
}  // namespace

struct CX11BadgeDesk::SConnection : SEwmhConnection {};

CX11BadgeDesk::CX11BadgeDesk() : m_Connection(std::make_unique<SConnection>()) {}

// Defined here because the header only declares SConnection, and unique_ptr needs the complete
// type to delete it.
CX11BadgeDesk::~CX11BadgeDesk() = default;

bool CX11BadgeDesk::Valid() const { return m_Connection->Valid(); }

badge::SWindowLook CX11BadgeDesk::Look(uint32_t office, uint32_t badgeWindow, const std::vector<uint32_t>& ours) {
    badge::SWindowLook look;
    if (!Valid() || office == 0) return look;
    SConnection& c = *m_Connection;
    // Every request first, then the answers: one round trip's wait rather than six.
    const auto geometryCookie = xcb_get_geometry(c.connection, office);
    // The geometry's own position is relative to the parent, often the window manager's frame. For
    // a frame at (100, 80) with the client at (2, 24) inside it, translating the client's (0, 0)
    // to the root gives (102, 104).
    const auto movedCookie = xcb_translate_coordinates(c.connection, office, c.root, 0, 0);
    const auto stateCookie = xcb_ewmh_get_wm_state(&c.ewmh, office);
    const auto desktopCookie = xcb_ewmh_get_wm_desktop(&c.ewmh, office);
    const auto currentCookie = xcb_ewmh_get_current_desktop(&c.ewmh, c.screen);
    const auto pointerCookie = xcb_query_pointer(c.connection, c.root);
    const auto stackingCookie = xcb_ewmh_get_client_list_stacking(&c.ewmh, c.screen);

    // Errors of these requests come back in their replies (and are dropped), never as events.
    auto* geometry = xcb_get_geometry_reply(c.connection, geometryCookie, nullptr);
    auto* moved = xcb_translate_coordinates_reply(c.connection, movedCookie, nullptr);
    // Size and position come from different replies. If either is missing, the rectangle stays
    // unknown.
    if (geometry && moved) {
        look.known = true;
        look.rect = {double(moved->dst_x), double(moved->dst_y), double(geometry->width), double(geometry->height)};
    }
    std::free(geometry);
    std::free(moved);

    xcb_ewmh_get_atoms_reply_t state;
    if (xcb_ewmh_get_wm_state_reply(&c.ewmh, stateCookie, &state, nullptr)) {
        for (uint32_t s = 0; s < state.atoms_len; ++s)
            if (state.atoms[s] == c.ewmh._NET_WM_STATE_HIDDEN) look.hidden = true;
        xcb_ewmh_get_atoms_reply_wipe(&state);
    }
    uint32_t desktop = kAllDesktops;
    uint32_t current = 0;
    const bool hasDesktop = xcb_ewmh_get_wm_desktop_reply(&c.ewmh, desktopCookie, &desktop, nullptr);
    const bool hasCurrent = xcb_ewmh_get_current_desktop_reply(&c.ewmh, currentCookie, &current, nullptr);
    // Only two known and different desktops hide the window: 2 against a current 0 gives false,
    // while a window on all desktops or a missing reply gives true.
    look.onCurrentDesktop = !hasDesktop || !hasCurrent || desktop == kAllDesktops || desktop == current;

    if (auto* pointer = xcb_query_pointer_reply(c.connection, pointerCookie, nullptr)) {
        look.buttonDown = (pointer->mask & kButtons) != 0;
        std::free(pointer);
    }
    xcb_ewmh_get_windows_reply_t stacking;
    if (xcb_ewmh_get_client_list_stacking_reply(&c.ewmh, stackingCookie, &stacking, nullptr)) {
        // Copied out before the wipe below frees the reply. EWMH lists the windows from bottom to
        // top.
        const std::vector<uint32_t> order(stacking.windows, stacking.windows + stacking.windows_len);
        look.badgeAbove = badge::StackedJustAbove(order, office, badgeWindow, ours);
        xcb_ewmh_get_windows_reply_wipe(&stacking);
    }
    return look;
}

void CX11BadgeDesk::RaiseAbove(uint32_t badgeWindow, uint32_t office) {
    if (!Valid() || badgeWindow == 0 || office == 0) return;
    SConnection& c = *m_Connection;
    // Sent as a pager would: window managers honour stacking requests from those.
    xcb_ewmh_request_restack_window(&c.ewmh, c.screen, badgeWindow, office, XCB_STACK_MODE_ABOVE);
    // xcb buffers requests, and no reply is awaited here that would push this one out.
    xcb_flush(c.connection);
}

}  // namespace velko::statusapp
