#pragma once
// Requests that wait for a point in time (retry delays, held pushes), served by one loop timer
// on the thread that initialised the queue. Times are seconds of that loop's monotonic clock
// (Now()); an entry's due time is kept in the request's m_FireTime, 0 while it has no entry.
//
// Threads: every operation runs on the loop's own thread (the store engine's worker).
// Ownership: each entry holds a reference to its request.
#include <list>

#include "common/base/RefCounted.h"
#include "common/runtime/RunLoop.h"

namespace velko {

template <class T>
class CTimerQueue : public CTarget, private CNoncopyable {
public:
    using Ptr = CSmartPtr<T*>;

    CTimerQueue() : m_Timer(this, &CTimerQueue::OnTimer) {}
    ~CTimerQueue() {
        m_Timer.Unregister();
        m_Entries.clear();
    }

    // Parks a timer on the calling thread's loop, armed for the first entry if there is one.
    void Initialize() {
        m_Loop = CRunLoop::Current();
        m_Timer.Unregister();
        m_Timer.RegisterAsTimer(m_Loop, CTimer::kNever, CTimer::kNever);
        if (!m_Entries.empty()) FireAt(m_Entries.front()->m_FireTime);
    }

    // Stops the timer and drops every entry (their requests keep their m_FireTime).
    void Halt() {
        m_Timer.Unregister();
        m_Entries.clear();
    }

    double Now() const { return m_Loop ? m_Loop.Now() : CRunLoop::Current().Now(); }

    // A new entry goes ahead of entries due at the same time.
    void InsertAt(double fireTime, T* request) {
        request->m_FireTime = fireTime;
        if (m_Entries.empty() || fireTime < m_Entries.front()->m_FireTime) {
            m_Entries.emplace_front(request);
            FireAt(fireTime);
            return;
        }
        if (fireTime > m_Entries.back()->m_FireTime) {
            m_Entries.emplace_back(request);
            return;
        }
        auto it = m_Entries.begin();
        while (it != m_Entries.end() && (*it)->m_FireTime < fireTime) ++it;
        m_Entries.emplace(it, request);
    }

    bool Remove(T* const& request) {
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
            if (it->Get() != request) continue;
            Ptr keep = *it;
            request->m_FireTime = 0;
            m_Entries.erase(it);
            if (!m_Entries.empty()) FireAt(m_Entries.front()->m_FireTime);
            return true;
        }
        return false;
    }

    void OnTimer(CTimer*) {
        // Entries that a timeout adds are served in this pass only when already due.
        const double now = Now();
        while (!m_Entries.empty() && m_Entries.front()->m_FireTime <= now) {
            Ptr due = m_Entries.front();
            m_Entries.pop_front();
            due->m_FireTime = 0;
            due->OnTimeout();
        }
        if (!m_Entries.empty()) FireAt(m_Entries.front()->m_FireTime);
    }

    size_t Size() const { return m_Entries.size(); }
    const std::list<Ptr>& Entries() const { return m_Entries; }
    bool TimerArmed() const { return m_Timer.IsRegistered(); }

private:
    void FireAt(double fireTime) {
        if (!m_Timer.IsRegistered()) return;
        m_Timer.SetNextFire(fireTime - Now());
    }

    std::list<Ptr> m_Entries;
    CTimer m_Timer;
    CRunLoop m_Loop;
};

}  // namespace velko
