#include "common/notify/AgentEventQueue.h"

#include <algorithm>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {
const char* const kAgentIdKey = "agent-id";
const char* const kEventNameKey = "event_name";
}  // namespace

// The queue whose wake-ups this thread holds back (CAgentEventWakeBatch), and whether one is owed.
thread_local const void* t_BatchQueue = nullptr;
thread_local bool t_BatchWakeOwed = false;

struct CAgentEventQueue::SState {
    CMutex mutex;  // s_NotificationSendMutex
    CCondition cond;  // s_NotificationSendCond
    CCondition idle;
    std::deque<NotificationDictionary> queue;  // s_NotificationQueue, oldest first
    bool threadInitialized = false;  // s_NotificationThreadInitialized
    bool stop = false;
    bool held = false;
    bool posting = false;
    int threadsAlive = 0;
    Poster poster;
    ThreadStarter starter;
};

CAgentEventQueue::CAgentEventQueue(Poster poster, ThreadStarter starter) : m_State(std::make_shared<SState>()) {
    m_State->poster = std::move(poster);
    m_State->starter = starter ? std::move(starter) : [](void (*fn)(void*), void* arg) {
        CDetachedThread thread(fn, arg, "zmr-notify");
        return thread.Run();
    };
}

CAgentEventQueue::~CAgentEventQueue() {
    SState& s = *m_State;
    CMutexLock lock(s.mutex);
    s.stop = true;
    s.cond.Broadcast();
    while (s.threadsAlive > 0) s.idle.Wait(s.mutex);
}

void CAgentEventQueue::AddKeys(const std::optional<std::string>& agentId,
                               const std::optional<std::string>& eventName, NotificationDictionary& dict) {
    if (agentId) dict.AddString(kAgentIdKey, *agentId);
    if (eventName) dict.AddString(kEventNameKey, *eventName);
}

void CAgentEventQueue::Queue(const std::optional<std::string>& agentId,
                             const std::optional<std::string>& eventName, NotificationDictionary& dict) {
    AddKeys(agentId, eventName, dict);
    Push(NotificationDictionary(dict));
}

void CAgentEventQueue::Queue(const std::optional<std::string>& agentId,
                             const std::optional<std::string>& eventName, NotificationDictionary&& dict) {
    AddKeys(agentId, eventName, dict);
    Push(std::move(dict));
}

void CAgentEventQueue::Push(NotificationDictionary&& dict) {
    SState& s = *m_State;
    bool wake = false;
    {
        CMutexLock lock(s.mutex);
        s.queue.push_back(std::move(dict));
        if (s.threadInitialized) {
            wake = true;
        } else {
            // Counted as running from here on, so that a second caller queuing before the new
            // thread has taken the mutex does not start another sender (two senders would post
            // out of order).
            s.threadInitialized = true;
            auto* arg = new std::shared_ptr<SState>(m_State);
            int rc = s.starter(&CAgentEventQueue::NotificationSendThread, arg);
            if (rc == 0) return;
            delete arg;
            s.threadInitialized = false;
            // Posted below instead; left in the queue it would be posted a second time by the
            // next sender thread.
            dict = std::move(s.queue.back());
            s.queue.pop_back();
            VLOG(1, "Cannot start notification sender thread, error " << rc);
        }
    }
    if (wake) {
        if (t_BatchQueue == &s) {
            t_BatchWakeOwed = true;
            return;
        }
        // Signalled once the mutex is free: a sender woken while it is still held would block on
        // it at once and need a second wake-up. The sender looks at the queue under the mutex
        // before it waits, so the event pushed above cannot be missed.
        s.cond.Signal();
        return;
    }
    s.poster(dict);
}

void CAgentEventQueue::QueueCoalesce(const std::optional<std::string>& agentId,
                                     const std::optional<std::string>& eventName,
                                     const std::optional<std::string>& keyName, NotificationDictionary& dict) {
    if (eventName) {
        SState& s = *m_State;
        CMutexLock lock(s.mutex);
        size_t window = std::min(s.queue.size(), kCoalesceWindow);
        for (size_t k = 0; k < window; ++k) {
            NotificationDictionary& queued = s.queue[s.queue.size() - 1 - k];
            if (agentId ? queued.GetString(kAgentIdKey) != agentId : queued.Has(kAgentIdKey)) continue;
            if (queued.GetString(kEventNameKey) != eventName) continue;
            if (keyName) {
                const auto* a = queued.Find(*keyName);
                const auto* b = dict.Find(*keyName);
                if (!a || !b || !NotificationDictionary::ValuesEqual(*a, *b)) continue;
            }
            AddKeys(agentId, eventName, dict);
            queued = dict;  // the newer event takes the older one's place
            return;
        }
    }
    Queue(agentId, eventName, dict);
}

void CAgentEventQueue::NotificationSendThread(void* arg) {
    std::shared_ptr<SState> state = std::move(*static_cast<std::shared_ptr<SState>*>(arg));
    delete static_cast<std::shared_ptr<SState>*>(arg);
    SState& s = *state;
    {
        CMutexLock lock(s.mutex);
        s.threadInitialized = true;
        ++s.threadsAlive;
    }
    try {
        for (;;) {
            NotificationDictionary event;
            {
                CMutexLock lock(s.mutex);
                while (!s.stop && (s.queue.empty() || s.held)) s.cond.Wait(s.mutex);
                if (s.stop) break;
                event = std::move(s.queue.front());
                s.queue.pop_front();
                s.posting = true;
            }
            s.poster(event);
            CMutexLock lock(s.mutex);
            s.posting = false;
            s.idle.Broadcast();
        }
    } catch (...) {
        uint64_t n = 0;
        if (CountSwallowedException("Notification sender thread", &n))
            VLOG(1, "Notification sender thread ends on an exception" << SwallowedRepeats(n));
    }
    CMutexLock lock(s.mutex);
    // The next queued event starts a new sender.
    s.threadInitialized = false;
    s.posting = false;
    --s.threadsAlive;
    s.idle.Broadcast();
}

void CAgentEventQueue::Hold(bool held) {
    CMutexLock lock(m_State->mutex);
    m_State->held = held;
    m_State->cond.Broadcast();
}

std::deque<NotificationDictionary> CAgentEventQueue::Snapshot() {
    CMutexLock lock(m_State->mutex);
    return m_State->queue;
}

bool CAgentEventQueue::WaitIdle(double seconds) {
    SState& s = *m_State;
    // Waiting on its own held-back events, the thread would wait for nothing but the deadline.
    if (t_BatchQueue == &s && t_BatchWakeOwed) {
        t_BatchWakeOwed = false;
        s.cond.Signal();
    }
    CMutexLock lock(s.mutex);
    double deadline = platform::Clock().Now() + seconds;
    while (!s.queue.empty() || s.posting) {
        if (s.idle.WaitUntilMonotonic(s.mutex, deadline) != 0 && platform::Clock().Now() >= deadline)
            return s.queue.empty() && !s.posting;
    }
    return true;
}

bool CAgentEventQueue::ThreadRunning() {
    CMutexLock lock(m_State->mutex);
    return m_State->threadInitialized;
}

CAgentEventWakeBatch::CAgentEventWakeBatch(CAgentEventQueue& queue) {
    if (t_BatchQueue) return;  // an outer one holds them back already (or another queue's)
    m_State = queue.m_State;
    t_BatchQueue = m_State.get();
    t_BatchWakeOwed = false;
}

CAgentEventWakeBatch::~CAgentEventWakeBatch() {
    if (!m_State) return;
    t_BatchQueue = nullptr;
    if (!t_BatchWakeOwed) return;
    t_BatchWakeOwed = false;
    // As in Queue: the sender looks at the queue under the mutex before it waits, so a wake-up
    // given after the events were pushed is never missed.
    m_State->cond.Signal();
}

}  // namespace velko
