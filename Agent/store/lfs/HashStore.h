#pragma once
// Block signatures of a file version: the checksums of one block, the store of all blocks of a
// version, and the signature file format (a version byte 1, then per block 16 bytes MD4, the
// weak checksum and the length, each 32-bit little-endian; no count, items run to the end).
//
// Signatures are read back from files a crash or another program version may have left: the
// reader keeps only what the file holds (memory grows with items actually read) and derives
// offsets with overflow checks. Plain values, used by one thread at a time.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent/store/lfs/Streams.h"

namespace lfs {

// Every error of the engine ("wrong version", "Out of range!", allocation failures, an input
// that ends early).
class CException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// librsync's rolling checksum with character offset 31 over buf: s1 sums (byte + 31), s2 sums
// the running s1; low 16 bits s1, high 16 bits s2.
uint32_t WeakSum(const uint8_t* buf, size_t len);
// The 16-bit key of the target table: low half plus high half of the weak checksum.
inline uint16_t WeakKey(uint32_t weak) { return uint16_t((weak & 0xFFFF) + (weak >> 16)); }
// MD4 (librsync's rs_mdfour) of len bytes.
void StrongSum(const uint8_t* buf, size_t len, uint8_t out[16]);

// The rolling form of WeakSum over a window of up to `span` bytes, moved one byte at a time.
class CRollingWeak {
public:
    void Init(const uint8_t* buf, size_t len) {
        m_S1 = m_S2 = 0;
        for (size_t i = 0; i < len; ++i) {
            m_S1 += buf[i] + 31u;
            m_S2 += m_S1;
        }
        m_Len = len;
    }
    // Drops `out` (the window's first byte) and appends `in`.
    void Rotate(uint8_t out, uint8_t in) {
        m_S1 += uint32_t(in) - uint32_t(out);
        m_S2 += m_S1 - uint32_t(m_Len) * (out + 31u);
    }
    // Drops `out` without appending (the file ends within the window).
    void RollOut(uint8_t out) {
        m_S1 -= out + 31u;
        m_S2 -= uint32_t(m_Len) * (out + 31u);
        --m_Len;
    }
    uint32_t Digest() const { return (m_S1 & 0xFFFF) | (m_S2 << 16); }
    size_t Length() const { return m_Len; }

private:
    uint32_t m_S1 = 0, m_S2 = 0;
    size_t m_Len = 0;
};

// CRC-32 of IEEE 802.3 (zlib's crc32): all-ones start, reflected, final complement.
uint32_t CRC32_InitChecksum();
uint32_t CRC32_UpdateChecksum(uint32_t crc, const void* data, size_t len);
uint32_t CRC32_FinishChecksum(uint32_t crc);

namespace core {

constexpr size_t kSignatureItemSize = 24;
constexpr uint8_t kSignatureVersion = 1;

struct CHashItem {
    int64_t offset = 0;  // derived when loading, never stored
    uint8_t strong[16] = {};
    uint32_t weak = 0;
    uint32_t length = 0;

    // The 24 bytes of the signature file.
    void ToBinary(uint8_t out[kSignatureItemSize]) const;
    static CHashItem FromBinary(const uint8_t in[kSignatureItemSize]);
    bool SameStrong(const uint8_t other[16]) const { return memcmp(strong, other, 16) == 0; }
};

class CHashStore {
public:
    size_t count() const { return m_Items.size(); }
    bool empty() const { return m_Items.empty(); }

    // Appends an item whose offset follows the last one (0 for the first) and returns it.
    CHashItem& last();
    // Appends a copy of item with its offset set to follow the last one.
    void append(const CHashItem& item);

    // Index of the item holding offset, by halving over the offsets (0 with fewer than 2 items).
    int64_t itemForPosition(int64_t offset) const;
    // The index of the item starting exactly at offset, else -1.
    int64_t itemForStartPosition(int64_t offset) const;
    // Throws "Out of range!" for an index at or beyond the count.
    const CHashItem& GetHashItem(int64_t index) const;
    const CHashItem& operator[](size_t index) const { return m_Items[index]; }
    // End of the last item: the size of the version described.
    int64_t totalLength() const { return m_Items.empty() ? 0 : m_Items.back().offset + m_Items.back().length; }

    // The version byte.
    static void writeHeader(ostream_type& out);
    static void writeItem(ostream_type& out, const CHashItem& item);

    // Reads a signature from the stream's current position to its end: "wrong version" for a
    // first byte other than 1 (or none); a trailing piece shorter than an item is dropped
    // (droppedTail() tells). Replaces what the store held.
    void load(istream_type& in);
    size_t droppedTail() const { return m_DroppedTail; }

    void clear() { m_Items.clear(); }

private:
    void grow(size_t needed);

    std::vector<CHashItem> m_Items;
    size_t m_DroppedTail = 0;
};

// The same store seen as a list.
using CHashList = CHashStore;

}  // namespace core
}  // namespace lfs
