#pragma once
// The entries one scan of one local folder returned, indexed so that an item can be matched with
// its local entry by name, compared the way the sync database compares names ("utf8ci": case and
// composition do not matter), or by node id.
//
// The wrapper does not own the entries: the list (usually the scan result's) must outlive it, and
// entries are never removed from the indexes. Entries equal by name keep the order in which they
// were indexed; of entries sharing a node id (a hard link seen twice) only the first one indexed
// is found by node id; an entry with node id 0 is found by name only.
//
// Plain value: one thread at a time.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/base/RefCounted.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CDirectoryScanWrapper {
public:
    using CEntries = CLinkedList<CDirectoryEntry>;

    // Orders entries by name under the sync database's name collation.
    struct NameCompare {
        using is_transparent = void;
        bool operator()(const CDirectoryEntry* a, const CDirectoryEntry* b) const;
        bool operator()(const CDirectoryEntry* a, std::string_view b) const;
        bool operator()(std::string_view a, const CDirectoryEntry* b) const;
    };
    // Orders entries by node id, taken as a signed number.
    struct NodeIdCompare {
        using is_transparent = void;
        bool operator()(const CDirectoryEntry* a, const CDirectoryEntry* b) const;
        bool operator()(const CDirectoryEntry* a, int64_t b) const;
        bool operator()(int64_t a, const CDirectoryEntry* b) const;
    };

    // Binds the list and indexes its entries.
    explicit CDirectoryScanWrapper(CEntries& entries);
    CDirectoryScanWrapper(const CDirectoryScanWrapper&) = delete;
    CDirectoryScanWrapper& operator=(const CDirectoryScanWrapper&) = delete;

    // Indexes every entry of the list, first to last. Run once per list: it does not clear what
    // was indexed before.
    void CalculateIndex();
    // Appends the entry (the list takes it over) and indexes it.
    void Insert(CDirectoryEntry* entry);

    // The local entry for a name: among the entries equal to it under the collation, the first
    // whose name is byte for byte the same; failing that, null when exact, else the first of them.
    CDirectoryEntry* FindByName(std::string_view name, bool exact) const;
    CDirectoryEntry* FindByName(const CDirectoryEntry& entry, bool exact) const {
        return FindByName(entry.m_Name, exact);
    }
    // The first indexed entry with the node id; null for none (and for node id 0).
    CDirectoryEntry* FindByNodeId(int64_t nodeId) const;

    size_t Count() const { return m_Count; }
    CEntries& Entries() const { return m_Entries; }

private:
    void Index(CDirectoryEntry* entry);

    CEntries& m_Entries;
    size_t m_Count = 0;
    std::multiset<CDirectoryEntry*, NameCompare> m_ByName;
    std::set<CDirectoryEntry*, NodeIdCompare> m_ByNodeId;
};

// A path with its parent folder and last name, split once. "/" and an empty path or one ending
// in "/" have an empty parent and name; a path without "/" is a name without parent; a name
// directly below the top has the parent "/".
class CPath {
public:
    CPath() = default;
    explicit CPath(const std::string& path);

    const std::string& Path() const { return m_Path; }
    const std::string& Parent() const { return m_Parent; }
    const std::string& Name() const { return m_Name; }

private:
    std::string m_Path;
    std::string m_Parent;
    std::string m_Name;
};

}  // namespace velko::sync
