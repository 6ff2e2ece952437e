#pragma once
// A compiled regular expression (PCRE2) for file-name filters. Patterns may come from the
// service, so every match runs under a work limit: a pathological pattern ends with kLimit
// instead of holding a thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace velko {

class CRegex {
public:
    enum EMatch { kNoMatch, kMatch, kLimit, kError };

    struct SLimits {
        uint32_t match = 200000;  // backtracking steps of one match attempt
        uint32_t depth = 5000;    // nested backtracking frames
        uint32_t heapKiB = 8192;  // backtracking memory
    };

    // Compiles at once; a failure is kept in Error(), never thrown. Subjects and patterns are
    // UTF-8; names that are not valid UTF-8 are still searched.
    explicit CRegex(const std::string& pattern, bool caseless = true);
    CRegex(const std::string& pattern, bool caseless, const SLimits& limits);
    ~CRegex();
    CRegex(const CRegex&) = delete;
    CRegex& operator=(const CRegex&) = delete;

    bool Ok() const { return m_Code != nullptr; }
    // The compiler's message with the offset, when the pattern did not compile.
    const std::string& Error() const { return m_Error; }

    // Unanchored: matches when the expression matches anywhere in the text. Safe to call from
    // several threads at once.
    EMatch PartialMatch(std::string_view text) const;

private:
    void Compile(const std::string& pattern, bool caseless, const SLimits& limits);

    void* m_Code = nullptr;     // pcre2_code_8
    void* m_Context = nullptr;  // pcre2_match_context_8
    std::string m_Error;
};

}  // namespace velko
