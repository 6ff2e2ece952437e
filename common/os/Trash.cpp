#include "common/os/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/os/Files.h"
#include "common/os/Paths.h"

namespace velko {
namespace os {

namespace {

// Tries this many names before giving up, so a trash full of look-alikes cannot loop forever.
constexpr int kMaxNameAttempts = 10000;

// A folder only we may use: created 0700 when missing; must be a real folder (not a link)
// owned by us.
EStatusCode EnsureOwnFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return StatusCodeForErrno(errno);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return StatusCodeForErrno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return kPermissionNotAllowed;
    return kSuccess;
}

// Device of the folder, or of its nearest existing ancestor when it is not there yet.
bool DeviceOfFolder(std::string folder, dev_t& device) {
    while (!folder.empty()) {
        struct stat st;
        if (stat(folder.c_str(), &st) == 0) {
            device = st.st_dev;
            return true;
        }
        if (errno != ENOENT) return false;
        folder = RemoveLastPathComponent(folder);
    }
    struct stat root;
    if (stat("/", &root) != 0) return false;
    device = root.st_dev;
    return true;
}

// The mount point holding the file: the highest ancestor still on the file's device.
std::string TopDirectory(const std::string& absolutePath, dev_t device) {
    std::string top = RemoveLastPathComponent(absolutePath);
    if (top.empty()) return "/";
    while (true) {
        std::string parent = RemoveLastPathComponent(top);
        if (parent.empty()) parent = "/";
        struct stat st;
        if (stat(parent.c_str(), &st) != 0 || st.st_dev != device) return top;
        if (parent == "/") return parent;
        top = parent;
    }
}

EStatusCode PrepareTrash(const std::string& trash) {
    EStatusCode result = EnsureOwnFolder(trash);
    if (result == kSuccess) result = EnsureOwnFolder(trash + "/files");
    if (result == kSuccess) result = EnsureOwnFolder(trash + "/info");
    return result;
}

std::string FormatLocalTime(const struct tm& time, const char* format) {
    char buffer[64];
    size_t n = strftime(buffer, sizeof buffer, format, &time);
    return std::string(buffer, n);
}

// The file's absolute path with its folder resolved and its own name kept (a link is trashed
// as the link).
std::string AbsolutePathOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string folder, name;
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = trimmed;
    } else {
        folder = slash == 0 ? "/" : trimmed.substr(0, slash);
        name = trimmed.substr(slash + 1);
    }
    char* resolved = realpath(folder.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string result = CreatePath(resolved, name);
    free(resolved);
    return result;
}

}  // namespace

std::string GetHomeTrashFolder() {
    const char* dataHome = getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') {
        std::string folder = dataHome;
        RemoveLastSlashFromPath(folder);
        return folder + "/Trash";
    }
    const char* home = getenv("HOME");
    if (!home || !*home) return std::string();
    std::string folder = home;
    RemoveLastSlashFromPath(folder);
    return folder + "/.local/share/Trash";
}

EStatusCode TrashFolderForPath(const std::string& absolutePath, std::string& trash,
                               std::string& infoPath) {
    struct stat file;
    if (lstat(absolutePath.c_str(), &file) != 0) return StatusCodeForErrno(errno);

    std::string home = GetHomeTrashFolder();
    dev_t homeDevice;
    if (!home.empty() && DeviceOfFolder(home, homeDevice) && homeDevice == file.st_dev) {
        // Parents of the trash are ordinary user folders (XDG_DATA_HOME), created 0700.
        if (!velko::CreateFolder(RemoveLastPathComponent(home), true)) return StatusCodeForErrno(errno);
        EStatusCode result = PrepareTrash(home);
        if (result != kSuccess) return result;
        trash = home;
        infoPath = absolutePath;
        return kSuccess;
    }

    std::string top = TopDirectory(absolutePath, file.st_dev);
    std::string uid = std::to_string(geteuid());
    std::string shared = CreatePath(top, ".Trash");
    struct stat st;
    // A shared trash is only trusted when an administrator made it: a real, sticky folder.
    if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
        PrepareTrash(shared + "/" + uid) == kSuccess) {
        trash = shared + "/" + uid;
    } else if (PrepareTrash(CreatePath(top, ".Trash-" + uid)) == kSuccess) {
        trash = CreatePath(top, ".Trash-" + uid);
    } else {
        // No trash can take the file without copying it across devices.
        return kMoveInvalidDevice;
    }
    infoPath = top == "/" ? absolutePath.substr(1) : absolutePath.substr(top.size() + 1);
    return kSuccess;
}

std::string TrashEntryName(const std::string& name, const struct tm& time, int counter) {
    if (counter == 0) return name;
    std::string base = name;
    std::string extension;
    if (name.size() > 2 && name.back() != '.') {
        for (size_t i = name.size() - 1; i >= 1; --i) {
            if (isspace(static_cast<unsigned char>(name[i]))) break;
            if (name[i] == '.') {
                base = name.substr(0, i);
                extension = name.substr(i);
                break;
            }
        }
    }
    std::string result = base + FormatLocalTime(time, " %-l.%M.%S %p");
    if (counter >= 2) result += " " + std::to_string(counter);
    return result + extension;
}

std::string EncodeTrashInfoPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    for (unsigned char c : path) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += kHex[c >> 4];
            result += kHex[c & 0xF];
        }
    }
    return result;
}

EStatusCode MoveToTrash(const std::string& path) { return MoveToTrash(path, time(nullptr)); }

EStatusCode MoveToTrash(const std::string& path, time_t now) {
    std::string absolute = AbsolutePathOf(path);
    if (absolute.empty()) return StatusCodeForErrno(errno);
    std::string name = GetLastPathComponent(absolute);
    if (name.empty() || name == "/" || name == "." || name == "..") return kInvalidPath;

    std::string trash, infoPath;
    EStatusCode result = TrashFolderForPath(absolute, trash, infoPath);
    if (result != kSuccess) return result;

    struct tm local;
    localtime_r(&now, &local);
    std::string info = "[Trash Info]\nPath=" + EncodeTrashInfoPath(infoPath) +
                       "\nDeletionDate=" + FormatLocalTime(local, "%Y-%m-%dT%H:%M:%S") + "\n";

    for (int counter = 0; counter < kMaxNameAttempts; ++counter) {
        std::string candidate = TrashEntryName(name, local, counter);
        // The info file is created first and exclusively: it claims the name, so two agents
        // trashing the same name never share one record.
        std::string infoFile = trash + "/info/" + candidate + ".trashinfo";
        int fd = open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return StatusCodeForErrno(errno);
        }
        bool written = WriteExact(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size()) &&
                       fsync(fd) == 0;
        int writeError = errno;
        // A write error may surface only here (NFS, quotas).
        if (close(fd) != 0 && written) {
            written = false;
            writeError = errno;
        }
        if (!written) {
            unlink(infoFile.c_str());
            return StatusCodeForErrno(writeError);
        }
        result = RenameNoOverride(absolute, trash + "/files/" + candidate);
        if (result == kSuccess) return kSuccess;
        unlink(infoFile.c_str());
        if (result != kFileExistsError) return result;
    }
    return kFileExistsError;
}

}  // namespace os
}  // namespace velko
