/*
 * Keeps file access inside a root folder in two stages. IsPlainAbsolutePath and RelativeBelow
 * judge the text of a path and cut it down to the part below the root; OpenRootFolder,
 * OpenFolderBeneath and OpenBeneath then walk that part from descriptor to descriptor, with the
 * kernel refusing links. The opening calls add to one relaxed atomic count of components walked,
 * which orders nothing between threads.
 */
#include "Agent/store/transfer/ConfinedPaths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/os/PathLimits.h"

namespace velko {

namespace {

std::atomic<uint64_t> g_Lookups{0};

void CountLookups(const std::string& path) {
    // Slashes plus one: "a/b" counts as 2.
    g_Lookups.fetch_add(uint64_t(std::count(path.begin(), path.end(), '/')) + 1, std::memory_order_relaxed);
}

}  // namespace

uint64_t ConfinedLookups() { return g_Lookups.load(std::memory_order_relaxed); }

bool IsPlainAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || !PathWithinLimits(path)) return false;
    if (path.find('\0') != std::string::npos) return false;
    size_t start = 1;
    // The bound includes size() so that a trailing slash is caught: for "/a/" the last round
    // starts at 3 and finds an empty component.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view component(path.data() + start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> RelativeBelow(const std::string& path, const std::string& root) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") {
        if (path.size() > 1 && path[0] == '/') return path.substr(1);
        return std::nullopt;
    }
    // The separator is compared too, so "/database/x" is not taken as below "/data".
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/')
        return std::nullopt;
    return path.substr(base.size() + 1);
}

int OpenBeneath(int dirFd, const std::string& relative, int flags, unsigned mode) {
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode is given without a creating flag.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    CountLookups(relative);
    long fd;
    do {
        // EAGAIN means the kernel could not rule out a rename or mount change during the walk; a
        // new try settles it.
        fd = syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return int(fd);
}

int OpenRootFolder(const std::string& root, bool noSymlinks) {
    CountLookups(root);
    if (!noSymlinks) return open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return int(fd);
}

int OpenFolderBeneath(int rootFd, const std::string& relative, bool create) {
    // Opening "." yields a second descriptor, so rootFd stays the caller's while current is
    // replaced at each step.
    CFd current(OpenBeneath(rootFd, ".", O_PATH | O_DIRECTORY));
    if (!current) return -1;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") {
            errno = EXDEV;
            return -1;
        }
        int next = OpenBeneath(current.Get(), name, O_PATH | O_DIRECTORY);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means someone else made the name first; the open that follows still demands a
            // real folder.
            if (mkdirat(current.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
            next = OpenBeneath(current.Get(), name, O_PATH | O_DIRECTORY);
        }
        if (next < 0) return -1;
        current = CFd(next);
    }
    return current.Release();
}

CFd::~CFd() {
    if (m_Fd >= 0) close(m_Fd);
}

CFd& CFd::operator=(CFd&& other) noexcept {
    if (this != &other) {
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = other.Release();
    }
    return *this;
}

}  // namespace velko
