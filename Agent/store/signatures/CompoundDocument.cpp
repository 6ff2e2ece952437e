/*
 * Reads OLE compound documents: a header, tables that link sectors into chains, a directory tree,
 * and the streams it names. CDocFile::Load() runs header, master table, sector tables and
 * directory in that order, because each step uses what the one before it stored. Sector contents
 * are fetched through CSectorTable::LoadSectorData(), which checks them against the file size and
 * charges them to one read budget shared by the whole document. CSectorReader follows a chain and
 * hands it out as a byte stream; the directory is read this way, and so are the streams opened
 * later by path. Visited marks, index sets and depth limits keep looping or very deep structures
 * finite.
 */
#include "Agent/store/signatures/CompoundDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <utility>

#include "common/base/Logger.h"

namespace velko::signatures {

namespace {

constexpr uint64_t kHeaderSize = 512;
constexpr size_t kHeaderMasterEntries = 109;
constexpr uint32_t kEntrySize = 128;
// Units of the read budget: a document may read this many times its size, plus a fixed allowance
// for its tables and directory (a sound document reads each sector about once).
constexpr uint64_t kBudgetFactor = 4;
constexpr uint64_t kBudgetAllowance = 1u << 20;

// Encodes one character as UTF-8: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUtf8(std::string& out, wchar_t c) {
    auto u = uint32_t(c);
    // Surrogates and values above 0x10FFFF have no UTF-8 form. readUnicode() widens each 16-bit
    // unit by itself, so a surrogate pair from a file is logged as two question marks.
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) u = '?';
    if (u < 0x80) {
        out += char(u);
    } else if (u < 0x800) {
        out += char(0xC0 | (u >> 6));
        out += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += char(0xE0 | (u >> 12));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
    } else {
        out += char(0xF0 | (u >> 18));
        out += char(0x80 | ((u >> 12) & 0x3F));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
    }
}

}  // namespace

// --- Logging ----------------------------------------------------------------------------------

void log(const std::string& text) { VLOG(4, text); }

// The level is checked first so that the conversion costs nothing when the text would not be
// logged.
void log(const std::wstring& text) {
    if (!LogEnabled(4)) return;
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) AppendUtf8(out, c);
    VLOG(4, out);
}

void logf(const char* format, ...) {
    if (!LogEnabled(4)) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at 1023 characters and still terminates it.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    log(std::string(buffer));
}

void logf(const wchar_t* format, ...) {
    if (!LogEnabled(4)) return;
    wchar_t buffer[1024];
    va_list args;
    va_start(args, format);
    // Unlike vsnprintf, vswprintf returns a negative value when the text does not fit, not the
    // length it would have needed.
    int n = vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    if (n < 0) buffer[sizeof buffer / sizeof buffer[0] - 1] = L'\0';  // cut: keep what fitted
    log(std::wstring(buffer));
}

// --- Files ------------------------------------------------------------------------------------

CUnixFile::~CUnixFile() { Close(); }

void CUnixFile::Close() {
    if (m_Fd >= 0) ::close(m_Fd);
    // Resetting the descriptor makes a second Close() do nothing, so a number the system has since
    // reused is not closed by mistake.
    m_Fd = -1;
}

// lseek returns the resulting absolute offset or -1. That holds for SkipBytes() too: it returns
// the new position, not the number of bytes skipped.
int64_t CUnixFile::SetPos(int64_t offset) { return ::lseek(m_Fd, off_t(offset), SEEK_SET); }
int64_t CUnixFile::GetPos() { return ::lseek(m_Fd, 0, SEEK_CUR); }
int64_t CUnixFile::SkipBytes(int64_t count) { return ::lseek(m_Fd, off_t(count), SEEK_CUR); }

// End of file and a read error both come back as 0, and a short count is possible. Callers that
// need an exact amount must loop, as LoadSectorData() does, or treat a shortfall as failure, as
// readByte() does.
uint32_t CUnixFile::ReadBytes(void* buffer, uint32_t size) {
    ssize_t n = ::read(m_Fd, buffer, size);
    return n < 1 ? 0 : uint32_t(n);
}

bool CUnixFile::Open(const std::string& path) {
    Close();
    m_Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return m_Fd >= 0;
}

int64_t CUnixFile::Size() {
    struct stat st {};
    if (m_Fd < 0 || ::fstat(m_Fd, &st) != 0) return -1;
    return int64_t(st.st_size);
}

// The caller owns the returned object; null means that the file could not be opened.
IFile* CreateFileReader(const std::string& path) {
    auto file = std::make_unique<CUnixFile>();
    if (!file->Open(path)) {
        log(std::string("open file failed"));
        return nullptr;
    }
    return file.release();
}

// Succeeds only when the file landed on exactly the offset asked for, which also rules out lseek's
// -1.
bool CFileReader::setPos(int64_t offset) { return m_File && m_File->SetPos(offset) == offset; }

int64_t CFileReader::skipBytes(int64_t count) { return m_File ? m_File->SkipBytes(count) : -1; }

uint32_t CFileReader::readBytes(void* buffer, uint32_t size) {
    return m_File ? m_File->ReadBytes(buffer, size) : 0;
}

// Throws when no byte arrives, so the multi-byte readers need no checks of their own and a
// truncated header surfaces as an exception.
uint8_t CFileReader::readByte() {
    uint8_t b = 0;
    if (readBytes(&b, 1) != 1) throw std::runtime_error("readByte failed");
    return b;
}

// Two statements fix the order of the reads, which a single expression would leave open. In
// little-endian order the bytes FE FF give 0xFFFE, the value the header's byte order field is
// compared with.
uint16_t CFileReader::readUInt16() {
    uint16_t first = readByte();
    uint16_t second = readByte();
    return m_BigEndian ? uint16_t((first << 8) | second) : uint16_t(first | (second << 8));
}

// Bytes 01 02 03 04 give 0x04030201 in little-endian order and 0x01020304 in big-endian order;
// both the halves and the bytes within them swap.
uint32_t CFileReader::readUInt32() {
    uint32_t first = readUInt16();
    uint32_t second = readUInt16();
    return m_BigEndian ? (first << 16) | second : first | (second << 16);
}

// --- Header -----------------------------------------------------------------------------------

bool CCompoundDocumentHeader::VerifyFormat(const uint8_t id[8]) {
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    static const uint8_t kOldMagic[8] = {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0};
    return memcmp(id, kMagic, 8) == 0 || memcmp(id, kOldMagic, 8) == 0;
}

// Reads the fields one after another from offset 0 without seeking, so the order and width of each
// read decide what the next one gets. On success the reader is left at byte 76, where the master
// table's Load() goes on.
bool CCompoundDocumentHeader::Load(CFileReader& reader) {
    try {
        if (!reader.setPos(0)) return false;
        for (uint8_t& b : m_Id) b = reader.readByte();
        if (!VerifyFormat(m_Id)) return false;
        for (uint8_t& b : m_Uid) b = reader.readByte();
        m_Revision = reader.readUInt16();
        m_Version = reader.readUInt16();
        m_ByteOrder = reader.readUInt16();
        uint16_t shift = reader.readUInt16();
        uint16_t shortShift = reader.readUInt16();
        // Bytes 34 to 43 are passed over so that the next field is read at offset 44; the four
        // skipped further down do the same for the minimum stream size at offset 56.
        for (int i = 0; i < 10; ++i) reader.readByte();
        m_SectorCount = reader.readUInt32();
        m_DirectorySector = reader.readUInt32();
        for (int i = 0; i < 4; ++i) reader.readByte();
        m_MinStreamSize = reader.readUInt32();
        m_ShortSectorStart = reader.readUInt32();
        m_ShortSectorCount = reader.readUInt32();
        m_MasterSector = reader.readUInt32();
        m_MasterSectorCount = reader.readUInt32();
        // The two sizes files are written with; anything else is a damaged or forged header.
        if ((shift != 9 && shift != 12) || shortShift != 6) {
            logf("compound document: sector shift %u, short sector shift %u refused", unsigned(shift),
                 unsigned(shortShift));
            return false;
        }
        // Shift 9 gives 512 bytes, 12 gives 4096, and the short shift 6 gives 64. The check above
        // must come first: it bounds the shift and guarantees a sector size that later code can
        // divide by.
        m_SectorSize = 1u << shift;
        m_ShortSectorSize = 1u << shortShift;
    } catch (const std::exception&) {
        return false;
    }
    // Switched only after the header's own fields have been read; the master entries that follow,
    // and the tables, are decoded in the order chosen here.
    if (m_ByteOrder != 0xFFFE) reader.m_BigEndian = true;
    (void)m_Doc;
    return true;
}

// The two ids are printed as decimal byte values, and snprintf would cut the whole text at 1023
// characters.
std::string CCompoundDocumentHeader::Dump() const {
    char text[1024];
    std::string id, uid;
    for (uint8_t b : m_Id) id += std::to_string(b) + " ";
    for (uint8_t b : m_Uid) uid += std::to_string(b) + " ";
    snprintf(text, sizeof text,
             "ID: %s\nUID: %s\nRevision: %d\nVersion: %d\nByteOrder: 0x%X\nSectorSize: %u\n"
             "ShortSectorSize: %u\n# sectors: %u\nDirectory Sector: 0x%X\nMin Stream Size: %u\n"
             "ShortSector Start: 0x%X\n# short sectors: %u\nMaster Sector: 0x%X\n# Master Sectors: %u\n",
             id.c_str(), uid.c_str(), int(m_Revision), int(m_Version), unsigned(m_ByteOrder), m_SectorSize,
             m_ShortSectorSize, m_SectorCount, m_DirectorySector, m_MinStreamSize, m_ShortSectorStart,
             m_ShortSectorCount, m_MasterSector, m_MasterSectorCount);
    return text;
}

// --- Master table -----------------------------------------------------------------------------

void CMasterSectorAllocationTable::Load(CFileReader& reader) {
    // The reader must still stand at byte 76, where the header's Load() left it: 109 entries of 4
    // bytes fill the remaining 436 bytes up to 512.
    m_Entries.clear();
    // Throws "readByte failed" for a file that ends inside its first 512 bytes.
    for (size_t i = 0; i < kHeaderMasterEntries; ++i) {
        uint32_t id = reader.readUInt32();
        // Markers are skipped rather than ending the loop, so m_Entries holds sector ids without
        // gaps for the unused slots.
        if (!IsMarker(id)) m_Entries.push_back(id);
    }
    const uint32_t sectorSize = m_Doc.m_Header.m_SectorSize;
    const uint64_t limit = m_Doc.FileSectors();
    std::vector<bool> visited;
    std::vector<uint8_t> data(sectorSize);
    uint32_t id = m_Doc.m_Header.m_MasterSector;
    // A chain of master sectors cannot be longer than the file has sectors, nor pass one twice.
    while (!IsMarker(id) && id < limit) {
        if (visited.size() <= id) visited.resize(size_t(id) + 1);
        if (visited[id]) break;
        visited[id] = true;
        if (!m_Doc.m_Sectors.LoadSectorData(__dfsector{id, 0}, data.data(), sectorSize)) break;
        // The sector arrives as raw bytes, so its entries are put together here in the document's
        // byte order.
        auto value = [&](size_t index) {
            const uint8_t* p = data.data() + index * 4;
            return reader.m_BigEndian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                                      : p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        };
        const size_t perSector = sectorSize / 4;
        // The last slot of a master sector is the link to the next one, not an entry: 512 bytes
        // hold 127 entries and a link, 4096 bytes hold 1023 and a link.
        for (size_t i = 0; i + 1 < perSector; ++i) m_Entries.push_back(value(i));
        id = value(perSector - 1);
    }
}

// An index past the list gives the end marker, which is what stops the loop in
// CSectorTable::Load().
uint32_t CMasterSectorAllocationTable::LoadNextSectorEntry(size_t index) const {
    return index < m_Entries.size() ? m_Entries[index] : kSectorEndOfChain;
}

// --- Sector tables ----------------------------------------------------------------------------

void CSectorTable::Load() {
    // Fills two tables: m_Table links regular sectors and m_ShortTable links short ones. A sector
    // that can't be read ends its table early and keeps what was loaded; chains that lead past the
    // end of a table are cut there.
    m_Table.clear();
    m_ShortTable.clear();
    const uint32_t sectorSize = m_Doc.m_Header.m_SectorSize;
    const size_t perSector = sectorSize / 4;
    std::vector<uint8_t> data(sectorSize);
    const bool bigEndian = m_Doc.m_Reader.m_BigEndian;
    auto append = [&](std::vector<uint32_t>& table) {
        for (size_t i = 0; i < perSector; ++i) {
            const uint8_t* p = data.data() + i * 4;
            table.push_back(bigEndian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                                      : p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
        }
    };
    // Entries for sectors past the end of the file describe nothing that can be read: the table
    // needs no more sectors than cover the file.
    const uint64_t tableSectors = m_Doc.FileSectors() / perSector + 1;
    // With 512-byte sectors a table sector holds 128 entries, so a file of 300 sectors needs at
    // most 300 / 128 + 1 = 3 of them.
    for (size_t index = 0; index < tableSectors; ++index) {
        uint32_t id = m_Doc.m_Master.LoadNextSectorEntry(index);
        if (IsMarker(id)) break;
        if (!LoadSectorData(__dfsector{id, 0}, data.data())) break;
        append(m_Table);
    }
    // This chain is followed through m_Table, so the regular table has to be complete before the
    // short one is read.
    uint32_t id = m_Doc.m_Header.m_ShortSectorStart;
    std::vector<bool> visited;
    // Each short sector table sector is a regular sector of the chain, read once at most.
    while (!IsMarker(id) && id < m_Doc.FileSectors()) {
        if (visited.size() <= id) visited.resize(size_t(id) + 1);
        if (visited[id]) break;
        visited[id] = true;
        if (!LoadSectorData(__dfsector{id, 0}, data.data())) break;
        append(m_ShortTable);
        id = LoadNextSectorEntry(__dfsector{id, 0});
    }
}

// The result is either the end marker or an index inside the same table, so callers may go on with
// any id that is not a marker.
uint32_t CSectorTable::LoadNextSectorEntry(__dfsector sector) const {
    const std::vector<uint32_t>& table = TableOf(sector.kind);
    if (sector.sector >= table.size()) return kSectorEndOfChain;
    uint32_t next = table[sector.sector];
    return next < table.size() ? next : kSectorEndOfChain;
}

bool CSectorTable::LoadSectorData(__dfsector sector, uint8_t* buffer, uint32_t size) {
    const CCompoundDocumentHeader& header = m_Doc.m_Header;
    // A size of 0 stands for one whole sector of the given kind; the buffer must have room for it.
    if (size == 0) size = sector.kind ? header.m_ShortSectorSize : header.m_SectorSize;
    uint64_t offset;
    if (sector.kind == 0) {
        // Sector 0 starts right behind the 512-byte header, so sector 3 of 512 bytes is at 512 +
        // 1536 = 2048. The 64-bit product keeps a large id from wrapping round to a small offset.
        offset = kHeaderSize + uint64_t(sector.sector) * header.m_SectorSize;
    } else {
        // The short sectors' container is the root's stream, taken as contiguous from its start.
        uint64_t root = m_Doc.m_Directory.Root().m_StartSector;
        // Needs the root entry. The directory itself is read as kind 0, so the root is filled in
        // by the time a short stream is opened.
        offset = kHeaderSize + root * header.m_SectorSize + uint64_t(sector.sector) * header.m_ShortSectorSize;
    }
    // The first comparison keeps the subtraction from wrapping. The requested bytes must lie
    // wholly inside the file: in one of 1000 bytes, sector 0 starts at 512, and the 488 bytes left
    // are too few for 512.
    if (offset >= m_Doc.FileSize() || m_Doc.FileSize() - offset < size) return false;
    // Charged before the read, so that even failing reads use up the budget and repeated attempts
    // come to an end.
    if (!m_Doc.Charge(size)) return false;
    if (!m_Doc.m_Reader.setPos(int64_t(offset))) return false;
    uint32_t done = 0;
    while (done < size) {
        uint32_t n = m_Doc.m_Reader.readBytes(buffer + done, size - done);
        if (n == 0) return false;
        done += n;
    }
    return true;
}

// --- Sector reader ----------------------------------------------------------------------------

CSectorReader::CSectorReader(CDocFile& doc) : m_BigEndian(doc.m_Header.m_ByteOrder != 0xFFFE), m_Doc(doc) {}

CSectorReader::~CSectorReader() = default;

// Looks up the table by m_Current.kind, so m_Current must already have the kind of the chain being
// marked.
void CSectorReader::MarkVisited(uint32_t sector) {
    // Only ids inside the table can come round again as a next sector.
    if (sector >= m_Doc.m_Sectors.TableOf(m_Current.kind).size()) return;
    if (m_Visited.size() <= sector) m_Visited.resize(size_t(sector) + 1);
    m_Visited[sector] = true;
}

// Only looks ahead; the current sector and the position stay as they are, which lets endOfStream()
// call it freely.
uint32_t CSectorReader::NextSector() const {
    uint32_t next = m_Doc.m_Sectors.LoadNextSectorEntry(m_Current);
    if (IsMarker(next)) return kSectorEndOfChain;
    // A chain that comes back to a sector it passed is cut there.
    if (next < m_Visited.size() && m_Visited[next]) return kSectorEndOfChain;
    return next;
}

// Starts a chain at its first sector. A streamSize of 0 sets no byte limit: the stream then ends
// where its chain ends, which is how the directory is read.
bool CSectorReader::LoadSector(__dfsector sector, uint64_t streamSize) {
    if (IsMarker(sector.sector)) return false;
    const CCompoundDocumentHeader& header = m_Doc.m_Header;
    m_StreamSize = streamSize;
    m_Current = sector;
    m_SectorSize = sector.kind ? header.m_ShortSectorSize : header.m_SectorSize;
    if (!m_Buffer) {
        // Sized for the larger kind, so the same buffer serves regular and short chains.
        size_t size = std::max(header.m_SectorSize, header.m_ShortSectorSize);
        m_Buffer.reset(new uint8_t[size]());
    }
    m_Position = 0;
    // The marks belong to one chain, and regular and short ids number different sectors, so old
    // marks would cut the new chain short.
    m_Visited.clear();
    MarkVisited(sector.sector);
    m_Loaded = m_Doc.m_Sectors.LoadSectorData(sector, m_Buffer.get(), uint32_t(m_SectorSize));
    return m_Loaded;
}

// Moves on by a whole sector, for callers that take the data in blocks through SectorData(). At
// the end of the chain it returns false and the current sector stays loaded.
bool CSectorReader::LoadNextSector() {
    if (!m_Loaded) return false;
    try {
        uint32_t next = NextSector();
        if (IsMarker(next)) return false;
        __dfsector sector{next, m_Current.kind};
        if (!m_Doc.m_Sectors.LoadSectorData(sector, m_Buffer.get(), uint32_t(m_SectorSize))) {
            // The buffer was overwritten in part: what it held is no longer the current sector.
            m_Loaded = false;
            return false;
        }
        MarkVisited(next);
        m_Position = 0;
        m_Consumed += m_SectorSize;
        m_Current = sector;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Two limits apply: the stream's size and the end of its chain. A 700-byte stream in 512-byte
// sectors gives 512 bytes from the first sector and 188 from the second, then throws "end of file"
// because 512 + 188 has reached 700.
uint8_t CSectorReader::readByte() {
    if (m_StreamSize != 0 && m_Consumed + m_Position >= m_StreamSize) throw std::runtime_error("end of file");
    if (!m_Loaded) throw std::runtime_error("end of stream");
    // The next sector is loaded only when one of its bytes is wanted, so reading a stream's last
    // byte never touches the link behind it.
    if (m_Position >= m_SectorSize) {
        uint32_t next = NextSector();
        if (IsMarker(next)) throw std::runtime_error("end of stream");
        __dfsector sector{next, m_Current.kind};
        // Stale bytes of the sector before must never pass for the next one's.
        if (!m_Doc.m_Sectors.LoadSectorData(sector, m_Buffer.get(), uint32_t(m_SectorSize))) {
            m_Loaded = false;
            throw std::runtime_error("end of stream");
        }
        MarkVisited(next);
        m_Current = sector;
        m_Position = 0;
        m_Consumed += m_SectorSize;
    }
    return m_Buffer[m_Position++];
}

// Throws like readByte() when the stream ends early; the bytes read until then are already in the
// buffer.
void CSectorReader::readBytes(void* buffer, size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < count; ++i) out[i] = readByte();
}

// Goes through readByte() so that sector changes and both end conditions work as they do for
// reading.
void CSectorReader::skipBytes(size_t count) {
    for (size_t i = 0; i < count; ++i) readByte();
}

// m_BigEndian was taken from the header when this reader was constructed, so the header must be
// loaded before that.
uint16_t CSectorReader::readUInt16() {
    uint16_t first = readByte();
    uint16_t second = readByte();
    return m_BigEndian ? uint16_t((first << 8) | second) : uint16_t(first | (second << 8));
}

uint32_t CSectorReader::readUInt32() {
    uint32_t first = readUInt16();
    uint32_t second = readUInt16();
    return m_BigEndian ? (first << 16) | second : first | (second << 16);
}

// Each 16-bit unit becomes one wchar_t and no terminator is added; text must have room for count
// characters.
void CSectorReader::readUnicode(wchar_t* text, size_t count) {
    for (size_t i = 0; i < count; ++i) text[i] = wchar_t(readUInt16());
}

// Asks only whether the chain has run out. m_StreamSize is not looked at, so with a size set
// readByte() can throw "end of file" while this still returns false.
bool CSectorReader::endOfStream() const {
    if (!m_Loaded) return true;
    return m_Position >= m_SectorSize && IsMarker(NextSector());
}

// Gives the current sector's bytes and how many of them belong to the stream. For 700 bytes in
// 512-byte sectors, taken block by block with LoadNextSector(), count is 512 and then 700 - 512 =
// 188. The reader owns the memory, and loading another sector overwrites it.
const uint8_t* CSectorReader::SectorData(uint32_t& count) const {
    if (!m_Loaded) {
        count = 0;
        return m_Buffer.get();
    }
    if (m_StreamSize == 0) {
        count = uint32_t(m_SectorSize);
    } else {
        uint64_t done = m_Consumed + m_Position;
        count = done >= m_StreamSize ? 0 : uint32_t(std::min<uint64_t>(m_SectorSize, m_StreamSize - done));
    }
    return m_Buffer.get();
}

// Walks the chain in the table alone, without reading any of its sectors, and returns false when
// it loops or the budget runs out. A start that is a marker has no chain to test.
bool CSectorReader::TestStreamViability() const {
    if (IsMarker(m_Start.sector)) return true;
    const std::vector<uint32_t>& table = m_Doc.m_Sectors.TableOf(m_Start.kind);
    // Pays for the bitmap below, one bit per table entry: 1024 entries cost 129 units. Without the
    // charge, opening streams over and over would allocate it again each time at no cost to the
    // budget.
    if (!m_Doc.Charge(table.size() / 8 + 1)) return false;
    std::vector<bool> visited(table.size());
    uint32_t id = m_Start.sector;
    while (!IsMarker(id)) {
        if (id >= table.size()) return true;  // the next-entry rule ends the chain here
        if (visited[id]) return false;
        visited[id] = true;
        if (!m_Doc.Charge(4)) return false;
        id = table[id];
    }
    return true;
}

// --- Directory --------------------------------------------------------------------------------

CDirectoryEntry::CDirectoryEntry(const CDirectoryEntry& other)
    : m_Table(other.m_Table),
      m_Parent(other.m_Parent),
      m_Name(other.m_Name),
      m_NameLength(other.m_NameLength),
      m_Type(other.m_Type),
      m_Colour(other.m_Colour),
      m_Left(other.m_Left),
      m_Right(other.m_Right),
      m_Child(other.m_Child),
      m_Flags(other.m_Flags),
      m_StartSector(other.m_StartSector),
      m_Size(other.m_Size),
      m_Index(other.m_Index) {
    // m_Children and m_ClassId are not copied: children are held by unique_ptr and stay with the
    // entry that owns them.
    memcpy(m_Created, other.m_Created, sizeof m_Created);
    memcpy(m_Modified, other.m_Modified, sizeof m_Modified);
}

CDirectoryEntry& CDirectoryEntry::operator=(const CDirectoryEntry& other) {
    if (this == &other) return *this;
    // Copied before the children are cleared, because other may be one of this entry's own
    // descendants and would be destroyed by the clear.
    CDirectoryEntry copy(other);
    m_Children.clear();
    m_Table = copy.m_Table;
    m_Parent = copy.m_Parent;
    m_Name = std::move(copy.m_Name);
    m_NameLength = copy.m_NameLength;
    m_Type = copy.m_Type;
    m_Colour = copy.m_Colour;
    m_Left = copy.m_Left;
    m_Right = copy.m_Right;
    m_Child = copy.m_Child;
    // The class id is not taken over, so the old one is wiped rather than left beside the new
    // entry's fields.
    memset(m_ClassId, 0, sizeof m_ClassId);
    m_Flags = copy.m_Flags;
    memcpy(m_Created, copy.m_Created, sizeof m_Created);
    memcpy(m_Modified, copy.m_Modified, sizeof m_Modified);
    m_StartSector = copy.m_StartSector;
    m_Size = copy.m_Size;
    m_Index = copy.m_Index;
    return *this;
}

CDirectoryEntry::~CDirectoryEntry() {
    // Children are moved out level by level, so a deep tree never deepens the stack.
    std::vector<std::unique_ptr<CDirectoryEntry>> pending;
    for (auto& child : m_Children) pending.push_back(std::move(child.second));
    m_Children.clear();
    while (!pending.empty()) {
        std::unique_ptr<CDirectoryEntry> entry = std::move(pending.back());
        pending.pop_back();
        for (auto& child : entry->m_Children) pending.push_back(std::move(child.second));
        // With its map emptied, the entry's own destructor finds nothing to descend into when it
        // goes out of scope here.
        entry->m_Children.clear();
    }
}

// Reads one 128-byte entry, field by field in stored order. False means that the chain ended,
// either before the entry or inside it, and this stops the loop in CDirectoryTable::Load().
bool CDirectoryEntry::Load(CSectorReader& reader) {
    if (reader.endOfStream()) return false;
    try {
        wchar_t raw[32];
        // The name field always takes up 32 units, whatever length is stored, so all of it has to
        // be read to reach the length behind it.
        reader.readUnicode(raw, 32);
        m_NameLength = reader.readUInt16();
        m_Name.clear();
        if (m_NameLength != 0) {
            // The stored length is in bytes and includes the terminator: "Root Entry" has 22, and
            // 22 / 2 - 1 = 10. A length of 1 gives -1 and one of 70 gives 34, and both fall back
            // to the full 32 units.
            int count = int(m_NameLength) / 2 - 1;
            if (count < 0 || count > 32) count = 32;
            for (int i = 0; i < count; ++i) {
                // Control characters are written out as & and their hex code, so a leading 0x05
                // becomes "&5". Paths given to FindStream() must use this form.
                if (uint32_t(raw[i]) > 31) {
                    m_Name += raw[i];
                } else {
                    wchar_t code[8];
                    swprintf(code, 8, L"&%X", unsigned(raw[i]));
                    m_Name += code;
                }
            }
        }
        m_Type = reader.readByte();
        m_Colour = reader.readByte();
        m_Left = reader.readUInt32();
        m_Right = reader.readUInt32();
        m_Child = reader.readUInt32();
        reader.readBytes(m_ClassId, sizeof m_ClassId);
        m_Flags = reader.readUInt32();
        m_Created[0] = reader.readUInt32();
        m_Created[1] = reader.readUInt32();
        m_Modified[0] = reader.readUInt32();
        m_Modified[1] = reader.readUInt32();
        m_StartSector = reader.readUInt32();
        m_Size = reader.readUInt32();
        // These last four bytes complete the 128; leaving them unread would shift every entry that
        // follows.
        reader.skipBytes(4);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Uses up the entry's index, so the same entry passes at most once however many links lead to it.
// The index is gone even when the empty name then makes the check fail.
bool CDirectoryEntry::ValidateThisEntry(std::set<uint32_t>& unvisited) const {
    auto it = unvisited.find(m_Index);
    if (it == unvisited.end()) return false;
    unvisited.erase(it);
    return !m_Name.empty();
}

// A directory without entries, or with a root that fails its check, still returns true;
// CDocFile::Load() then decides through IsValid(). False comes only from BuildTree().
bool CDirectoryTable::Load() {
    m_Root = CDirectoryEntry(*this);
    const CCompoundDocumentHeader& header = m_Doc.m_Header;
    CSectorReader reader(m_Doc);
    std::vector<CDirectoryEntry> entries;
    std::set<uint32_t> unvisited;
    // The directory's size is not known at this point, so 0 is passed and the entries end with the
    // chain.
    if (reader.LoadSector(__dfsector{header.m_DirectorySector, 0}, 0)) {
        // Every entry comes from distinct bytes of the file (the chain never repeats a sector).
        const uint64_t maxEntries = m_Doc.FileSize() / kEntrySize + 1;
        while (entries.size() < maxEntries) {
            CDirectoryEntry entry(*this);
            if (!entry.Load(reader)) break;
            entry.m_Index = uint32_t(entries.size());
            unvisited.insert(entry.m_Index);
            entries.push_back(std::move(entry));
        }
    }
    if (entries.empty()) return true;
    m_Root = entries[0];
    m_Root.m_Parent = nullptr;
    // This also takes index 0 out of the set, so no link further down can bring the root back in
    // as a child.
    if (!m_Root.ValidateThisEntry(unvisited)) return true;
    return BuildTree(entries, unvisited);
}

// The sibling tree of each storage becomes one flat map of children, in this order: an entry,
// its own subtree, then its left sibling's, then its right sibling's. Each directory index is
// used once, so links that form cycles still give a finite tree; an explicit stack replaces the
// recursion.
bool CDirectoryTable::BuildTree(const std::vector<CDirectoryEntry>& entries, std::set<uint32_t>& unvisited) {
    struct SHook {
        CDirectoryEntry* target;
        uint32_t id;
        size_t depth;  // of the target
    };
    std::vector<SHook> stack;
    // A hook is a link still to be followed: the entry whose map gets the result, and the
    // directory index the link names.
    stack.push_back({&m_Root, m_Root.m_Child, 0});
    while (!stack.empty()) {
        SHook hook = stack.back();
        stack.pop_back();
        if (hook.id == kSectorFree || hook.id >= entries.size()) continue;
        const CDirectoryEntry& source = entries[hook.id];
        if (!source.ValidateThisEntry(unvisited)) continue;
        // The root has depth 0, so hook.depth + 1 is the depth of the entry about to be added. One
        // entry that is too deep fails the whole load.
        if (hook.depth + 1 > kMaxTreeDepth) {
            logf("compound document: storages nested deeper than %zu levels", kMaxTreeDepth);
            return false;
        }
        auto copy = std::make_unique<CDirectoryEntry>(source);
        // Taken before the unique_ptr moves into the map; the object stays where it is, so the
        // pointer remains good for the hooks below.
        CDirectoryEntry* child = copy.get();
        child->m_Parent = hook.target;
        // Names are the keys, so a later sibling with the same name replaces the earlier one and
        // destroys it with its subtree.
        hook.target->m_Children[child->m_Name] = std::move(copy);
        // The last hook pushed is taken first, so an entry's own subtree is finished before its
        // siblings are looked at. The order matters for equal names: when a sibling replaces this
        // entry, no hook on the stack points into the destroyed subtree any more.
        stack.push_back({hook.target, child->m_Right, hook.depth});
        stack.push_back({hook.target, child->m_Left, hook.depth});
        stack.push_back({child, child->m_Child, hook.depth + 1});
    }
    return true;
}

// Collects the paths of all entries that have no children, so a childless storage is listed like a
// stream. The root's name is not part of a path: stream B in storage A is "A/B". When the limit is
// hit, paths keeps what was added before.
bool CDirectoryTable::Export(std::set<std::wstring>& paths) const {
    struct SVisit {
        const CDirectoryEntry* entry;
        std::wstring prefix;
    };
    size_t listed = 0;
    std::vector<SVisit> stack;
    // Pushed in reverse so that the stack gives the entries back in the map's order.
    for (auto it = m_Root.m_Children.rbegin(); it != m_Root.m_Children.rend(); ++it)
        stack.push_back({it->second.get(), std::wstring()});
    while (!stack.empty()) {
        SVisit visit = std::move(stack.back());
        stack.pop_back();
        std::wstring path = visit.prefix + visit.entry->m_Name;
        if (visit.entry->m_Children.empty()) {
            // The limit is on the characters of all paths together, since deep nesting repeats
            // long prefixes in each of them; the extra 1 makes every path count a little more than
            // its text.
            listed += path.size() + 1;
            if (listed > kMaxListedChars) {
                log(std::string("compound document: too many stream paths"));
                return false;
            }
            paths.insert(std::move(path));
            continue;
        }
        path += L'/';
        for (auto it = visit.entry->m_Children.rbegin(); it != visit.entry->m_Children.rend(); ++it)
            stack.push_back({it->second.get(), path});
    }
    return true;
}

// Follows the path from the root one component at a time, by exact name. An empty path or a
// trailing slash yields an empty component, which matches nothing because unnamed entries never
// enter the tree. The result may be a storage, and the table keeps ownership of it.
const CDirectoryEntry* CDirectoryTable::FindStream(const std::wstring& path) const {
    const CDirectoryEntry* entry = &m_Root;
    size_t start = 0;
    while (true) {
        size_t slash = path.find(L'/', start);
        std::wstring component = path.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        auto it = entry->m_Children.find(component);
        if (it == entry->m_Children.end()) return nullptr;
        entry = it->second.get();
        if (slash == std::wstring::npos) return entry;
        start = slash + 1;
    }
}

bool CDirectoryTable::OpenStream(const std::wstring& path, CSectorReader& reader) const {
    const CDirectoryEntry* entry = FindStream(path);
    if (!entry) {
        logf(L"stream not found: %ls", path.c_str());
        return false;
    }
    reader.m_Start.sector = entry->m_StartSector;
    // Streams below the header's minimum size are kept in short sectors: with a minimum of 4096, a
    // size of 4095 selects kind 1 and 4096 selects kind 0.
    reader.m_Start.kind = entry->m_Size < m_Doc.m_Header.m_MinStreamSize ? 1 : 0;
    // A looping chain is refused here, before any of its data is read. A start that is a marker
    // passes this test, but LoadSector() then returns false for it.
    if (!reader.TestStreamViability()) return false;
    return reader.LoadSector(reader.m_Start, entry->m_Size);
}

// --- Document ---------------------------------------------------------------------------------

CDocFile::CDocFile(CFileReader& reader)
    : m_Reader(reader), m_Header(*this), m_Master(*this), m_Sectors(*this), m_Directory(*this) {}

// A refused charge also empties the budget, so later reads fail too, even small ones, and the
// message is logged only once.
bool CDocFile::Charge(uint64_t units) {
    if (units > m_Budget) {
        if (m_Budget != 0) log(std::string("compound document: read limit reached"));
        m_Budget = 0;
        return false;
    }
    m_Budget -= units;
    return true;
}

// Returns false for a document it can't accept, but lets the exception from the master table
// through when the file ends inside its first 512 bytes.
bool CDocFile::Load() {
    IFile* file = m_Reader.File();
    if (!file) return false;
    int64_t size = file->Size();
    if (size < 0) return false;
    m_FileSize = uint64_t(size);
    if (!m_Header.Load(m_Reader)) return false;
    // Rounded up so that a partial last sector counts: 1300 bytes with 512-byte sectors give (788
    // + 511) / 512 = 2. The test in front keeps the subtraction from wrapping for files no longer
    // than the header.
    m_FileSectors = m_FileSize > kHeaderSize ? (m_FileSize - kHeaderSize + m_Header.m_SectorSize - 1) / m_Header.m_SectorSize : 0;
    // Must be set before the first sector is loaded, since each load is charged to it. A file of
    // 10000 bytes gets 40000 + 1048576 = 1088576 units.
    m_Budget = m_FileSize * kBudgetFactor + kBudgetAllowance;
    // Has to follow the header directly, because it reads on from where the header's Load()
    // stopped.
    m_Master.Load(m_Reader);
    m_Sectors.Load();
    if (!m_Directory.Load()) return false;
    return m_Directory.IsValid();
}

bool CDocFile::ExportStreamList(std::set<std::wstring>& paths) const { return m_Directory.Export(paths); }

// The reader must have been constructed on this same document, and after Load(): it fetches
// sectors through its own reference and took its byte order from the header at construction.
bool CDocFile::OpenStream(const std::wstring& path, CSectorReader& reader) {
    return m_Directory.OpenStream(path, reader);
}

}  // namespace velko::signatures
