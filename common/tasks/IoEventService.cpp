/*
 * One epoll loop, run as a long task on a queue worker, turns descriptor readiness into further
 * submissions to that same queue. Register and Unregister change both the kernel's set and the
 * m_Entries map, and the loop looks an event up in the map before it submits anything. While the
 * loop runs, Stop just raises a flag and wakes it, and the loop closes the epoll descriptor on its
 * way out. Start can then open a fresh set, into which the old registrations do not carry over.
 */
#include "common/tasks/IoEventService.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/Logger.h"

namespace velko {

namespace {
// Token in the high half, descriptor in the low half: token 3 with descriptor 7 gives
// 0x0000000300000007. The cast to uint32_t keeps a sign extension out of the token bits.
uint64_t DataOf(int fd, uint32_t token) { return (uint64_t(token) << 32) | uint32_t(fd); }

uint32_t MaskOf(bool read, bool write) {
    uint32_t mask = EPOLLET;
    if (read) mask |= EPOLLIN | EPOLLRDHUP;
    if (write) mask |= EPOLLOUT;
    return mask;
}
}  // namespace

CIoEventService::CIoEventService(CTaskQueue* queue) : m_Queue(queue) {}

CIoEventService::~CIoEventService() {
    Stop();
    m_Queue->Cancel(this);
    // The loop uses this object's mutexes and map until it returns, so the members may not go
    // before this wait is over.
    m_Queue->WaitForTask(this);
    CMutexLock s(m_StateMutex);
    CloseLocked();
}

// The caller holds m_StateMutex. Clearing m_Stopping together with the descriptor is what lets a
// loop submitted by a later Start run instead of returning at once.
void CIoEventService::CloseLocked() {
    if (m_Epoll >= 0) close(m_Epoll);
    m_Epoll = -1;
    m_Stopping = false;
}

bool CIoEventService::Start() {
    CMutexLock g(m_Mutex);
    {
        CMutexLock s(m_StateMutex);
        if (m_Epoll >= 0 || m_LoopActive || !m_Interrupter.IsValid()) return false;
        m_Epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_Epoll < 0) return false;
        m_Entries.clear();  // registrations went with the previous event set
        // A Stop that raised its flag while the loop was busy with other events can leave its
        // wake-up unread.
        m_Interrupter.Drain();
        epoll_event ev{};
        // Level-triggered, unlike the registrations: a wake-up that is not drained yet keeps
        // ending the wait.
        ev.events = EPOLLIN;
        ev.data.u64 = DataOf(m_Interrupter.ReadFd(), 0);
        if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, m_Interrupter.ReadFd(), &ev) != 0) {
            CloseLocked();
            return false;
        }
    }
    // Not under m_StateMutex: the queue takes it inside its own lock (Cancel -> Stop). A Stop
    // in the gap closes the set, and the loop submitted here then returns at once.
    m_Queue->Submit(this);
    return true;
}

bool CIoEventService::IsOpen() {
    CMutexLock s(m_StateMutex);
    return m_Epoll >= 0 && !m_Stopping;
}

bool CIoEventService::Register(CIoEvent& event, EIoEventType type) {
    CMutexLock g(m_Mutex);
    CMutexLock s(m_StateMutex);
    if (m_Epoll < 0 || m_Stopping) return false;
    int fd = event.Fd();
    auto it = m_Entries.find(fd);
    bool existed = it != m_Entries.end();
    // Changes go to a copy, stored after epoll_ctl has succeeded, so a failed call leaves the map
    // as it was. A second event of the same type takes the slot of the first.
    SEntry entry = existed ? it->second : SEntry{};
    if (type == kIoEventRead) entry.read = &event;
    else if (type == kIoEventWrite) entry.write = &event;
    else return false;
    if (!existed) {
        // After 0xFFFFFFFF the counter wraps to 0, which belongs to the interrupter, so it moves
        // on to 1.
        if (++m_NextToken == 0) ++m_NextToken;
        entry.token = m_NextToken;
    }
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the whole mask, so it has to name both directions even when just one
    // was added.
    ev.events = MaskOf(entry.read, entry.write);
    ev.data.u64 = DataOf(fd, entry.token);
    if (epoll_ctl(m_Epoll, existed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    m_Entries[fd] = entry;
    return true;
}

// An execution that is already running is not waited for: before destroying the event, the caller
// also needs WaitForTask on the queue.
bool CIoEventService::Unregister(CIoEvent& event, EIoEventType type) {
    bool ok = false;
    {
        CMutexLock g(m_Mutex);
        int fd = event.Fd();
        auto it = m_Entries.find(fd);
        if (it != m_Entries.end()) {
            CIoEvent*& slot = type == kIoEventRead ? it->second.read : it->second.write;
            // The slot must hold this very event; one that was replaced by a later Register gets
            // false and leaves its successor alone.
            if (slot == &event) {
                slot = nullptr;
                // Copied because the erase below invalidates the iterator, while the mask and
                // token are still needed.
                SEntry entry = it->second;
                if (!entry.read && !entry.write) m_Entries.erase(it);
                CMutexLock s(m_StateMutex);
                if (m_Epoll >= 0) {
                    epoll_event ev{};
                    ev.events = MaskOf(entry.read, entry.write);
                    ev.data.u64 = DataOf(fd, entry.token);
                    bool none = !entry.read && !entry.write;
                    ok = epoll_ctl(m_Epoll, none ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, fd, &ev) == 0;
                }
            }
        }
    }
    // After the registration is gone the loop cannot submit it again.
    m_Queue->Cancel(&event);
    return ok;
}

void CIoEventService::Stop() {
    {
        CMutexLock s(m_StateMutex);
        // This also ends a recursion: Cancel can come back here through RequestCancelTask, and
        // that inner call finds the set closed or the stop under way.
        if (m_Epoll < 0 || m_Stopping) return;
        if (m_LoopActive) {
            m_Stopping = true;  // the loop closes the set when it leaves
            m_Interrupter.Interrupt();
        } else {
            CloseLocked();
        }
    }
    m_Queue->Cancel(this);
}

void CIoEventService::ExecuteTask() {
    int epfd;
    {
        CMutexLock s(m_StateMutex);
        if (m_Epoll < 0 || m_Stopping) return;
        // From here on Stop leaves the closing to the loop, so epfd stays valid while it is used
        // without the lock.
        m_LoopActive = true;
        epfd = m_Epoll;
    }
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(epfd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            VLOG(1, m_Queue->Name() << ": IO event kevent error " << err);
            break;
        }
        bool stop = false;
        {
            // Held for the whole batch, so Unregister cannot remove an entry between its lookup
            // and the Submit.
            CMutexLock g(m_Mutex);
            for (int i = 0; i < n; ++i) {
                const int fd = int(uint32_t(events[i].data.u64));
                const uint32_t token = uint32_t(events[i].data.u64 >> 32);
                uint32_t e = events[i].events;
                if (token == 0 && fd == m_Interrupter.ReadFd()) {
                    m_Interrupter.Drain();
                    // The stop flag is read after the batch, so other events returned with the
                    // wake-up are still submitted.
                    continue;
                }
                // A registration made since for a new descriptor of the same number is not
                // told what happened to the old one.
                auto it = m_Entries.find(fd);
                if (it == m_Entries.end() || it->second.token != token) continue;
                int status = ((e & (EPOLLRDHUP | EPOLLHUP)) ? CIoEvent::kStatusEof : 0) |
                             ((e & EPOLLERR) ? CIoEvent::kStatusError : 0);
                if (CIoEvent* r = it->second.read; r && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                    int avail = 0;
                    // A descriptor that does not support FIONREAD is reported with 0 bytes rather
                    // than skipped. If the peer sent 5 bytes and closed, data is 5 and the status
                    // has kStatusEof, so end of file does not mean there is nothing left to read.
                    if (ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
                    r->m_Data = avail;
                    r->m_Filter = kIoEventRead;
                    r->m_Status = status;
                    m_Queue->Submit(r);
                }
                if (CIoEvent* w = it->second.write; w && (e & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
                    w->m_Data = 0;
                    w->m_Filter = kIoEventWrite;
                    w->m_Status = status;
                    m_Queue->Submit(w);
                }
            }
            CMutexLock s(m_StateMutex);
            stop = m_Stopping;
        }
        if (stop) break;
    }
    CMutexLock s(m_StateMutex);
    // Both changes happen under one lock, so Start sees either an active loop or a fully closed
    // set.
    m_LoopActive = false;
    CloseLocked();
}

}  // namespace velko
