/*
 * Checks the badge geometry with worked numbers: first placement, the edge and screen rules,
 * following a changed window, and the small helpers for coordinates, clicks, popovers and the
 * closing animation. Rectangles are bottom-up unless named topDown, so a larger y is higher. The
 * placement table proposes badge centres through Centred, because the edge rule compares the
 * centre and not the origin.
 */
#include "client/statusapp/locking/BadgePlacement.h"

#include <gtest/gtest.h>

namespace velko::statusapp::badge {
namespace {

const SRect kScreen{0, 0, 1920, 1080};
// Spans x 100 to 1100 and y 100 to 700; the distances in the tables below are measured from these
// four lines.
const SRect kOffice{100, 100, 1000, 600};

// The origin whose badge centre is at (cx, cy).
SPoint Centred(double cx, double cy) { return {cx - kBadgeSize / 2, cy - kBadgeSize / 2}; }

std::string Show(const SPlacement& p) {
    return "(" + std::to_string(p.origin.x) + ", " + std::to_string(p.origin.y) + ") edge " + std::to_string(p.edge);
}

// The proposal is (1100, 500), so the centre at 1122.5 lies right of the window and x is pulled
// back to 1077.5. The centre's y, 522.5, is within the window's height and y stays.
TEST(BadgePlacement, FirstPlacementBesideA1000By600WindowSitsOnTheRightEdge400Up) {
    const SPoint inWindow = FirstPositionInWindow(kOffice);
    EXPECT_EQ(inWindow, (SPoint{1000, 400}));
    const SPlacement p =
        CalculateNewPosition({kOffice.x + inWindow.x, kOffice.y + inWindow.y}, kOffice, kScreen);
    // Centred on the right edge, lower edge 400 above the window's bottom.
    EXPECT_EQ(p, (SPlacement{{1100 - 22.5, 500}, kEdgeRight})) << Show(p);
}

// The office and screen vary by row because some rules need special shapes: a window 400 wide and
// 1000 high to make left and right the nearest equal pair, one 21 high for the whole-number rule,
// and windows touching the screen's border for the clamps.
TEST(BadgePlacement, NewPositionRuleTable) {
    const struct {
        const char* label;
        SPoint proposed;
        SRect office;
        SRect screen;
        SPlacement expected;
    } cases[] = {
        // The centre inside the window snaps to the nearest edge.
        {"nearest bottom", Centred(400, 150), kOffice, kScreen, {{377.5, 77.5}, kEdgeBottom}},
        {"nearest top", Centred(400, 680), kOffice, kScreen, {{377.5, 677.5}, kEdgeTop}},
        {"nearest left", Centred(130, 400), kOffice, kScreen, {{77.5, 377.5}, kEdgeLeft}},
        {"nearest right", Centred(1080, 400), kOffice, kScreen, {{1077.5, 377.5}, kEdgeRight}},
        // Ties: bottom over top, top over left, left over right.
        {"tie bottom and top", Centred(600, 400), kOffice, kScreen, {{577.5, 77.5}, kEdgeBottom}},
        {"tie top and left", Centred(150, 650), kOffice, kScreen, {{127.5, 677.5}, kEdgeTop}},
        {"tie left and right", Centred(300, 600), {100, 100, 400, 1000}, kScreen, {{77.5, 577.5}, kEdgeLeft}},
        // The best distance is kept as a whole number: 10.7 to the bottom beats 10.3 to the top.
        {"whole-number best", Centred(50, 10.7), {0, 0, 100, 21}, {-500, -500, 3000, 3000}, {{27.5, -22.5}, kEdgeBottom}},
        // The centre outside: pulled onto the edge; at a corner the vertical step names the edge.
        {"outside right", Centred(1200, 400), kOffice, kScreen, {{1077.5, 377.5}, kEdgeRight}},
        {"outside left", Centred(50, 400), kOffice, kScreen, {{77.5, 377.5}, kEdgeLeft}},
        {"outside top", Centred(500, 800), kOffice, kScreen, {{477.5, 677.5}, kEdgeTop}},
        {"outside bottom", Centred(500, 50), kOffice, kScreen, {{477.5, 77.5}, kEdgeBottom}},
        {"outside bottom left corner", Centred(22.5, 22.5), kOffice, kScreen, {{77.5, 77.5}, kEdgeBottom}},
        {"outside top right corner", Centred(1300, 900), kOffice, kScreen, {{1077.5, 677.5}, kEdgeTop}},
        // Kept fully on the screen, at each of its edges.
        {"clamped at the screen's right", Centred(1950, 400), {1500, 100, 420, 600}, kScreen, {{1875, 377.5}, kEdgeRight}},
        {"clamped at the screen's left", Centred(-50, 400), {0, 100, 500, 600}, kScreen, {{0, 377.5}, kEdgeLeft}},
        {"clamped at the screen's bottom", Centred(300, -50), {100, 0, 500, 600}, kScreen, {{277.5, 0}, kEdgeBottom}},
        {"clamped at the screen's top", Centred(300, 1100), {100, 500, 500, 580}, kScreen, {{277.5, 1035}, kEdgeTop}},
        {"clamped at a second screen's left", Centred(1900, 400), {1920, 100, 500, 600}, {1920, 0, 1280, 1024},
         {{1920, 377.5}, kEdgeLeft}},
    };
    for (const auto& c : cases) {
        const SPlacement p = CalculateNewPosition(c.proposed, c.office, c.screen);
        // A tolerance is used because proposals such as 10.7 - 22.5 are not exact in a double; the
        // edge below must match exactly.
        EXPECT_NEAR(p.origin.x, c.expected.origin.x, 1e-9) << c.label << ": " << Show(p);
        EXPECT_NEAR(p.origin.y, c.expected.origin.y, 1e-9) << c.label << ": " << Show(p);
        EXPECT_EQ(p.edge, c.expected.edge) << c.label << ": " << Show(p);
    }
}

// The window shrinks to half in both directions, so offsets along the attached edge halve: on the
// right edge 400 becomes 200 and y is 50 + 200 = 250. The left case keeps its sideways offset of
// -22.5 unscaled, giving 200 - 22.5 = 177.5.
TEST(BadgePlacement, MovedWindowKeepsTheFractionAlongTheAttachedEdge) {
    const SRect old = kOffice;
    const SRect now{200, 50, 500, 300};
    const struct {
        unsigned edge;
        SPoint inWindow;
        SPoint expected;
    } cases[] = {
        {kEdgeRight, {1000, 400}, {700, 250}},
        {kEdgeLeft, {-22.5, 300}, {177.5, 200}},
        {kEdgeBottom, {500, -22.5}, {450, 50}},
        {kEdgeTop, {500, 577.5}, {450, 350}},
    };
    for (const auto& c : cases) EXPECT_EQ(ProposedAfterMove(c.edge, c.inWindow, now, old), c.expected) << c.edge;
}

TEST(BadgePlacement, CoordinatesClicksPopoversAndTheUnlockTarget) {
    const SRect primary{0, 0, 1920, 1080};
    const SRect topDown{100, 80, 1000, 600};
    // The window's bottom is at 80 + 600 = 680 from the top, which leaves 1080 - 680 = 400 below
    // it.
    EXPECT_EQ(ToBottomUp(topDown, primary), (SRect{100, 400, 1000, 600}));
    EXPECT_EQ(ToTopDown(ToBottomUp(topDown, primary), primary), topDown);

    // All rows are measured from (100, 100). Without a drag even (500, 500) is a click; after a
    // drag 6.9 on both axes still is one, while exactly 7 on a single axis is not.
    const struct {
        bool dragged;
        SPoint origin;
        bool click;
    } clicks[] = {
        {false, {500, 500}, true}, {true, {106.9, 93.1}, true}, {true, {107, 100}, false},
        {true, {100, 93}, false},   {true, {100, 100}, true},
    };
    for (const auto& c : clicks)
        EXPECT_EQ(IsClick(c.dragged, c.origin, {100, 100}), c.click) << c.origin.x << "," << c.origin.y;

    EXPECT_EQ(PopoverEdge(kEdgeLeft), kEdgeRight);
    EXPECT_EQ(PopoverEdge(kEdgeRight), kEdgeLeft);
    EXPECT_EQ(PopoverEdge(kEdgeBottom), kEdgeTop);
    EXPECT_EQ(PopoverEdge(kEdgeTop), kEdgeBottom);
    // A value that is no edge comes back unchanged.
    EXPECT_EQ(PopoverEdge(9), 9u);
    EXPECT_EQ(UnlockAnimationTarget(primary), (SPoint{1920, 1080}));
}

}  // namespace
}  // namespace velko::statusapp::badge
