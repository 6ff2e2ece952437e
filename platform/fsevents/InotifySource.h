#pragma once
// Where a watched tree gets its inotify events from: the kernel in the agent, a source that
// tests can wrap to inject a queue overflow, a full watch table or a burst of events.
//
// A source belongs to one tree (CInotifyTree) and is used under that tree's lock, so it need not
// lock itself; Attach and Detach may come from any thread (the event loop locks its own
// registrations), the readable callback runs on the loop's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/EventLoop.h"

namespace velko::platform {

struct SInotifyEvent {
    int wd = -1;          // the watch the event came from; -1 for IN_Q_OVERFLOW
    uint32_t mask = 0;    // IN_* bits
    uint32_t cookie = 0;  // pairs IN_MOVED_FROM with IN_MOVED_TO
    std::string name;     // the entry inside the watched folder; empty for the folder itself
};

class IInotifySource {
public:
    virtual ~IInotifySource() = default;
    // 0, or the errno that refused the instance (EMFILE: fs.inotify.max_user_instances reached).
    virtual int Open() = 0;
    virtual void Close() = 0;
    // The watch descriptor (>= 0), or -errno (ENOSPC: fs.inotify.max_user_watches reached).
    virtual int AddWatch(const std::string& path, uint32_t mask) = 0;
    virtual void RemoveWatch(int wd) = 0;
    // Calls readable on the loop's thread whenever events may be waiting. False when the loop
    // refused the registration.
    virtual bool Attach(CEventLoop& loop, std::function<void()> readable) = 0;
    virtual void Detach() = 0;
    // Appends the events waiting now, without blocking.
    virtual void Read(std::vector<SInotifyEvent>& out) = 0;
};

// The kernel's inotify (non-blocking, close-on-exec descriptor).
std::unique_ptr<IInotifySource> MakeKernelInotifySource();

}  // namespace velko::platform
