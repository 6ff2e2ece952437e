#include "Agent/sync/commands/ProjectNameGenerator.h"

#include <cstdlib>

#include "Agent/sync/store/NameBuilders.h"
#include "Agent/sync/store/ProjectsDb.h"

namespace velko::sync {

std::string CProjectNameGenerator::Generate(CProjectsDb& projects, const std::string& baseName) {
    std::string candidate;
    do {
        // Not a secret: only spreads the candidates once the small numbers are used up.
        if (m_Counter > 9)
            m_Counter = std::rand() % 990 + 10;  // NOLINT(cert-msc30-c,cert-msc50-cpp)
        else
            ++m_Counter;
        candidate = ProjectName(baseName);
    } while (!projects.ProjectNameAvailable(candidate));
    return candidate;
}

std::string CProjectNameGenerator::ProjectName(const std::string& baseName) const {
    return FolderName(baseName, 0, m_Counter, "");
}

}  // namespace velko::sync
