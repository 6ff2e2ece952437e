#include "Agent/sync/commands/ProjectNameGenerator.h"

#include <cstdlib>

#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {
constexpr int32_t kFirstRandom = 10;
constexpr int32_t kLastRandom = 999;
}  // namespace

std::string CProjectNameGenerator::Generate(CProjectsDb& projects, const std::string& baseName) {
    if (m_Handed >= kMaxCandidates) {
        VLOG(1, "Sync: no free project name left for " << baseName << " after " << m_Handed << " candidates");
        return std::string();
    }
    // The small numbers in turn, then random ones.
    for (int32_t draw = 0; draw < kFirstRandom + kRandomDraws; ++draw) {
        // Not a secret: only spreads the candidates once the small numbers are used up.
        if (m_Counter > 9)
            m_Counter = std::rand() % (kLastRandom - kFirstRandom + 1) + kFirstRandom;  // NOLINT(cert-msc30-c,cert-msc50-cpp)
        else
            ++m_Counter;
        const std::string candidate = ProjectName(baseName);
        if (projects.ProjectNameAvailable(candidate)) return Take(candidate);
    }
    // The draws keep meeting taken names: any number still free, in order.
    for (int32_t number = kFirstRandom; number <= kLastRandom; ++number) {
        m_Counter = number;
        const std::string candidate = ProjectName(baseName);
        if (projects.ProjectNameAvailable(candidate)) return Take(candidate);
    }
    VLOG(1, "Sync: no free project name left for " << baseName << ": every number is taken");
    return std::string();
}

std::string CProjectNameGenerator::ProjectName(const std::string& baseName) const {
    return FolderName(baseName, 0, m_Counter, "");
}

}  // namespace velko::sync
