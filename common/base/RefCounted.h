#pragma once
// Intrusive reference counting, observer registers, intrusive lists and small helpers shared
// by every subsystem.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace velko {

class CNoncopyable {
protected:
    CNoncopyable() = default;
    ~CNoncopyable() = default;
    CNoncopyable(const CNoncopyable&) = delete;
    CNoncopyable& operator=(const CNoncopyable&) = delete;
};

// Base of every shared object. A fresh object has count 0: the first smart pointer owns it.
class CReferenceCounted {
public:
    CReferenceCounted() = default;
    CReferenceCounted(const CReferenceCounted&) : m_RefCount(0) {}
    CReferenceCounted& operator=(const CReferenceCounted&) { return *this; }
    virtual ~CReferenceCounted() = default;

    void AddRef() const { m_RefCount.fetch_add(1, std::memory_order_seq_cst); }
    // Deletes the object through its virtual destructor when the last reference goes.
    void Release() const {
        if (m_RefCount.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
    }
    int32_t RefCount() const { return m_RefCount.load(std::memory_order_seq_cst); }
    // Takes a reference unless the count has already fallen to zero (the object is being
    // destroyed on another thread). Testing RefCount() > 0 and then calling AddRef is not the
    // same: the last Release may come in between.
    bool TryAddRef() const {
        int32_t n = m_RefCount.load(std::memory_order_seq_cst);
        while (n > 0) {
            if (m_RefCount.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst)) return true;
        }
        return false;
    }

private:
    mutable std::atomic<int32_t> m_RefCount{0};
};

template <class P>
struct CRefTraits;

template <class T>
struct CRefTraits<T*> {
    static void AddRef(T* p) { p->AddRef(); }
    static void Release(T* p) { p->Release(); }
};

template <class P, class Traits = CRefTraits<P>>
class CSmartPtr;

template <class T, class Traits>
class CSmartPtr<T*, Traits> {
public:
    CSmartPtr() = default;
    CSmartPtr(std::nullptr_t) {}
    CSmartPtr(T* p) : m_Ptr(p) {
        if (m_Ptr) Traits::AddRef(m_Ptr);
    }
    CSmartPtr(const CSmartPtr& o) : m_Ptr(o.m_Ptr) {
        if (m_Ptr) Traits::AddRef(m_Ptr);
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CSmartPtr(const CSmartPtr<U*, CRefTraits<U*>>& o) : m_Ptr(o.Get()) {
        if (m_Ptr) Traits::AddRef(m_Ptr);
    }
    CSmartPtr(CSmartPtr&& o) noexcept : m_Ptr(o.m_Ptr) { o.m_Ptr = nullptr; }
    ~CSmartPtr() { Reset(nullptr); }

    CSmartPtr& operator=(const CSmartPtr& o) {
        Reset(o.m_Ptr);
        return *this;
    }
    CSmartPtr& operator=(CSmartPtr&& o) noexcept {
        if (this != &o) {
            T* old = m_Ptr;
            m_Ptr = o.m_Ptr;
            o.m_Ptr = nullptr;
            if (old) Traits::Release(old);
        }
        return *this;
    }
    CSmartPtr& operator=(T* p) {
        Reset(p);
        return *this;
    }

    // The new reference is taken before the old one is dropped, so resetting to the object
    // already held is safe.
    void Reset(T* p = nullptr) {
        T* old = m_Ptr;
        m_Ptr = p;
        if (p) Traits::AddRef(p);
        if (old) Traits::Release(old);
    }

    T* Get() const { return m_Ptr; }
    T* operator->() const { return m_Ptr; }
    T& operator*() const { return *m_Ptr; }
    explicit operator bool() const { return m_Ptr != nullptr; }
    bool operator==(const CSmartPtr& o) const { return m_Ptr == o.m_Ptr; }
    bool operator==(const T* p) const { return m_Ptr == p; }

private:
    T* m_Ptr = nullptr;
};

// Holds a handle of a C library that has its own retain/release pair: constructing from a
// raw handle adopts the caller's reference; copies and Reset retain.
template <class T, void (*RetainFn)(T*), void (*ReleaseFn)(T*)>
struct CHandleRefTraits {
    static void AddRef(T* p) { RetainFn(p); }
    static void Release(T* p) { ReleaseFn(p); }
};

// A subject's list of observer pointers, in registration order. No lock and no duplicate check.
template <class Subject, class Client>
class CRegister {
public:
    void AddClient(Client* client) { m_Clients.push_back(client); }
    void RemoveClient(Client* client) {
        for (auto it = m_Clients.begin(); it != m_Clients.end();) {
            if (*it == client) it = m_Clients.erase(it);
            else ++it;
        }
    }
    const std::vector<Client*>& Clients() const { return m_Clients; }

    // Walks a copy, so a client may unregister itself (or others) while being notified;
    // a client removed during the walk is not called afterwards.
    template <class Fn>
    void ForEachClient(Fn&& fn) {
        std::vector<Client*> snapshot = m_Clients;
        for (Client* c : snapshot) {
            bool present = false;
            for (Client* live : m_Clients) {
                if (live == c) { present = true; break; }
            }
            if (present) fn(c);
        }
    }

protected:
    ~CRegister() = default;

private:
    std::vector<Client*> m_Clients;
};

template <class T>
struct CLink {
    CLink* m_Prev = nullptr;
    CLink* m_Next = nullptr;
};

// Circular doubly linked list with a sentinel head; owns its elements.
template <class T, class Link = CLink<T>>
class CLinkedList : private CNoncopyable {
public:
    CLinkedList() { m_Head.m_Prev = m_Head.m_Next = &m_Head; }
    ~CLinkedList() { Clear(); }

    bool IsEmpty() const { return m_Head.m_Next == &m_Head; }
    void PushBack(T* e) { Insert(e, m_Head.m_Prev, &m_Head); }
    void PushFront(T* e) { Insert(e, &m_Head, m_Head.m_Next); }
    T* PopFront() {
        if (IsEmpty()) return nullptr;
        T* e = Elem(m_Head.m_Next);
        Unlink(e);
        return e;
    }
    T* Front() const { return IsEmpty() ? nullptr : Elem(m_Head.m_Next); }
    static void Unlink(T* e) {
        Link* l = static_cast<Link*>(e);
        if (l->m_Prev) l->m_Prev->m_Next = l->m_Next;
        if (l->m_Next) l->m_Next->m_Prev = l->m_Prev;
        l->m_Prev = l->m_Next = nullptr;
    }
    static bool IsLinked(const T* e) { return static_cast<const Link*>(e)->m_Next != nullptr; }

    // Next element after e, or null at the end.
    T* Next(T* e) const {
        Link* n = static_cast<Link*>(e)->m_Next;
        return n == &m_Head ? nullptr : Elem(n);
    }
    void Clear() {
        Link* first = m_Head.m_Next;
        m_Head.m_Prev = m_Head.m_Next = &m_Head;
        while (first != &m_Head) {
            Link* next = first->m_Next;
            first->m_Prev = first->m_Next = nullptr;
            delete Elem(first);
            first = next;
        }
    }
    template <class Fn>
    void ForEach(Fn&& fn) const {
        for (Link* l = m_Head.m_Next; l != &m_Head;) {
            Link* next = l->m_Next;
            fn(Elem(l));
            l = next;
        }
    }
    size_t Size() const {
        size_t n = 0;
        for (Link* l = m_Head.m_Next; l != &m_Head; l = l->m_Next) ++n;
        return n;
    }

private:
    static T* Elem(Link* l) { return static_cast<T*>(l); }
    static T* Elem(const Link* l) { return static_cast<T*>(const_cast<Link*>(l)); }
    void Insert(T* e, Link* prev, Link* next) {
        Link* l = static_cast<Link*>(e);
        l->m_Prev = prev;
        l->m_Next = next;
        prev->m_Next = l;
        next->m_Prev = l;
    }
    mutable Link m_Head;
};

// Classes that receive callbacks as pointers to member functions derive from it.
class CTarget {};

// A scratch buffer of N elements kept inside the object, with a heap block for larger needs.
// Contents are not preserved when Get switches blocks.
template <size_t N, class T>
class CTempBuffer : private CNoncopyable {
public:
    CTempBuffer() = default;
    ~CTempBuffer() { delete[] m_Heap; }
    T* Get(size_t n) {
        if (n <= N) return m_Inline;
        if (m_Heap && m_Capacity >= n) return m_Heap;
        T* block = new T[n];
        delete[] m_Heap;
        m_Heap = block;
        m_Capacity = n;
        return m_Heap;
    }
    size_t HeapCapacity() const { return m_Capacity; }

private:
    T m_Inline[N];
    T* m_Heap = nullptr;
    size_t m_Capacity = 0;
};

}  // namespace velko
