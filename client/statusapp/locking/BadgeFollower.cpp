/*
 * Decides from successive looks at the office window when the badge hides, returns to its place or
 * is restacked. Observe compares each look with the last rectangle and keeps a motion state
 * between calls, so looks must arrive in time order on one clock.
 */
#include "client/statusapp/locking/BadgeFollower.h"

#include <algorithm>

namespace velko::statusapp::badge {

SFollowStep CWindowFollower::Observe(const SWindowLook& look, double now) {
    SFollowStep step;
    if (!look.known) {
        // Nothing to follow: the smart lock's own updates place the badge.
        Reset();
        return step;
    }
    bool changed = false;
    if (m_Last) {
        const bool resized = look.rect.width != m_Last->width || look.rect.height != m_Last->height;
        const bool moved = look.rect.x != m_Last->x || look.rect.y != m_Last->y;
        changed = resized || moved;
        // Once resizing, a mere move counts as part of it and postpones the settling too. A change
        // seen at 10.0 settles at 11.0; another at 10.5 moves that to 11.5.
        if (resized || (moved && m_Motion == EMotion::Resizing)) {
            m_Motion = EMotion::Resizing;
            m_SettleAt = now + kResizeSettleSeconds;
        } else if (moved) {
            m_Motion = EMotion::Moving;
        }
    }
    m_Last = look.rect;

    if (m_Motion == EMotion::Moving && !changed && !look.buttonDown) {
        // Released over a still window: back at the kept place.
        m_Motion = EMotion::None;
        step.place = look.rect;
    } else if (m_Motion == EMotion::Resizing && now >= m_SettleAt) {
        m_Motion = EMotion::None;
        step.place = look.rect;
    }
    // Evaluated after the motion may have ended above, so the step that places the badge can also
    // show it.
    step.visible = m_Motion == EMotion::None && !look.hidden && look.onCurrentDesktop;
    step.restack = step.visible && !look.badgeAbove;
    return step;
}

void CWindowFollower::Reset() {
    m_Last.reset();
    m_Motion = EMotion::None;
    m_SettleAt = 0;
}

std::optional<double> CWindowFollower::SettlesAt() const {
    if (m_Motion != EMotion::Resizing) return std::nullopt;
    return m_SettleAt;
}

bool StackedJustAbove(const std::vector<uint32_t>& bottomToTop, uint32_t office, uint32_t badge,
                      const std::vector<uint32_t>& ours) {
    const auto officeAt = std::find(bottomToTop.begin(), bottomToTop.end(), office);
    const auto badgeAt = std::find(bottomToTop.begin(), bottomToTop.end(), badge);
    if (officeAt == bottomToTop.end() || badgeAt == bottomToTop.end()) return true;
    if (badgeAt < officeAt) return false;
    // Adjacent windows leave an empty range, which counts as stacked correctly.
    return std::all_of(officeAt + 1, badgeAt,
                       [&](uint32_t id) { return std::find(ours.begin(), ours.end(), id) != ours.end(); });
}

}  // namespace velko::statusapp::badge
