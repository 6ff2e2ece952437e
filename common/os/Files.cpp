/*
 * Provides the basic file helpers: existence checks, creating and removing folders, temporary
 * files, locking, complete reads and writes, and names for errno values. Most are thin layers over
 * POSIX calls and report failure by their return value, often with errno left for the caller.
 * Removal is a pair of functions that call each other, one for an entry and one for a folder's
 * content. No state is kept between calls; what lasts is on disk or in a descriptor handed to the
 * caller.
 */
#include "common/os/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/os/Paths.h"

namespace velko {

// Follows links, so a link gives its target's size; -1 means that stat failed.
long long GetFileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

namespace {

// A folder of our own: created 0700 when missing; an existing one must be a real folder owned
// by us, and loses any group or other rights it gained.
bool EnsurePrivateFolder(const std::string& folder) {
    // An existing entry is not yet accepted: the checks below decide whether it may be used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        // Neither check sets errno itself, so the refusal gets a value here.
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

// Creates the file as well as choosing its name. The caller receives the path of an empty, closed
// file and has to remove it; an empty string means failure.
std::string CreateTempFilename() {
    const char* base = getenv("TMPDIR");
    std::string folder = (base && *base) ? base : "/var/tmp";
    RemoveLastSlashFromPath(folder);
    // The user id in the name gives each user a separate folder, as the ownership check requires.
    folder += "/com.brimo.zmr-" + std::to_string(geteuid());
    if (!EnsurePrivateFolder(folder)) return std::string();
    std::string pattern = folder + "/XXXXXXXXXXXX";
    // mkostemp replaces the X characters in place, so pattern holds the final path afterwards.
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::string();
    close(fd);
    return pattern;
}

// access follows links, so a dangling link counts as missing.
bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Compares the last component byte by byte with the folder's listing, because a file system that
// ignores case would also find "Readme" under "README". The folders above it are not compared.
bool FileExistsExact(const std::string& path) {
    if (!FileExists(path)) return false;
    std::string folder, name;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        // For "/name" the slash is itself the folder, and cutting before it would leave an empty
        // path.
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (name.empty()) return true;  // "a/b/": the folder itself exists
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (struct dirent* entry = readdir(dir)) {
        if (name == entry->d_name) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool IsFileOffline(const std::string& path) {
    // Removable volumes are mounted by udisks below a per-user folder, which is removed again
    // when the volume goes away.
    for (const char* root : {"/run/media/", "/media/"}) {
        std::string prefix = root;
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        // For "/run/media/u/disk/x" this finds the slash after "u", the next search finds the one
        // after "disk", and "/run/media/u/disk" is tested.
        size_t userEnd = path.find('/', prefix.size());
        if (userEnd == std::string::npos || userEnd == prefix.size()) return false;
        size_t volumeEnd = path.find('/', userEnd + 1);
        std::string volume = path.substr(0, volumeEnd);
        // Nothing follows the user's slash, as in "/media/u/", so no volume is named.
        if (volume.size() <= userEnd + 1) return false;
        return !FileExists(volume);
    }
    return false;
}

bool IsFolderPackage(const std::string&) { return false; }

// Works from the leaf upwards: for a/b/c it recurses until it meets an existing folder, an empty
// parent or "/", then creates the missing levels on the way back.
bool CreateFolder(const std::string& path, bool recursive) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (recursive) {
        std::string parent = RemoveLastPathComponent(path);
        if (!parent.empty() && parent != "/" && !CreateFolder(parent, true)) return false;
    }
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool CreateFolderForFile(const std::string& filePath) {
    std::string parent = RemoveLastPathComponent(filePath);
    // A bare file name lies in the current folder, so there is nothing to create.
    if (parent.empty()) return true;
    return CreateFolder(parent, true);
}

// Returns 0 when the entry is gone afterwards, including when it was missing from the start, and
// -1 otherwise.
int RecursiveRemoveFolder(const std::string& path) {
    struct stat st;
    // lstat: a link to a folder is removed as a link, never by emptying what it points to.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode)) {
        // rmdir accepts only an empty folder, so the content goes first.
        if (RecursiveDeleteDirectoryContent(path) != 0) return -1;
        return rmdir(path.c_str()) == 0 ? 0 : -1;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// Empties the folder but keeps it. The first entry that cannot be removed ends the loop, leaving
// the remaining ones in place.
int RecursiveDeleteDirectoryContent(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return -1;
    int result = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (RecursiveRemoveFolder(CreatePath(path, name)) != 0) {
            result = -1;
            break;
        }
    }
    // closedir may change errno, so the cause of a failed removal is kept across it.
    int saved = errno;
    closedir(dir);
    if (result != 0) errno = saved;
    return result;
}

// Removes a tree of folders from the bottom up without deleting files. True means the folder
// itself is gone or was already missing.
bool DeleteEmptyFolders(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return errno == ENOENT;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = CreatePath(path, name);
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems do not report entry types, so lstat has to tell; it does not follow
        // links.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        // The result can be ignored: a child that stays makes the rmdir below fail.
        if (isFolder) DeleteEmptyFolders(child);
    }
    closedir(dir);
    return rmdir(path.c_str()) == 0;
}

// Creates the file if needed and waits until no one else holds its lock. The lock lasts as long as
// the returned descriptor stays open, so the caller closes it to release the lock.
int OpenExclusive(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Repeats short reads until count bytes have arrived. End of file and errors both end the loop and
// give the smaller number read so far, never -1, so callers compare the result with count.
ssize_t ReadExact(int fd, void* buffer, size_t count) {
    size_t done = 0;
    char* out = static_cast<char*>(buffer);
    while (done < count) {
        ssize_t n = read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The counterpart of ReadExact, with the same result rule: anything below count means that the
// write stopped early.
ssize_t WriteExact(int fd, const void* bytes, size_t count) {
    size_t done = 0;
    const char* in = static_cast<const char*>(bytes);
    while (done < count) {
        ssize_t n = write(fd, in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Not interchangeable with os::StatusCodeForErrno: EBUSY is RESOURCE_UNAVAILABLE here but a
// sharing violation there, and EAGAIN is SHARING_VIOLATION here but a plain failure there.
std::string GetExtendedError(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
        case EROFS:
            return "PERMISSION_NOT_ALLOWED";
        case ENOENT:
            return "FILE_NOT_FOUND";
        case EIO:
        case ENXIO:
        case ENFILE:
        case EMFILE:
            return "OPEN_FILE_FAILED";
        case EBUSY:
        case ENOSPC:
        case EDQUOT:
            return "RESOURCE_UNAVAILABLE";
        case EAGAIN:
            return "SHARING_VIOLATION";
        default:
            // Other values keep their number in the text, so 22 becomes "MACINTOSH_ERROR(22)".
            return "MACINTOSH_ERROR(" + std::to_string(error) + ")";
    }
}

}  // namespace velko
