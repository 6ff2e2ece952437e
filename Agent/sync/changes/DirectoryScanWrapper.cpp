#include "Agent/sync/changes/DirectoryScanWrapper.h"

#include "Agent/sync/store/Utf8Collation.h"
#include "common/os/Paths.h"

namespace velko::sync {

namespace {

// The collation takes a null text as equal to anything: an empty view always points somewhere.
int Collate(std::string_view a, std::string_view b) {
    static constexpr char kEmpty[] = "";
    return Utf8CaseInsensitiveCollate(nullptr, static_cast<int>(a.size()), a.empty() ? kEmpty : a.data(),
                                      static_cast<int>(b.size()), b.empty() ? kEmpty : b.data());
}

int64_t NodeId(const CDirectoryEntry* entry) { return static_cast<int64_t>(entry->m_Inode); }

}  // namespace

bool CDirectoryScanWrapper::NameCompare::operator()(const CDirectoryEntry* a, const CDirectoryEntry* b) const {
    return Collate(a->m_Name, b->m_Name) < 0;
}
bool CDirectoryScanWrapper::NameCompare::operator()(const CDirectoryEntry* a, std::string_view b) const {
    return Collate(a->m_Name, b) < 0;
}
bool CDirectoryScanWrapper::NameCompare::operator()(std::string_view a, const CDirectoryEntry* b) const {
    return Collate(a, b->m_Name) < 0;
}

bool CDirectoryScanWrapper::NodeIdCompare::operator()(const CDirectoryEntry* a, const CDirectoryEntry* b) const {
    return NodeId(a) < NodeId(b);
}
bool CDirectoryScanWrapper::NodeIdCompare::operator()(const CDirectoryEntry* a, int64_t b) const {
    return NodeId(a) < b;
}
bool CDirectoryScanWrapper::NodeIdCompare::operator()(int64_t a, const CDirectoryEntry* b) const {
    return a < NodeId(b);
}

CDirectoryScanWrapper::CDirectoryScanWrapper(CEntries& entries) : m_Entries(entries) { CalculateIndex(); }

void CDirectoryScanWrapper::CalculateIndex() {
    for (CDirectoryEntry* entry = m_Entries.Front(); entry; entry = m_Entries.Next(entry)) Index(entry);
}

void CDirectoryScanWrapper::Insert(CDirectoryEntry* entry) {
    m_Entries.PushBack(entry);
    Index(entry);
}

// A multiset puts an element after those equal to it, so equal names keep the order of indexing;
// a set keeps the element it holds, so a node id stays with its first entry.
void CDirectoryScanWrapper::Index(CDirectoryEntry* entry) {
    ++m_Count;
    m_ByName.insert(entry);
    if (entry->m_Inode != 0) m_ByNodeId.insert(entry);
}

CDirectoryEntry* CDirectoryScanWrapper::FindByName(std::string_view name, bool exact) const {
    auto [first, last] = m_ByName.equal_range(name);
    if (first == last) return nullptr;
    for (auto it = first; it != last; ++it) {
        if ((*it)->m_Name == name) return *it;
    }
    return exact ? nullptr : *first;
}

CDirectoryEntry* CDirectoryScanWrapper::FindByNodeId(int64_t nodeId) const {
    if (nodeId == 0) return nullptr;
    auto found = m_ByNodeId.find(nodeId);
    return found == m_ByNodeId.end() ? nullptr : *found;
}

CPath::CPath(const std::string& path) : m_Path(path) { SplitPath(path, m_Parent, m_Name); }

}  // namespace velko::sync
