#pragma once
// Where the agent may make and fill folders that another party chose: strictly inside the
// user's home folder, or on a volume the user mounted (udisks' "/run/media/<user>/<volume>" and
// "/media/<user>/<volume>"). Never in the system's own folders ("/etc", "/usr", "/var", "/dev",
// "/proc", "/sys", "/run", "/boot"), whatever the agent's rights: running as root it could
// otherwise make and sync into any of them. The path is judged as written and again with the
// links of its existing part resolved, so a link inside the home cannot lead out of it.
//
// Any thread; reads the environment, the password database and the file system.
#include <string>
#include <vector>

namespace velko {

struct SUserPlaces {
    // The user's home folder, each spelling as written ($HOME, the password entry).
    std::vector<std::string> homes;
    // Folders whose sub-folders are the user's mounted volumes ("/run/media/<user>").
    std::vector<std::string> volumeFolders;
};

// The running user's places.
SUserPlaces CurrentUserPlaces();

// Why path (absolute, normalised) is no user place; empty when it is one.
std::string UserPlaceRefusal(const std::string& path, const SUserPlaces& places);
std::string UserPlaceRefusal(const std::string& path);

}  // namespace velko
