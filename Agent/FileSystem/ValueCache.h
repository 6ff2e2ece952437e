#pragma once
// A small cache of recently read records (one per record kind): at most `capacity` references,
// searched from the newest to the oldest, never reordered by a hit. When full, the oldest entry
// gives way. Adding does not look for an earlier entry of the same record, so a record may sit
// in it twice. Capacity 0 turns it off.
//
// Not locked: it is only touched under the share database's mutex.
#include <cstddef>
#include <vector>

namespace velko {

template <class T>
class CValueCache {
public:
    explicit CValueCache(int capacity) : m_Capacity(capacity > 0 ? static_cast<size_t>(capacity) : 0) {}

    int Capacity() const { return static_cast<int>(m_Capacity); }
    size_t Count() const { return m_Entries.size(); }

    void Add(const T& value) {
        if (m_Capacity == 0) return;
        if (m_Entries.size() >= m_Capacity) m_Entries.erase(m_Entries.begin());
        m_Entries.push_back(value);
    }

    // The newest entry for which match(value) holds, or an empty T.
    template <class Match>
    T Find(Match&& match) const {
        for (size_t i = m_Entries.size(); i-- > 0;)
            if (match(m_Entries[i])) return m_Entries[i];
        return T();
    }

    // Drops the newest entry that matches.
    template <class Match>
    void RemoveNewest(Match&& match) {
        for (size_t i = m_Entries.size(); i-- > 0;) {
            if (match(m_Entries[i])) {
                m_Entries.erase(m_Entries.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    // Drops the oldest entry that matches.
    template <class Match>
    void RemoveFirst(Match&& match) {
        for (size_t i = 0; i < m_Entries.size(); ++i) {
            if (match(m_Entries[i])) {
                m_Entries.erase(m_Entries.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    // Drops every entry that matches.
    template <class Match>
    void RemoveAll(Match&& match) {
        std::vector<T> kept;
        kept.reserve(m_Entries.size());
        for (auto& entry : m_Entries)
            if (!match(entry)) kept.push_back(entry);
        m_Entries.swap(kept);
    }

    void Clear() { m_Entries.clear(); }

private:
    size_t m_Capacity;
    std::vector<T> m_Entries;  // oldest first
};

}  // namespace velko
