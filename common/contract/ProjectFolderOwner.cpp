/*
 * Works out who owns a project folder from the marker names in ".FileCache" folders. The ancestors
 * are tried first, nearest first, then the folder's own cache, and last the folder's visible
 * entries when that cache could not be listed. Asking can also write: DetectOwner deletes the
 * other accounts' markers wherever it finds the caller's own, in an ancestor's cache as well. Each
 * listing is collected in full before anything is removed.
 */
#include "common/contract/ProjectFolderOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"

namespace velko::contract {

namespace {

// sizeof counts the terminating zero, so one is taken off: "project_list_" gives 14 - 1 = 13.
constexpr size_t kPrefixLength = sizeof(kProjectListFilePrefix) - 1;

// The entry names of an open folder, sorted; false when the folder cannot be read to its end.
bool ListNames(int folderFd, std::set<std::string>& names) {
    // fdopendir takes the descriptor over; keep ours for the removals.
    const int listFd = dup(folderFd);
    if (listFd < 0) return false;
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        close(listFd);
        return false;
    }
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        names.insert(entry->d_name);
    }
    // Closes the duplicate only; the caller still has to close folderFd.
    closedir(dir);
    return ok;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Example: "project_list_1.tmp" leaves "1.tmp" after the prefix and is refused for its ending,
// while "project_list_a.b" passes with the id "a.b".
bool IsProjectListMarker(const std::string& name) {
    if (name.compare(0, kPrefixLength, kProjectListFilePrefix) != 0) return false;
    const std::string rcid = name.substr(kPrefixLength);
    if (rcid.empty() || rcid == "." || rcid == "..") return false;
    constexpr const char kTemporary[] = ".tmp";
    constexpr size_t kTemporaryLength = sizeof kTemporary - 1;
    return !(rcid.size() >= kTemporaryLength && rcid.compare(rcid.size() - kTemporaryLength, kTemporaryLength, kTemporary) == 0);
}

std::string DetectOwner(const std::string& rcid, const std::string& folder) {
    const std::string cache = folder + "/" + kFileCacheFolderName;
    // Listed and cleaned through one descriptor opened without following a link, so a
    // ".FileCache" that leads elsewhere never has files removed there.
    const int fd = open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::set<std::string> names;
    if (!ListNames(fd, names)) {
        close(fd);
        return std::string();
    }
    // The set is sorted, so begin() is the first marker in name order, whatever order the disk
    // returns.
    std::set<std::string> markers;
    for (const std::string& name : names) {
        if (IsProjectListMarker(name)) markers.insert(name);
    }
    std::string owner;
    if (markers.empty()) {
        owner = PROJECT_FOLDER_NO_ID;
    } else if (markers.count(kProjectListFilePrefix + rcid) != 0 && !rcid.empty()) {
        if (markers.size() > 1) {
            VLOG(3, "Detected more project_list files, deleting rest of them...");
            for (const std::string& name : markers) {
                if (name == kProjectListFilePrefix + rcid) continue;
                // unlinkat never follows a link: a marker that is one goes, its target stays.
                if (unlinkat(fd, name.c_str(), 0) == 0) {
                    VLOG(2, "Removed the project list file of account "
                                << LogText(name.substr(kPrefixLength)) << " from "
                                << LogText(cache));
                }
            }
        }
        // The answer is the caller even when a removal failed; the next call finds the leftover
        // marker and tries again.
        owner = rcid;
    } else {
        owner = markers.begin()->substr(kPrefixLength);
    }
    close(fd);
    return owner;
}

// An ancestor whose cache holds no marker, or cannot be listed, does not end the walk; an owned
// folder further up still gives "<recursion>".
std::string DetectProjectFolderOwner(const std::string& rcid, const std::string& folder) {
    std::string owner;
    for (std::string ancestor = RemoveLastPathComponent(folder); !ancestor.empty();
         ancestor = RemoveLastPathComponent(ancestor)) {
        if (!IsDirectory(ancestor + "/" + kFileCacheFolderName)) continue;
        VLOG(3, "Project folder recursion: " << LogText(ancestor));
        const std::string found = DetectOwner(rcid, ancestor);
        if (!found.empty() && found != PROJECT_FOLDER_NO_ID) {
            owner = PROJECT_FOLDER_RECURSION;
            break;
        }
    }
    if (owner.empty()) owner = DetectOwner(rcid, folder);
    // Still empty means that the folder's cache could not be listed. A listed cache without
    // markers has already given "<no-ID>", so visible files are not looked at then.
    if (owner.empty()) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::set<std::string> names;
        if (fd >= 0 && ListNames(fd, names)) {
            for (const std::string& name : names) {
                const std::string path = folder + "/" + name;
                // The whole path is judged, not the name alone: the tests expect a visible file
                // below a hidden folder to count as hidden.
                if (!CParsedPath(path, 1).IsHidden()) {
                    owner = PROJECT_FOLDER_NOT_EMPTY;
                    break;
                }
            }
        }
        if (fd >= 0) close(fd);
    }
    VLOG(4, "Sync detected master project folder owner: " << LogText(owner));
    return owner;
}

}  // namespace velko::contract
