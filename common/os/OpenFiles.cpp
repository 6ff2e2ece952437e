// Open files below a folder, found by reading every process's descriptor table.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/os/FileSystem.h"
#include "common/os/Files.h"
#include "common/os/Paths.h"

namespace velko {
namespace os {

namespace {

bool IsNumber(const char* text) {
    if (!*text) return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

bool ReadLink(const std::string& path, std::string& target) {
    std::vector<char> buffer(4096);
    while (true) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        if (buffer.size() >= 65536) return false;
        buffer.resize(buffer.size() * 2);
    }
}

// The kernel marks the link of an unlinked file with " (deleted)": such a file is no longer
// below any folder. A real file may carry that suffix in its name, so ask the file system.
bool IsDeletedTarget(const std::string& target) {
    static const std::string kDeleted = " (deleted)";
    if (target.size() < kDeleted.size()) return false;
    if (target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0) return false;
    struct stat st;
    return lstat(target.c_str(), &st) != 0;
}

}  // namespace

EStatusCode ListOpenFiles(const std::string& folder, std::set<std::string>& paths,
                          const std::string& procRoot) {
    if (!FileExists(folder)) return kFileNotFound;
    // Descriptor links name resolved paths, so match the folder as given and as resolved.
    std::vector<std::string> prefixes;
    std::string given = folder;
    RemoveLastSlashFromPath(given);
    prefixes.push_back(given == "/" ? given : given + "/");
    std::string resolved = GetAbsolutePath(given);
    if (resolved != given) prefixes.push_back(resolved == "/" ? resolved : resolved + "/");

    DIR* proc = opendir(procRoot.c_str());
    if (!proc) return kFailure;
    while (struct dirent* process = readdir(proc)) {
        if (!IsNumber(process->d_name)) continue;
        std::string fdFolder = procRoot + "/" + process->d_name + "/fd";
        DIR* fds = opendir(fdFolder.c_str());
        if (!fds) continue;  // gone, or another user's
        while (struct dirent* fd = readdir(fds)) {
            if (!IsNumber(fd->d_name)) continue;
            std::string target;
            if (!ReadLink(fdFolder + "/" + fd->d_name, target)) continue;
            if (target.empty() || target[0] != '/' || IsDeletedTarget(target)) continue;
            for (const std::string& prefix : prefixes) {
                if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0) {
                    paths.insert(target.substr(prefix.size()));
                    break;
                }
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return kSuccess;
}

}  // namespace os
}  // namespace velko
