#pragma once
// Read-only reader of compound documents (OLE structured storage, the container of the older
// office formats): the header, the master, sector and short-sector tables, the directory tree of
// storages and streams, and each stream's data sector by sector or byte by byte.
//
// Sectors are placed as in version-3 files (512 + n x sector size) for both sector sizes: the
// content signatures of other agents were computed that way and must stay comparable.
//
// The file is outside input and is never trusted: only sector shifts 9 and 12 and a short shift
// of 6 are read; every table, the directory and every allocation are bounded by the file's size;
// every chain stops at a sector it already visited; offsets are 64-bit; the tree is built, listed
// and torn down without recursion, and nested at most kMaxTreeDepth storages deep; all sector
// reads of one document share a budget proportional to the file's size, so a document whose
// streams share their sectors cannot make a reader work more than a few times its size.
//
// Threads: a CDocFile and its sector readers belong to the thread that made them; nothing is
// shared between documents. Failures: Load and the Open/Load operations return false; the
// byte-wise readers throw std::runtime_error ("readByte failed", "end of file", "end of stream").
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velko::signatures {

constexpr uint32_t kSectorFree = 0xFFFFFFFF;
constexpr uint32_t kSectorEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kSectorTableSector = 0xFFFFFFFD;
constexpr uint32_t kMasterTableSector = 0xFFFFFFFC;
// Ids from 0xFFFFFFFC up are markers, never sector numbers.
inline bool IsMarker(uint32_t id) { return id >= kMasterTableSector; }

// Storages nested deeper than this make the load fail: office documents nest a few levels, and a
// path is as long as its depth.
constexpr size_t kMaxTreeDepth = 64;
// Characters all listed paths of a document may hold together.
constexpr size_t kMaxListedChars = 4u << 20;

struct __dfsector {
    uint32_t sector = kSectorEndOfChain;
    uint8_t kind = 0;  // 0 regular, 1 short
};

// A readable file.
class IFile {
public:
    virtual ~IFile() = default;
    virtual void Close() = 0;
    // Each returns the new position, -1 on failure.
    virtual int64_t SetPos(int64_t offset) = 0;
    virtual int64_t GetPos() = 0;
    virtual int64_t SkipBytes(int64_t count) = 0;
    // Bytes read; 0 at the end of the file or on an error.
    virtual uint32_t ReadBytes(void* buffer, uint32_t size) = 0;
    virtual bool Open(const std::string& path) = 0;
    // The file's size in bytes, -1 when unknown.
    virtual int64_t Size() = 0;
};

class CUnixFile : public IFile {
public:
    ~CUnixFile() override;
    void Close() override;
    int64_t SetPos(int64_t offset) override;
    int64_t GetPos() override;
    int64_t SkipBytes(int64_t count) override;
    uint32_t ReadBytes(void* buffer, uint32_t size) override;
    bool Open(const std::string& path) override;
    int64_t Size() override;

private:
    int m_Fd = -1;
};

// A new CUnixFile open on path (the caller owns it), or null after "open file failed".
IFile* CreateFileReader(const std::string& path);

class CFileReader {
public:
    explicit CFileReader(IFile* file) : m_File(file) {}
    IFile* File() const { return m_File.get(); }
    bool setPos(int64_t offset);
    int64_t skipBytes(int64_t count);
    uint32_t readBytes(void* buffer, uint32_t size);
    uint8_t readByte();  // throws "readByte failed"
    uint16_t readUInt16();
    uint32_t readUInt32();
    bool m_BigEndian = false;

private:
    std::unique_ptr<IFile> m_File;
};

class CDocFile;

class CCompoundDocumentHeader {
public:
    explicit CCompoundDocumentHeader(CDocFile& doc) : m_Doc(doc) {}
    // False on a wrong magic, a sector shift other than 9 or 12, a short shift other than 6, or
    // a file shorter than the header's fields.
    bool Load(CFileReader& reader);
    static bool VerifyFormat(const uint8_t id[8]);
    std::string Dump() const;

    uint8_t m_Id[8] = {};
    uint8_t m_Uid[16] = {};
    uint16_t m_Revision = 0;
    uint16_t m_Version = 0;
    uint16_t m_ByteOrder = 0;
    uint32_t m_SectorSize = 0;
    uint32_t m_ShortSectorSize = 0;
    uint32_t m_SectorCount = 0;
    uint32_t m_DirectorySector = kSectorEndOfChain;
    uint32_t m_MinStreamSize = 0;
    uint32_t m_ShortSectorStart = kSectorEndOfChain;
    uint32_t m_ShortSectorCount = 0;
    uint32_t m_MasterSector = kSectorEndOfChain;
    uint32_t m_MasterSectorCount = 0;

private:
    CDocFile& m_Doc;
};

class CMasterSectorAllocationTable {
public:
    explicit CMasterSectorAllocationTable(CDocFile& doc) : m_Doc(doc) {}
    void Load(CFileReader& reader);
    uint32_t LoadNextSectorEntry(size_t index) const;
    std::vector<uint32_t> m_Entries;

private:
    CDocFile& m_Doc;
};

class CSectorTable {
public:
    explicit CSectorTable(CDocFile& doc) : m_Doc(doc) {}
    void Load();
    uint32_t LoadNextSectorEntry(__dfsector sector) const;
    // size 0: the size of the sector's kind. True when the whole size was read.
    bool LoadSectorData(__dfsector sector, uint8_t* buffer, uint32_t size = 0);
    const std::vector<uint32_t>& TableOf(uint8_t kind) const { return kind ? m_ShortTable : m_Table; }
    std::vector<uint32_t> m_Table;
    std::vector<uint32_t> m_ShortTable;

private:
    CDocFile& m_Doc;
};

// Reads one chain of sectors: one stream, or the directory.
class CSectorReader {
public:
    explicit CSectorReader(CDocFile& doc);
    ~CSectorReader();
    CSectorReader(const CSectorReader&) = delete;
    CSectorReader& operator=(const CSectorReader&) = delete;

    uint8_t readByte();
    void readBytes(void* buffer, size_t count);
    uint16_t readUInt16();
    uint32_t readUInt32();
    void readUnicode(wchar_t* text, size_t count);
    void skipBytes(size_t count);
    bool endOfStream() const;
    // The current sector's buffer; count: the stream bytes in it.
    const uint8_t* SectorData(uint32_t& count) const;
    bool LoadNextSector();
    bool LoadSector(__dfsector sector, uint64_t streamSize);
    bool TestStreamViability() const;

    bool m_BigEndian;
    __dfsector m_Start;

private:
    // The chain's next sector, or kSectorEndOfChain at a marker or a sector read before.
    uint32_t NextSector() const;
    void MarkVisited(uint32_t sector);

    CDocFile& m_Doc;
    uint64_t m_Consumed = 0;
    uint64_t m_StreamSize = 0;
    __dfsector m_Current;
    uint64_t m_SectorSize = 0;
    std::unique_ptr<uint8_t[]> m_Buffer;
    uint64_t m_Position = 0;
    bool m_Loaded = false;
    std::vector<bool> m_Visited;  // sectors of the chain read so far, by id
};

class CDirectoryTable;

class CDirectoryEntry {
public:
    explicit CDirectoryEntry(CDirectoryTable& table) : m_Table(&table) {}
    // Copies every field but the children and the class id.
    CDirectoryEntry(const CDirectoryEntry& other);
    CDirectoryEntry& operator=(const CDirectoryEntry& other);
    // Takes the subtree apart without recursion.
    ~CDirectoryEntry();

    bool Load(CSectorReader& reader);
    bool ValidateThisEntry(std::set<uint32_t>& unvisited) const;

    CDirectoryTable* m_Table;
    CDirectoryEntry* m_Parent = nullptr;
    std::map<std::wstring, std::unique_ptr<CDirectoryEntry>> m_Children;
    std::wstring m_Name;
    uint16_t m_NameLength = 0;
    uint8_t m_Type = 0;
    uint8_t m_Colour = 0;
    uint32_t m_Left = kSectorFree, m_Right = kSectorFree, m_Child = kSectorFree;
    uint8_t m_ClassId[16] = {};
    uint32_t m_Flags = 0;
    uint32_t m_Created[2] = {}, m_Modified[2] = {};
    uint32_t m_StartSector = kSectorEndOfChain;
    uint32_t m_Size = 0;
    uint32_t m_Index = 0;
};

class CDirectoryTable {
public:
    explicit CDirectoryTable(CDocFile& doc) : m_Doc(doc), m_Root(*this) {}
    // False when the directory is unreadable or nested deeper than kMaxTreeDepth.
    bool Load();
    bool IsValid() const { return !m_Root.m_Children.empty(); }
    // False when the listing stopped at kMaxListedChars.
    bool Export(std::set<std::wstring>& paths) const;
    const CDirectoryEntry* FindStream(const std::wstring& path) const;
    bool OpenStream(const std::wstring& path, CSectorReader& reader) const;
    const CDirectoryEntry& Root() const { return m_Root; }

private:
    bool BuildTree(const std::vector<CDirectoryEntry>& entries, std::set<uint32_t>& unvisited);

    CDocFile& m_Doc;
    CDirectoryEntry m_Root;
};

class CDocFile {
public:
    explicit CDocFile(CFileReader& reader);
    bool Load();
    // Adds the path of every leaf of the tree; false when the listing was cut at kMaxListedChars.
    bool ExportStreamList(std::set<std::wstring>& paths) const;
    bool OpenStream(const std::wstring& path, CSectorReader& reader);

    // What every sector read and chain walk of this document draws from; false once spent.
    bool Charge(uint64_t units);
    // Regular sectors the file can hold: ids at or above it name no data.
    uint64_t FileSectors() const { return m_FileSectors; }
    uint64_t FileSize() const { return m_FileSize; }

    CFileReader& m_Reader;
    CCompoundDocumentHeader m_Header;
    CMasterSectorAllocationTable m_Master;
    CSectorTable m_Sectors;
    CDirectoryTable m_Directory;

private:
    uint64_t m_FileSize = 0;
    uint64_t m_FileSectors = 0;
    uint64_t m_Budget = 0;
};

// Log lines at level 4. The wide forms write UTF-8.
void log(const std::string& text);
void log(const std::wstring& text);
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logf(const wchar_t* format, ...);

}  // namespace velko::signatures
