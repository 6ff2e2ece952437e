#pragma once
// The growable byte buffer in which every message of the service protocol is built and parsed:
// appended at the write end, consumed at the read end, with gzip compression of a block.
#include <cstddef>
#include <cstdint>

#include "common/base/RefCounted.h"

namespace velko {

class CBuffer : private CNoncopyable {
public:
    // Marks a block the buffer does not own (see Attach).
    static constexpr uint32_t kNotOwned = 0xFFFFFFFFu;
    // Blocks grow in multiples of this.
    static constexpr uint32_t kBlockGranularity = 2048;
    // Largest block a buffer will allocate (positions are 32-bit).
    static constexpr uint32_t kMaxCapacity = 0xFFFFF800u;
    // Default bound of the output of Uncompress: a small gzip stream can expand enormously.
    static constexpr uint32_t kDefaultUncompressLimit = 512u * 1024 * 1024;

    CBuffer() = default;
    ~CBuffer();

    // Reads data in place without copying. The buffer never writes into an attached block: the
    // first allocation moves the unread bytes into a block of its own.
    void Attach(const void* data, uint32_t size);

    // Room for n bytes at the write end. Without reserveOnly the write position advances by n;
    // with it, the room is made but stays unwritten (see Commit). Null when the buffer would
    // exceed kMaxCapacity or memory is exhausted; the buffer is then unchanged.
    void* Allocate(size_t n, bool reserveOnly = false);
    // Marks n bytes of room made by Allocate(…, true) as written.
    void Commit(size_t n);
    // Makes the block hold total unread bytes (at least the present ones) without growing again,
    // sized to that total (small blocks to 16 bytes, larger ones to the block granularity)
    // rather than grown by doubling: for a block whose final size is known, such as a message
    // copy that waits in a queue. The unread bytes stay; an owned block grows in place where
    // the allocator can. False, with the buffer unchanged, when memory is exhausted or the
    // total exceeds kMaxCapacity.
    bool Reserve(size_t total);

    bool Put(const void* bytes, size_t n);
    // One length byte followed by the bytes; false for more than 255 bytes.
    bool PutPascalString(const void* bytes, size_t n);
    // False, consuming nothing, when fewer than n bytes are unread.
    bool Get(void* destination, size_t n);
    bool Peek(void* destination, size_t n) const;
    // Consumes n unread bytes; false, consuming nothing, when fewer are unread.
    bool Skip(size_t n);

    // Appends the gzip form of n bytes (level -1 is zlib's default). n = 0 appends nothing.
    bool Compress(const void* bytes, size_t n, int level = -1);
    // As Compress, for a caller that keeps the gzip form only when it takes at most `limit`
    // bytes: deflate stops once its output passes the limit, so bytes that do not compress
    // cost only part of a full pass. False, appending nothing and logging nothing, when the
    // form would be longer than the limit (or deflate failed); the bytes appended otherwise are
    // exactly those Compress appends.
    bool CompressWithin(const void* bytes, size_t n, size_t limit, int level = -1);
    // Appends the content of a complete gzip stream (concatenated members accepted). Fails,
    // leaving the buffer as before, on damaged or truncated input, on bytes after the stream,
    // and at the first byte beyond limit. The block grows with what actually inflates (never
    // beyond the unread bytes plus limit), so a small stream that announces or expands to much
    // more than the limit costs no more than the limit. beyondLimit, when given, tells that
    // failure (a stream that would expand past the limit) from damaged input.
    bool Uncompress(const void* bytes, size_t n, uint32_t limit = kDefaultUncompressLimit,
                    bool* beyondLimit = nullptr);

    // The unread bytes.
    const uint8_t* Data() const { return m_Data ? m_Data + m_ReadPosition : nullptr; }
    uint32_t Size() const { return m_WritePosition - m_ReadPosition; }
    bool Empty() const { return m_WritePosition == m_ReadPosition; }
    // Drops the unread bytes beyond the first size (size must not exceed Size()).
    void Truncate(uint32_t size);
    // Forgets all data and keeps the block for reuse.
    void Clear();
    // Exchanges the whole content (block, positions) of two buffers without copying bytes.
    void Swap(CBuffer& other) noexcept;

    uint32_t ReadPosition() const { return m_ReadPosition; }
    uint32_t WritePosition() const { return m_WritePosition; }
    uint32_t Capacity() const { return m_Capacity; }

private:
    void ReleaseBlock();
    // Compress and CompressWithin; SIZE_MAX: no limit.
    bool Deflate(const void* bytes, size_t n, size_t limit, int level);

    uint8_t* m_Data = nullptr;
    uint32_t m_ReadPosition = 0;
    uint32_t m_WritePosition = 0;
    uint32_t m_Capacity = 0;
};

}  // namespace velko
