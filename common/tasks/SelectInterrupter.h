#pragma once
// A wake-up channel for a thread that waits on descriptors (epoll or select): one write wakes
// it. An eventfd where available, otherwise a pipe; both ends are non-blocking.
#include "common/base/RefCounted.h"

namespace velko {

class CSelectInterrupter : private CNoncopyable {
public:
    CSelectInterrupter();
    ~CSelectInterrupter();

    // -1 when creation failed. With an eventfd both ends are the same descriptor.
    int ReadFd() const { return m_ReadFd; }
    int WriteFd() const { return m_WriteFd; }
    bool IsValid() const { return m_ReadFd >= 0; }

    // Makes the read end readable. Async-signal-safe.
    void Interrupt();
    // Consumes what is waiting on the read end (up to 512 bytes of a pipe); true when anything was.
    bool Drain();

private:
    int m_ReadFd = -1;
    int m_WriteFd = -1;
};

}  // namespace velko
