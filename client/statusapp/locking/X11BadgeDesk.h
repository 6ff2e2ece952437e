#pragma once
// The lock badge's look at an X11 desktop through EWMH: the office window's client area in root
// coordinates, its hidden state ("_NET_WM_STATE_HIDDEN"), whether its desktop ("_NET_WM_DESKTOP")
// is the current one ("_NET_CURRENT_DESKTOP"), whether a mouse button is held, and whether the
// badge is stacked just above it ("_NET_CLIENT_LIST_STACKING"). The badge is put back above the
// office window by a "_NET_RESTACK_WINDOW" request to the window manager, which keeps the
// stacking order; a window that does not exist (a document without a window found) reads as
// unknown.
//
// GUI thread: a look is a few short round trips to the X server.
#include <memory>

#include "client/statusapp/locking/BadgeFollower.h"

namespace velko::statusapp {

class CX11BadgeDesk : public badge::IBadgeDesk {
public:
    // Connects to the display named by DISPLAY; Valid() tells whether that worked.
    CX11BadgeDesk();
    ~CX11BadgeDesk() override;
    CX11BadgeDesk(const CX11BadgeDesk&) = delete;
    CX11BadgeDesk& operator=(const CX11BadgeDesk&) = delete;

    bool Valid() const;
    badge::SWindowLook Look(uint32_t office, uint32_t badge, const std::vector<uint32_t>& ours) override;
    void RaiseAbove(uint32_t badge, uint32_t office) override;

private:
    struct SConnection;
    std::unique_ptr<SConnection> m_Connection;
};

}  // namespace velko::statusapp
