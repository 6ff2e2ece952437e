/*
 * Takes over a project folder by deleting its marker files, or reports whose it is without
 * changing anything. Both calls open the cache folder without following a link and list the
 * markers through that descriptor. They count differently: taking over works on each regular file
 * with the marker prefix, while reading keeps the names that IsProjectListMarker accepts. With
 * exactly one such marker, reading goes on to load that owner's project list.
 */
#include "common/contract/ProjectFolderOwnership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/base/Logger.h"
#include "common/contract/ProjectFolderOwner.h"
#include "common/contract/ProjectListFile.h"
#include "common/text/LogText.h"

namespace velko::contract {

namespace {

constexpr size_t kMarkerPrefixLength = sizeof(kProjectListFilePrefix) - 1;

std::string CacheFolderOf(const std::string& folder) { return folder + "/" + kFileCacheFolderName; }

// The marker names in an open folder (sorted); false when it cannot be read to its end.
bool ListMarkers(int folderFd, std::set<std::string>& names) {
    const int listFd = dup(folderFd);  // fdopendir takes this one over
    if (listFd < 0) return false;
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        close(listFd);
        return false;
    }
    bool ok = true;
    for (;;) {
        // Cleared before each readdir, because a null result means an error only when errno has
        // been set.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        // Only the prefix is compared, so "project_list_B.tmp" is collected too: a takeover
        // removes it, and LoadProjectFolderInfo filters it out.
        if (strncmp(entry->d_name, kProjectListFilePrefix, kMarkerPrefixLength) == 0) names.insert(entry->d_name);
    }
    closedir(dir);
    return ok;
}

// O_NOFOLLOW covers the last path component only; links higher up in the path are still followed.
int OpenCacheFolder(const std::string& cache) {
    return open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

os::EStatusCode TakeProjectFolderOwnership(const std::string& folder) {
    const std::string cache = CacheFolderOf(folder);
    const int fd = OpenCacheFolder(cache);
    if (fd < 0) {
        // Kept now, because the lstat calls below may overwrite errno and the last return needs
        // the reason why the open failed.
        const int error = errno;
        struct stat st {};
        if (lstat(cache.c_str(), &st) != 0 && errno == ENOENT) {
            const os::EStatusCode created = os::CreateFolder(cache);
            if (created == os::kSuccess) return os::kSuccess;
            // Made by someone else meanwhile: fine when it is a real folder.
            return lstat(cache.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? os::kSuccess : created;
        }
        // lstat does not follow the link, so a link to a real folder is refused here as well.
        if (lstat(cache.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            VLOG(1, "Not taking over " << LogText(folder) << ": its cache folder is no folder");
            return os::kInvalidPath;
        }
        return os::StatusCodeForErrno(error);
    }
    std::set<std::string> markers;
    const bool listed = ListMarkers(fd, markers);
    // The names were gathered first, so nothing is deleted while the folder is being read. After a
    // listing that broke off, the markers found so far are still removed and the result is
    // kIoError.
    for (const std::string& name : markers) {
        struct stat st {};
        // Only regular files go: a link named like a marker is left alone, and its target too.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(fd, name.c_str(), 0) == 0) {
            VLOG(2, "Took over " << LogText(folder) << " from account " << LogText(name.substr(kMarkerPrefixLength)));
        }
    }
    close(fd);
    return listed ? os::kSuccess : os::kIoError;
}

SProjectFolderInfo LoadProjectFolderInfo(const std::string& folder, const std::string& masterFolder) {
    SProjectFolderInfo info;
    const std::string cache = CacheFolderOf(folder);
    const int fd = OpenCacheFolder(cache);
    if (fd < 0) return info;
    std::set<std::string> markers;
    const bool listed = ListMarkers(fd, markers);
    // The descriptor is done with here; CProjectListFile opens the list again by its path.
    close(fd);
    if (!listed) return info;
    // Counted as the owner detection counts them, so both answers agree on one folder.
    std::erase_if(markers, [](const std::string& name) { return !IsProjectListMarker(name); });
    if (markers.empty()) {
        info.status = kFolderInfoNoOwner;
    } else if (markers.size() > 1) {
        info.status = kFolderInfoSeveralOwners;
    } else {
        // One marker is enough for this status. If its list cannot be opened, the owner stays set
        // and projectIds is empty.
        info.status = kFolderInfoOwned;
        info.owner = markers.begin()->substr(kMarkerPrefixLength);
        CProjectListFile list(info.owner, cache, masterFolder);
        if (list.Load()) {
            for (const SProjectListRecord& entry : list.m_Entries) {
                // Entries without an id, such as the default root, name no project.
                if (!entry.ProjectId.empty()) info.projectIds.insert(entry.ProjectId);
            }
        }
    }
    return info;
}

}  // namespace velko::contract
