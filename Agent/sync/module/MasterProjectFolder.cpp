/*
 * Turns an ordered list of candidate paths into one usable master project folder, reduces
 * projects' quota flags to a single status, and moves a dropped file to its drop folder.
 * ChooseLorvaneFolder drives the first job: it expands each raw entry, passes it to
 * LorvaneCandidateRefusal, and hands only an accepted path to CreateLorvaneFolder. That order
 * matters because CreateLorvaneFolder makes folders without judging the path's text or place
 * itself. The functions keep no state between calls.
 */
#include "Agent/sync/module/MasterProjectFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "Agent/store/transfer/OwnFolders.h"
#include "Agent/sync/files/PathGuard.h"
#include "Agent/sync/roots/MpfUtil.h"
#include "Agent/sync/store/NameBuilders.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"
#include "common/os/Paths.h"
#include "common/os/UserPlaces.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

// stat follows links and any failure counts as missing, so a dangling link or an unreachable path
// gives false too.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives an empty string; the climb in
// CreateLorvaneFolder stops on the last two.
std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The 20-byte write test in "<path>/.test/test-file"; the test folder is removed again. A
// ".test" that is a link (or no folder) is never written through.
void WriteTest(const std::string& path, bool& fileWritten, bool& folderDeleted) {
    const std::string folder = path + "/.test";
    fileWritten = false;
    folderDeleted = false;
    // A ".test" that already exists passes here; lstat then judges the entry itself, not what a
    // link points to.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::string file = folder + "/test-file";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd >= 0) {
        const char bytes[20] = {'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z',
                                'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'};
        ssize_t written;
        do {
            written = ::write(fd, bytes, sizeof bytes);
        } while (written < 0 && errno == EINTR);
        // A short write, say 12 of the 20 bytes on a full disk, counts as failure.
        fileWritten = written == static_cast<ssize_t>(sizeof bytes);
        ::close(fd);
    }
    // Runs even when the file could not be opened or written, so a failed test still tries to
    // clean up.
    folderDeleted = os::RecursiveRemoveFolder(folder) == os::kSuccess;
}

}  // namespace

uint32_t OutOfStorageStatus(const std::vector<SProjectInfo>& projects, int64_t userId) {
    uint32_t status = 0;
    for (const SProjectInfo& project : projects) {
        if (!project.OutOfQuota) continue;
        // 2 is the highest status, so the scan can end; a 1 must wait, as a later project may be
        // the user's.
        if (project.OwnerId == userId) return 2;
        status = 1;
    }
    return status;
}

std::string LorvaneCandidateRefusal(const std::string& path, const std::vector<std::string>& ownFolders) {
    if (path.empty() || path[0] != '/') return "not absolute";
    // Unsigned, because UTF-8 bytes above 0x7f would be negative in a signed char and be refused
    // as below 0x20.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return "control character";
    for (const std::string& component : SplitPath(path)) {
        if (component == "..") return "parent reference";
        if (!component.empty() && component[0] == '.') return "hidden component";
    }
    if (LiesInOwnFolders(path, ownFolders)) return "inside the agent's own folders";
    return UserPlaceRefusal(path);
}

bool CreateLorvaneFolder(const std::string& path, const std::string& rcid) {
    // 1. The deepest existing ancestor, and the topmost folder that has to be made.
    std::string existing = path;
    std::string topmostMissing;
    // For "/home/u/a/b" with only "/home/u" present, this ends with existing "/home/u" and
    // topmostMissing "/home/u/a". When the path itself exists, topmostMissing stays empty, which
    // later means that nothing was made here.
    while (!Exists(existing)) {
        topmostMissing = existing;
        existing = Parent(existing);
        if (existing.empty() || existing == "/") {
            VLOG(3, "Create lorvane folder failed - no common part: " << LogText(path));
            return false;
        }
    }
    // 2.
    if (!IsFolder(existing)) {
        VLOG(3, "Create lorvane folder failed - path is not folder: " << LogText(existing));
        return false;
    }
    // 3.
    const std::string owner = DetectProjectFolderOwner(rcid, existing);
    if (owner == PROJECT_FOLDER_RECURSION) {
        VLOG(3, "Create lorvane folder failed - detected MPF recursion: " << LogText(path));
        return false;
    }
    // 4.
    if (topmostMissing.empty()) {
        // Contents matter only when the candidate itself exists; a non-empty ancestor of a missing
        // folder is normal.
        if (owner == PROJECT_FOLDER_NOT_EMPTY) {
            VLOG(3, "Create lorvane folder failed - folder is not empty: " << LogText(path));
            return false;
        }
    } else if (const os::EStatusCode status = os::RecursiveCreateFolder(path); status != os::kSuccess) {
        VLOG(3, "Create lorvane folder failed to create path: " << status);
        // Creation can fail halfway, so whatever was made is removed from its topmost folder down.
        if (Exists(topmostMissing)) os::RecursiveRemoveFolder(topmostMissing);
        return false;
    }
    // 5. and 6.
    bool fileWritten = false;
    bool folderDeleted = false;
    WriteTest(path, fileWritten, folderDeleted);
    if (fileWritten && folderDeleted) return true;
    VLOG(3, "Create lorvane folder failed permissions test: fileWritten=" << (fileWritten ? 1 : 0)
                                                                         << " folderDeleted=" << (folderDeleted ? 1 : 0));
    // A folder that existed before the call is kept.
    if (!topmostMissing.empty()) os::RecursiveRemoveFolder(topmostMissing);
    return false;
}

std::string ChooseLorvaneFolder(const std::vector<std::string>& candidates,
                                const std::function<std::string(const std::string&)>& expand,
                                const std::vector<std::string>& ownFolders, const std::string& rcid) {
    for (const std::string& raw : candidates) {
        const std::string path = expand(raw);
        VLOG(3, "Process lorvane folder: " << LogText(path) << " [" << LogText(raw) << "]");
        const std::string refusal = LorvaneCandidateRefusal(path, ownFolders);
        if (!refusal.empty()) {
            VLOG(3, "Create lorvane folder failed - unsafe path (" << refusal << "): " << LogText(path));
            continue;
        }
        if (CreateLorvaneFolder(path, rcid)) return path;
    }
    return std::string();
}

std::string DropFolder(const std::string& masterProjectFolder, bool limitedConnection) {
    if (!limitedConnection && !masterProjectFolder.empty()) {
        const std::string folder = masterProjectFolder + "/" + DROP_FOLDER_NAME;
        if (IsFolder(folder)) return folder;
    }
    // The configured desktop is preferred to "~/Desktop"; neither is checked for existence here.
    const auto folders = config::DefaultUserFolders();
    const auto desktop = folders.find("folder_desktop");
    return desktop != folders.end() ? desktop->second : ExpandTildeInPath("~/Desktop");
}

os::EStatusCode MoveToDropFolder(const std::string& path, const std::string& dropFolder, std::string& target) {
    const std::string name = GetLastPathComponent(path);
    std::minstd_rand random(std::random_device{}());
    // Starts as "exists" so that the loop is entered; any other error ends it at once.
    os::EStatusCode status = os::kFileExistsError;
    for (int i = 0; i < 100 && status == os::kFileExistsError; ++i) {
        // Number 0 stands for the plain name. Tries 0 to 49 count upwards, the other 50 draw from
        // 0 to 65535, so a long run of taken names can still be escaped.
        const int number = i < 50 ? i : static_cast<int>(random() % 65536);
        const std::string candidate = FileName(name, 0, number, std::string());
        if (!IsPlainName(candidate)) return os::kInvalidPath;
        target = dropFolder + "/" + candidate;
        status = os::RenameNoOverride(path, target);
    }
    // target still holds the last name tried, which the file never reached.
    if (status != os::kSuccess) target.clear();
    return status;
}

}  // namespace velko::sync
