#pragma once
// Kernel events watched on a thread of their own and handed to the client that registered
// each one. Linux counterpart of kqueue: epoll, with a pidfd for a process-exit watch and the
// descriptor itself for read and write watches. The agent uses it to notice that the process
// that started it has ended.
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <vector>

#include "common/base/AgentService.h"
#include "common/base/Thread.h"
#include "common/tasks/SelectInterrupter.h"

namespace velko {

// The filter of a watch (kqueue's numbering).
enum EKernelEventType : short {
    kKernelEventRead = -1,
    kKernelEventWrite = -2,
    kKernelEventProc = -5,
};
// Watch flags besides add-and-enable, which every registration has.
enum EKernelEventFlags : unsigned short {
    kKernelEventNoFlags = 0,
    kKernelEventOneShot = 0x0010,
    kKernelEventClear = 0x0020,  // edge-triggered
};
// Filter flags.
enum EKernelEventMask : unsigned int {
    kKernelEventNoMask = 0,
    kKernelEventProcExit = 0x80000000,
};

class CKernelEventManagerClient {
public:
    virtual ~CKernelEventManagerClient() = default;
    virtual void OnKernelEvent(EKernelEventType type, EKernelEventMask mask, unsigned long identifier) = 0;
};

class CKernelEventManager : public CKernelEventManagerClient {
public:
    CKernelEventManager();
    // Stops the thread and withdraws the published instance if it is this manager.
    ~CKernelEventManager() override;

    // Registers one watch: for kKernelEventProc with kKernelEventProcExit the identifier is a
    // process id; for read and write a descriptor. Returns 0 or the errno of the failure.
    // Any thread.
    int Add(EKernelEventType type, EKernelEventFlags flags, EKernelEventMask mask, unsigned long identifier,
            CKernelEventManagerClient* client);
    // Publishes the manager, drops stale wake-ups and starts the thread.
    void RunInThread();
    // Ends the thread; returns once it acknowledged. At once when it does not run.
    void Stop();
    // One wait (null: without limit) and the dispatch of what it returned. The count, or -1.
    int ProcessEvents(timespec* timeout);
    // The manager's own wake-up.
    void OnKernelEvent(EKernelEventType type, EKernelEventMask mask, unsigned long identifier) override;

    bool IsStopped() { return m_Stopped.IsSet(); }

private:
    struct SWatch {
        EKernelEventType type;
        EKernelEventMask mask;
        unsigned long identifier;
        CKernelEventManagerClient* client;
        int fd;          // the watched descriptor (for a process: its pidfd)
        bool ownsFd;
    };
    static void ThreadProc(void* self);
    void RemoveWatch(SWatch* watch);

    int m_Epoll = -1;
    CThread m_Thread;
    CSelectInterrupter m_Interrupter;
    CSyncEvent m_Stopped{true};
    CMutex m_Mutex;  // the watch list
    std::vector<std::unique_ptr<SWatch>> m_Watches;
};

// Call first thing in main: the process that started the agent. Later checks compare with
// it, since a reparented process does not necessarily get parent 1 (subreapers).
pid_t RecordParentPid();
// The recorded parent, or the current parent when none was recorded.
pid_t RecordedParentPid();
// Whether the process that started us has ended (we were reparented, to 1 or to a subreaper).
bool ParentProcessGone();

// Client of the parent-exit watch: logs and sends SIGTERM to this process, which starts the
// orderly shutdown.
class CProcessTermTrigger : public CKernelEventManagerClient {
public:
    void OnKernelEvent(EKernelEventType type, EKernelEventMask mask, unsigned long identifier) override;
};

// Registers the process-exit watch of the recorded parent. Returns 0 or the errno
// (ESRCH when the parent has already gone).
int WatchParentProcess(CKernelEventManager& manager, CKernelEventManagerClient* client);

}  // namespace velko
