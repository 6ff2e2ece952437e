/*
 * Keeps calls in a map by id, each with an absolute due time, and runs the ripe ones when the
 * owner polls RunDue. NextDue tells the owner when to poll again.
 */
#include "client/collaboration/DelayedCalls.h"

namespace velko::collab {

uint64_t CDelayedCalls::Schedule(double delaySeconds, const void* owner, std::function<void()> call) {
    const uint64_t id = m_Next++;
    m_Calls.emplace(id, SCall{m_Clock.Now() + delaySeconds, owner, std::move(call)});
    return id;
}

void CDelayedCalls::Cancel(uint64_t id) { m_Calls.erase(id); }

void CDelayedCalls::CancelOwner(const void* owner) {
    std::erase_if(m_Calls, [owner](const auto& entry) { return entry.second.owner == owner; });
}

size_t CDelayedCalls::RunDue() {
    size_t ran = 0;
    for (;;) {
        const double now = m_Clock.Now();
        auto due = m_Calls.end();
        // The map is walked by id and the comparison is strict, so calls due at the same time run
        // in the order they were scheduled.
        for (auto it = m_Calls.begin(); it != m_Calls.end(); ++it)
            if (it->second.due <= now && (due == m_Calls.end() || it->second.due < due->second.due)) due = it;
        if (due == m_Calls.end()) return ran;
        // Taken out before it runs: the call may change the map, and the next round searches
        // afresh with a new clock reading.
        std::function<void()> call = std::move(due->second.call);
        m_Calls.erase(due);
        call();
        ++ran;
    }
}

double CDelayedCalls::NextDue() const {
    double next = 0;
    for (const auto& [id, call] : m_Calls)
        if (next == 0 || call.due < next) next = call.due;
    return next;
}

}  // namespace velko::collab
