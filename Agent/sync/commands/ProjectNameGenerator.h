#pragma once
// Finds a free name for a project whose name the service refused as taken: the base name with
// the numbers 1 to 10 in turn, then with pseudo-random numbers from 10 to 999, skipping every
// name a project of the local projects table already has (compared case-insensitively). The
// counter lives on in the owning command, so the next call goes on where the last one stopped.
//
// Engine thread only (reads the projects table).
#include <cstdint>
#include <string>

namespace velko::sync {

class CProjectsDb;

class CProjectNameGenerator {
public:
    // The next candidate that no local project has.
    std::string Generate(CProjectsDb& projects, const std::string& baseName);
    // The candidate for the current counter: the base name, and " <number>" above 0.
    std::string ProjectName(const std::string& baseName) const;

    void Reset() { m_Counter = 0; }
    int32_t Counter() const { return m_Counter; }

private:
    int32_t m_Counter = 0;
};

}  // namespace velko::sync
