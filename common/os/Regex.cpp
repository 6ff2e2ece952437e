/*
 * Wraps PCRE2 compilation and matching behind untyped pointers, which keeps its types out of the
 * header. Both constructors go through Compile, which leaves either a compiled pattern with its
 * limits or an error text. PartialMatch then turns PCRE2's result codes into the four outcomes.
 */
#include "common/os/Regex.h"

// Must come before the include: it makes the unsuffixed PCRE2 names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velko {

CRegex::CRegex(const std::string& pattern, bool caseless) { Compile(pattern, caseless, SLimits()); }

CRegex::CRegex(const std::string& pattern, bool caseless, const SLimits& limits) {
    Compile(pattern, caseless, limits);
}

CRegex::~CRegex() {
    // Both free functions accept null, which is what the members hold after a failed compile.
    pcre2_match_context_free(static_cast<pcre2_match_context*>(m_Context));
    pcre2_code_free(static_cast<pcre2_code*>(m_Code));
}

void CRegex::Compile(const std::string& pattern, bool caseless, const SLimits& limits) {
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (caseless) options |= PCRE2_CASELESS;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &errorCode, &errorOffset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(errorCode, message, sizeof message) < 0) message[0] = 0;
        m_Error = reinterpret_cast<const char*>(message);
        m_Error += " at offset " + std::to_string(errorOffset);
        return;
    }
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (!context) {
        pcre2_code_free(code);
        m_Error = "out of memory";
        return;
    }
    pcre2_set_match_limit(context, limits.match);
    pcre2_set_depth_limit(context, limits.depth);
    pcre2_set_heap_limit(context, limits.heapKiB);
    // The members are set last, so Ok() implies that the context exists too.
    m_Code = code;
    m_Context = context;
}

CRegex::EMatch CRegex::PartialMatch(std::string_view text) const {
    if (!m_Code) return kError;
    auto* code = static_cast<pcre2_code*>(m_Code);
    // Match data is written during a match, so each call creates its own; code and context are
    // only read.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!data) return kError;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                         static_cast<pcre2_match_context*>(m_Context));
    pcre2_match_data_free(data);
    if (rc >= 0) return kMatch;
    switch (rc) {
        case PCRE2_ERROR_NOMATCH:
            return kNoMatch;
        // Giving up is kept apart from kNoMatch because the text was not fully searched: "(a+)+$"
        // can split 40 letters in 2^39 ways, far beyond 200000 steps.
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT:
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_NOMEMORY:
            return kLimit;
        default:
            return kError;
    }
}

}  // namespace velko
