#include "common/os/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velko {

std::vector<std::string> PathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

bool LastComponentIsFollowed(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string last = path.substr(slash + 1);
    return last.empty() || last == ".";
}

namespace {

int OverwriteWithZeros(int fd, off_t size) {
    static const char kZeros[64 * 1024] = {};
    off_t done = 0;
    while (done < size) {
        size_t count = static_cast<size_t>(std::min<off_t>(size - done, sizeof kZeros));
        ssize_t written = pwrite(fd, kZeros, count, done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += written;
    }
    return fsync(fd) == 0 ? 0 : errno;
}

int RemoveEntry(int parentFd, const std::string& name, bool secure);

int EmptyFolder(int folderFd, bool secure) {
    // The names are collected first: removing entries while reading the same listing may skip
    // some.
    int listFd = dup(folderFd);
    if (listFd < 0) return errno;
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        int error = errno;
        close(listFd);
        return error;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int error = errno;
    closedir(dir);
    if (error != 0) return error;
    for (const auto& name : names) {
        if (int rc = RemoveEntry(folderFd, name, secure); rc != 0) return rc;
    }
    return 0;
}

int OpenForOverwrite(int parentFd, const std::string& name, const struct stat& st) {
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(parentFd, name.c_str(), flags);
    if (fd < 0 && errno == EACCES) {
        // A read-only file of ours: make it writable first. AT_SYMLINK_NOFOLLOW refuses a link
        // that replaced the file in the meantime instead of changing what it points to.
        if (fchmodat(parentFd, name.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0) {
            errno = EACCES;
            return -1;
        }
        fd = openat(parentFd, name.c_str(), flags);
    }
    return fd;
}

int RemoveEntry(int parentFd, const std::string& name, bool secure) {
    struct stat st;
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) {
        int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        int rc = EmptyFolder(fd, secure);
        close(fd);
        if (rc != 0) return rc;
        return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
    }
    if (secure && S_ISREG(st.st_mode)) {
        int fd = OpenForOverwrite(parentFd, name, st);
        if (fd < 0) return errno;
        struct stat opened;
        int rc = fstat(fd, &opened) != 0 ? errno : 0;
        // Only the regular file that was listed is overwritten, never a device or pipe that took
        // its name since.
        if (rc == 0 && (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)) {
            rc = EAGAIN;
        }
        if (rc == 0) rc = OverwriteWithZeros(fd, opened.st_size);
        close(fd);
        if (rc != 0) return rc;
    }
    // Links, sockets, pipes and devices have no content of their own here: the entry goes.
    return unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Opens, from "/", each folder on the way to path's last component without following a link.
// -1 with errno: ELOOP when a link is on the way (the removal would reach outside the path as
// written), ENOENT when a folder is missing.
int OpenParentWithoutLinks(const std::vector<std::string>& parts, size_t count) {
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        struct stat st;
        int next = -1;
        if (fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // errno set
        } else if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
        } else {
            // O_NOFOLLOW also refuses a link that took the folder's place since the check.
            next = openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

int RemoveTreeWithoutLinks(const std::string& path, bool secure) {
    std::vector<std::string> parts = PathComponents(path);
    if (parts.empty()) return EINVAL;
    const bool followed = LastComponentIsFollowed(path);
    int parentFd = OpenParentWithoutLinks(parts, parts.size() - 1);
    if (parentFd < 0) return errno == ENOENT ? 0 : errno;
    const std::string& name = parts.back();
    struct stat st;
    int rc = 0;
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = errno == ENOENT ? 0 : errno;
    } else if (followed && S_ISLNK(st.st_mode)) {
        rc = ELOOP;  // "<link>/" names what the link points to
    } else if (followed && !S_ISDIR(st.st_mode)) {
        rc = ENOTDIR;
    } else {
        // A link as the last component is removed as a link.
        rc = RemoveEntry(parentFd, name, secure);
    }
    close(parentFd);
    return rc;
}

}  // namespace

int RemoveTree(const std::string& path, bool secure) { return RemoveTreeWithoutLinks(path, secure); }

int RemoveTreeAt(int parentFd, const std::string& name, bool secure) { return RemoveEntry(parentFd, name, secure); }

}  // namespace velko
