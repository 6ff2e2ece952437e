#pragma once
// Submits I/O event tasks to a task queue when their descriptor becomes readable or writable.
// Edge-triggered epoll: a handler reads or writes until EAGAIN, or it is not told again.
// Runs as a long task on one worker of that queue.
#include <cstdint>
#include <map>

#include "common/tasks/SelectInterrupter.h"
#include "common/tasks/Task.h"

namespace velko {

class CIoEventService : public CTask {
public:
    explicit CIoEventService(CTaskQueue* queue);
    // Stops the service and waits until its loop has left the queue.
    ~CIoEventService() override;

    // Opens the event set and submits the service's loop to its queue. False when it is
    // already open or cannot be opened.
    bool Start();
    // One read and one write event per descriptor. False when stopped or on a failed registration.
    bool Register(CIoEvent& event, EIoEventType type);
    // Also drops a queued, not yet running, execution of the event. False when it was not registered.
    bool Unregister(CIoEvent& event, EIoEventType type);
    void Stop();
    bool IsOpen();

    void ExecuteTask() override;
    void RequestCancelTask() override { Stop(); }

private:
    // An entry is known to epoll by its descriptor and a number of its own: events that
    // epoll_wait returned for a descriptor closed meanwhile must not reach a new registration
    // that got the same descriptor number.
    struct SEntry {
        CIoEvent* read = nullptr;
        CIoEvent* write = nullptr;
        uint32_t token = 0;
    };
    void CloseLocked();

    CTaskQueue* m_Queue;
    // Lock order: m_Mutex, then the queue's lock, then m_StateMutex. The loop and Start hold
    // m_Mutex while they submit; the queue calls Stop (which takes m_StateMutex) with its own
    // lock held. So nothing is submitted to or cancelled in the queue under m_StateMutex.
    CMutex m_Mutex;  // the registrations
    std::map<int, SEntry> m_Entries;
    uint32_t m_NextToken = 0;  // guarded by m_Mutex; 0 names the interrupter
    CMutex m_StateMutex;  // the descriptor and the loop's state
    int m_Epoll = -1;
    bool m_LoopActive = false;
    bool m_Stopping = false;
    CSelectInterrupter m_Interrupter;
};

}  // namespace velko
