/*
 * Sorts each pattern into one of four comparisons when it is built and answers names by that
 * choice. A list ranks its filters by position: addFilter records the position either in a map
 * keyed by extension or in an ordered remainder. A lookup takes a candidate position from the map,
 * then tries the remainder up to that position, so the lowest matching position decides.
 */
#include "client/common/FilenameFilter.h"

#include "common/config/Wildcard.h"

namespace velko::client {

namespace {

constexpr size_t kMaxIndexedExtension = 64;

// Folds ASCII letters without asking the locale; other bytes pass unchanged, so accented letters
// must agree in case. Map keys and lookups must both go through it, or they would not meet.
inline unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool EqualFolded(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

bool FilterFunctionAll(const char*, size_t, const char*, size_t) { return true; }

bool FilterFunctionSuffix(const char* text, size_t textLength, const char* name, size_t nameLength) {
    // The length test must come first because the subtraction is unsigned: for ".doc" against
    // "doc", 3 - 4 would wrap to a huge offset.
    return nameLength >= textLength && EqualFolded(text, name + (nameLength - textLength), textLength);
}

bool FilterFunctionPrefix(const char* text, size_t textLength, const char* name, size_t nameLength) {
    return nameLength >= textLength && EqualFolded(text, name, textLength);
}

// "[" is ordinary text for this choice, as in the agent's own filter: "*.[ch]" compares the
// name's end with ".[ch]", so the programs show what the agent backs up.
zmr_FilenameFilter::EKind zmr_FilenameFilter::KindOf(const std::string& pattern) {
    if (pattern.empty() || pattern == "*") return kAll;
    // The search starts after the leading star, so a second star, as in "**" or "*.do*", leaves
    // this branch.
    if (pattern[0] == '*' && pattern.find_first_of("*?\\", 1) == std::string::npos) return kSuffix;
    const size_t star = pattern.find('*');
    // Without a star, find gives npos, which differs from size() - 1 because the empty pattern has
    // already returned. For "abc*" both sides are 3.
    if (star == pattern.size() - 1 && pattern.find_first_of("?\\") == std::string::npos) return kPrefix;
    return kPattern;
}

zmr_FilenameFilter::zmr_FilenameFilter(const std::string& pattern, int filterType)
    : m_Kind(KindOf(pattern)), m_Type(filterType) {
    switch (m_Kind) {
        case kAll:
            break;
        case kSuffix:
            m_Text = pattern.substr(1);
            break;
        case kPrefix:
            m_Text = pattern.substr(0, pattern.size() - 1);
            break;
        case kPattern:
            m_Text = pattern;
            // Only this kind owns a matcher, and isIncluded uses it unchecked, so kind and matcher
            // must be set together.
            m_Wildcard = std::make_unique<config::CWildcard>(pattern);
            break;
    }
}

// Defined here because the header only declares CWildcard, and unique_ptr needs the complete type
// to delete it.
zmr_FilenameFilter::~zmr_FilenameFilter() = default;
zmr_FilenameFilter::zmr_FilenameFilter(zmr_FilenameFilter&&) noexcept = default;
zmr_FilenameFilter& zmr_FilenameFilter::operator=(zmr_FilenameFilter&&) noexcept = default;

bool zmr_FilenameFilter::isIncluded(const char* name, size_t length) const {
    switch (m_Kind) {
        case kAll:
            return true;
        case kSuffix:
            return FilterFunctionSuffix(m_Text.data(), m_Text.size(), name, length);
        case kPrefix:
            return FilterFunctionPrefix(m_Text.data(), m_Text.size(), name, length);
        case kPattern:
            return m_Wildcard->Matches(std::string_view(name, length));
    }
    return false;
}

zmr_FilterList::zmr_FilterList(bool matchEmpty) : m_MatchEmpty(matchEmpty) {}

void zmr_FilterList::addFilter(const std::string& pattern, int filterType) {
    const size_t index = m_Filters.size();
    m_Filters.emplace_back(pattern, filterType);
    const zmr_FilenameFilter& filter = m_Filters.back();
    const std::string& text = filter.Text();
    // An extension without a further dot equals the name's last extension, so the map can answer
    // for it. "*.tar.gz" cannot go there, since a lookup would ask for "gz"; nor can "*crw", which
    // needs no dot.
    if (filter.Kind() == zmr_FilenameFilter::kSuffix && text.size() > 1 && text[0] == '.' &&
        text.size() <= kMaxIndexedExtension + 1 && text.find('.', 1) == std::string::npos) {
        std::string extension;
        for (size_t i = 1; i < text.size(); ++i) extension += static_cast<char>(Fold(static_cast<unsigned char>(text[i])));
        m_ByExtension.emplace(extension, index);  // the first one stays
        return;
    }
    m_Others.push_back(index);
}

void zmr_FilterList::addFilters(int filterType, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) addFilter(p, filterType);
}

bool zmr_FilterList::isIncluded(std::string_view name, int* filterType) const {
    if (m_Filters.empty()) {
        if (filterType) *filterType = kFilterNone;
        return m_MatchEmpty;
    }
    // One past the last position means no match yet, and lets the loop below try all the others.
    size_t best = m_Filters.size();
    if (!m_ByExtension.empty()) {
        const size_t dot = name.rfind('.');
        // The upper bound also protects the fixed buffer; longer extensions are never in the map.
        if (dot != std::string_view::npos && dot + 1 < name.size() && name.size() - dot - 1 <= kMaxIndexedExtension) {
            char folded[kMaxIndexedExtension];
            const size_t length = name.size() - dot - 1;
            for (size_t i = 0; i < length; ++i) folded[i] = static_cast<char>(Fold(static_cast<unsigned char>(name[dot + 1 + i])));
            auto found = m_ByExtension.find(std::string(folded, length));
            if (found != m_ByExtension.end()) best = found->second;
        }
    }
    for (size_t index : m_Others) {
        // m_Others is ascending, because addFilter appends growing positions, so nothing after
        // this one can precede the candidate.
        if (index >= best) break;
        if (m_Filters[index].isIncluded(name.data(), name.size())) {
            best = index;
            break;
        }
    }
    if (best == m_Filters.size()) return false;
    if (filterType) *filterType = m_Filters[best].getFilterType();
    return true;
}

}  // namespace velko::client
