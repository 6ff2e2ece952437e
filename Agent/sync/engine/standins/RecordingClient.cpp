/*
 * Keeps one process-wide list of entries in order of arrival, taking a mutex around each access.
 */
#include "Agent/sync/engine/standins/RecordingClient.h"

#include <mutex>

namespace velko::sync {
namespace {
std::mutex g_JournalLock;
std::vector<std::string>& Journal() {
    static std::vector<std::string> journal;  // guarded by g_JournalLock
    return journal;
}
}  // namespace

void StandinRecord(const std::string& entry) {
    std::lock_guard<std::mutex> g(g_JournalLock);
    Journal().push_back(entry);
}

// The copy is made while the lock is held, so later entries do not alter it.
std::vector<std::string> StandinJournal() {
    std::lock_guard<std::mutex> g(g_JournalLock);
    return Journal();
}

void ClearStandinJournal() {
    std::lock_guard<std::mutex> g(g_JournalLock);
    Journal().clear();
}

}  // namespace velko::sync
