#pragma once
// Walks of the server update along parent links or into subfolders meet each folder once; one
// that comes back means the links form a cycle (a damaged database or a broken listing from the
// service). The walk then ends with the error the store's own walks throw, which the engine
// answers by rebuilding, instead of looping for ever.
#include <unordered_set>

#include "Agent/sync/store/ConsistencyError.h"

namespace velko::sync {

class CParentCycleGuard {
public:
    // Throws CConsistencyError "Sync item parent cycle" when the id was entered before.
    void Enter(long long id) {
        if (!m_Seen.insert(id).second) throw CConsistencyError("Sync item parent cycle", id, std::string());
    }
    bool Seen(long long id) const { return m_Seen.count(id) != 0; }

private:
    std::unordered_set<long long> m_Seen;
};

}  // namespace velko::sync
