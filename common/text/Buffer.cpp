#include "common/text/Buffer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/base/Logger.h"

namespace velko {

namespace {
// zlib works through the data in blocks of this size.
constexpr uint32_t kZlibBlock = 4096;
// deflate/inflate window bits for a 32 KiB window with the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
}  // namespace

CBuffer::~CBuffer() { ReleaseBlock(); }

void CBuffer::ReleaseBlock() {
    if (m_Capacity != kNotOwned) std::free(m_Data);
    m_Data = nullptr;
    m_Capacity = 0;
    m_ReadPosition = m_WritePosition = 0;
}

void CBuffer::Attach(const void* data, uint32_t size) {
    ReleaseBlock();
    // The buffer only ever reads through this pointer: Allocate copies before writing.
    m_Data = static_cast<uint8_t*>(const_cast<void*>(data));
    m_Capacity = kNotOwned;
    m_WritePosition = size;
}

void* CBuffer::Allocate(size_t n, bool reserveOnly) {
    const bool owned = m_Capacity != kNotOwned;
    if (m_ReadPosition == m_WritePosition) {
        if (!owned) ReleaseBlock();
        m_ReadPosition = m_WritePosition = 0;
    }
    if (owned && uint64_t(m_WritePosition) + n <= m_Capacity) {
        uint8_t* room = m_Data + m_WritePosition;
        if (!reserveOnly) m_WritePosition += uint32_t(n);
        return room;
    }
    const uint32_t unread = m_WritePosition - m_ReadPosition;
    const uint64_t need = uint64_t(unread) + n;
    if (need > kMaxCapacity) return nullptr;
    if (owned && m_Capacity != 0 && need < m_Capacity / 2) {
        // Compact in place so a long-lived connection buffer does not keep growing.
        std::memmove(m_Data, m_Data + m_ReadPosition, unread);
    } else {
        uint64_t size = std::max<uint64_t>(need, uint64_t(unread) * 2);
        size = (size + kBlockGranularity - 1) / kBlockGranularity * kBlockGranularity;
        size = std::min<uint64_t>(size, kMaxCapacity);
        auto* block = static_cast<uint8_t*>(std::malloc(size_t(size)));
        if (!block) return nullptr;
        if (unread) std::memcpy(block, m_Data + m_ReadPosition, unread);
        if (owned) std::free(m_Data);
        m_Data = block;
        m_Capacity = uint32_t(size);
    }
    m_ReadPosition = 0;
    m_WritePosition = reserveOnly ? unread : uint32_t(need);
    return m_Data + unread;
}

void CBuffer::Commit(size_t n) {
    if (m_Capacity == kNotOwned || uint64_t(m_WritePosition) + n > m_Capacity) {
        VLOG(1, "CBuffer::Commit beyond the reserved room: " << n);
        return;
    }
    m_WritePosition += uint32_t(n);
}

bool CBuffer::Reserve(size_t total) {
    const bool owned = m_Capacity != kNotOwned;
    const uint32_t unread = Size();
    if (total < unread) total = unread;
    if (total > kMaxCapacity) return false;
    if (owned && m_Capacity != 0 && uint64_t(m_ReadPosition) + total <= m_Capacity) return true;
    const size_t granularity = total < kBlockGranularity ? 16 : kBlockGranularity;
    size_t size = (total + granularity - 1) / granularity * granularity;
    if (size == 0) size = granularity;
    if (size > kMaxCapacity) size = kMaxCapacity;
    uint8_t* block;
    if (owned) {
        if (m_ReadPosition && unread) std::memmove(m_Data, m_Data + m_ReadPosition, unread);
        // realloc may move a large (mmapped) block by remapping its pages: no second copy.
        block = static_cast<uint8_t*>(std::realloc(m_Data, size));
        if (!block) {
            // Unchanged as promised, apart from the unread bytes now at the start of the block.
            m_ReadPosition = 0;
            m_WritePosition = unread;
            return false;
        }
    } else {
        block = static_cast<uint8_t*>(std::malloc(size));
        if (!block) return false;
        if (unread) std::memcpy(block, m_Data + m_ReadPosition, unread);
    }
    m_Data = block;
    m_Capacity = uint32_t(size);
    m_ReadPosition = 0;
    m_WritePosition = unread;
    return true;
}

bool CBuffer::Put(const void* bytes, size_t n) {
    if (n == 0) return true;
    void* room = Allocate(n);
    if (!room) return false;
    std::memcpy(room, bytes, n);
    return true;
}

bool CBuffer::PutPascalString(const void* bytes, size_t n) {
    if (n > 255) return false;
    auto* room = static_cast<uint8_t*>(Allocate(n + 1));
    if (!room) return false;
    room[0] = uint8_t(n);
    if (n) std::memcpy(room + 1, bytes, n);
    return true;
}

bool CBuffer::Peek(void* destination, size_t n) const {
    if (n > Size()) return false;
    if (n) std::memcpy(destination, m_Data + m_ReadPosition, n);
    return true;
}

bool CBuffer::Get(void* destination, size_t n) {
    if (!Peek(destination, n)) return false;
    m_ReadPosition += uint32_t(n);
    return true;
}

bool CBuffer::Skip(size_t n) {
    if (n > Size()) return false;
    m_ReadPosition += uint32_t(n);
    return true;
}

void CBuffer::Truncate(uint32_t size) {
    if (size < Size()) m_WritePosition = m_ReadPosition + size;
}

void CBuffer::Clear() {
    if (m_Capacity == kNotOwned) {
        ReleaseBlock();
    } else {
        m_ReadPosition = m_WritePosition = 0;
    }
}

void CBuffer::Swap(CBuffer& other) noexcept {
    std::swap(m_Data, other.m_Data);
    std::swap(m_ReadPosition, other.m_ReadPosition);
    std::swap(m_WritePosition, other.m_WritePosition);
    std::swap(m_Capacity, other.m_Capacity);
}

bool CBuffer::Compress(const void* bytes, size_t n, int level) {
    return Deflate(bytes, n, SIZE_MAX, level);
}

bool CBuffer::CompressWithin(const void* bytes, size_t n, size_t limit, int level) {
    return Deflate(bytes, n, limit, level);
}

bool CBuffer::Deflate(const void* bytes, size_t n, size_t limit, int level) {
    if (n == 0) return true;
    if (n > UINT_MAX) {
        VLOG(1, "deflate failed: " << Z_BUF_ERROR);
        return false;
    }
    z_stream zs{};
    int rc = deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        VLOG(1, "deflateInit2 failed: " << rc);
        return false;
    }
    const uint32_t before = Size();
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    zs.avail_in = uInt(n);
    // Room for one byte past the limit: deflate returns once the room is full, so a form that
    // would not fit is known as soon as that byte is written. zlib's output does not depend on
    // how the room is cut, so a form that fits is the one Compress makes.
    bool overLimit = false;
    for (;;) {
        uint32_t block = kZlibBlock;
        if (limit != SIZE_MAX) {
            const size_t written = Size() - before;
            if (written > limit) {
                overLimit = true;
                break;
            }
            block = uint32_t(std::min<size_t>(kZlibBlock, limit - written + 1));
        }
        void* room = Allocate(block, true);
        if (!room) {
            rc = Z_MEM_ERROR;
            break;
        }
        zs.next_out = static_cast<Bytef*>(room);
        zs.avail_out = block;
        rc = deflate(&zs, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        Commit(block - zs.avail_out);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    if (rc == Z_STREAM_END && Size() - before > limit) overLimit = true;
    if (overLimit) {
        Truncate(before);
        return false;
    }
    if (rc != Z_STREAM_END) {
        VLOG(1, "deflate failed: " << rc);
        Truncate(before);
        return false;
    }
    return true;
}

bool CBuffer::Uncompress(const void* bytes, size_t n, uint32_t limit, bool* beyondLimit) {
    if (beyondLimit) *beyondLimit = false;
    // Compress writes nothing for no data, so no data reads back as nothing.
    if (n == 0) return true;
    if (n > UINT_MAX) {
        VLOG(1, "inflate failed: " << Z_BUF_ERROR);
        return false;
    }
    z_stream zs{};
    int rc = inflateInit2(&zs, kGzipWindowBits);
    if (rc != Z_OK) {
        VLOG(1, "inflateInit2 failed: " << rc);
        return false;
    }
    const uint32_t before = Size();
    // The block never needs to hold more than this: the output stops at the limit.
    const uint64_t most = std::min<uint64_t>(uint64_t(before) + limit, kMaxCapacity);
    uint64_t produced = 0;
    const char* failure = nullptr;
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    zs.avail_in = uInt(n);
    for (;;) {
        const uint64_t left = limit - produced;
        // Once the limit is reached, inflate goes on into one spare byte: the stream may still
        // end there (its trailer), but any byte it produces is one too many.
        Bytef spare = 0;
        Bytef* out = &spare;
        uInt room = 1;
        if (left > 0) {
            room = uInt(std::min<uint64_t>(kZlibBlock, left));
            if (uint64_t(WritePosition()) + room > Capacity() || Capacity() == kNotOwned) {
                // Grow by doubling what inflated so far, but never past the limit.
                const uint64_t unread = Size();
                const uint64_t wanted = std::min(std::max(unread + room, unread * 2), most);
                if (!Reserve(size_t(std::max<uint64_t>(wanted, unread + room)))) {
                    rc = Z_MEM_ERROR;
                    break;
                }
            }
            out = static_cast<Bytef*>(Allocate(room, true));
            if (!out) {
                rc = Z_MEM_ERROR;
                break;
            }
        }
        zs.next_out = out;
        zs.avail_out = room;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const uint32_t got = room - zs.avail_out;
        if (left == 0 && got > 0) {
            failure = "output larger than the limit";
            if (beyondLimit) *beyondLimit = true;
            break;
        }
        produced += got;
        if (left > 0) Commit(got);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) break;
            // gzip allows several members one after the other; anything else after the end
            // means the input is not what the sender meant to send.
            if (zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
                rc = inflateReset(&zs);
                if (rc != Z_OK) break;
                continue;
            }
            failure = "data after the end of the stream";
            rc = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&zs);
    if (rc == Z_STREAM_END && !failure) return true;
    // A truncated stream ends in Z_BUF_ERROR: its output is incomplete, so it is an error too.
    if (failure) {
        VLOG(1, "inflate failed: " << rc << " (" << failure << ")");
    } else {
        VLOG(1, "inflate failed: " << rc);
    }
    Truncate(before);
    return false;
}

}  // namespace velko
