#pragma once
// The queue of agent events waiting for the sender thread. Posting an agent event never
// blocks its caller on the bus: events are queued and posted in queue order by one detached
// thread, started by the first queued event. Bursts of equal events are merged while they wait.
// The queue is bounded (a desktop program that stops reading, or a flood of progress notes, must
// not grow the agent without end): at the bound the oldest progress note ("..._progress") makes
// room, since a later note or the file's end event says more; other events are dropped only when
// no progress note is left, the oldest first. Drops are counted and logged as totals.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/Thread.h"
#include "platform/bus/Bus.h"

namespace velko {

using NotificationDictionary = platform::CBusDictionary;

class CAgentEventQueue : private CNoncopyable {
public:
    using Poster = std::function<void(const NotificationDictionary&)>;
    // Starts fn(arg) on a new detached thread; returns 0 or the creation error.
    using ThreadStarter = std::function<int(void (*fn)(void*), void* arg)>;

    // How many of the newest queued events a coalescing queue call looks at.
    static constexpr size_t kCoalesceWindow = 15;
    // Events waiting at most: a few megabytes.
    static constexpr size_t kDefaultCapacity = 8192;

    // poster posts one event (on the sender thread, or on the caller's when no thread starts).
    // starter defaults to CDetachedThread.
    explicit CAgentEventQueue(Poster poster, ThreadStarter starter = {});
    // Stops the sender thread and waits until it has left. Events still queued are lost, as
    // they are when the process exits.
    ~CAgentEventQueue();

    void Queue(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
               NotificationDictionary& dict);
    // The same for a dictionary the caller gives away: queued without a copy.
    void Queue(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
               NotificationDictionary&& dict);
    void QueueCoalesce(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                       const std::optional<std::string>& keyName, NotificationDictionary& dict);

    // Tests: another bound than kDefaultCapacity (at least 1).
    void SetCapacity(size_t events);
    // Tests: while held, the sender thread takes nothing from the queue.
    void Hold(bool held);
    std::deque<NotificationDictionary> Snapshot();
    // Waits until the queue is empty and the last taken event has been posted (the agent's exit,
    // tests).
    bool WaitIdle(double seconds);
    bool ThreadRunning();

private:
    friend class CAgentEventWakeBatch;
    struct SState;
    static void NotificationSendThread(void* arg);
    void Push(NotificationDictionary&& dict);
    static bool IsProgress(const NotificationDictionary& dict);
    static void AddKeys(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                        NotificationDictionary& dict);

    std::shared_ptr<SState> m_State;
};

// While one lives on a thread, the events that thread queues wake the sender once, when the
// outermost one ends, instead of once each. A thread that makes several events in one piece of
// work (the sync engine: a few per placed file) would otherwise wake a sleeping sender for every
// one, each wake-up costing more than the event. What is queued, and the order, stay as they
// are: the events are in the queue at once, and another thread's event, or WaitIdle, still wakes
// the sender for them; they only may leave when the work that made them ends.
class CAgentEventWakeBatch : private CNoncopyable {
public:
    explicit CAgentEventWakeBatch(CAgentEventQueue& queue);
    ~CAgentEventWakeBatch();

private:
    std::shared_ptr<CAgentEventQueue::SState> m_State;  // null when not the outermost
};

}  // namespace velko
