#pragma once
// Files of the delta engine's fuzz targets, kept in memory (memfd) and opened by path through
// /proc/self/fd: the engine takes paths, and rewriting a disk file thousands of times a second
// would make the file system, not the reader, the bottleneck.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"

namespace velko::fuzz {

class CMemoryFile {
public:
    explicit CMemoryFile(const char* name) : m_Fd(memfd_create(name, MFD_CLOEXEC)) {
        VELKO_FUZZ_CHECK(m_Fd >= 0);
        m_Path = "/proc/self/fd/" + std::to_string(m_Fd);
    }
    ~CMemoryFile() { close(m_Fd); }
    const std::string& Path() const { return m_Path; }
    const std::string& Write(const void* data, size_t size) {
        VELKO_FUZZ_CHECK(ftruncate(m_Fd, 0) == 0);
        VELKO_FUZZ_CHECK(size == 0 || pwrite(m_Fd, data, size, 0) == ssize_t(size));
        return m_Path;
    }

private:
    int m_Fd;
    std::string m_Path;
};

}  // namespace velko::fuzz
