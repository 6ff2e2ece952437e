#pragma once
// A binary min-heap whose elements know their own slot, so one can be re-positioned or removed
// in place. Slot 0 is unused: elements live at 1..n, the parent of i is i/2; index 0 means
// "not in the heap". Equal keys keep insertion order at the top.
#include <cstddef>
#include <functional>
#include <vector>

namespace velko {

// Index access for pointer elements that carry a `m_HeapIndex` member.
template <class P>
struct SHeapElmWithIndexPtrTraits {
    static size_t GetIndex(P e) { return e->m_HeapIndex; }
    static void SetIndex(P e, size_t i) { e->m_HeapIndex = i; }
};

template <class T, class Container = std::vector<T>, class Compare = std::less<T>,
          class IndexTraits = SHeapElmWithIndexPtrTraits<T>>
class CPriorityQueue {
public:
    CPriorityQueue() : m_Heap(1) {}

    bool Empty() const { return m_Heap.size() <= 1; }
    size_t Size() const { return m_Heap.size() - 1; }
    T Top() const { return m_Heap[1]; }
    T At(size_t i) const { return m_Heap[i]; }

    void Push(T e) {
        m_Heap.push_back(e);
        Place(m_Heap.size() - 1, e);
        UpHeap(m_Heap.size() - 1);
    }
    // Re-positions an element whose key changed, or pushes it when it is not in the heap.
    void Adjust(T e) {
        size_t i = IndexTraits::GetIndex(e);
        if (i == 0) Push(e);
        else AdjustIndex(i);
    }
    void AdjustIndex(size_t i) {
        if (i > 1 && !m_Less(m_Heap[i / 2], m_Heap[i]) ) UpHeap(i);
        else DownHeap(i);
    }
    // Removes e when it is in the heap.
    void Remove(T e) {
        size_t i = IndexTraits::GetIndex(e);
        if (i == 0 || i >= m_Heap.size() || !(m_Heap[i] == e)) return;
        MoveUp(i);
        m_Heap.pop_back();
    }
    T Pop() {
        T top = m_Heap[1];
        MoveUp(1);
        m_Heap.pop_back();
        return top;
    }
    // Marks every element as out of the heap and empties it.
    void Clear() {
        for (size_t i = 1; i < m_Heap.size(); ++i) IndexTraits::SetIndex(m_Heap[i], 0);
        m_Heap.resize(1);
    }

    // Moves the element up while its parent's key is greater (an equal key stops).
    void UpHeap(size_t i) {
        T e = m_Heap[i];
        while (i > 1 && m_Less(e, m_Heap[i / 2])) {
            Place(i, m_Heap[i / 2]);
            i /= 2;
        }
        Place(i, e);
    }
    // Moves the element towards the smaller child (the left one on a tie) while that is smaller.
    void DownHeap(size_t i) {
        size_t n = m_Heap.size() - 1;
        T e = m_Heap[i];
        for (;;) {
            size_t c = 2 * i;
            if (c > n) break;
            if (c + 1 <= n && m_Less(m_Heap[c + 1], m_Heap[c])) ++c;
            if (!m_Less(m_Heap[c], e)) break;
            Place(i, m_Heap[c]);
            i = c;
        }
        Place(i, e);
    }
    // Removal of slot i: the hole sinks to a leaf by pulling up the smaller child; the last
    // element then fills the hole. The caller drops the last slot.
    void MoveUp(size_t i) {
        IndexTraits::SetIndex(m_Heap[i], 0);
        size_t last = m_Heap.size() - 1;
        for (;;) {
            size_t c = 2 * i;
            if (c > last) break;
            if (c + 1 <= last && m_Less(m_Heap[c + 1], m_Heap[c])) ++c;
            Place(i, m_Heap[c]);
            i = c;
        }
        if (i != last) {
            Place(i, m_Heap[last]);
            UpHeap(i);
        }
    }

private:
    void Place(size_t i, T e) {
        m_Heap[i] = e;
        IndexTraits::SetIndex(e, i);
    }

    Container m_Heap;
    Compare m_Less;
};

}  // namespace velko
