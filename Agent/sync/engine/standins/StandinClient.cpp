/*
 * Passes each announcement to at most one process-wide listener, held in an atomic pointer.
 */
#include "Agent/sync/engine/standins/StandinClient.h"

#include <atomic>

namespace velko::sync {
namespace {
std::atomic<StandinListener> g_Listener{nullptr};
}  // namespace

void SetStandinListener(StandinListener listener) { g_Listener.store(listener, std::memory_order_release); }

void StandinAnnounce(const std::string& entry) {
    // Loaded once, so a concurrent reset cannot fall between test and call.
    if (StandinListener listener = g_Listener.load(std::memory_order_acquire)) listener(entry);
}

}  // namespace velko::sync
