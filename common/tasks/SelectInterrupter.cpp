/*
 * Wakes a waiting thread through a descriptor: the constructor picks an eventfd or a pipe, and the
 * other methods tell them apart by whether both members hold the same descriptor.
 */
#include "common/tasks/SelectInterrupter.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/base/Logger.h"

namespace velko {

CSelectInterrupter::CSelectInterrupter() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        m_ReadFd = m_WriteFd = fd;
        return;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        int err = errno;
        VLOG(1, "Cannot create pipe: (" << err << ") " << strerror(err));
        return;
    }
    m_ReadFd = fds[0];
    m_WriteFd = fds[1];
}

CSelectInterrupter::~CSelectInterrupter() {
    if (m_ReadFd >= 0) close(m_ReadFd);
    // An eventfd sits in both members and must be closed only once.
    if (m_WriteFd >= 0 && m_WriteFd != m_ReadFd) close(m_WriteFd);
}

void CSelectInterrupter::Interrupt() {
    if (m_WriteFd < 0) return;
    if (m_WriteFd == m_ReadFd) {
        // An eventfd write needs an 8-byte value, which is added to its counter.
        uint64_t one = 1;
        ssize_t n = write(m_WriteFd, &one, sizeof one);
        (void)n;
    } else {
        char b = 0;
        ssize_t n = write(m_WriteFd, &b, 1);
        (void)n;  // a full pipe is already readable
    }
}

bool CSelectInterrupter::Drain() {
    if (m_ReadFd < 0) return false;
    if (m_WriteFd == m_ReadFd) {
        // One read takes the whole counter and resets it, so three interrupts are drained
        // together.
        uint64_t value = 0;
        return read(m_ReadFd, &value, sizeof value) == ssize_t(sizeof value);
    }
    char buf[512];
    return read(m_ReadFd, buf, sizeof buf) > 0;
}

}  // namespace velko
