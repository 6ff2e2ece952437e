/*
 * Wraps POSIX file calls so that callers get an EStatusCode instead of errno. Most failures pass
 * through StatusCodeForErrno, while a few functions choose a code themselves. Because errno is
 * overwritten easily, it is read straight after the failing call or saved before any cleanup.
 * CDirectoryEntry::Load at the end differs: it returns the errno value itself.
 */
#include "common/os/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"
#include "common/os/Regex.h"

namespace velko {
namespace os {

namespace {

// The process umask as /proc/self/status gives it: umask(2) can only read the mask by setting
// it, and a file another thread created meanwhile would get no mask at all.
mode_t ProcessUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        // Skips the 6 characters of "Umask:" and then the blanks. The number is octal, so "0022"
        // gives 18. Text without digits or a value above 0777 is not accepted and ends in the
        // fallback below.
        const char* digits = line.c_str() + 6;
        while (*digits == ' ' || *digits == '\t') ++digits;
        char* end = nullptr;
        const unsigned long value = strtoul(digits, &end, 8);
        if (end != digits && value <= 0777) return mode_t(value);
    }
    // A kernel older than 4.7 does not say it: the usual mask.
    return mode_t(022);
}

// Call this directly after the failing call, since anything in between may change errno.
EStatusCode StatusOfErrno() { return StatusCodeForErrno(errno); }

// Indexed by the numeric value of EStatusCode, so order and length must follow the enum.
// EnumString takes kOutOfMemory as the last valid index.
const char* const kStatusNames[] = {
    "SUCCESS",          "FAILURE",          "FILE_NOT_FOUND",       "FILE_EXISTS_ERROR",
    "PERMISSION_NOT_ALLOWED", "SHARING_VIOLATION", "OUT_OF_DISK_SPACE", "NOT_EMPTY_ERROR",
    "IO_ERROR",         "INVALID_PATH",     "INVALID_FILENAME",     "MOVE_INVALID_DEVICE",
    "RESOURCE_UNAVAILABLE", "OPERATION_INTERRUPTED", "OUT_OF_MEMORY",
};

}  // namespace

// Stored on disk with "user." in front, which the attribute functions below add. Callers pass
// names without it.
const char* const kFinderInfoAttribute = "com.apple.FinderInfo";

// Several errors share one code, so a caller cannot tell a read-only file system from missing
// rights. Whatever is not listed becomes kFailure.
EStatusCode StatusCodeForErrno(int error) {
    switch (error) {
        case 0:
            return kSuccess;
        case ENOENT:
            return kFileNotFound;
        case EEXIST:
            return kFileExistsError;
        case EPERM:
        case EACCES:
        case EROFS:
            return kPermissionNotAllowed;
        case EBUSY:
            return kSharingViolation;
        case ENOSPC:
        case EDQUOT:
            return kOutOfDiskSpace;
        case ENOTEMPTY:
            return kNotEmptyError;
        case EIO:
        case ENFILE:
            return kIoError;
        case ENOTDIR:
        case EISDIR:
        case EINVAL:
        case EMLINK:
        case ELOOP:
            return kInvalidPath;
        case ENAMETOOLONG:
            return kInvalidFilename;
        case EXDEV:
            return kMoveInvalidDevice;
        case ENODATA:  // what Linux reports for a missing extended attribute
            return kResourceUnavailable;
        case ENOMEM:
            return kOutOfMemory;
        default:
            return kFailure;
    }
}

const char* EnumString(int status) {
    // Takes an int and checks both ends, so a number outside the enum gives a text instead of
    // reading past the table.
    if (status < 0 || status > kOutOfMemory) return "<UNKNOWN>";
    return kStatusNames[status];
}

std::ostream& operator<<(std::ostream& stream, EStatusCode status) {
    return stream << EnumString(status);
}

// Only the owner gets access. The parent must exist, and an existing path gives kFileExistsError.
EStatusCode CreateRootFolder(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 ? kSuccess : StatusOfErrno();
}

EStatusCode CreateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) return StatusOfErrno();
    CopyFolderAcl(path);
    return kSuccess;
}

// Climbs until it meets an existing folder and creates the missing ones on the way back. With only
// /a present, /a/b/c leads to /a/b and then /a/b/c. stat follows links, so a link to a folder
// counts as one. A missing folder whose parent is "/" or empty is refused and not created.
EStatusCode RecursiveCreateFolder(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kSuccess;
    std::string parent = RemoveLastPathComponent(path);
    if (parent.empty() || parent == "/") return kInvalidPath;
    EStatusCode result = RecursiveCreateFolder(parent);
    if (result != kSuccess) return result;
    return CreateFolder(path);
}

EStatusCode CopyFolderAcl(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? kSuccess : StatusOfErrno();
}

EStatusCode CopyFileAcl(const std::string& path) { return CopyFolderAcl(path); }

EStatusCode SetReadonly(const std::string& path, bool readonly) {
    // chmod does not apply the umask, so it is done by hand: with 077, 0644 becomes 0600 and 0444
    // becomes 0400. The whole mode is replaced, so execute bits are lost.
    mode_t mode = (readonly ? 0444 : 0644) & ~ProcessUmask();
    return chmod(path.c_str(), mode) == 0 ? kSuccess : StatusOfErrno();
}

EStatusCode SetFileTime(const std::string& path, long seconds) {
    struct timeval times[2];
    // Access and modification time both get the same whole second.
    times[0].tv_sec = times[1].tv_sec = seconds;
    times[0].tv_usec = times[1].tv_usec = 0;
    return utimes(path.c_str(), times) == 0 ? kSuccess : StatusOfErrno();
}

EStatusCode RecursiveRemoveFolder(const std::string& path) {
    // The qualifier is needed: without it the name would resolve to this function, which would
    // call itself.
    return velko::RecursiveRemoveFolder(path) == 0 ? kSuccess : StatusOfErrno();
}

EStatusCode RenameNoOverride(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return kSuccess;
    }
    // Only these two errors lead to the fallback. Any other, such as EEXIST, is already the
    // answer.
    if (errno != EINVAL && errno != ENOSYS) return StatusOfErrno();
    // File systems without RENAME_NOREPLACE. A hard link is just as atomic for a file; a folder
    // can only be checked and then renamed.
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return StatusOfErrno();
    if (!S_ISDIR(st.st_mode)) {
        if (link(from.c_str(), to.c_str()) == 0) {
            if (unlink(from.c_str()) == 0) return kSuccess;
            // Unlinking the new name may change errno, so the first error is saved. The new link
            // is taken back so that the file does not remain under both names.
            int saved = errno;
            unlink(to.c_str());
            return StatusCodeForErrno(saved);
        }
        if (errno == EEXIST) return kFileExistsError;
        // These errors mean that a hard link cannot be made here, so the file goes the same way as
        // a folder: check, then rename.
        if (errno != EPERM && errno != ENOTSUP && errno != EMLINK) return StatusOfErrno();
    }
    // lstat also sees a dangling link at the target, which counts as existing.
    if (lstat(to.c_str(), &st) == 0) return kFileExistsError;
    return rename(from.c_str(), to.c_str()) == 0 ? kSuccess : StatusOfErrno();
}

// Names are added to the set without clearing it. Those found before a match failure stay in it,
// so the result has to be checked before the set is used.
EStatusCode ListFolderEntries(std::set<std::string>& names, const std::string& folder,
                              const char* regexp) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return kInvalidPath;
    std::unique_ptr<CRegex> filter;
    if (regexp) {
        filter = std::make_unique<CRegex>(regexp, true);
        if (!filter->Ok()) {
            VLOG(4, "ListFolderEntries invalid regexp: " << filter->Error());
            closedir(dir);
            return kInvalidFilename;
        }
    }
    EStatusCode result = kSuccess;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (filter) {
            CRegex::EMatch match = filter->PartialMatch(name);
            if (match == CRegex::kLimit || match == CRegex::kError) {
                // The listing would silently miss names: the pattern is as unusable as one
                // that does not compile.
                VLOG(2, "ListFolderEntries regexp exceeds its match limit: " << regexp);
                result = kInvalidFilename;
                break;
            }
            if (match != CRegex::kMatch) continue;
        }
        names.insert(name);
    }
    closedir(dir);
    return result;
}

std::string GenerateFilename(const std::string& folder, int length, const std::string& suffix) {
    static const char kAlphabet[] = "0123456789abcdefghijkmnopqrstuvwxyz";  // no "l"
    thread_local std::mt19937 generator{std::random_device{}()};
    // The alphabet has 10 digits and 25 letters, so valid indexes are 0 to 34. Both must change
    // together.
    std::uniform_int_distribution<int> pick(0, 34);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        for (int i = 0; i < length; ++i) name += kAlphabet[pick(generator)];
        name += suffix;
        std::string path = folder + "/" + name;
        // O_EXCL makes checking and creating one step, so two callers cannot get the same name.
        // The empty file is left in place to reserve it. Any failure uses up an attempt, even a
        // missing folder, and after 100 of them the result is an empty string.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return name;
        }
    }
    return std::string();
}

EStatusCode AvailableDiskSpace(const std::string& path, long long& bytes) {
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0) return StatusOfErrno();
    // Counts the blocks open to unprivileged users. Both factors are widened first: 1000000 blocks
    // of 4096 bytes already exceed a signed 32-bit int.
    bytes = static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
    return kSuccess;
}

EStatusCode GetExtendedAttribute(const std::string& path, const std::string& name,
                                 std::string& value, size_t maxSize) {
    // The buffer is sized for the largest accepted value and cut to the real length afterwards. A
    // longer attribute fails with ERANGE, which maps to kFailure.
    value.assign(maxSize, '\0');
    ssize_t n = getxattr(path.c_str(), ("user." + name).c_str(), value.data(), maxSize);
    if (n < 0) {
        int saved = errno;
        value.clear();
        return StatusCodeForErrno(saved);
    }
    value.resize(static_cast<size_t>(n));
    return kSuccess;
}

EStatusCode SetExtendedAttribute(const std::string& path, const std::string& name,
                                 const std::string& value) {
    // Flag 0 creates the attribute or replaces an existing one.
    if (setxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) != 0) {
        return StatusOfErrno();
    }
    return kSuccess;
}

EStatusCode RemoveExtendedAttribute(const std::string& path, const std::string& name) {
    return removexattr(path.c_str(), ("user." + name).c_str()) == 0 ? kSuccess : StatusOfErrno();
}

EStatusCode LoadMetainfo(const std::string& path, std::string& data) {
    EStatusCode result = GetExtendedAttribute(path, kFinderInfoAttribute, data, 64);
    // Up to 64 bytes are read but at most the first 16 are returned. CopyMetainfo reads the
    // attribute directly and so copies it uncut.
    if (result == kSuccess && data.size() > 16) data.resize(16);
    return result;
}

EStatusCode CopyMetainfo(const std::string& from, const std::string& to) {
    std::string data;
    EStatusCode result = GetExtendedAttribute(from, kFinderInfoAttribute, data, 64);
    // A source without the attribute means that the target must lose its own. If the target had
    // none either, the removal returns kResourceUnavailable.
    if (result == kResourceUnavailable) return RemoveExtendedAttribute(to, kFinderInfoAttribute);
    if (result != kSuccess) return result;
    return SetExtendedAttribute(to, kFinderInfoAttribute, data);
}

std::string FilenameConvert(const std::string& name) { return name; }

std::string ValidFilename(const std::string& name) {
    std::string result = FilenameConvert(name);
    // Only a leading dot is replaced, which also rules out "." and "..". For example, "../a/b"
    // becomes "_._a_b". An empty name stays empty.
    if (!result.empty() && result[0] == '.') result[0] = '_';
    for (char& c : result) {
        if (c == '/' || c == '\0') c = '_';
    }
    return result;
}

}  // namespace os

// lstat describes a link itself and not its target. On failure the members keep their earlier
// values.
int CDirectoryEntry::Load(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno;
    m_Mode = static_cast<uint32_t>(st.st_mode);
    m_ModificationTime = static_cast<int64_t>(st.st_mtime);
    m_Size = static_cast<int64_t>(st.st_size);
    m_Inode = static_cast<uint64_t>(st.st_ino);
    return 0;
}

}  // namespace velko
