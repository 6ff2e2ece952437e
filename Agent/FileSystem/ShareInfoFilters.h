#pragma once
// Share-info filters: the service's rules that let frequently changing files wait before they
// trigger a share-info update. The service sends them as an "agent-filtering" document:
//
//   <agent-filtering>
//     <file-filter expression="/Users/.*/Library/">        path pattern, caseless, unanchored
//       <size expression="lte 10gb"><delay>600</delay></size>   first size rule that holds
//     </file-filter>
//   </agent-filtering>
//
// The first filter whose pattern matches a path decides; its first size rule that holds gives the
// delay in seconds, 0 when none holds. Patterns come from the service, so each match runs under
// the regular-expression work limits: a pattern that hits them counts as not matching, and the
// change it would have delayed is reported at once rather than held back.
//
// Threads: a list is built on any thread and never changes afterwards; it is shared by reference
// counting and may be used by several threads at once. Failures: the constructor throws
// CShareInfoFilterException with one of the fixed texts; nothing is logged here.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/data/Xml.h"
#include "common/os/Regex.h"

namespace velko {

class CShareInfoFilterException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SShareInfoFilterExpression {
    int32_t comparison = 1;  // 1: size <= limit ("lte"), 0: size >= limit ("gte")
    int64_t limit = 0;       // bytes; saturated at the largest 64-bit value
    int64_t delay = 0;       // seconds; at most kMaxDelay
};

class CShareInfoFilter : public CReferenceCounted {
public:
    // The largest delay kept: one below the value that means "no delay found" to the update
    // generation, so that an absurd delay still holds the change back.
    static constexpr int64_t kMaxDelay = INT64_MAX - 1;

    // From a "file-filter" element. Throws CShareInfoFilterException.
    explicit CShareInfoFilter(const CXmlTree& node);

    // The pattern matches somewhere in the path; a match that hits the work limits is no match.
    bool Match(const std::string& path) const;
    int64_t DelayForSize(int64_t size) const;
    static SShareInfoFilterExpression ParseSizeExpression(const CXmlTree& size);
    std::string Dump() const;

    const std::string& Pattern() const { return m_Pattern; }
    const std::vector<SShareInfoFilterExpression>& Expressions() const { return m_Expressions; }

private:
    std::string m_Pattern;
    std::unique_ptr<CRegex> m_Regex;
    std::vector<SShareInfoFilterExpression> m_Expressions;
};

using CShareInfoFilterPtr = CSmartPtr<CShareInfoFilter*>;

class CShareInfoFilterList : public CReferenceCounted {
public:
    // An empty list: no delay for anything.
    CShareInfoFilterList() = default;
    // From the document text; the list is complete or the constructor throws.
    explicit CShareInfoFilterList(const std::string& document);

    // Seconds the change of a file of that path and size may wait after the last update.
    int64_t Match(const std::string& path, int64_t size) const;
    std::string Dump() const;

    const std::vector<CShareInfoFilterPtr>& Filters() const { return m_Filters; }

private:
    std::vector<CShareInfoFilterPtr> m_Filters;
};

using CShareInfoFilterListPtr = CSmartPtr<CShareInfoFilterList*>;

}  // namespace velko
