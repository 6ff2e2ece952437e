/*
 * Keeps the file position in the object and does all input and output with pread and pwrite, so
 * the descriptor's own offset is never used. Reads go straight to the file, while writes gather in
 * m_Buffer and reach it through flush(), which write(), seekp() and close() call when needed.
 * Errors are kept as state bits, and a set badbit turns later reads, writes and seeks into no-ops.
 */
#include "Agent/store/lfs/Streams.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace lfs {

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;

}  // namespace

istream_type::~istream_type() { close(); }

void istream_type::open(const std::string& path) {
    close();
    m_Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    m_State = m_Fd >= 0 ? 0 : ios_type::badbit;
    m_Position = 0;
    m_Count = 0;
}

void istream_type::close() {
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
    m_State = ios_type::badbit;
}

// gcount() is reset even on a bad stream, so it can't report an earlier read. pread may return
// less than asked, hence the loop.
istream_type& istream_type::read(void* buffer, size_t n) {
    m_Count = 0;
    if (bad()) return *this;
    char* out = static_cast<char*>(buffer);
    while (m_Count < n) {
        const ssize_t got = ::pread(m_Fd, out + m_Count, n - m_Count, m_Position);
        if (got < 0) {
            if (errno == EINTR) continue;
            m_State |= ios_type::failbit;
            return *this;
        }
        // Asking for 10 bytes with 4 left gives gcount() 4 and both bits; a read that ends exactly
        // at the end sets neither.
        if (got == 0) {
            m_State |= ios_type::eofbit | ios_type::failbit;
            return *this;
        }
        m_Count += size_t(got);
        m_Position += got;
    }
    return *this;
}

istream_type& istream_type::seekg(pos_type position) {
    if (bad()) return *this;
    if (position < 0) {
        m_State |= ios_type::failbit;
        return *this;
    }
    // Only eof is lifted; a failbit stays until clear() or open().
    m_State &= ~ios_type::eofbit;
    m_Position = position;
    return *this;
}

pos_type istream_type::tellg() const { return bad() ? -1 : m_Position; }

pos_type istream_type::size() const {
    struct stat st;
    if (bad() || fstat(m_Fd, &st) != 0) return -1;
    return st.st_size;
}

ostream_type::~ostream_type() { close(); }

void ostream_type::open(const std::string& path) {
    close();
    m_Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_State = m_Fd >= 0 ? 0 : ios_type::badbit;
    m_Position = 0;
    m_Buffer.clear();
    m_Buffer.reserve(kWriteBuffer);
}

bool ostream_type::close() {
    if (m_Fd < 0) return false;
    const bool flushed = flush();
    const bool closed = ::close(m_Fd) == 0;
    m_Fd = -1;
    // The result has to be worked out before m_State is overwritten, and fail() also brings in
    // errors of earlier writes.
    const bool ok = flushed && closed && !fail();
    m_State = ios_type::badbit;
    return ok;
}

bool ostream_type::flush() {
    if (bad()) return false;
    size_t done = 0;
    while (done < m_Buffer.size()) {
        const ssize_t n = ::pwrite(m_Fd, m_Buffer.data() + done, m_Buffer.size() - done, m_Position + pos_type(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Nothing of this write reached the file: the stream is of no further use.
            m_State |= done == 0 ? ios_type::badbit : ios_type::failbit;
            break;
        }
        done += size_t(n);
    }
    m_Position += pos_type(done);
    m_Buffer.clear();
    return !fail();
}

ostream_type& ostream_type::write(const void* data, size_t n) {
    if (bad()) return *this;
    const char* in = static_cast<const char*>(data);
    // With 200 KiB buffered and 100 KiB coming in, the 200 are flushed first and the 100 then
    // start a new buffer.
    if (m_Buffer.size() + n > kWriteBuffer && !flush()) return *this;
    if (n >= kWriteBuffer) {
        m_Buffer.assign(in, in + n);
        flush();
        return *this;
    }
    m_Buffer.insert(m_Buffer.end(), in, in + n);
    return *this;
}

ostream_type& ostream_type::seekp(pos_type position) {
    if (bad()) return *this;
    // Buffered bytes belong at the old position, so they must go out before m_Position changes.
    if (position < 0 || !flush()) {
        m_State |= ios_type::failbit;
        return *this;
    }
    m_Position = position;
    return *this;
}

pos_type ostream_type::tellp() const { return bad() ? -1 : m_Position + pos_type(m_Buffer.size()); }

nullstream_type::nullstream_type() {
    // Without a descriptor both halves start out bad; these bits make the input end at once and
    // the output good.
    istream_type::m_State = ios_type::eofbit | ios_type::failbit;
    ostream_type::m_State = 0;
}

istream_type& nullstream_type::read(void*, size_t) {
    m_Count = 0;
    istream_type::m_State = ios_type::eofbit | ios_type::failbit;
    return *this;
}

}  // namespace lfs
