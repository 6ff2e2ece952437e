/*
 * Checks CWindowFollower, which turns timed looks at an office window into what the lock badge
 * should do, and StackedJustAbove, which judges a stacking order. Small builders derive the looks
 * from one base rectangle, and a table feeds them to the follower in time order. What a step
 * should give depends on the looks before it, so the steps of a case cannot be reordered or run
 * alone. Times are plain numbers handed to Observe, so no test has to wait.
 */
#include "client/statusapp/locking/BadgeFollower.h"

#include <gtest/gtest.h>

#include <string>

namespace velko::statusapp::badge {
namespace {

const SRect kA{100, 80, 800, 500};

// A look that could be read. known is set explicitly because a default SWindowLook{} serves in the
// table as the window that cannot be read; the other flags keep their defaults, for which the
// table expects a visible badge and no restacking.
SWindowLook At(SRect rect) {
    SWindowLook look;
    look.known = true;
    look.rect = rect;
    return look;
}
// The button matters for a move: in the drag case the looks at 0.4 and 0.6 have equal rectangles,
// yet the badge stays away because the button is still down. A resize comes back after its still
// second even with the button held.
SWindowLook Held(SRect rect) {
    SWindowLook look = At(rect);
    look.buttonDown = true;
    return look;
}
// The rectangle stays at kA, so coming back from hidden is not mistaken for a move.
SWindowLook Minimised() {
    SWindowLook look = At(kA);
    look.hidden = true;
    return look;
}
SWindowLook Elsewhere() {
    SWindowLook look = At(kA);
    look.onCurrentDesktop = false;
    return look;
}
// With badgeAbove false a shown badge must be restacked; passing hidden as well proves that no
// restack is asked for while the badge is away.
SWindowLook Covered(bool hidden = false) {
    SWindowLook look = At(kA);
    look.badgeAbove = false;
    look.hidden = hidden;
    return look;
}
// Takes offsets: Moved(50, 0) is {150, 80, 800, 500}. The size is kept, so the follower must see a
// move and not a resize.
SRect Moved(double dx, double dy) { return {kA.x + dx, kA.y + dy, kA.width, kA.height}; }
// Takes the new size itself, not a difference, unlike Moved.
SRect Sized(double w, double h) { return {kA.x, kA.y, w, h}; }

// One look, the time it is taken at, and everything the follower must answer to it.
struct SLookStep {
    double at;
    SWindowLook look;
    bool visible;
    // Empty means that no new placement is wanted; a rectangle is the settled window the badge
    // must be placed beside.
    std::optional<SRect> place;
    bool restack;
    // What Motion() must return after this look, not before it.
    EMotion motion;
};

// Spells a step out for failure messages. The motion is passed separately because it is read from
// the follower and is not part of SFollowStep.
std::string Describe(const SFollowStep& s, EMotion motion) {
    std::string text = std::string("visible ") + (s.visible ? "1" : "0") + " restack " + (s.restack ? "1" : "0") +
                       " motion " + std::to_string(int(motion));
    if (s.place)
        text += " place " + std::to_string(s.place->x) + "," + std::to_string(s.place->y) + " " +
                std::to_string(s.place->width) + "x" + std::to_string(s.place->height);
    return text;
}

// The two motions end by different rules. A move ends at the first look with the button up and the
// same rectangle as the look before. A resize ends one second after its last change: changed at
// 0.5, it is still away at 1.4375 and back at 1.5. The resize cases use binary fractions such as
// 0.25 and 1.4375, which a double holds exactly, so the one second limit is hit without rounding.
TEST(BadgeFollower, WindowTrackingTable) {
    const struct {
        const char* label;
        std::vector<SLookStep> steps;
    } cases[] = {
        {"a steady window keeps the badge, nothing to place",
         {{0.0, At(kA), true, {}, false, EMotion::None}, {0.2, At(kA), true, {}, false, EMotion::None}}},
        {"raised over the badge: restacked, only while shown",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, Covered(), true, {}, true, EMotion::None},
          {0.4, Covered(true), false, {}, false, EMotion::None}}},
        {"minimised and back",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, Minimised(), false, {}, false, EMotion::None},
          {0.4, At(kA), true, {}, false, EMotion::None}}},
        {"on another desktop and back",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, Elsewhere(), false, {}, false, EMotion::None},
          {0.4, At(kA), true, {}, false, EMotion::None}}},
        {"dragged with the mouse: away until released over a still window",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, Held(Moved(50, 0)), false, {}, false, EMotion::Moving},
          {0.4, Held(Moved(80, 20)), false, {}, false, EMotion::Moving},
          {0.6, Held(Moved(80, 20)), false, {}, false, EMotion::Moving},
          {0.8, At(Moved(80, 20)), true, Moved(80, 20), false, EMotion::None},
          {1.0, At(Moved(80, 20)), true, {}, false, EMotion::None}}},
        {"released while still moving: back once the window stands",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, Held(Moved(10, 0)), false, {}, false, EMotion::Moving},
          {0.4, At(Moved(30, 0)), false, {}, false, EMotion::Moving},
          {0.6, At(Moved(30, 0)), true, Moved(30, 0), false, EMotion::None}}},
        {"moved without the mouse (keyboard, a program)",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, At(Moved(-40, 0)), false, {}, false, EMotion::Moving},
          {0.4, At(Moved(-40, 0)), true, Moved(-40, 0), false, EMotion::None}}},
        {"resized: back one second after the last change",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.25, Held(Sized(700, 500)), false, {}, false, EMotion::Resizing},
          {0.5, Held(Sized(600, 450)), false, {}, false, EMotion::Resizing},
          {1.25, At(Sized(600, 450)), false, {}, false, EMotion::Resizing},
          {1.4375, At(Sized(600, 450)), false, {}, false, EMotion::Resizing},
          {1.5, At(Sized(600, 450)), true, Sized(600, 450), false, EMotion::None}}},
        {"a resize held still for a second shows the badge, the next change hides it again",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.25, Held(Sized(700, 500)), false, {}, false, EMotion::Resizing},
          {1.25, Held(Sized(700, 500)), true, Sized(700, 500), false, EMotion::None},
          {1.5, Held(Sized(650, 500)), false, {}, false, EMotion::Resizing}}},
        {"resized from the top left corner (moved and sized) is a resize",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.25, At({90, 70, 810, 510}), false, {}, false, EMotion::Resizing},
          {0.5, At({80, 70, 820, 510}), false, {}, false, EMotion::Resizing},
          {1.375, At({80, 70, 820, 510}), false, {}, false, EMotion::Resizing},
          {1.5, At({80, 70, 820, 510}), true, SRect{80, 70, 820, 510}, false, EMotion::None}}},
        {"minimised right after a drag: placed, still hidden until restored",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, At(Moved(5, 5)), false, {}, false, EMotion::Moving},
          {0.4, [] { SWindowLook l = At(Moved(5, 5)); l.hidden = true; return l; }(), false, Moved(5, 5), false,
           EMotion::None},
          {0.6, At(Moved(5, 5)), true, {}, false, EMotion::None}}},
        {"a window that cannot be read changes nothing and starts afresh",
         {{0.0, At(kA), true, {}, false, EMotion::None},
          {0.2, Held(Moved(50, 0)), false, {}, false, EMotion::Moving},
          {0.4, SWindowLook{}, true, {}, false, EMotion::None},
          {0.6, At(Moved(90, 0)), true, {}, false, EMotion::None}}},
    };
    for (const auto& c : cases) {
        // A new follower for each case, as it remembers the last rectangle and motion and would
        // carry them into the next case.
        CWindowFollower follower;
        for (const auto& step : c.steps) {
            // Observe has to run before Motion() is read below, since it is the call that updates
            // the motion.
            const SFollowStep got = follower.Observe(step.look, step.at);
            const SFollowStep want{step.visible, step.place, step.restack};
            EXPECT_EQ(got, want) << c.label << " at " << step.at << ": got " << Describe(got, follower.Motion())
                                 << ", want " << Describe(want, step.motion);
            EXPECT_EQ(follower.Motion(), step.motion) << c.label << " at " << step.at;
        }
    }
}

// Uses a resize in progress, because that leaves both a remembered rectangle and a pending settle
// time for Reset to clear.
TEST(BadgeFollower, ResetForgetsTheLastRectangle) {
    CWindowFollower follower;
    follower.Observe(At(kA), 0);
    follower.Observe(At(Sized(300, 300)), 0.25);
    // The size changed at 0.25, so the wait ends at 0.25 + 1 = 1.25. This is an ASSERT because the
    // check after Reset proves nothing if no wait was pending.
    ASSERT_EQ(follower.SettlesAt(), std::optional<double>(1.25));
    follower.Reset();
    EXPECT_EQ(follower.SettlesAt(), std::nullopt);
    // Shown again elsewhere: the first look is only remembered.
    EXPECT_EQ(follower.Observe(At(Moved(300, 0)), 5.0), (SFollowStep{true, std::nullopt, false}));
    // Against a remembered rectangle the shift by 300 would have counted as motion.
    EXPECT_EQ(follower.Motion(), EMotion::None);
}

// The orders run from the bottom window to the top one. Windows in the last argument may stand
// between office and badge; any other window there makes the answer false. When either of the two
// is not listed the answer is true, so an incomplete list does not count as being covered.
TEST(BadgeFollower, StackedJustAboveTable) {
    const uint32_t office = 10, badge = 20, popover = 30, other = 40;
    const struct {
        const char* label;
        std::vector<uint32_t> order;
        bool expected;
    } cases[] = {
        {"directly above", {1, office, badge}, true},
        {"our popover between", {office, popover, badge, other}, true},
        {"another program's window between covers the badge",
         {office, other, badge}, false},
        {"office raised over the badge", {1, badge, office}, false},
        {"office raised, our popover above it", {badge, office, popover}, false},
        {"badge not listed yet", {office, other}, true},
        {"office not listed", {badge, other}, true},
        {"empty list", {}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(StackedJustAbove(c.order, office, badge, {popover}), c.expected) << c.label;
}

}  // namespace
}  // namespace velko::statusapp::badge
