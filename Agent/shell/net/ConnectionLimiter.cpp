/*
 * Counts the same bytes twice: in a ring of 5-second slots, from which speed and peak are
 * computed, and in a window that is weighed against the limit. The speed is recomputed only once
 * the current slot has ended; until then callers get the stored figure.
 */
#include "Agent/shell/net/ConnectionLimiter.h"

#include <cmath>

#include "platform/clock/Clock.h"

namespace velko {

namespace {
int64_t WholeSeconds(double now) { return int64_t(std::floor(now)); }
}  // namespace

void CConnectionLimiter::AddBytesTransfered(uint32_t n) { AddBytesTransfered(n, platform::Clock().Now()); }

void CConnectionLimiter::AddBytesTransfered(uint32_t n, double nowSeconds) {
    m_WindowBytes += n;
    int64_t now = WholeSeconds(nowSeconds);
    if (now < m_SlotEnd[m_CurrentSlot]) {
        m_SlotBytes[m_CurrentSlot] += n;
        return;
    }
    // Must come before the ring moves on, because the speed is counted back from the current
    // slot's end.
    ComputeSpeed(now);
    m_CurrentSlot = (m_CurrentSlot + 1) % kSlotCount;
    // Slots end on multiples of 5 seconds; the modulo of a negative time still rounds down.
    int64_t rem = ((now % kSlotSeconds) + kSlotSeconds) % kSlotSeconds;
    // At 1003 the remainder is 3 and the slot ends at 1005; at 1005 it is 0 and the slot ends at
    // 1010.
    m_SlotEnd[m_CurrentSlot] = now - rem + kSlotSeconds;
    m_SlotBytes[m_CurrentSlot] = n;
}

void CConnectionLimiter::ComputeSpeed(int64_t now) {
    int64_t cutoff = now - 60;
    int64_t currentEnd = m_SlotEnd[m_CurrentSlot];
    if (currentEnd <= cutoff) {
        m_ActualSpeed = 0;
        return;
    }
    uint64_t sum = m_SlotBytes[m_CurrentSlot];
    int64_t oldest = currentEnd;
    int slot = m_CurrentSlot;
    for (int i = 1; i < kSlotCount; ++i) {
        slot = (slot + kSlotCount - 1) % kSlotCount;
        if (m_SlotEnd[slot] <= cutoff) break;
        sum += m_SlotBytes[slot];
        oldest = m_SlotEnd[slot];
    }
    // Slots ending at 1005 and 1010 span 10 seconds, so 2,000,000 bytes give 200,000. A single
    // slot still divides by 5.
    uint64_t speed = sum / uint64_t(currentEnd - oldest + kSlotSeconds);
    m_ActualSpeed = speed > UINT32_MAX ? UINT32_MAX : uint32_t(speed);
    if (m_ActualSpeed > m_PeakSpeed) m_PeakSpeed = m_ActualSpeed;
}

CConnectionLimiter::SSpeed CConnectionLimiter::ActualSpeed() { return ActualSpeed(platform::Clock().Now()); }

CConnectionLimiter::SSpeed CConnectionLimiter::ActualSpeed(double nowSeconds) {
    int64_t now = WholeSeconds(nowSeconds);
    if (now >= m_SlotEnd[m_CurrentSlot]) ComputeSpeed(now);
    return {m_ActualSpeed, m_PeakSpeed};
}

double CConnectionLimiter::LimitTransfer() { return LimitTransfer(platform::Clock().Now()); }

double CConnectionLimiter::LimitTransfer(double now) {
    if (m_Limit == 0) return 0;
    double due = double(m_WindowBytes) * 1000.0 / double(m_Limit);
    double elapsed = (now - m_WindowStart) * 1000.0;
    if (due > elapsed) {
        double hold = due - elapsed;
        // A short hold is waived but the window stays, so its bytes still count next time.
        return hold >= kMinimumHoldMs ? hold : 0;
    }
    m_WindowBytes = 0;
    m_WindowStart = now;
    return 0;
}

}  // namespace velko
