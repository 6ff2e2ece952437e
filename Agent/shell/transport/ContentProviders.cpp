/*
 * Streams payload bytes from memory, from an open file or from a chain of providers into a
 * caller's buffer. A file is opened or adopted first, optionally moved to a start offset, then
 * drained by repeated Write calls that compare it with the time and length recorded at the start.
 * The container drains its front provider, drops it once finished and passes the rest of the limit
 * to the next. A failing file or container Write cuts the output back to its length before the
 * call.
 */
#include "Agent/shell/transport/ContentProviders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/Logger.h"

namespace velko {

int CBufferContentProvider::Write(CBuffer& output, uint32_t maximum) {
    // kNoLimit is the largest uint32_t, so the minimum then is simply the whole buffer.
    const uint32_t n = std::min(m_Buffer.Size(), maximum);
    if (n == 0) return 0;
    if (!output.Put(m_Buffer.Data(), n)) return ENOMEM;
    m_Buffer.Skip(n);
    return 0;
}

CFileContentProvider::~CFileContentProvider() {
    if (m_Fd >= 0) close(m_Fd);
}

int CFileContentProvider::Initialize(const std::string& path, bool exclusiveLock) {
    if (m_Fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
    }
    m_Size = m_Remaining = 0;
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    if (exclusiveLock) {
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            // Saved before close, which may overwrite errno.
            const int error = errno;
            close(fd);
            return error;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) < 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    // The members are filled in after every step has succeeded; a failed call leaves no descriptor
    // and nothing remaining.
    m_Fd = fd;
    m_Size = m_Remaining = st.st_size;
    m_FileLength = st.st_size;
    m_ModificationSeconds = st.st_mtim.tv_sec;
    m_ModificationNanoseconds = st.st_mtim.tv_nsec;
    VLOG(4, "Open " << path << " size " << m_Size << " timestamp " << m_ModificationSeconds);
    return 0;
}

int CFileContentProvider::Adopt(int fd) {
    if (m_Fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
    }
    m_Size = m_Remaining = 0;
    if (fd < 0) return EBADF;
    struct stat st {};
    // A descriptor that cannot seek, such as a pipe, fails here and is rejected below.
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) < 0 || position < 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    m_Fd = fd;
    // A 100-byte file at position 30 has 70 bytes to deliver, and one positioned past its end has
    // 0. m_FileLength still records all 100, since CheckUnchanged compares it with the full
    // length.
    m_Size = m_Remaining = st.st_size > position ? st.st_size - position : 0;
    m_FileLength = st.st_size;
    m_ModificationSeconds = st.st_mtim.tv_sec;
    m_ModificationNanoseconds = st.st_mtim.tv_nsec;
    return 0;
}

bool CFileContentProvider::SetStartOffset(uint64_t offset) {
    VLOG(4, "Set Start Offset " << offset);
    if (offset > uint64_t(m_Size)) {
        VLOG(1, "Start offset out of range: " << offset << " >= " << m_Size);
        return false;
    }
    // Relative to the current position, so the offset also counts correctly from where an adopted
    // descriptor stood.
    if (lseek(m_Fd, off_t(offset), SEEK_CUR) < 0) {
        VLOG(1, "Cannot change file offset: " << std::strerror(errno));
        return false;
    }
    m_Size -= int64_t(offset);
    m_Remaining -= int64_t(offset);
    return true;
}

int CFileContentProvider::CheckUnchanged() {
    struct stat st {};
    if (fstat(m_Fd, &st) < 0) return errno;
    if (st.st_mtim.tv_sec != m_ModificationSeconds || st.st_mtim.tv_nsec != m_ModificationNanoseconds ||
        st.st_size != m_FileLength) {
        VLOG(4, "Detected modification during upload");
        return kModifiedError;
    }
    return 0;
}

int CFileContentProvider::Write(CBuffer& output, uint32_t maximum) {
    if (m_Remaining == 0) return 0;
    if (m_Fd < 0) {
        m_Remaining = 0;
        return EBADF;
    }
    if (m_CheckForModification) {
        if (int rc = CheckUnchanged()) {
            m_Remaining = 0;
            return rc;
        }
    }
    // Placed after the check, so even a call with no room reports a changed file.
    if (maximum == 0) return 0;
    const uint32_t before = output.Size();
    // Clearing m_Remaining ends the provider: later calls return 0 and append nothing.
    auto fail = [&](int error) {
        output.Truncate(before);
        m_Remaining = 0;
        return error;
    };
    uint64_t appended = 0;
    for (;;) {
        // With plenty left in the file, a maximum of 3000000 is read as 1048576, 1048576 and
        // 902848 bytes.
        const uint64_t n = std::min<uint64_t>({uint64_t(maximum) - appended, kReadPiece, uint64_t(m_Remaining)});
        if (n == 0) break;
        void* room = output.Allocate(size_t(n), true);
        if (!room) return fail(ENOMEM);
        ssize_t got;
        do {
            got = read(m_Fd, room, size_t(n));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(errno);
        if (got == 0) {
            // The file is shorter than when it was opened. Its frame header already promised
            // the full size, so ending early would shift every later frame of the stream.
            VLOG(2, "File ended " << m_Remaining << " bytes before the size announced for it");
            return fail(kModifiedError);
        }
        // A short read commits just the bytes received, and the loop asks for the rest.
        output.Commit(size_t(got));
        appended += uint64_t(got);
        m_Remaining -= got;
    }
    // A change during the last reads would otherwise go out unnoticed with the final part.
    if (m_Remaining == 0 && m_CheckForModification) {
        if (int rc = CheckUnchanged()) return fail(rc);
    }
    return 0;
}

uint64_t CContentProviderContainer::Size() const {
    uint64_t sum = 0;
    for (const auto& provider : m_Providers) {
        const uint64_t size = provider->Size();
        // Compares by subtraction because adding first could wrap around. The sum stays at most
        // kUnknownSize - 1, so a real total is never mistaken for the unknown marker.
        if (size == kUnknownSize || size > kUnknownSize - 1 - sum) return kUnknownSize;
        sum += size;
    }
    return sum;
}

int CContentProviderContainer::Write(CBuffer& output, uint32_t maximum) {
    if (maximum == 0) return 0;
    const bool unlimited = maximum == kNoLimit;
    const uint32_t before = output.Size();
    uint32_t left = maximum;
    while (!m_Providers.empty()) {
        CSmartPtr<CContentProvider*> provider = m_Providers.front();
        const uint32_t start = output.Size();
        if (int rc = provider->Write(output, left)) {
            // Also removes what earlier providers appended during this call.
            output.Truncate(before);
            return rc;
        }
        const uint32_t wrote = output.Size() - start;
        const bool finished = provider->IsWritten();
        // An empty provider is finished without writing anything, so it is dropped here and the
        // loop goes on.
        if (finished) m_Providers.pop_front();
        // A provider that can give nothing now must not make this loop spin.
        if (!finished && wrote == 0) break;
        if (!unlimited) {
            // With a maximum of 10 over providers of 4 and 20 bytes, the first writes 4, left
            // becomes 6, the second writes 6 and the loop stops. Leaving before the subtraction
            // also keeps the unsigned left from wrapping.
            if (wrote >= left) break;
            left -= wrote;
        }
    }
    return 0;
}

}  // namespace velko
