#pragma once
// A list of QObjects held weakly: an entry whose object is destroyed reads as null until
// Compact() drops it. For observers and windows that come and go while their owner keeps a
// list of them. GUI thread (the objects' thread) only.
#include <QList>
#include <QPointer>

namespace velko::ui {

template <class T>
class CWeakPointerList {
public:
    void Add(T* object) { m_Entries.append(QPointer<T>(object)); }
    // The index of the first entry holding the object, or -1.
    qsizetype IndexOf(const T* object) const {
        for (qsizetype i = 0; i < m_Entries.size(); ++i)
            if (m_Entries[i].data() == object && object) return i;
        return -1;
    }
    bool Contains(const T* object) const { return IndexOf(object) >= 0; }
    void Remove(const T* object) {
        qsizetype i = IndexOf(object);
        if (i >= 0) m_Entries.removeAt(i);
    }
    // Drops the entries whose object has gone.
    void Compact() {
        m_Entries.removeIf([](const QPointer<T>& p) { return p.isNull(); });
    }
    // Entries, a gone object as null, in order.
    qsizetype Size() const { return m_Entries.size(); }
    T* At(qsizetype i) const { return m_Entries[i].data(); }
    // The live objects, in order: a plain list to iterate while the entries may change.
    QList<T*> Live() const {
        QList<T*> out;
        for (const auto& p : m_Entries)
            if (p) out.append(p.data());
        return out;
    }

private:
    QList<QPointer<T>> m_Entries;
};

}  // namespace velko::ui
