/*
 * Checks the request base class, its list and predicates, and the timer queue that fires requests
 * at their time. The requests are built without an engine or a message id, so the tests stay with
 * behaviour that needs neither. Timer tests run on a virtual clock: they insert requests, advance
 * the loop and compare the names recorded as each timeout ran. Most paths do not exist on purpose,
 * which leaves their names unresolved and predictable.
 */
#include "Agent/store/StoreRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "Agent/store/TimerQueue.h"
#include "common/data/InternalDump.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

// The engine is null, so OnAddSame and FinishWithError, which use it unchecked, must not be called
// on this class.
class CPlainRequest : public CStoreRequest {
public:
    explicit CPlainRequest(const std::string& name, const char* kind = "PlainReq")
        : CStoreRequest(nullptr, 0, 0, name, 0, 0), m_Kind(kind) {}
    const char* TypeId() const override { return m_Kind; }
    const char* WorkPathPrefix() const override { return "xxx"; }
    void OnTimeout() override {
        // Recorded before the callback runs, so a request's name comes ahead of those its callback
        // causes to fire.
        if (fired) fired->push_back(m_Filename);
        if (onTimeout) onTimeout();
    }
    std::vector<std::string>* fired = nullptr;
    std::function<void()> onTimeout;

private:
    // Only the pointer is kept, so the text must outlive the request; the tests pass literals.
    const char* m_Kind;
};

using PlainPtr = CSmartPtr<CPlainRequest*>;

TEST(StoreRequestStatus, EnumStringKeepsItsGapForWaitContinue) {
    // The enum has a fixed underlying type, which makes the casts of 8 and -1 below well defined;
    // both fall outside the name table.
    const std::pair<int, const char*> cases[] = {
        {0, "STORE_REQUEST_NEW"},        {1, "STORE_REQUEST_SCHEDULED"}, {2, "STORE_REQUEST_READY_TO_CACHE"},
        {3, "STORE_REQUEST_PROCESSING"}, {4, "STORE_REQUEST_READY"},     {5, "<UNKNOWN>"},
        {6, "STORE_REQUEST_TRANSFER"},   {7, "STORE_REQUEST_WAIT_COMMIT"}, {8, "<UNKNOWN>"},
        {-1, "<UNKNOWN>"},
    };
    for (const auto& [value, text] : cases) EXPECT_STREQ(EnumString(EStoreRequestStatus(value)), text) << value;
}

TEST(StoreRequest, AbortedFlagChangesOnlyByItsTwoTransitions) {
    PlainPtr r(new CPlainRequest("/nowhere/a"));
    EXPECT_FALSE(r->IsAborted());
    // Clearing a flag that is not set fails, just as setting it twice does below.
    EXPECT_FALSE(r->ClearAborted());
    EXPECT_TRUE(r->SetAborted());
    EXPECT_FALSE(r->SetAborted());
    EXPECT_TRUE(r->IsAborted());
    EXPECT_TRUE(r->ClearAborted());
    EXPECT_FALSE(r->IsAborted());
}

TEST(StoreRequest, PredicatesMatchLiveRequestsByKindAndExactName) {
    PlainPtr a(new CPlainRequest("/nowhere/a"));
    PlainPtr sameKind(new CPlainRequest("/nowhere/a"));
    PlainPtr otherKind(new CPlainRequest("/nowhere/a", "OtherReq"));
    // Differs only in case. Since neither path resolves, the names are compared as written,
    // whatever the file system thinks of case.
    PlainPtr otherName(new CPlainRequest("/nowhere/A"));
    EXPECT_TRUE(StoreReqEquals(a.Get())(sameKind.Get()));
    EXPECT_FALSE(StoreReqEquals(a.Get())(otherKind.Get()));
    EXPECT_FALSE(StoreReqEquals(a.Get())(otherName.Get()));
    EXPECT_TRUE(StoreReqWithFilename("/nowhere/a")(otherKind.Get()));
    // A trailing slash is not trimmed, so this is another name.
    EXPECT_FALSE(StoreReqWithFilename("/nowhere/a/")(a.Get()));
    // Once aborted, the request that matched above is passed over by both predicates.
    sameKind->SetAborted();
    EXPECT_FALSE(StoreReqEquals(a.Get())(sameKind.Get()));
    EXPECT_FALSE(StoreReqWithFilename("/nowhere/a")(sameKind.Get()));
}

TEST(StoreRequest, IsFileHotOnlyBetweenTheFourthAndTheTwentyNinthAttempt) {
    // A file that does not exist reads as never changed; the retry window is what is tested.
    PlainPtr r(new CPlainRequest("/nowhere/at/all"));
    // Attempts 4 and 29 are inside the window and do reach the file check, where the missing
    // file's time of 0 makes them cold; the other three are turned away by the count alone.
    for (int retries : {0, 3, 4, 29, 30}) {
        r->m_RetryCount = retries;
        EXPECT_FALSE(r->IsFileHot()) << retries;
    }
    velko::testing::CTempFolder tmp;
    const std::string path = tmp.Path() + "/fresh";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Built after the file exists, so its name can be resolved; the file's fresh change time then
    // leaves the attempt count to decide.
    PlainPtr fresh(new CPlainRequest(path));
    const std::pair<int, bool> cases[] = {{3, false}, {4, true}, {29, true}, {30, false}};
    for (const auto& [retries, hot] : cases) {
        fresh->m_RetryCount = retries;
        EXPECT_EQ(fresh->IsFileHot(), hot) << retries;
    }
}

TEST(StoreRequestList, RemoveTellsTheRequestOncePopAndClearDoNot) {
    struct CCounting : CPlainRequest {
        using CPlainRequest::CPlainRequest;
        // Replaces the base behaviour with a counter, which shows exactly how often the list
        // reports a removal.
        void OnRequestRemoved() override { ++removed; }
        int removed = 0;
    };
    CSmartPtr<CCounting*> a(new CCounting("/nowhere/a")), b(new CCounting("/nowhere/b"));
    CStoreRequestList list;
    list.Add(a.Get());
    list.Add(b.Get());
    list.Remove(a.Get());
    // The request is already gone, so this second call must not raise the count.
    list.Remove(a.Get());
    EXPECT_EQ(a->removed, 1);
    EXPECT_EQ(list.Pop().Get(), b.Get());
    list.Add(a.Get());
    list.Clear();
    EXPECT_EQ(a->removed, 1);
    EXPECT_EQ(b->removed, 0);
    // Only the local pointer is left: Remove and Clear both gave back the reference that Add took.
    EXPECT_EQ(a->RefCount(), 1);
}

class TimerQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock goes in before the queue is built, and TearDown destroys the queue before
        // taking the clock out, so the queue lives entirely in virtual time. The optional member
        // is what allows this order.
        platform::SetClock(&m_Clock);
        m_Loop = platform::CEventLoop::Current();
        m_Queue.emplace();
        m_Queue->Initialize();
    }
    void TearDown() override {
        m_Queue.reset();
        platform::SetClock(nullptr);
    }
    PlainPtr Request(const std::string& name) {
        PlainPtr r(new CPlainRequest(name));
        // All requests of one test write to the same list, which gives the firing order across
        // them.
        r->fired = &m_Fired;
        return r;
    }
    std::vector<std::string> Order() {
        std::vector<std::string> names;
        for (const auto& e : m_Queue->Entries()) names.push_back(e->m_Filename);
        return names;
    }
    void Advance(double seconds) { velko::testing::AdvanceLoop(m_Clock, *m_Loop, seconds, 0.5, 2); }

    platform::CVirtualClock m_Clock;
    platform::CEventLoop* m_Loop = nullptr;
    std::optional<CTimerQueue<CStoreRequest>> m_Queue;
    std::vector<std::string> m_Fired;
};

TEST_F(TimerQueueTest, EntriesKeepTimeOrderAndALaterEntryGoesAheadOfAnEqualOne) {
    const double now = m_Queue->Now();
    struct SInsert {
        const char* name;
        double at;
    } inserts[] = {{"/b", 20}, {"/a", 10}, {"/d", 40}, {"/c1", 30}, {"/c2", 30}, {"/a2", 10}, {"/e", 50}, {"/z", 5}};
    // Holds a reference to each request, so its fire time can still be read after the queue has
    // let it go.
    std::vector<PlainPtr> keep;
    for (const auto& i : inserts) {
        keep.push_back(Request(i.name));
        m_Queue->InsertAt(now + i.at, keep.back().Get());
    }
    // Of the equal times, /a2 was inserted after /a and /c2 after /c1, and each later one stands
    // first.
    EXPECT_EQ(Order(), (std::vector<std::string>{"/z", "/a2", "/a", "/b", "/c2", "/c1", "/d", "/e"}));
    EXPECT_EQ(keep[0]->m_FireTime, now + 20);

    Advance(10);
    // Ten seconds reach the entry at 5 and both at 10: an entry due exactly now fires.
    EXPECT_EQ(m_Fired, (std::vector<std::string>{"/z", "/a2", "/a"}));
    // Index 1 is /a, which has fired; zero marks it as no longer queued.
    EXPECT_EQ(keep[1]->m_FireTime, 0.0);
    // The total is now 35 seconds, past 20 and both entries at 30 but short of 40 and 50.
    Advance(25);
    EXPECT_EQ(m_Fired, (std::vector<std::string>{"/z", "/a2", "/a", "/b", "/c2", "/c1"}));
}

TEST_F(TimerQueueTest, RemoveClearsTheFireTimeAndRearmsForTheNewFirst) {
    const double now = m_Queue->Now();
    PlainPtr a = Request("/a"), b = Request("/b"), none = Request("/none");
    m_Queue->InsertAt(now + 5, a.Get());
    m_Queue->InsertAt(now + 8, b.Get());
    EXPECT_FALSE(m_Queue->Remove(none.Get()));
    EXPECT_TRUE(m_Queue->Remove(a.Get()));
    EXPECT_EQ(a->m_FireTime, 0.0);
    EXPECT_FALSE(m_Queue->Remove(a.Get()));
    // Passes the removed entry's time of 5 but not the 8 of /b, so nothing may fire; the next 2.5
    // seconds bring the total to 8.5.
    Advance(6);
    EXPECT_TRUE(m_Fired.empty());
    Advance(2.5);
    EXPECT_EQ(m_Fired, std::vector<std::string>{"/b"});
    // Firing also released the queue's reference, leaving the test's own.
    EXPECT_EQ(b->RefCount(), 1);
}

TEST_F(TimerQueueTest, ATimeoutAddsEntriesThatWaitUnlessAlreadyDue) {
    const double now = m_Queue->Now();
    PlainPtr a = Request("/a"), soon = Request("/due-now"), later = Request("/later");
    a->onTimeout = [&] {
        // Already a second overdue when inserted, so it fires within the same advance, while the
        // entry 100 seconds ahead stays queued.
        m_Queue->InsertAt(m_Queue->Now() - 1, soon.Get());
        m_Queue->InsertAt(m_Queue->Now() + 100, later.Get());
    };
    m_Queue->InsertAt(now + 1, a.Get());
    Advance(1);
    EXPECT_EQ(m_Fired, (std::vector<std::string>{"/a", "/due-now"}));
    EXPECT_EQ(Order(), std::vector<std::string>{"/later"});
    Advance(100);
    EXPECT_EQ(m_Fired.back(), "/later");
}

TEST(StoreRequestDump, WritesTheFieldsWithTheStatusText) {
    PlainPtr r(new CPlainRequest("/nowhere/dump"));
    // Picks the status without a name of its own, so the dump must show the fallback text.
    r->m_Status = STORE_REQUEST_WAIT_CONTINUE;
    r->SetAborted();
    std::ostringstream out;
    CInternalDump dump(out);
    r->InternalDump(dump);
    const std::string text = out.str();
    // UNKNOWN is searched for without its angle brackets, so the check does not depend on how the
    // dump writes them.
    for (const char* part : {"UNKNOWN", "<m_Aborted>true</m_Aborted>", "<m_Filename>/nowhere/dump</m_Filename>"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

}  // namespace
}  // namespace velko
