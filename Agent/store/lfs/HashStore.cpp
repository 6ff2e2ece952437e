/*
 * Computes the checksums of blocks and keeps the ordered block list of one file version. Items
 * convert to and from fixed 24-byte records, which can be written one by one without a store,
 * after the version byte that load() checks first. Offsets are not in the records: both appending
 * and loading derive them as the running sum of the lengths. That keeps them in ascending order,
 * which the lookup by halving relies on.
 */
#include "Agent/store/lfs/HashStore.h"

#include <librsync.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace lfs {

// Works on four bytes at a time with the same result as the byte loop below. For "abc" s1 runs
// 128, 257, 387 and s2 runs 128, 385, 772, giving 0x03040183. Wrapping at 32 bits does no harm, as
// only the low 16 bits of each sum are kept.
uint32_t WeakSum(const uint8_t* buf, size_t len) {
    uint32_t s1 = 0, s2 = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        // Folds four byte steps into one: the old s1 enters s2 four times, the bytes 4, 3, 2 and 1
        // times, and the offset 31 ten times. It must come before s1 is updated.
        s2 += 4 * (s1 + buf[i]) + 3 * buf[i + 1] + 2 * buf[i + 2] + buf[i + 3] + 10 * 31;
        s1 += buf[i] + buf[i + 1] + buf[i + 2] + buf[i + 3] + 4 * 31;
    }
    for (; i < len; ++i) {
        s1 += buf[i] + 31u;
        s2 += s1;
    }
    return (s1 & 0xFFFF) | (s2 << 16);
}

void StrongSum(const uint8_t* buf, size_t len, uint8_t out[16]) { rs_mdfour(out, buf, len); }

uint32_t CRC32_InitChecksum() { return uint32_t(crc32(0L, Z_NULL, 0)); }

// A length of 0 returns crc unchanged without calling zlib, which would answer a null buffer with
// its start value. Larger inputs go in pieces of 1 GiB, so 2.5 GiB takes three calls.
uint32_t CRC32_UpdateChecksum(uint32_t crc, const void* data, size_t len) {
    const Bytef* p = static_cast<const Bytef*>(data);
    // zlib takes 32-bit lengths.
    while (len > 0) {
        const uInt piece = len > (1u << 30) ? (1u << 30) : uInt(len);
        crc = uint32_t(crc32(crc, p, piece));
        p += piece;
        len -= piece;
    }
    return crc;
}

// zlib's running value is already complemented at each step's end.
uint32_t CRC32_FinishChecksum(uint32_t crc) { return crc; }

namespace core {

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
    // Each byte is widened before shifting; as a plain int, a top byte of 0x80 or more would shift
    // into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void CHashItem::ToBinary(uint8_t out[kSignatureItemSize]) const {
    memcpy(out, strong, 16);
    PutLe32(out + 16, weak);
    PutLe32(out + 20, length);
}

// The offset stays 0 here; the caller has to set it, as load() does.
CHashItem CHashItem::FromBinary(const uint8_t in[kSignatureItemSize]) {
    CHashItem item;
    memcpy(item.strong, in, 16);
    item.weak = GetLe32(in + 16);
    item.length = GetLe32(in + 20);
    return item;
}

// Asks for at least 10000 more items at a time, so an empty store goes straight to 10000.
// Reserving ahead of each append also makes a failed allocation surface here, as a CException.
void CHashStore::grow(size_t needed) {
    if (needed <= m_Items.capacity()) return;
    const size_t step = std::max<size_t>(10000, needed - m_Items.capacity());
    try {
        m_Items.reserve(m_Items.capacity() + step);
    } catch (const std::bad_alloc&) {
        throw CException("ERROR: Unable to re-allocate memory in CHashStore::realloc()");
    } catch (const std::length_error&) {
        throw CException("ERROR: Unable to re-allocate memory in CHashStore::realloc()");
    }
}

// The caller must fill in the length before the next append, because the next offset is computed
// from it. The reference is valid until the store grows again.
CHashItem& CHashStore::last() {
    const int64_t offset = totalLength();
    grow(m_Items.size() + 1);
    m_Items.emplace_back();
    m_Items.back().offset = offset;
    return m_Items.back();
}

void CHashStore::append(const CHashItem& item) {
    const int64_t offset = totalLength();
    grow(m_Items.size() + 1);
    m_Items.push_back(item);
    m_Items.back().offset = offset;
}

int64_t CHashStore::itemForPosition(int64_t offset) const {
    if (m_Items.size() < 2) return 0;
    int64_t low = 0, high = int64_t(m_Items.size()) - 1;
    while (low < high) {
        const int64_t mid = (low + high) / 2;
        const int64_t at = m_Items[size_t(mid)].offset;
        if (at == offset) return mid;
        if (at < offset) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return low < 0 ? 0 : low;
}

int64_t CHashStore::itemForStartPosition(int64_t offset) const {
    // The search returns an index even when nothing matches, and 0 for an empty store, so both the
    // index and the offset are checked before it counts as a hit.
    const int64_t i = itemForPosition(offset);
    if (i >= 0 && size_t(i) < m_Items.size() && m_Items[size_t(i)].offset == offset) return i;
    return -1;
}

const CHashItem& CHashStore::GetHashItem(int64_t index) const {
    if (index < 0 || size_t(index) >= m_Items.size()) throw CException("Out of range!");
    return m_Items[size_t(index)];
}

void CHashStore::writeHeader(ostream_type& out) { out.put(char(kSignatureVersion)); }

void CHashStore::writeItem(ostream_type& out, const CHashItem& item) {
    uint8_t raw[kSignatureItemSize];
    item.ToBinary(raw);
    out.write(raw, sizeof raw);
}

void CHashStore::load(istream_type& in) {
    m_Items.clear();
    m_DroppedTail = 0;
    uint8_t version = 0;
    in.read(&version, 1);
    if (in.gcount() != 1 || version != kSignatureVersion) throw CException("wrong version");
    // Read in pieces: memory follows what the file really holds.
    const size_t pieceSize = kSignatureItemSize * 2730;
    // Holds 2730 whole items, 65520 bytes.
    std::unique_ptr<uint8_t[]> piece(new uint8_t[pieceSize]);
    size_t carried = 0;
    int64_t offset = 0;
    for (;;) {
        // Reads behind the bytes carried over, so an item split between two reads is joined again.
        // If a read gives 65500 bytes, 2729 items use 65496 and 4 are carried.
        in.read(piece.get() + carried, pieceSize - carried);
        const size_t have = carried + in.gcount();
        size_t at = 0;
        for (; at + kSignatureItemSize <= have; at += kSignatureItemSize) {
            CHashItem item = CHashItem::FromBinary(piece.get() + at);
            item.offset = offset;
            // Lengths come from the file, so their sum is checked. A throw here leaves the items
            // read so far in the store.
            if (__builtin_add_overflow(offset, int64_t(item.length), &offset)) {
                throw CException("signature describes more than 2^63 bytes");
            }
            grow(m_Items.size() + 1);
            m_Items.push_back(item);
        }
        carried = have - at;
        // When no whole item was found, source and target are the same bytes, which memmove
        // allows.
        memmove(piece.get(), piece.get() + at, carried);
        // Tested after the items are taken, since a final short read can still deliver some.
        if (in.gcount() == 0 || in.fail()) break;
    }
    // Running into the end is how a normal load finishes, so a failure together with end of file
    // is not an error.
    if (in.bad() || (in.fail() && !in.eof())) throw CException("signature could not be read");
    m_DroppedTail = carried;
}

}  // namespace core
}  // namespace lfs
