#pragma once
// Where the lock badge sits beside an office window: pure geometry, no window system.
//
// Rectangles here are in screen coordinates with the origin at the bottom left and y growing
// upwards (the badge's rules speak of bottom and top edges in that sense); ToBottomUp and
// ToTopDown convert the window system's top-left coordinates against the primary screen.
#include "client/collaboration/OfficeBackend.h"

namespace velko::statusapp::badge {

using collab::SRect;

struct SPoint {
    double x = 0, y = 0;
    bool operator==(const SPoint&) const = default;
};

// The office window's edge the badge is attached to.
enum EEdge : unsigned { kEdgeLeft = 0, kEdgeBottom = 1, kEdgeRight = 2, kEdgeTop = 3 };

inline constexpr double kBadgeSize = 45;
// A mouse release this close (points, in x and in y) to where the badge was at mouse down is a click.
inline constexpr double kClickSlop = 7;

struct SPlacement {
    SPoint origin;
    unsigned edge = kEdgeRight;
    bool operator==(const SPlacement&) const = default;
};

// Top-left window-system rectangle <-> bottom-up rectangle, both against the primary screen
// (top-left coordinates of the virtual screen).
SRect ToBottomUp(const SRect& topDown, const SRect& primaryScreen);
SRect ToTopDown(const SRect& bottomUp, const SRect& primaryScreen);

// The badge's place relative to a window it has never been placed beside: on the right edge,
// two thirds up.
SPoint FirstPositionInWindow(const SRect& office);

// The new-position rule: a proposed badge origin is pulled onto the office window's edges (onto
// the nearest edge when its centre lies inside the window; equal distances keep bottom over top,
// then top over left, left over right), then kept fully on the screen.
SPlacement CalculateNewPosition(SPoint proposed, const SRect& office, const SRect& screen,
                                double width = kBadgeSize, double height = kBadgeSize);

// The proposed origin after the office window moved or was resized from old to now: the same
// fraction along the edge the badge is attached to.
SPoint ProposedAfterMove(unsigned edge, SPoint positionInWindow, const SRect& now, const SRect& old);

// The popovers open on the edge opposite the attached one, away from the office window.
unsigned PopoverEdge(unsigned attachedEdge);

// Whether a mouse release is a click: no drag, or the badge within kClickSlop of its origin at
// mouse down.
bool IsClick(bool dragged, SPoint origin, SPoint originAtMouseDown);

// Where the closing badge slides to: the primary screen's top right corner.
SPoint UnlockAnimationTarget(const SRect& primaryScreenBottomUp);

}  // namespace velko::statusapp::badge
