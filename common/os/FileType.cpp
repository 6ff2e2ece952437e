// The type of a file for the service: its extension, or for names without one, the kind of a
// legacy Office document recognised from its content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/os/FileSystem.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"

namespace velko {
namespace os {

namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
// Each byte is widened first, as shifting a promoted int by 24 could reach its sign bit.
uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Word, PowerPoint and Excel 97-2003 files are compound files (a small FAT file system); the
// name of their main stream tells the application. Only the header, the FAT sectors on the
// directory's chain and at most a few directory sectors are read.
class CCompoundFile {
public:
    // Borrows the descriptor: DetectFileType opens and closes it. Reads go through pread, so the
    // file position plays no part.
    explicit CCompoundFile(int fd) : m_Fd(fd) {}

    // Checks the header, then walks the directory's chain through ReadSector and NextSector until
    // KindOfEntry recognises a stream. Failed reads and unknown content alike give an empty
    // string.
    std::string Kind() {
        unsigned char header[512];
        static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        if (pread(m_Fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return "";
        if (memcmp(header, kSignature, sizeof kSignature) != 0) return "";
        uint16_t shift = Le16(header + 0x1E);
        // Admits sectors of 512 and 4096 bytes only, which also bounds the shift and the buffers
        // sized from it.
        if (shift != 9 && shift != 12) return "";
        m_SectorSize = 1u << shift;
        // 109 numbers of 4 bytes from 0x4C end exactly at byte 512, the end of the header.
        for (int i = 0; i < 109; ++i) m_Difat.push_back(Le32(header + 0x4C + 4 * i));
        m_NextDifat = Le32(header + 0x44);

        std::vector<unsigned char> sector(m_SectorSize);
        uint32_t current = Le32(header + 0x30);
        // The end mark 0xFFFFFFFE lies above the regular sector numbers and stops the walk; the
        // visit limit stops a chain that loops.
        for (int visited = 0; visited < kMaxDirectorySectors && current < kMaxRegularSector; ++visited) {
            if (!ReadSector(current, sector.data())) return "";
            for (uint32_t offset = 0; offset + 128 <= m_SectorSize; offset += 128) {
                std::string kind = KindOfEntry(sector.data() + offset);
                if (!kind.empty()) return kind;
            }
            if (!NextSector(current, current)) return "";
        }
        return "";
    }

private:
    static constexpr int kMaxDirectorySectors = 64;
    static constexpr int kMaxDifatSectors = 64;
    static constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;

    static std::string KindOfEntry(const unsigned char* entry) {
        uint16_t nameBytes = Le16(entry + 0x40);
        uint8_t type = entry[0x42];
        // Only streams (type 2) count. The limit of 64 keeps the name inside the field that ends
        // at 0x40.
        if (type != 2 || nameBytes < 2 || nameBytes > 64) return "";
        std::string name;
        // Leaves out the terminator: a length of 26 yields 12 characters.
        for (unsigned i = 0; i + 2 < nameBytes; i += 2) {
            uint16_t c = Le16(entry + i);
            if (c == 0 || c > 0x7F) break;
            name += static_cast<char>(c);
        }
        if (name == "WordDocument") return "doc";
        if (name == "PowerPoint Document") return "ppt";
        if (name == "Workbook" || name == "Book") return "xls";
        return "";
    }

    bool ReadSector(uint32_t index, unsigned char* out) {
        // The header takes the place of one sector, so sector 1 of 512 bytes starts at 1024.
        // Widening before the multiplication avoids a 32-bit wrap.
        off_t offset = (static_cast<off_t>(index) + 1) * m_SectorSize;
        return pread(m_Fd, out, m_SectorSize, offset) == static_cast<ssize_t>(m_SectorSize);
    }

    // The FAT sector that holds entry `index`, from the header's list or the DIFAT chain.
    bool FatSector(uint32_t fatIndex, uint32_t& sector) {
        // The last number of a DIFAT block links to the next block, leaving 127 entries in a
        // 512-byte sector.
        uint32_t perDifat = m_SectorSize / 4 - 1;
        int loaded = 0;
        // Loaded entries stay in m_Difat, so later lookups do not read the same block again.
        while (fatIndex >= m_Difat.size()) {
            if (m_NextDifat >= kMaxRegularSector || ++loaded > kMaxDifatSectors) return false;
            std::vector<unsigned char> block(m_SectorSize);
            if (!ReadSector(m_NextDifat, block.data())) return false;
            for (uint32_t i = 0; i < perDifat; ++i) m_Difat.push_back(Le32(block.data() + 4 * i));
            m_NextDifat = Le32(block.data() + 4 * perDifat);
        }
        sector = m_Difat[fatIndex];
        return sector < kMaxRegularSector;
    }

    // Reads a single FAT entry. With 128 entries per sector, sector 300 is entry 44 of the FAT
    // sector at index 2.
    bool NextSector(uint32_t current, uint32_t& next) {
        uint32_t perSector = m_SectorSize / 4;
        uint32_t fatSector;
        if (!FatSector(current / perSector, fatSector)) return false;
        unsigned char entry[4];
        off_t offset = (static_cast<off_t>(fatSector) + 1) * m_SectorSize + (current % perSector) * 4;
        if (pread(m_Fd, entry, 4, offset) != 4) return false;
        next = Le32(entry);
        return true;
    }

    int m_Fd;
    uint32_t m_SectorSize = 512;
    std::vector<uint32_t> m_Difat;
    uint32_t m_NextDifat = 0xFFFFFFFE;
};

}  // namespace

std::string DetectFileType(const std::string& path) {
    std::string extension = GetFilenameExtension(GetLastPathComponent(path));
    // A name with an extension is answered without opening the file; substr drops the dot.
    if (!extension.empty()) return extension.substr(1);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return "";
    struct stat st;
    // Checks the opened descriptor, so the file examined is the one that gets read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "";
    }
    CCompoundFile file(fd);
    std::string kind = file.Kind();
    close(fd);
    return kind;
}

}  // namespace os
}  // namespace velko
