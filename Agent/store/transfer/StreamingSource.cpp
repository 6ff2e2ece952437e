#include "Agent/store/transfer/StreamingSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/Logger.h"

namespace velko {

CTransferStreamingSource::~CTransferStreamingSource() { Close(); }

int CTransferStreamingSource::Initialize(const std::string& path, int64_t expectedSize, int64_t modificationTime) {
    // O_NONBLOCK: a FIFO put in the file's place opens at once instead of waiting for a writer,
    // and is then refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    const int error = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (error != 0) {
        close(fd);
        return error;
    }
    m_ExpectedSize = expectedSize;
    m_ModificationTime = modificationTime;
    Close();
    m_File.store(fd);
    return 0;
}

bool CTransferStreamingSource::SetRange(int64_t start, int64_t range) {
    m_Start = std::max<int64_t>(start, 0);
    m_Range = range < 0 ? -1 : range;
    return SetOffset(0);
}

void CTransferStreamingSource::NotifyDataAvailable() {
    if (m_File.load() >= 0 && m_DataAvailable) m_DataAvailable(this);
}

fsa::IStreamingSource::SReadResult CTransferStreamingSource::Read(void* buffer, size_t capacity) {
    const int fd = m_File.load();
    if (fd < 0) {
        VLOG(1, "Failed read chunk: file not opened");
        return {kReadFailed, 0};
    }
    size_t want = capacity;
    if (m_BytesLeft >= 0) want = size_t(std::min<uint64_t>(want, uint64_t(m_BytesLeft)));
    ssize_t got = 0;
    if (want > 0) {
        do got = read(fd, buffer, want);
        while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        const int error = errno;
        VLOG(1, "Failed read chunk: (" << error << ") " << strerror(error));
        return {kReadFailed, 0};
    }
    if (got == 0) return {IsLinked() ? kReadNoData : kReadEnd, 0};
    if (m_BytesLeft >= 0) m_BytesLeft -= got;
    if (m_ModificationTime == 0) return {kReadData, size_t(got)};
    struct stat st {};
    if (fstat(fd, &st) == 0 && int64_t(st.st_mtime) == m_ModificationTime && int64_t(st.st_size) == m_ExpectedSize)
        return {kReadData, size_t(got)};
    VLOG(1, "Detected modification of file: t=" << int64_t(st.st_mtime) << " s=" << int64_t(st.st_size) << " [t="
                                                 << m_ModificationTime << " s=" << m_ExpectedSize << "]");
    return {kReadModified, size_t(got)};
}

void CTransferStreamingSource::Close() {
    const int fd = m_File.exchange(-1);
    if (fd >= 0) close(fd);
}

bool CTransferStreamingSource::SetOffset(int64_t offset) {
    int error = 0;
    if (offset < 0 || (m_Range >= 0 && offset > m_Range) || offset > INT64_MAX - m_Start) {
        error = EINVAL;  // before the start, or past the end of the range the peer asked for
    } else if (lseek(m_File.load(), off_t(m_Start + offset), SEEK_SET) < 0) {
        error = errno;
    }
    if (error != 0) {
        VLOG(1, "Failed to set offset to " << offset << ": (" << error << ") " << strerror(error));
        return false;
    }
    if (m_Range >= 0) m_BytesLeft = m_Range - offset;
    return true;
}

}  // namespace velko
