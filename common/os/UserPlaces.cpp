#include "common/os/UserPlaces.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace velko {

namespace {

const char* const kSystemFolders[] = {"/etc", "/usr", "/var", "/dev", "/proc", "/sys", "/run", "/boot"};

// Strictly below folder; "/" and the empty folder contain nothing here, so a home of "/" is no
// home.
bool Below(const std::string& path, const std::string& folder) {
    if (folder.empty() || folder == "/") return false;
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

std::optional<std::string> RealPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// path with the links of its existing part resolved; the missing rest is appended as written.
// Nothing when an existing entry cannot be resolved (a dangling link, no access).
std::optional<std::string> ResolveExisting(const std::string& path) {
    std::string existing = path;
    std::string rest;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;
        const size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/") return std::nullopt;
        const std::string name = existing.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    std::optional<std::string> resolved = RealPath(existing);
    if (!resolved || rest.empty()) return resolved;
    return *resolved == "/" ? "/" + rest : *resolved + "/" + rest;
}

// The home that holds path, or nothing.
const std::string* HomeHolding(const std::string& path, const std::vector<std::string>& homes) {
    for (const std::string& home : homes)
        if (Below(path, home)) return &home;
    return nullptr;
}

// Strictly below a volume folder, on a volume whose folder exists (udisks removes it when the
// volume goes away, so a missing one would be made on the system's own disk).
bool OnUserVolume(const std::string& path, const std::vector<std::string>& volumeFolders) {
    for (const std::string& folder : volumeFolders) {
        if (!Below(path, folder)) continue;
        const size_t end = path.find('/', folder.size() + 1);
        const std::string volume = path.substr(0, end);
        struct stat st {};
        if (::stat(volume.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

// A system folder holding path that the home holding it does not lie in (a home below "/var",
// as "/var/home/<user>", is still the user's).
const char* SystemFolderHolding(const std::string& path, const std::string* home) {
    for (const char* system : kSystemFolders)
        if (path == system || Below(path, system))
            if (!home || !Below(*home, system)) return system;
    return nullptr;
}

std::vector<std::string> Resolved(const std::vector<std::string>& folders) {
    std::vector<std::string> result;
    for (const std::string& folder : folders)
        if (std::optional<std::string> resolved = RealPath(folder)) result.push_back(*resolved);
    return result;
}

// The refusal for one spelling of path against one spelling of the places.
std::string Judge(const std::string& path, const std::vector<std::string>& homes,
                  const std::vector<std::string>& volumeFolders) {
    const std::string* home = HomeHolding(path, homes);
    if (const char* system = SystemFolderHolding(path, home)) return std::string("system folder ") + system;
    if (!home && !OnUserVolume(path, volumeFolders)) return "neither in the home folder nor on a user's volume";
    return std::string();
}

}  // namespace

SUserPlaces CurrentUserPlaces() {
    SUserPlaces places;
    if (const char* home = ::getenv("HOME"); home && home[0] == '/') places.homes.push_back(home);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        if (found->pw_dir && found->pw_dir[0] == '/') places.homes.push_back(found->pw_dir);
        if (found->pw_name && found->pw_name[0] && std::string(found->pw_name).find('/') == std::string::npos) {
            places.volumeFolders.push_back(std::string("/run/media/") + found->pw_name);
            places.volumeFolders.push_back(std::string("/media/") + found->pw_name);
        }
    }
    return places;
}

std::string UserPlaceRefusal(const std::string& path, const SUserPlaces& places) {
    if (path.empty() || path[0] != '/') return "not absolute";
    if (std::string refusal = Judge(path, places.homes, places.volumeFolders); !refusal.empty()) return refusal;
    const std::optional<std::string> resolved = ResolveExisting(path);
    if (!resolved) return "cannot be resolved";
    std::vector<std::string> homes = places.homes;
    for (std::string& home : Resolved(places.homes)) homes.push_back(std::move(home));
    std::vector<std::string> volumeFolders = places.volumeFolders;
    for (std::string& folder : Resolved(places.volumeFolders)) volumeFolders.push_back(std::move(folder));
    if (std::string refusal = Judge(*resolved, homes, volumeFolders); !refusal.empty())
        return refusal + " (through a link, as " + *resolved + ")";
    return std::string();
}

std::string UserPlaceRefusal(const std::string& path) { return UserPlaceRefusal(path, CurrentUserPlaces()); }

}  // namespace velko
