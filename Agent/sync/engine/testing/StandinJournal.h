#pragma once
// Test double of the stand-ins' listener: keeps every announcement (StandinAnnounce), in order,
// in one journal per test binary, so a test can check the order in which the engine notified
// components that do not exist yet. A test binary that includes this header listens from its
// start; the agent never does.
//
// The journal may be read and cleared from any thread.
#include <mutex>
#include <string>
#include <vector>

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {
namespace standin_journal {
struct SJournal {
    std::mutex lock;
    std::vector<std::string> entries;  // guarded by lock
};
inline SJournal& Journal() {
    static SJournal journal;
    return journal;
}
inline void Keep(const std::string& entry) {
    SJournal& journal = Journal();
    std::lock_guard<std::mutex> g(journal.lock);
    journal.entries.push_back(entry);
}
// Listening starts before the first test runs.
inline const bool kListening = (SetStandinListener(&Keep), true);
}  // namespace standin_journal

inline std::vector<std::string> StandinJournal() {
    standin_journal::SJournal& journal = standin_journal::Journal();
    std::lock_guard<std::mutex> g(journal.lock);
    return journal.entries;
}

inline void ClearStandinJournal() {
    SetStandinListener(&standin_journal::Keep);
    standin_journal::SJournal& journal = standin_journal::Journal();
    std::lock_guard<std::mutex> g(journal.lock);
    journal.entries.clear();
}

}  // namespace velko::sync
