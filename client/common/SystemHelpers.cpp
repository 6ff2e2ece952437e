#include "client/common/SystemHelpers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "common/base/Logger.h"
#include "common/config/Wildcard.h"
#include "common/os/PathContainment.h"
#include "common/os/Paths.h"
#include "common/system/Volumes.h"

namespace velko::client {

std::vector<std::string> GetFilesInFolder(const std::string& folder, const std::string& pattern) {
    std::vector<std::string> paths;
    // The wildcard matcher reads "\" as an escape; doubled, it stands for itself.
    std::string literalBackslashes;
    for (char c : pattern) {
        if (c == '\\') literalBackslashes += "\\\\";
        else literalBackslashes += c;
    }
    config::CWildcard wildcard(literalBackslashes);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return paths;
    const std::string prefix = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (wildcard.Matches(name)) paths.push_back(prefix + name);
    }
    return paths;
}

bool IsSystemPath(const std::string& path) {
    if (path == "/") return true;
    static const char* const kRoots[] = {"/usr", "/etc", "/bin", "/sbin", "/boot", "/opt",
                                         "/var", "/proc", "/sys", "/dev", "/run"};
    for (const char* root : kRoots)
        if (StartsWithPath(path, root)) return true;
    // /lib, /lib32, /lib64, /libx32: any first component that starts with "lib".
    if (path.compare(0, 4, "/lib") == 0) return true;
    return false;
}

bool isLocalPath(const std::string& path, const std::function<std::string(const std::string&)>& volumeType) {
    std::string existing = path;
    struct stat st {};
    while (!existing.empty() && lstat(existing.c_str(), &st) != 0) {
        if (existing == "/") return false;
        size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos) return false;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    if (existing.empty()) return false;
    const std::string type = volumeType(existing);
    if (type == "UNKNOWN" || type.empty()) {
        VLOG(1, "ERROR: getting resource for volume URL: the volume of " << existing << " is of no known type");
        return false;
    }
    return type != "REMOTE";
}

bool isLocalPath(const std::string& path) {
    return isLocalPath(path, [](const std::string& p) { return os::GetVolumeType(p); });
}

bool isInsideUserHome(const std::string& path) {
    std::string home = ExpandTildeInPath("~");
    if (home.empty() || home == "~") return false;
    // Below it by whole components: /home/bobby is not inside /home/bob.
    return path.size() > home.size() && StartsWithPath(path, home);
}

SAuthorization* Authorize() {
    VLOG(2, "INFO: no administrator authorisation on this system; privileged tools are not run");
    return nullptr;
}

bool ExecuteAndWait(SAuthorization*, const std::string& tool, const std::vector<std::string>&) {
    VLOG(1, "ERROR: not running " << tool << " with administrator rights: not supported on this system");
    return false;
}

}  // namespace velko::client
