#pragma once
// How the lock badge keeps to its office window between the smart lock's own updates: hidden
// while that window is minimised, on another desktop, being dragged or being resized; back at its
// kept relative place when the drag ends (the mouse released over a still window) or one second
// after the last size change; and restacked when the office window was raised over it.
//
// Pure decisions over looks at the desktop (SWindowLook), taken by the badge window on the
// loop's clock; the desktop itself is read elsewhere (X11BadgeDesk.h).
#include <cstdint>
#include <optional>
#include <vector>

#include "client/collaboration/OfficeBackend.h"

namespace velko::statusapp::badge {

using collab::SRect;

// One look at the office window and the badge beside it.
struct SWindowLook {
    bool known = false;  // false: the window could not be read (gone, or not a real window)
    SRect rect;          // the client area, top-left window-system coordinates
    bool hidden = false;  // minimised
    bool onCurrentDesktop = true;
    bool buttonDown = false;  // a mouse button is held: a drag may still go on
    bool badgeAbove = true;   // nothing but our own windows between the office window and the badge
};

enum class EMotion { None, Moving, Resizing };

struct SFollowStep {
    bool visible = true;         // the badge may show
    std::optional<SRect> place;  // place the badge against this office rectangle now
    bool restack = false;        // order the badge just above the office window
    bool operator==(const SFollowStep&) const = default;
};

class CWindowFollower {
public:
    // The badge comes back this long after the last size change seen.
    static constexpr double kResizeSettleSeconds = 1.0;

    SFollowStep Observe(const SWindowLook& look, double now);
    // Forgets the window's last rectangle (the badge was hidden by its smart lock, or follows
    // another window): the next look starts afresh.
    void Reset();
    EMotion Motion() const { return m_Motion; }
    // When a resize settles (the badge should look again then); nullopt when not resizing.
    std::optional<double> SettlesAt() const;

private:
    std::optional<SRect> m_Last;
    EMotion m_Motion = EMotion::None;
    double m_SettleAt = 0;
};

// The desktop the badge looks at: its office window and the stacking order.
class IBadgeDesk {
public:
    virtual ~IBadgeDesk() = default;
    // office: the office window; badge: the badge's own window; ours: our other windows (popovers).
    virtual SWindowLook Look(uint32_t office, uint32_t badge, const std::vector<uint32_t>& ours) = 0;
    // Orders the badge just above the office window.
    virtual void RaiseAbove(uint32_t badge, uint32_t office) = 0;
};

// Whether the badge sits directly above the office window in a bottom-to-top stacking order,
// where windows of ours between them do not count. True when either is not in the list: then
// there is nothing to put right.
bool StackedJustAbove(const std::vector<uint32_t>& bottomToTop, uint32_t office, uint32_t badge,
                      const std::vector<uint32_t>& ours);

}  // namespace velko::statusapp::badge
