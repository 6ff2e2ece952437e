/*
 * Writes, reads and applies deltas made of records: a type byte, a two-byte length with the high
 * byte first, and the payload. CSDeltaFile holds back the latest copy so that adjoining ones grow
 * into one record, and flushes it before it writes anything else, which keeps the records in file
 * order. CSDeltaReader hands them out one at a time and checks their order and lengths. ApplyDelta
 * follows them to rebuild the new version from the previous one, with a running CRC-32 that must
 * equal the one in the end record.
 */
#include "Agent/store/lfs/DeltaFile.h"

#include <algorithm>

namespace lfs::core {

namespace {

// Fills from the last byte backwards, lowest byte first: 300 in 4 bytes becomes 00 00 01 2C.
void PutBe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

uint64_t GetBe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

// The length field has 16 bits, so callers must pass at most 65,535 bytes. A held copy is not
// flushed here; the public writers do that first.
void CSDeltaFile::record(uint8_t type, const uint8_t* payload, size_t length) {
    uint8_t head[3] = {type, uint8_t(length >> 8), uint8_t(length)};
    m_Out.write(head, 3);
    if (length > 0) m_Out.write(payload, length);
}

void CSDeltaFile::writeHeader(uint8_t kind, uint8_t mode) {
    flushCopy();
    const uint8_t payload[2] = {kind, mode};
    record(kRecordHeader, payload, 2);
}

void CSDeltaFile::flushCopy() {
    if (!m_Held) return;
    uint8_t payload[12];
    PutBe(payload, m_HeldOffset, 8);
    PutBe(payload + 8, m_HeldLength, 4);
    record(kRecordCopy, payload, 12);
    m_Held = false;
}

void CSDeltaFile::writeCopy(uint64_t offset, uint32_t length) {
    if (length == 0) return;
    // Joins only a copy that continues the held one in the previous version and stays within the
    // limit. Offset 2,048 after a held 0 to 2,048 gives one copy of 4,096; with a limit of 4,000
    // it would start a new record.
    if (m_Held && offset == m_HeldOffset + m_HeldLength && m_MaxCopy - m_HeldLength >= length) {
        m_HeldLength += length;
        return;
    }
    flushCopy();
    m_Held = true;
    m_HeldOffset = offset;
    m_HeldLength = length;
}

void CSDeltaFile::writeLiteral(const uint8_t* data, size_t length) {
    if (length == 0) return;
    flushCopy();
    while (length > 0) {
        const size_t piece = std::min(length, kMaxLiteralRecord);
        record(kRecordLiteral, data, piece);
        data += piece;
        length -= piece;
    }
}

void CSDeltaFile::writeEnd(uint32_t crc) {
    // Without this the last copy, still held, would never reach the file.
    flushCopy();
    uint8_t payload[4];
    PutBe(payload, crc, 4);
    record(kRecordEnd, payload, 4);
}

CSDeltaReader::CSDeltaReader(istream_type& in) : m_In(in) {
    const pos_type size = in.size(), at = in.tellg();
    if (size < 0 || at < 0) throw CException("delta file could not be read");
    m_Left = size - at;
}

void CSDeltaReader::readExact(void* buffer, size_t n, const char* what) {
    // Checked before reading, so a damaged length is reported without touching the stream. The
    // count after the read catches a stream that gives less than its size promised.
    if (int64_t(n) > m_Left) throw CException(std::string("delta file ends inside ") + what);
    m_In.read(buffer, n);
    if (m_In.gcount() != n) throw CException(std::string("delta file ends inside ") + what);
    m_Left -= int64_t(n);
}

// Sets only the fields that belong to the record's type. A caller that reuses the object finds old
// values in the others and must go by type.
bool CSDeltaReader::next(SDeltaRecord& record) {
    if (m_SeenEnd) {
        if (m_Left != 0) throw CException("delta file has bytes after its end record");
        return false;
    }
    uint8_t head[3];
    readExact(head, 3, m_SeenHeader ? "a record header" : "its header");
    const size_t length = size_t(head[1]) << 8 | head[2];
    record.type = head[0];
    if (!m_SeenHeader && record.type != kRecordHeader) throw CException("delta file does not start with a header record");
    uint8_t payload[12];
    switch (record.type) {
        case kRecordHeader:
            if (m_SeenHeader) throw CException("delta file has a second header record");
            if (length != 2) throw CException("delta header record of wrong length");
            readExact(payload, 2, "its header");
            record.kind = payload[0];
            record.mode = payload[1];
            if (record.kind != kDeltaAgainstSignature && record.kind != kDeltaInitial) {
                throw CException("delta file of unknown kind");
            }
            m_Kind = record.kind;
            m_SeenHeader = true;
            return true;
        case kRecordCopy:
            if (length != 12) throw CException("delta copy record of wrong length");
            if (m_Kind == kDeltaInitial) throw CException("initial delta holds a copy record");
            readExact(payload, 12, "a copy record");
            record.offset = GetBe(payload, 8);
            record.length = uint32_t(GetBe(payload + 8, 4));
            if (record.length == 0) throw CException("delta copy record of length 0");
            return true;
        case kRecordLiteral:
            if (length == 0) throw CException("delta literal record of length 0");
            record.length = uint32_t(length);
            // The length came from two bytes, so a damaged file can ask for no more than 65,535
            // bytes here.
            record.data.resize(length);
            readExact(record.data.data(), length, "a literal record");
            return true;
        case kRecordEnd:
            if (length != 4) throw CException("delta end record of wrong length");
            readExact(payload, 4, "its end record");
            record.crc = uint32_t(GetBe(payload, 4));
            m_SeenEnd = true;
            if (m_Left != 0) throw CException("delta file has bytes after its end record");
            return true;
        default:
            throw CException("delta file holds a record of unknown type");
    }
}

// Output is written while the delta is still being read and the CRC comes last, so after an
// exception out may hold part of a version and must be discarded.
int64_t ApplyDelta(istream_type& base, istream_type& delta, ostream_type& out) {
    CSDeltaReader reader(delta);
    SDeltaRecord record;
    int64_t written = 0;
    uint32_t crc = CRC32_InitChecksum();
    bool ended = false;
    const int64_t baseSize = std::max<int64_t>(base.size(), 0);
    std::vector<uint8_t> buffer(1 << 16);
    while (reader.next(record)) {
        switch (record.type) {
            case kRecordCopy: {
                // The offset is tested first, so the subtraction cannot go below zero, and no sum
                // is formed that could wrap. With a base of 5,000 bytes, offset 4,096 allows a
                // length of 904 but not 905.
                if (record.offset > uint64_t(baseSize) || record.length > uint64_t(baseSize) - record.offset) {
                    throw CException("delta copies beyond the end of the previous version");
                }
                base.clear();
                base.seekg(pos_type(record.offset));
                uint64_t left = record.length;
                // Joined copies can be far longer than the 64 KiB buffer, so they go through it in
                // pieces.
                while (left > 0) {
                    const size_t piece = size_t(std::min<uint64_t>(left, buffer.size()));
                    base.read(buffer.data(), piece);
                    if (base.gcount() != piece) throw CException("previous version could not be read");
                    crc = CRC32_UpdateChecksum(crc, buffer.data(), piece);
                    out.write(buffer.data(), piece);
                    left -= piece;
                }
                written += record.length;
                break;
            }
            case kRecordLiteral:
                crc = CRC32_UpdateChecksum(crc, record.data.data(), record.data.size());
                out.write(record.data.data(), record.data.size());
                written += int64_t(record.data.size());
                break;
            case kRecordEnd:
                if (CRC32_FinishChecksum(crc) != record.crc) throw CException("CRC-32 of the rebuilt version differs");
                ended = true;
                break;
            default:
                break;
        }
    }
    if (!ended) throw CException("delta file has no end record");
    if (out.fail()) throw CException("rebuilt version could not be written");
    return written;
}

}  // namespace lfs::core
