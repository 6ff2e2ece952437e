/*
 * Reduces a path to an open descriptor of the folder that holds it plus a bare name, then does all
 * further work with the *at system calls on that pair, so a folder swapped for a link after the
 * walk cannot redirect it. The order is NormalizeServicePath, then CConfinedEntry::Open, then an
 * operation once Open has returned 0; the entry owns the descriptor and must outlive the
 * operation. Operations return 0 or an errno value, while helpers that return a descriptor give -1
 * and leave the code in errno. Deleting and copying can take long, so both poll StopRequested and
 * end with EINTR.
 */
#include "Agent/FileSystem/ConfinedPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "common/os/PathContainment.h"
#include "common/base/StopRequest.h"
#include "common/os/Files.h"
#include "common/os/PathLimits.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

// Splits at slashes and drops empty parts: "/a//b/" gives "a" and "b", and "/" gives nothing. The
// "." and ".." parts are kept for the caller to judge. The loop ends because the last part sets
// `at` to one past the size.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// close may overwrite errno, and the walk in CConfinedEntry::Open still needs the code of the
// failed open after it has closed the folder above.
void CloseKeepingErrno(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Opens a folder below `parent` without following a link: ELOOP for a link, ENOTDIR for
// anything else that is not a folder.
int OpenFolderAt(int parent, const std::string& name) {
    // Looking first keeps the two refusals apart: with O_DIRECTORY and O_NOFOLLOW together, openat
    // may report a link as ENOTDIR, and Open would then blame a file for it.
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    // O_NOFOLLOW also refuses a link that took the folder's place since the check.
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// EmptyFolder and RemoveEntryAt call each other, one pair of calls per level of the tree. Each
// level keeps its folder's descriptor open until that folder is empty, so the descriptors in use
// grow with the depth.
int RemoveEntryAt(int parent, const std::string& name);

int EmptyFolder(int folder) {
    // A second descriptor for the same folder, because closedir closes the one it was given while
    // `folder` is still needed to remove the entries.
    int listFd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return errno;
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        close(listFd);
        return error;
    }
    // Names are gathered before anything is removed, so the folder does not change under readdir
    // and the listing is closed before the recursion goes deeper.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before every call.
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) return error;
    for (const auto& name : names) {
        // A deep delete may take minutes; the agent's stop ends it between two entries.
        if (StopRequested()) return EINTR;
        if (int rc = RemoveEntryAt(folder, name); rc != 0) return rc;
    }
    return 0;
}

// ENOENT counts as success at each step, since another process may remove the entry between two
// calls. An entry that appears after the listing makes the final folder removal fail, and that
// error is returned.
int RemoveEntryAt(int parent, const std::string& name) {
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) {
        int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? 0 : errno;
        const int rc = EmptyFolder(fd);
        close(fd);
        if (rc != 0) return rc;
        return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
    }
    return unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// A hidden name (never backed up, never reported) for the copy in progress.
std::string TemporaryName() {
    // The process id keeps processes apart and the counter keeps threads apart. A leftover from an
    // earlier process with the same id can still collide, which CreateTemporary handles.
    static std::atomic<unsigned> counter{0};
    return ".zmrcopy-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

int CreateTemporary(int folder, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = TemporaryName();
        // O_EXCL makes an existing name fail instead of opening it. Only EEXIST leads to another
        // try with the next counter value; any other error returns -1 at once.
        int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

// "/a/./b//c" becomes "/a/b/c" and "/." becomes "/". A ".." is refused, not collapsed in the text,
// because after a link the collapsed path could name a different folder from the one the system
// would reach. On refusal `out` is left as it was.
bool NormalizeServicePath(const std::string& path, std::string& out, const char** reason) {
    const char* why = nullptr;
    if (path.empty()) why = "empty path";
    else if (!PathWithinLimits(path)) why = "too long";
    else if (path.find('\0') != std::string::npos) why = "NUL byte";
    else if (path[0] != '/') why = "not absolute";
    std::vector<std::string> parts;
    if (!why) {
        for (auto& part : Components(path)) {
            // Only a whole component counts, so a name such as "a..b" passes.
            if (part == "..") {
                why = "parent reference";
                break;
            }
            if (part != ".") parts.push_back(std::move(part));
        }
    }
    if (why) {
        if (reason) *reason = why;
        return false;
    }
    out.clear();
    for (const auto& part : parts) out += "/" + part;
    if (out.empty()) out = "/";
    return true;
}

std::string OpenedFilePath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return {};
        // readlink cuts a long target without saying so, so a result that fills the buffer may be
        // incomplete and is read again into one twice the size. The buffer grows from 4096 bytes
        // to 1 MiB at most.
        if (size_t(n) < target.size()) {
            target.resize(size_t(n));
            return target;
        }
        if (target.size() >= (1u << 20)) return {};
        target.resize(target.size() * 2);
    }
}

CConfinedEntry::~CConfinedEntry() {
    if (m_Parent >= 0) close(m_Parent);
}

// The object can be reused: the descriptor of an earlier walk is closed first, and m_Parent is set
// again only at the very end, so ParentFd() is -1 after any failure.
int CConfinedEntry::Open(const CStorageConfiguration& selection, const std::string& path) {
    if (m_Parent >= 0) close(m_Parent);
    m_Parent = -1;
    m_Path = path;
    m_Reason = "";
    CParsedPath parsed(m_Path, 1);
    if (!selection.IsPathStored(parsed)) {
        m_Reason = "outside the backup selection";
        return EACCES;
    }
    // The topmost selected folder holding the path: the walk starts there.
    std::vector<std::string> tops;
    CFolderConfiguration::FindTopLevelPaths(selection.FolderConfiguration()->Root().Get(), tops);
    std::string top;
    for (const auto& candidate : tops)
        if (StartsWithPath(path, candidate) && candidate.size() > top.size()) top = candidate;
    const std::vector<std::string> parts = Components(path);
    if (top.empty() || parts.empty()) {
        m_Reason = "outside the backup selection";
        return EACCES;
    }
    const size_t topDepth = Components(top).size();
    int fd;
    if (parts.size() == topDepth) {
        // The selected folder itself: its entry lives in the folder above, reached as configured.
        const std::string above = RemoveLastPathComponent(path);
        fd = open(above.empty() ? "/" : above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
    } else {
        // O_NOFOLLOW covers only the last component here; links above the selected folder are
        // followed as configured.
        fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            m_Reason = "the selected folder is not a folder";
            return EACCES;
        }
        if (fd < 0) return errno;
        // The last component is never opened, only kept as the name. With top "/home/u/Docs"
        // (depth 3) and path "/home/u/Docs/a/b.txt" (5 parts), the loop runs for i = 3 alone and
        // opens "a", leaving "b.txt".
        for (size_t i = topDepth; i + 1 < parts.size(); ++i) {
            int next = OpenFolderAt(fd, parts[i]);
            CloseKeepingErrno(fd);
            fd = next;
            if (fd < 0) {
                if (errno == ELOOP || errno == ENOTDIR) {
                    m_Reason = errno == ELOOP ? "a link stands on the way" : "a file stands on the way";
                    return EACCES;
                }
                return errno;
            }
        }
    }
    m_Parent = fd;
    m_Name = parts.back();
    return 0;
}

int RemoveConfined(const CConfinedEntry& entry) { return RemoveEntryAt(entry.ParentFd(), entry.Name()); }

int CreateFolderConfined(const CConfinedEntry& entry) {
    return mkdirat(entry.ParentFd(), entry.Name().c_str(), 0777) == 0 ? 0 : errno;
}

int RenameConfined(const CConfinedEntry& from, const CConfinedEntry& to) {
    return renameat(from.ParentFd(), from.Name().c_str(), to.ParentFd(), to.Name().c_str()) == 0 ? 0 : errno;
}

int CopyConfined(const CConfinedEntry& from, const CConfinedEntry& to) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the copy; it is refused below.
    int source = openat(from.ParentFd(), from.Name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A link in the source's place is not followed out of the selection.
    if (source < 0) return errno == ELOOP ? EACCES : errno;
    // The type is read from the open descriptor, so the file that was checked is the file that
    // gets copied.
    struct stat st {};
    int rc = fstat(source, &st) == 0 ? 0 : errno;
    if (rc == 0 && !S_ISREG(st.st_mode)) rc = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (rc == 0 && fcntl(source, F_SETFL, fcntl(source, F_GETFL) & ~O_NONBLOCK) != 0) rc = errno;
    struct stat old {};
    bool replacing = false;
    if (rc == 0) {
        // A link at the destination is seen as a link: `replacing` stays false, and the rename
        // puts the new file in the link's place without touching its target.
        if (fstatat(to.ParentFd(), to.Name().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(old.st_mode)) rc = EISDIR;
            else replacing = S_ISREG(old.st_mode);
        } else if (errno != ENOENT) {
            rc = errno;
        }
    }
    if (rc != 0) {
        close(source);
        return rc;
    }
    std::string temporary;
    int target = CreateTemporary(to.ParentFd(), temporary);
    if (target < 0) {
        rc = errno;
        close(source);
        return rc;
    }
    // The mode given at creation is reduced by the umask, so the old bits are set explicitly. The
    // mask drops the file type: 0100640 becomes 0640.
    if (replacing && fchmod(target, old.st_mode & 07777) != 0) rc = errno;
    std::vector<char> block(kCopyBlockSize);
    while (rc == 0) {
        if (StopRequested()) {
            rc = EINTR;
            break;
        }
        ssize_t got = read(source, block.data(), block.size());
        // An interrupted read goes back through the stop check before it is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) rc = errno;
        if (got <= 0) break;
        // Cleared so that a short write which sets no errno is reported as EIO and not as a stale
        // code.
        errno = 0;
        if (WriteExact(target, block.data(), size_t(got)) != got) rc = errno ? errno : EIO;
    }
    // The old content is given up only once the new one is on the disk.
    if (rc == 0 && replacing && fsync(target) != 0) rc = errno;
    // close can be the first call to report a failed write, so its error also prevents the rename;
    // an earlier error is kept.
    if (close(target) != 0 && rc == 0) rc = errno;
    close(source);
    if (rc == 0 && renameat(to.ParentFd(), temporary.c_str(), to.ParentFd(), to.Name().c_str()) != 0) rc = errno;
    // Reached by every failure after the temporary file was created, a stop or a failed rename
    // included, so no partial copy stays behind unless the unlink itself fails.
    if (rc != 0) unlinkat(to.ParentFd(), temporary.c_str(), 0);
    return rc;
}

}  // namespace velko
