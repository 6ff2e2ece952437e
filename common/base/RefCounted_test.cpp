/*
 * Exercises the intrusive reference counts, observer register, linked list and scratch buffer on a
 * single thread. Test objects write to an int or bool owned by the test when they are destroyed,
 * so the outcome can still be read once the object is gone. Each test builds its own state, so
 * their order does not matter.
 */
#include "common/base/RefCounted.h"

#include <gtest/gtest.h>

#include <string>

namespace velko {
namespace {

struct CCounted : CReferenceCounted {
    explicit CCounted(int* deleted) : m_Deleted(deleted) {}
    ~CCounted() override { ++*m_Deleted; }
    int* m_Deleted;
};

TEST(SmartPtr, CountsAndDeletesOnce) {
    int deleted = 0;
    auto* obj = new CCounted(&deleted);
    EXPECT_EQ(obj->RefCount(), 0);
    {
        CSmartPtr<CCounted*> a(obj);
        EXPECT_EQ(obj->RefCount(), 1);
        CSmartPtr<CCounted*> b(a);
        EXPECT_EQ(obj->RefCount(), 2);
        // The count goes 2, 3, 2, because Reset takes the new reference before it drops the old
        // one.
        a.Reset(obj);  // the object already held
        EXPECT_EQ(obj->RefCount(), 2);
        // This leaves a as the sole owner, so the end of the block takes the count from 1 to 0 and
        // deletes the object once.
        b.Reset(nullptr);
        EXPECT_FALSE(b);
        EXPECT_EQ(obj->RefCount(), 1);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(SmartPtr, TryAddRefRefusesAnObjectBeingDestroyed) {
    struct CProbe : CReferenceCounted {
        bool* refusedInDestructor;
        explicit CProbe(bool* r) : refusedInDestructor(r) {}
        // The count is already 0 here, so TryAddRef returns false without changing it.
        ~CProbe() override { *refusedInDestructor = !TryAddRef(); }
    };
    bool refused = false;
    auto* obj = new CProbe(&refused);
    EXPECT_FALSE(obj->TryAddRef());  // a fresh object belongs to its first smart pointer
    {
        CSmartPtr<CProbe*> a(obj);
        ASSERT_TRUE(obj->TryAddRef());
        EXPECT_EQ(2, obj->RefCount());
        // Gives back the reference TryAddRef took. Without it the count would stop at 1 when a
        // goes, and the destructor would never run.
        obj->Release();
    }
    EXPECT_TRUE(refused);
}

struct CClient {
    std::string* log;
    char name;
    void Notify() { *log += name; }
};
struct CSubject : CRegister<CSubject, CClient> {};

TEST(Register, OrderDuplicatesAndRemoval) {
    std::string log;
    CClient a{&log, 'a'}, b{&log, 'b'};
    CSubject s;
    s.AddClient(&a);
    s.AddClient(&b);
    s.AddClient(&a);
    s.ForEachClient([](CClient* c) { c->Notify(); });
    EXPECT_EQ(log, "aba");
    s.RemoveClient(&a);
    log.clear();
    s.ForEachClient([](CClient* c) { c->Notify(); });
    EXPECT_EQ(log, "b");
}

struct CElem : CLink<CElem> {
    CElem(int v, int* d) : value(v), deleted(d) {}
    virtual ~CElem() { ++*deleted; }
    int value;
    int* deleted;
};

TEST(LinkedList, PushPopUnlinkClear) {
    int deleted = 0;
    CLinkedList<CElem> list;
    EXPECT_EQ(list.PopFront(), nullptr);
    list.PushFront(new CElem(1, &deleted));
    list.PushFront(new CElem(2, &deleted));
    list.PushBack(new CElem(3, &deleted));
    CElem* first = list.PopFront();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 2);
    delete first;
    CElem* mid = list.Front();
    // Unlinking hands ownership back: Clear no longer reaches mid, so the test deletes it.
    list.Unlink(mid);
    EXPECT_FALSE(CLinkedList<CElem>::IsLinked(mid));
    EXPECT_EQ(list.Front()->value, 3);
    delete mid;
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(deleted, 3);
}

TEST(TempBuffer, InlineThenHeapReuse) {
    CTempBuffer<512, char> buf;
    char* inl = buf.Get(512);
    EXPECT_EQ(buf.Get(100), inl);
    char* big = buf.Get(1000);
    EXPECT_NE(big, inl);
    EXPECT_EQ(buf.Get(600), big);
    // A small request returns to the inline array, but the 1000-element block is kept for later.
    EXPECT_EQ(buf.Get(100), inl);
    EXPECT_EQ(buf.HeapCapacity(), 1000u);
}

}  // namespace
}  // namespace velko
