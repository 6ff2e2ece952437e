/*
 * Picks the folder for log files from the environment or the user's home, creates it, and joins
 * file names to it, with an empty string meaning that no base folder was found.
 */
#include "common/runtime/StatePaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velko {
namespace {

// Only an absolute HOME counts; otherwise the user database entry of the real user id is tried,
// and an empty string is the result when that gives no absolute path either.
std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return std::string();
}

// mkdir -p with mode 0700 for every folder it creates.
bool MakeFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        // Stops at each slash and at the end: "/a/b" makes "/a" at 2 and "/a/b" at 4.
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported for a plain file of that name, so only this check proves a folder.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string GetLogFolder() {
    std::string base;
    // Relative values are invalid by the XDG rules and are ignored.
    const char* state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        base = state;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return std::string();
        base = home + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/com.brimo.zmr";
    MakeFolders(folder);
    return folder;
}

std::string GetLogFilePath(const std::string& fileName) {
    std::string folder = GetLogFolder();
    return folder.empty() ? folder : folder + "/" + fileName;
}

}  // namespace velko
