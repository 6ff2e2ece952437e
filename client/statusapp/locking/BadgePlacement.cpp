/*
 * Computes where the lock badge goes beside an office window, using plain arithmetic without any
 * state. A first position or the result of ProposedAfterMove is only a proposal:
 * CalculateNewPosition pulls it onto an edge of the window and then onto the screen. The edge it
 * returns is what ProposedAfterMove and PopoverEdge take as input later.
 */
#include "client/statusapp/locking/BadgePlacement.h"

#include <cmath>

namespace velko::statusapp::badge {

namespace {

double MaxX(const SRect& r) { return r.x + r.width; }
double MaxY(const SRect& r) { return r.y + r.height; }

}  // namespace

// Mirrors y and swaps which horizontal side the origin names: a window at y 80, 600 high, on a
// 1080 high screen gets 1080 - (80 + 600) = 400.
SRect ToBottomUp(const SRect& topDown, const SRect& primaryScreen) {
    const double flip = primaryScreen.y + primaryScreen.height;
    return {topDown.x, flip - (topDown.y + topDown.height), topDown.width, topDown.height};
}

SRect ToTopDown(const SRect& bottomUp, const SRect& primaryScreen) {
    // The flip is its own inverse.
    return ToBottomUp(bottomUp, primaryScreen);
}

SPoint FirstPositionInWindow(const SRect& office) { return {office.width, office.height / 1.5}; }

SPlacement CalculateNewPosition(SPoint proposed, const SRect& office, const SRect& screen, double width,
                                double height) {
    // The halves pass through float. For the default size 45 / 2 = 22.5 is held exactly; other
    // sizes may be rounded slightly.
    const double halfW = static_cast<float>(width / 2);
    const double halfH = static_cast<float>(height / 2);
    double x = proposed.x;
    double y = proposed.y;
    const double cx = x + halfW;
    const double cy = y + halfH;
    unsigned edge = kEdgeRight;
    bool moved = false;
    if (office.x > cx) {
        x = office.x - halfW;
        edge = kEdgeLeft;
        moved = true;
    } else if (cx > MaxX(office)) {
        x = MaxX(office) - halfW;
        edge = kEdgeRight;
        moved = true;
    }
    // Runs after the horizontal step and overwrites its edge, so at a corner both coordinates are
    // corrected but bottom or top is reported.
    if (office.y > cy) {
        y = office.y - halfH;
        edge = kEdgeBottom;
        moved = true;
    } else if (cy > MaxY(office)) {
        y = MaxY(office) - halfH;
        edge = kEdgeTop;
        moved = true;
    }
    if (!moved) {
        // Inside the window: the nearest edge, the best distance kept as a whole number.
        const double distances[] = {std::fabs(office.y - cy), std::fabs(MaxY(office) - cy), std::fabs(office.x - cx),
                                    std::fabs(MaxX(office) - cx)};
        const unsigned edges[] = {kEdgeBottom, kEdgeTop, kEdgeLeft, kEdgeRight};
        double best = std::trunc(distances[0]);
        edge = kEdgeBottom;
        for (int i = 1; i < 4; ++i) {
            // The strict comparison lets the earlier edge win a tie. As best is cut to a whole
            // number, a distance of 20.9 is kept as 20: a later 20.4 does not replace it, a 19.9
            // does.
            if (best > distances[i]) {
                best = std::trunc(distances[i]);
                edge = edges[i];
            }
        }
        switch (edge) {
            case kEdgeBottom: y = office.y - halfH; break;
            case kEdgeTop: y = MaxY(office) - halfH; break;
            case kEdgeLeft: x = office.x - halfW; break;
            default: x = MaxX(office) - halfW; break;
        }
    }
    // The clamp comes last and leaves edge as it is, so the badge may end up off the line of the
    // edge it is still attached to.
    if (x + width > MaxX(screen))
        x = MaxX(screen) - width;
    else if (x < screen.x)
        x = screen.x;
    if (y < screen.y)
        y = screen.y;
    else if (y + height > MaxY(screen))
        y = MaxY(screen) - height;
    return {{x, y}, edge};
}

SPoint ProposedAfterMove(unsigned edge, SPoint positionInWindow, const SRect& now, const SRect& old) {
    // Scales the offset with the window: 400 of 600 becomes 200 of 300. An old size of zero keeps
    // the offset and avoids a division by zero.
    const double fy = old.height != 0 ? positionInWindow.y * now.height / old.height : positionInWindow.y;
    const double fx = old.width != 0 ? positionInWindow.x * now.width / old.width : positionInWindow.x;
    switch (edge) {
        case kEdgeLeft: return {now.x + positionInWindow.x, now.y + fy};
        case kEdgeRight: return {now.x + now.width, now.y + fy};
        case kEdgeBottom: return {now.x + fx, now.y};
        default: return {now.x + fx, now.y + now.height};
    }
}

unsigned PopoverEdge(unsigned attachedEdge) {
    switch (attachedEdge) {
        case kEdgeLeft: return kEdgeRight;
        case kEdgeRight: return kEdgeLeft;
        case kEdgeBottom: return kEdgeTop;
        case kEdgeTop: return kEdgeBottom;
        default: return attachedEdge;
    }
}

// The slop is strict and holds for each axis alone; without a drag the positions are not looked
// at.
bool IsClick(bool dragged, SPoint origin, SPoint originAtMouseDown) {
    return !dragged ||
           (std::fabs(origin.x - originAtMouseDown.x) < kClickSlop && std::fabs(origin.y - originAtMouseDown.y) < kClickSlop);
}

SPoint UnlockAnimationTarget(const SRect& primaryScreenBottomUp) {
    return {primaryScreenBottomUp.width, primaryScreenBottomUp.height};
}

}  // namespace velko::statusapp::badge
