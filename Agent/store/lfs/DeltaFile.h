#pragma once
// The delta file: records of one type byte, a 16-bit big-endian payload length and the payload.
//   0 header  (2: kind 1 = against a previous signature, 2 = literals only; the calculator mode)
//   1 copy    (12: offset u64, length u32, both big-endian: bytes of the previous version)
//   2 literal (1 to 65,535: new bytes)
//   3 end     (4: CRC-32 of the whole new version)
// A delta is one header, copies and literals in the order of the new file, one end record.
//
// CSDeltaFile writes one; CSDeltaReader and ApplyDelta read one back (tests, tools, and any
// reader of a file left on disk): every length is checked against the record rules and the
// bytes the file really holds, so a truncated or foreign file is an error, never an over-read.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/store/lfs/HashStore.h"
#include "Agent/store/lfs/Streams.h"

namespace lfs::core {

enum EDeltaRecord : uint8_t { kRecordHeader = 0, kRecordCopy = 1, kRecordLiteral = 2, kRecordEnd = 3 };
enum EDeltaKind : uint8_t { kDeltaAgainstSignature = 1, kDeltaInitial = 2 };
constexpr size_t kMaxLiteralRecord = 65535;

class CSDeltaFile {
public:
    explicit CSDeltaFile(ostream_type& out) : m_Out(out) {}

    void writeHeader(uint8_t kind, uint8_t mode);
    // Copies are held back and merged while they continue each other; a merged length never
    // passes the 32-bit field (the held copy is written first).
    void writeCopy(uint64_t offset, uint32_t length);
    // Cut into records of at most 65,535 bytes; nothing for length 0.
    void writeLiteral(const uint8_t* data, size_t length);
    void writeEnd(uint32_t crc);
    // Writes a held copy out (the next record is not a copy continuing it).
    void flushCopy();

    // Test seam: the largest merged copy (default 0xFFFFFFFF), so the limit is reachable
    // without a file of 4 GiB.
    void setMaxCopyLength(uint32_t limit) { m_MaxCopy = limit; }

private:
    void record(uint8_t type, const uint8_t* payload, size_t length);

    ostream_type& m_Out;
    bool m_Held = false;
    uint64_t m_HeldOffset = 0;
    uint32_t m_HeldLength = 0;
    uint32_t m_MaxCopy = 0xFFFFFFFFu;
};

struct SDeltaRecord {
    uint8_t type = 0;
    uint8_t kind = 0, mode = 0;       // header
    uint64_t offset = 0;              // copy
    uint32_t length = 0;              // copy, literal
    uint32_t crc = 0;                 // end
    std::vector<uint8_t> data;        // literal
};

// Reads records in order and checks the grammar: a header first, then copies and literals
// (no copies in an initial delta), then exactly one end record and nothing after it.
// Errors throw CException naming what is wrong.
class CSDeltaReader {
public:
    explicit CSDeltaReader(istream_type& in);
    // The next record; false after the end record was read and the file ends there.
    bool next(SDeltaRecord& record);

private:
    void readExact(void* buffer, size_t n, const char* what);

    istream_type& m_In;
    int64_t m_Left;
    bool m_SeenHeader = false, m_SeenEnd = false;
    uint8_t m_Kind = 0;
};

// Rebuilds the new version from the previous one (`base`, unused by an initial delta) and a
// delta: copies must lie inside the base, the CRC-32 must match. Returns the bytes written;
// throws CException otherwise (what was written is then incomplete).
int64_t ApplyDelta(istream_type& base, istream_type& delta, ostream_type& out);

}  // namespace lfs::core
