#pragma once
// Paths the service names, kept inside the folder they belong to. Checks are textual first (an
// absolute path of plain components) and then enforced by the kernel: everything below a root
// is opened with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so no "..", link or rename
// race can lead a write out of the root. Any thread; descriptors returned belong to the caller.
#include <cstdint>
#include <optional>
#include <string>

namespace velko {

// Absolute, no NUL byte, no empty, "." or ".." component ("/" itself is not a file path).
bool IsPlainAbsolutePath(const std::string& path);
// The part of path strictly below root ("a/b"); nothing when path is not below root.
std::optional<std::string> RelativeBelow(const std::string& path, const std::string& root);

// The root as an O_PATH folder descriptor; with noSymlinks no component of it may be a link.
// -1 with errno on failure.
int OpenRootFolder(const std::string& root, bool noSymlinks);
// openat2 of relative below dirFd without leaving it and without links; -1 with errno.
int OpenBeneath(int dirFd, const std::string& relative, int flags, unsigned mode = 0);
// The folder relative below rootFd as an O_PATH descriptor; with create, missing folders are
// made one component at a time (mode 0700), each step beneath the previous one. relative may be
// empty (the root itself). -1 with errno on failure.
int OpenFolderBeneath(int rootFd, const std::string& relative, bool create);

// Path components the kernel was asked to walk by the calls above since the process started (the
// root's, each relative path's, each step of a folder walk): what a request cost in look-ups,
// whatever its wall time. Tests compare two readings.
uint64_t ConfinedLookups();

// RAII holder of a descriptor.
class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : m_Fd(fd) {}
    ~CFd();
    CFd(CFd&& other) noexcept : m_Fd(other.Release()) {}
    CFd& operator=(CFd&& other) noexcept;
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_Fd; }
    int Release() {
        int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }
    explicit operator bool() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

}  // namespace velko
