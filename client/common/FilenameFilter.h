#pragma once
// File-name filters of the desktop programs' folder scanners: an ordered list of patterns, each
// tagged with a category number, that answers for a name whether a pattern matches and which
// matched first. The common shapes avoid the wildcard matcher: "*.ext" is a case-insensitive
// comparison of the name's end, "text*" of its start; other shapes use the shell wildcard
// matcher (fnmatch with case folding, in linear time: config::CWildcard).
//
// A list is built once and then only read: reading from several threads is safe.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velko::config {
class CWildcard;
}

namespace velko::client {

// The category numbers a match reports.
enum EFilterType : int {
    kFilterNone = 0,
    kFilterDocuments = 1,
    kFilterFinancial = 2,
    kFilterImages = 3,
    kFilterArchives = 4,
    kFilterDatabases = 5,
    kFilterMusic = 6,
    kFilterVideo = 7,
    kFilterUserInclude = 8,
    kFilterExclusion = 9,
};

// The four ways a pattern is compared; each takes (text, text length, name, name length).
bool FilterFunctionAll(const char* text, size_t textLength, const char* name, size_t nameLength);
bool FilterFunctionSuffix(const char* text, size_t textLength, const char* name, size_t nameLength);
bool FilterFunctionPrefix(const char* text, size_t textLength, const char* name, size_t nameLength);

class zmr_FilenameFilter {
public:
    enum EKind { kAll, kSuffix, kPrefix, kPattern };

    zmr_FilenameFilter(const std::string& pattern, int filterType);
    ~zmr_FilenameFilter();
    zmr_FilenameFilter(zmr_FilenameFilter&&) noexcept;
    zmr_FilenameFilter& operator=(zmr_FilenameFilter&&) noexcept;

    bool isIncluded(const char* name, size_t length) const;
    bool isIncluded(std::string_view name) const { return isIncluded(name.data(), name.size()); }
    int getFilterType() const { return m_Type; }
    EKind Kind() const { return m_Kind; }
    const std::string& Text() const { return m_Text; }

    // The kind a pattern becomes.
    static EKind KindOf(const std::string& pattern);

private:
    EKind m_Kind;
    std::string m_Text;
    int m_Type;
    std::unique_ptr<config::CWildcard> m_Wildcard;
};

class zmr_FilterList {
public:
    // An empty list answers matchEmpty (with type 0) for every name.
    explicit zmr_FilterList(bool matchEmpty);

    void addFilter(const std::string& pattern, int filterType);
    void addFilters(int filterType, const std::vector<std::string>& patterns);
    // The first filter in order of addition that matches sets *filterType and gives true; none
    // matching gives false and leaves *filterType as it was.
    bool isIncluded(std::string_view name, int* filterType) const;
    size_t count() const { return m_Filters.size(); }

private:
    std::vector<zmr_FilenameFilter> m_Filters;
    bool m_MatchEmpty;
    // "*.ext" filters (one dot, at the start) answer by the name's last extension: the first
    // such filter's index per lower-case extension. Every other filter is tried in order, and
    // only while it comes before the extension's filter, so the first match in order of
    // addition still decides.
    std::unordered_map<std::string, size_t> m_ByExtension;
    std::vector<size_t> m_Others;
};

}  // namespace velko::client
