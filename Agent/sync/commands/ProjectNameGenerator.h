#pragma once
// Finds a free name for a project whose name the service refused as taken: the base name with
// the numbers 1 to 10 in turn, then with pseudo-random numbers from 10 to 999, skipping every
// name a project of the local projects table already has (compared case-insensitively). The
// counter lives on in the owning command, so the next call goes on where the last one stopped.
//
// The sequence is finite: when random draws keep meeting taken names the numbers 10 to 999 are
// walked in order, and when none of them is free, or kMaxCandidates names were handed out since
// the last Reset (each refused by the service in turn), Generate answers an empty name. The
// caller then gives up on a generated name (the rename is refused as taken).
//
// Engine thread only (reads the projects table).
#include <cstdint>
#include <string>

namespace velko::sync {

class CProjectsDb;

class CProjectNameGenerator {
public:
    // As many as the sequence has numbers: 1 to 9, then 10 to 999.
    static constexpr int32_t kMaxCandidates = 999;
    // Random draws tried before the ordered walk.
    static constexpr int32_t kRandomDraws = 100;

    // The next candidate that no local project has; empty when none is left (logged).
    std::string Generate(CProjectsDb& projects, const std::string& baseName);
    // The candidate for the current counter: the base name, and " <number>" above 0.
    std::string ProjectName(const std::string& baseName) const;

    void Reset() {
        m_Counter = 0;
        m_Handed = 0;
    }
    int32_t Counter() const { return m_Counter; }

private:
    std::string Take(const std::string& candidate) {
        ++m_Handed;
        return candidate;
    }

    int32_t m_Counter = 0;
    int32_t m_Handed = 0;  // candidates returned since the last Reset
};

}  // namespace velko::sync
