#include "Agent/store/transfer/StreamingSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velko {

CTransferStreamingSource::~CTransferStreamingSource() { Close(); }

int CTransferStreamingSource::Initialize(const std::string& path, int64_t expectedSize, int64_t modificationTime) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    m_ExpectedSize = expectedSize;
    m_ModificationTime = modificationTime;
    m_File.store(fd);
    return 0;
}

void CTransferStreamingSource::NotifyDataAvailable() {
    if (m_File.load() >= 0 && m_DataAvailable) m_DataAvailable(this);
}

long CTransferStreamingSource::Read(void* buffer, size_t length) {
    const int fd = m_File.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (m_ExpectedSize != 0 || m_ModificationTime != 0) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return -1;
        if ((m_ExpectedSize != 0 && st.st_size != m_ExpectedSize) ||
            (m_ModificationTime != 0 && st.st_mtime != m_ModificationTime)) {
            errno = ESTALE;  // the file changed since the peer was told about it
            return -1;
        }
    }
    length = size_t(std::min<uint64_t>(length, m_BytesLeft));
    if (length == 0) return 0;
    const ssize_t got = read(fd, buffer, length);
    if (got > 0) {
        if (m_BytesLeft != UINT64_MAX) m_BytesLeft -= uint64_t(got);
        return long(got);
    }
    if (got == 0 && IsLinked()) {
        errno = EAGAIN;
        return -1;
    }
    return long(got);
}

void CTransferStreamingSource::Close() {
    const int fd = m_File.exchange(-1);
    if (fd >= 0) close(fd);
}

void CTransferStreamingSource::SetOffset(uint64_t offset) {
    const int fd = m_File.load();
    if (fd >= 0) lseek(fd, off_t(offset), SEEK_SET);
}

}  // namespace velko
