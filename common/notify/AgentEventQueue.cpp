#include "common/notify/AgentEventQueue.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/contract/AgentEvents.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {
using contract::events::kAgentIdKey;
using contract::events::kEventNameKey;
const char kProgressSuffix[] = "progress";
}  // namespace

// The queue whose wake-ups this thread holds back (CAgentEventWakeBatch), and whether one is owed.
thread_local const void* t_BatchQueue = nullptr;
thread_local bool t_BatchWakeOwed = false;

struct CAgentEventQueue::SState {
    struct SEvent {
        NotificationDictionary dict;
        bool progress;  // dropped first when the queue is full
    };
    CMutex mutex;  // s_NotificationSendMutex
    CCondition cond;  // s_NotificationSendCond
    CCondition idle;
    // All below guarded by mutex.
    std::deque<SEvent> queue;  // s_NotificationQueue, oldest first
    size_t capacity = kDefaultCapacity;
    size_t progressQueued = 0;  // progress events in queue
    uint64_t droppedProgress = 0;  // not yet logged
    uint64_t droppedOther = 0;

    // Before one more event goes in: when the queue is full, drops the oldest progress event, or
    // the oldest event when none is left. False when the new event is the one to drop (a progress
    // event, with no other progress event queued).
    bool MakeRoom(bool newIsProgress) {
        if (queue.size() < capacity) return true;
        if (progressQueued > 0) {
            auto oldest = std::find_if(queue.begin(), queue.end(), [](const SEvent& e) { return e.progress; });
            queue.erase(oldest);
            --progressQueued;
            ++droppedProgress;
            return true;
        }
        if (newIsProgress) {
            ++droppedProgress;
            return false;
        }
        queue.pop_front();
        ++droppedOther;
        return true;
    }
    // The log line of the drops so far, once the backlog is down to half the bound (or as many
    // were dropped as the bound holds); empty when not yet due.
    std::string TakeDropReport(bool final) {
        const uint64_t dropped = droppedProgress + droppedOther;
        if (dropped == 0 || (!final && queue.size() > capacity / 2 && dropped < capacity)) return {};
        std::string report = "Agent event queue full: dropped " + std::to_string(droppedProgress) +
                             " progress events and " + std::to_string(droppedOther) + " other events";
        droppedProgress = droppedOther = 0;
        return report;
    }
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
    std::string report;
    {
        CMutexLock lock(s.mutex);
        s.stop = true;
        s.cond.Broadcast();
        while (s.threadsAlive > 0) s.idle.Wait(s.mutex);
        report = s.TakeDropReport(true);
    }
    if (!report.empty()) VLOG(2, report);
}

bool CAgentEventQueue::IsProgress(const NotificationDictionary& dict) {
    const std::optional<std::string> name = dict.GetString(kEventNameKey);
    const size_t n = sizeof kProgressSuffix - 1;
    return name && name->size() >= n && name->compare(name->size() - n, n, kProgressSuffix) == 0;
}

void CAgentEventQueue::SetCapacity(size_t events) {
    CMutexLock lock(m_State->mutex);
    m_State->capacity = std::max<size_t>(events, 1);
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
    const bool progress = IsProgress(dict);
    bool wake = false;
    {
        CMutexLock lock(s.mutex);
        if (!s.MakeRoom(progress)) return;
        s.queue.push_back({std::move(dict), progress});
        if (progress) ++s.progressQueued;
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
            dict = std::move(s.queue.back().dict);
            s.queue.pop_back();
            if (progress) --s.progressQueued;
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
            NotificationDictionary& queued = s.queue[s.queue.size() - 1 - k].dict;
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
            std::string report;
            {
                CMutexLock lock(s.mutex);
                while (!s.stop && (s.queue.empty() || s.held)) s.cond.Wait(s.mutex);
                if (s.stop) break;
                event = std::move(s.queue.front().dict);
                if (s.queue.front().progress) --s.progressQueued;
                s.queue.pop_front();
                s.posting = true;
                report = s.TakeDropReport(false);
            }
            if (!report.empty()) VLOG(2, report);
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
    std::deque<NotificationDictionary> copy;
    for (const SState::SEvent& e : m_State->queue) copy.push_back(e.dict);
    return copy;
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
