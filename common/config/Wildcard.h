#pragma once
// Shell wildcard patterns ("*", "?", "[...]", "\" escapes) matched the way fnmatch(3) matches
// them with FNM_CASEFOLD and without FNM_PATHNAME or FNM_PERIOD: "*" also matches "/" and a
// leading ".". Optionally FNM_LEADING_DIR: the pattern may match a leading part of the text
// that is followed by "/", and FNM_PATHNAME: "*", "?" and bracket expressions never match "/".
//
// Patterns reach the agent from the service (backup exceptions, backup-delay rules) and from
// settings files, and fnmatch's backtracking can take exponential time on patterns such as
// "*a*a*a*a*a*b". So a pattern is compiled once into a PCRE2 expression in which only the last
// star backtracks (Translate says why that gives fnmatch's answers): a match takes time within
// the product of the pattern's and the name's lengths. CRegex's work limits stay as a guard; a
// match that hits one counts as no match.
#include <memory>
#include <string>
#include <string_view>

#include "common/os/Regex.h"

namespace velko::config {

class CWildcard {
public:
    explicit CWildcard(const std::string& pattern, bool leadingDir = false, bool pathName = false);

    const std::string& Pattern() const { return m_Pattern; }
    // False for patterns fnmatch cannot use (a trailing "\", an unknown "[:class:]"); such a
    // pattern never matches.
    bool Usable() const { return m_Regex && m_Regex->Ok(); }
    bool Matches(std::string_view text) const;

    // The regular expression a pattern becomes; empty when the pattern can never match.
    static std::string Translate(const std::string& pattern, bool leadingDir, bool pathName = false);

private:
    std::string m_Pattern;
    std::unique_ptr<CRegex> m_Regex;
};

}  // namespace velko::config
