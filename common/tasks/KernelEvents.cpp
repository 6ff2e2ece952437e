/*
 * A thread waits on epoll and calls the client stored with each watch that became ready. The epoll
 * data is a raw pointer to a heap-held SWatch, so a watch must stay in m_Watches while it is
 * registered. The manager is also a client of itself: Stop makes the interrupter readable, the
 * thread dispatches that to the manager's own OnKernelEvent, and the m_Stopped it sets ends the
 * loop. The free functions keep the id of the starting process and detect its end by comparing it
 * with getppid().
 */
#include "common/tasks/KernelEvents.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {

namespace {

// 0 means nothing was recorded.
std::atomic<pid_t> g_RecordedParent{0};

// Fails with -1 and errno either way, so Add can return errno without knowing whether the system
// call was available at build time.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

pid_t RecordParentPid() {
    pid_t parent = getppid();
    g_RecordedParent.store(parent);
    return parent;
}

pid_t RecordedParentPid() {
    pid_t p = g_RecordedParent.load();
    return p != 0 ? p : getppid();
}

// Without a recorded parent both sides come from getppid(), and the answer is false.
bool ParentProcessGone() { return getppid() != RecordedParentPid(); }

void CProcessTermTrigger::OnKernelEvent(EKernelEventType, EKernelEventMask, unsigned long) {
    VLOG(3, "Parent process exit detected: current ppid=" << getppid());
    // Directed at the process, not at this thread, so a thread that waits for SIGTERM can take it.
    kill(getpid(), SIGTERM);
}

int WatchParentProcess(CKernelEventManager& manager, CKernelEventManagerClient* client) {
    return manager.Add(kKernelEventProc, kKernelEventNoFlags, kKernelEventProcExit,
                       (unsigned long)RecordedParentPid(), client);
}

CKernelEventManager::CKernelEventManager() : m_Thread(&CKernelEventManager::ThreadProc, this, "zmr-kevents") {
    m_Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_Epoll < 0) {
        int err = errno;
        VLOG(1, "kevent error " << err);
        return;
    }
    if (m_Interrupter.IsValid()) {
        // Watched level-triggered, so a wake-up sent before the thread reaches epoll_wait is not
        // lost.
        int rc = Add(kKernelEventRead, kKernelEventNoFlags, kKernelEventNoMask,
                     (unsigned long)m_Interrupter.ReadFd(), this);
        if (rc != 0) VLOG(1, "kevent error " << rc);
    }
}

CKernelEventManager::~CKernelEventManager() {
    Stop();
    // Stop returns early when m_Stopped is already set, for example by a client on the thread
    // itself, and the thread may then still be leaving.
    m_Thread.Join(-1);
    {
        CMutexLock g(m_Mutex);
        // Only pidfds opened by Add are closed; read and write descriptors belong to whoever
        // registered them.
        for (auto& w : m_Watches)
            if (w->ownsFd) close(w->fd);
        m_Watches.clear();
    }
    if (m_Epoll >= 0) close(m_Epoll);
    m_Epoll = -1;
    if (CAgentService<CKernelEventManager>::s_Instance == this) CAgentService<CKernelEventManager>::s_Instance = nullptr;
}

// The client is kept as a plain pointer and must outlive the time in which its watch can fire.
int CKernelEventManager::Add(EKernelEventType type, EKernelEventFlags flags, EKernelEventMask mask,
                             unsigned long identifier, CKernelEventManagerClient* client) {
    if (m_Epoll < 0) return EBADF;
    auto watch = std::make_unique<SWatch>(SWatch{type, mask, identifier, client, -1, false});
    uint32_t events = 0;
    switch (type) {
    case kKernelEventProc:
        if (!(mask & kKernelEventProcExit)) return EINVAL;
        // getppid() gives 0 for a parent outside the pid namespace. The upper bound keeps the cast
        // to pid_t from changing the value.
        if (identifier == 0 || identifier > (unsigned long)INT_MAX) return ESRCH;
        watch->fd = PidfdOpen(pid_t(identifier));
        if (watch->fd < 0) return errno;
        watch->ownsFd = true;
        events = EPOLLIN | EPOLLONESHOT;  // a process ends once
        break;
    case kKernelEventRead:
    case kKernelEventWrite:
        if (identifier > (unsigned long)INT_MAX) return EBADF;
        watch->fd = int(identifier);
        events = type == kKernelEventRead ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
        // Without this flag the watch is level-triggered and is dispatched again until the client
        // has consumed what made it ready.
        if (flags & kKernelEventClear) events |= EPOLLET;
        if (flags & kKernelEventOneShot) events |= EPOLLONESHOT;
        break;
    default:
        return EINVAL;
    }
    epoll_event ev{};
    ev.events = events;
    // Moving the unique_ptr into the vector, or the vector growing, does not move the SWatch
    // itself.
    ev.data.ptr = watch.get();
    // Taken before epoll_ctl because the event can fire at once on the manager's thread;
    // RemoveWatch then waits here until the watch is in the list.
    CMutexLock g(m_Mutex);
    if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, watch->fd, &ev) != 0) {
        int err = errno;
        if (watch->ownsFd) close(watch->fd);
        return err;
    }
    m_Watches.push_back(std::move(watch));
    return 0;
}

void CKernelEventManager::RemoveWatch(SWatch* watch) {
    CMutexLock g(m_Mutex);
    for (auto it = m_Watches.begin(); it != m_Watches.end(); ++it) {
        if (it->get() != watch) continue;
        epoll_ctl(m_Epoll, EPOLL_CTL_DEL, watch->fd, nullptr);
        if (watch->ownsFd) close(watch->fd);
        m_Watches.erase(it);
        return;
    }
}

void CKernelEventManager::RunInThread() {
    CAgentService<CKernelEventManager>::s_Instance = this;
    if (!m_Stopped.IsSet()) return;  // already running
    m_Thread.Join(-1);               // the previous run has seen its stop; let it leave
    m_Interrupter.Drain();  // a wake-up left from the previous stop must not end this run
    // Must precede Run, since ThreadProc leaves as soon as it finds the event set.
    m_Stopped.Reset();
    int rc = m_Thread.Run();
    if (rc != 0) {
        VLOG(1, "Cannot start the kernel event thread: " << rc);
        // Set again so that IsStopped tells the truth and a later RunInThread can retry.
        m_Stopped.Set();
    }
}

void CKernelEventManager::Stop() {
    if (m_Stopped.IsSet() || !m_Thread.IsRunning()) return;
    // On its own thread the manager would wait for itself below.
    if (m_Thread.IsCurrent()) {
        // A client stopping the manager: the loop ends after this dispatch.
        m_Stopped.Set();
        return;
    }
    m_Interrupter.Interrupt();
    m_Stopped.Wait();
    m_Thread.Join(-1);
}

void CKernelEventManager::ThreadProc(void* p) {
    auto* self = static_cast<CKernelEventManager*>(p);
    while (!self->m_Stopped.IsSet()) self->ProcessEvents(nullptr);
}

int CKernelEventManager::ProcessEvents(timespec* timeout) {
    int ms = -1;
    if (timeout) {
        // Rounds up, so a short timeout does not become a zero wait: 1 s and 500000 ns give 1000 +
        // 1499999 / 1000000 = 1001 ms. Larger totals are capped, as a negative value would mean no
        // limit.
        long long total = (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        ms = total > INT_MAX ? INT_MAX : int(total);
    }
    epoll_event events[64];
    int n = epoll_wait(m_Epoll, events, 64, ms);
    if (n < 0) {
        int err = errno;
        if (err == EINTR) return 0;  // a signal for this thread is not a failure of the watch
        VLOG(1, "kevent error " << err);
        // Ends ThreadProc's loop, which would otherwise repeat the failing call without pause.
        m_Stopped.Set();
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        auto* watch = static_cast<SWatch*>(events[i].data.ptr);
        EKernelEventMask mask = watch->type == kKernelEventProc ? kKernelEventProcExit : kKernelEventNoMask;
        try {
            // No lock is held here, so a client may call Add from its callback.
            watch->client->OnKernelEvent(watch->type, mask, watch->identifier);
        } catch (...) {
            LogSwallowedException("Kernel event client");
        }
        // Frees the watch, so this has to be its last use. A descriptor appears at most once in a
        // batch, so later entries do not point to it.
        if (watch->type == kKernelEventProc) RemoveWatch(watch);  // the watch ends with the process
    }
    return n;
}

// Leaves the interrupter readable; RunInThread drains it before the next run.
void CKernelEventManager::OnKernelEvent(EKernelEventType, EKernelEventMask, unsigned long) { m_Stopped.Set(); }

}  // namespace velko
