#include "Agent/shell/session/RemoteWipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/os/Files.h"
#include "common/os/Processes.h"

namespace velko {

const char* const kStatusAppProgramName = "brimo-quillfen";
const char* const kPreferencesProgramName = "quillfen-prefs";

namespace {

// The components of an absolute path without empty and "." ones: "/a//b/./c/" -> a, b, c.
std::vector<std::string> Components(const std::string& path) {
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

std::string RealPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string result = resolved;
    free(resolved);
    return result;
}

// The user's home folder as written: $HOME and the password database's entry.
std::vector<std::string> HomeSpellings() {
    std::vector<std::string> homes;
    if (const char* home = getenv("HOME"); home && home[0] == '/') homes.push_back(home);
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        homes.push_back(found->pw_dir);
    }
    return homes;
}

// Every spelling of the user's home folder, each as written and resolved.
std::vector<std::vector<std::string>> HomeFolders() {
    std::vector<std::vector<std::string>> result;
    for (const auto& home : HomeSpellings()) {
        result.push_back(Components(home));
        std::string resolved = RealPath(home);
        if (!resolved.empty()) result.push_back(Components(resolved));
    }
    return result;
}

const char* HomeReason(const std::vector<std::string>& target, const std::vector<std::vector<std::string>>& homes) {
    for (const auto& home : homes) {
        if (target.size() > home.size()) continue;
        if (!std::equal(target.begin(), target.end(), home.begin())) continue;
        return target.size() == home.size() ? "home folder" : "contains the home folder";
    }
    return nullptr;
}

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

// The last component of path is itself the target ("/a/b"), or it is gone through ("/a/b/",
// "/a/b/."), which makes it a folder on the way like the others.
bool LastComponentIsFollowed(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string last = path.substr(slash + 1);
    return last.empty() || last == ".";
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
    std::vector<std::string> parts = Components(path);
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

// True when a link stands on the way to path's target: a folder before the last component, or
// the last one itself when the path goes through it ("<link>/"). A missing folder ends the walk:
// nothing below it can be reached.
bool PassesThroughLink(const std::string& path) {
    std::vector<std::string> parts = Components(path);
    if (parts.empty()) return false;
    size_t count = LastComponentIsFollowed(path) ? parts.size() : parts.size() - 1;
    std::string prefix;
    for (size_t i = 0; i < count; ++i) {
        prefix += '/';
        prefix += parts[i];
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// Image-based systems reach the home folder through a link (/home -> /var/home). The folders of
// a wipe are spelled below HOME, so that link would refuse them all: a path below a spelling of
// the home folder is taken below the resolved home instead, and links are refused from there on.
std::string BelowResolvedHome(const std::string& path) {
    std::vector<std::string> target = Components(path);
    if (path.empty() || path[0] != '/' || std::find(target.begin(), target.end(), "..") != target.end())
        return path;
    for (const std::string& home : HomeSpellings()) {
        std::vector<std::string> parts = Components(home);
        if (std::find(parts.begin(), parts.end(), "..") != parts.end()) continue;
        if (target.size() <= parts.size() || !std::equal(parts.begin(), parts.end(), target.begin())) continue;
        std::string resolved = RealPath(home);
        if (resolved.empty() || resolved == "/") continue;
        for (size_t i = parts.size(); i < target.size(); ++i) resolved += "/" + target[i];
        if (LastComponentIsFollowed(path)) resolved += "/";
        return resolved;
    }
    return path;
}

// Deletes one folder of the wipe; logs what was done the way the deletion command's line read.
bool WipeFolder(const std::string& written, bool secure) {
    std::string command = std::string(secure ? "srm -rf " : "rm -rf ") + "\"" + written + "\"";
    const std::string path = BelowResolvedHome(written);
    if (const char* reason = WipeRefusalReason(path)) {
        VLOG(1, "Wipe: refusing " << command << ": " << reason);
        return false;
    }
    int status = RemoveTree(path, secure);
    VLOG(3, "Wipe: " << command << " result: " << status);
    return status == 0;
}

}  // namespace

const char* WipeRefusalReason(const std::string& path) {
    if (path.empty()) return "empty path";
    if (path.find('\0') != std::string::npos) return "not a path";
    if (path[0] != '/') return "not absolute";
    std::vector<std::string> target = Components(path);
    if (std::find(target.begin(), target.end(), "..") != target.end()) return "parent reference";
    if (target.empty()) return "root folder";
    const auto homes = HomeFolders();
    if (const char* reason = HomeReason(target, homes)) return reason;
    // The same folder reached through a symbolic link higher up ("/home/ada/link/x" with a link to
    // "/home"): judge the resolved parent too. The last component is never followed by the
    // removal, so it is not resolved here either.
    std::string parent;
    for (size_t i = 0; i + 1 < target.size(); ++i) parent += "/" + target[i];
    std::string resolved = RealPath(parent.empty() ? "/" : parent);
    if (!resolved.empty()) {
        std::vector<std::string> real = Components(resolved);
        real.push_back(target.back());
        if (const char* reason = HomeReason(real, homes)) return reason;
    }
    // Whatever the link points to (an outside folder, the home folder, "/") is not the folder
    // the path names. The removal refuses such a path on its own too (ELOOP), so a link put in
    // place after this check changes nothing.
    if (PassesThroughLink(path)) return "passes through a link";
    return nullptr;
}

int RemoveTree(const std::string& path, bool secure) { return RemoveTreeWithoutLinks(path, secure); }

bool WipeMPF(CConfiguration* configuration) {
    std::string folder = configuration->Copy(&CConfiguration::master_project_folder);
    if (folder.empty()) {
        // No project was ever synced to this computer: there is nothing to delete.
        VLOG(3, "Wipe: no master project folder result: 0");
        return true;
    }
    return WipeFolder(folder, configuration->secure_wipe);
}

bool WipeConfig(CConfiguration* configuration) {
    return WipeFolder(configuration->m_ConfigurationFolder, configuration->secure_wipe);
}

bool Wipe(CConfiguration* configuration) {
    const bool projects = WipeMPF(configuration);
    bool ok = projects && WipeConfig(configuration);
    if (ok) VLOG(3, "Wipe successfull");
    else VLOG(1, "Wipe unsucessfull!" << " Not deleted: "
                                      << (projects ? configuration->m_ConfigurationFolder
                                                   : configuration->Copy(&CConfiguration::master_project_folder)));
    return ok;
}

void KillAfterWipe(pid_t agentPid) {
    for (const char* program : {kPreferencesProgramName, kStatusAppProgramName}) {
        int rc = KillAll(SIGTERM, program);
        VLOG(4, "Wipe: SIGTERM to " << program << ": " << (rc == 0 ? "sent" : rc == ESRCH ? "not running" : "failed"));
    }
    kill(agentPid, SIGTERM);
}

}  // namespace velko
