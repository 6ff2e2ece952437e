#pragma once
// File-name filters of a backup set: include and exclude wildcard patterns, an optional filter
// of names with characters outside the Basic Multilingual Plane, and the maximum file size.
// Immutable once handed to readers; shared between threads through CSmartPtr.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/RefCounted.h"
#include "common/config/Wildcard.h"

namespace velko {

// One wildcard pattern compiled into the cheapest test that decides it.
class CFilenameFilter {
public:
    using Test = bool (CFilenameFilter::*)(const std::string& name, size_t offset) const;

    explicit CFilenameFilter(const std::string& pattern);

    bool Matches(const std::string& name, size_t offset = 0) const { return (this->*m_Test)(name, offset); }
    const std::string& Pattern() const { return m_Pattern; }
    const std::string& Literal() const { return m_Literal; }
    Test ChosenTest() const { return m_Test; }

    bool CheckNull(const std::string& name, size_t offset) const;
    bool CheckHidden(const std::string& name, size_t offset) const;
    bool CheckSimpleSuffix(const std::string& name, size_t offset) const;
    bool CheckSimplePrefix(const std::string& name, size_t offset) const;
    bool CheckPattern(const std::string& name, size_t offset) const;
    bool CheckEmoji(const std::string& name, size_t offset) const;

    // The filter whose test is CheckEmoji.
    static CFilenameFilter Emoji();

private:
    CFilenameFilter() = default;
    void ParsePattern();

    std::string m_Pattern;
    std::string m_Literal;
    Test m_Test = &CFilenameFilter::CheckNull;
    // Only for CheckPattern; shared by copies.
    std::shared_ptr<const config::CWildcard> m_Wildcard;
};

class CFilterConfiguration : public CReferenceCounted {
public:
    CFilterConfiguration();  // no filters, stores every name, no size limit
    CFilterConfiguration(const std::vector<std::string>& includePatterns,
                         const std::vector<std::string>& excludePatterns, bool storeWhenNoFilters,
                         int64_t maxFileSize);

    // Rejects names with characters above U+FFFF. Call before the configuration is shared.
    void FilterEmoji();
    bool HasEmojiFilter() const { return m_EmojiFilter.has_value(); }

    bool IsFileNameStored(const std::string& name) const;
    bool IsFolderNameStored(const std::string& name) const;

    std::vector<std::string> IncludeFilters() const;
    std::vector<std::string> ExcludeFilters() const;
    bool StoreWhenNoFilters() const { return m_StoreWhenNoFilters; }
    int64_t MaxFileSize() const { return m_MaxFileSize; }

    // The emoji filter is not compared.
    bool operator==(const CFilterConfiguration& other) const;
    bool operator!=(const CFilterConfiguration& other) const { return !(*this == other); }

private:
    std::vector<CFilenameFilter> m_Include;
    std::vector<CFilenameFilter> m_Exclude;
    std::optional<CFilenameFilter> m_EmojiFilter;
    bool m_StoreWhenNoFilters = true;
    int64_t m_MaxFileSize = 0;
};

using CFilterConfigurationPtr = CSmartPtr<CFilterConfiguration*>;

// The file categories a user can pick in "filter_info.plist", in the order they are applied.
enum EFileCategory { kDocuments, kFinancial, kImages, kArchives, kDatabases, kMusic, kVideo, kCategoryCount };
// The key of a category in "filter_info.plist": "documents", "financial", ...
const char* FileCategoryKey(EFileCategory category);
// "*.<ext>" for every extension of the category, then its whole patterns.
std::vector<std::string> FileCategoryPatterns(EFileCategory category);

}  // namespace velko
