/*
 * Works out per-user locations and names from the environment, the password database and the
 * mounted volumes. The XDG base folders come from one lookup that falls back to a folder under
 * HOME. The default user folders start from fixed English names, which entries parsed from
 * user-dirs.dirs then replace. Nothing is cached, so each call sees the current environment, and a
 * failed lookup of a base folder or name gives an empty string.
 */
#include "common/config/ConfigurationFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/system/Volumes.h"

namespace velko::config {

namespace {

std::string Home() {
    const char* home = getenv("HOME");
    return home ? home : "";
}

// Only an absolute value of the variable counts; an unset, empty or relative one gives way to the
// fallback. With HOME=/home/ann and XDG_CONFIG_HOME=conf the result is /home/ann/.config.
std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    if (value && value[0] == '/') return value;
    std::string home = Home();
    if (home.empty()) return std::string();
    return home + "/" + fallback;
}

}  // namespace

std::string XdgConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string XdgDataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string XdgStateHome() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }
std::string XdgCacheHome() { return XdgFolder("XDG_CACHE_HOME", ".cache"); }

// Takes lines of the form KEY="value" and skips those it can't use, so one bad line doesn't lose
// the rest. When a key occurs twice, the later usable line wins.
std::map<std::string, std::string> ParseUserDirs(const std::string& text, const std::string& home) {
    std::map<std::string, std::string> folders;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t equals = line.find('=', start);
        if (equals == std::string::npos) continue;
        std::string key = line.substr(start, equals - start);
        std::string value = line.substr(equals + 1);
        // Values are written as "$HOME/Name" or "/absolute", in double quotes.
        if (value.size() < 2 || value.front() != '"') continue;
        // Whatever follows the closing quote is dropped.
        size_t close = value.find('"', 1);
        if (close == std::string::npos) continue;
        value = value.substr(1, close - 1);
        // "$HOME" is five characters: with home /home/ann, "$HOME/Bilder" becomes
        // /home/ann/Bilder.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (value.empty() || value[0] != '/') continue;
        // "$HOME/" alone means the folder is disabled.
        if (value == home || value == home + "/") continue;
        folders[key] = value;
    }
    return folders;
}

std::map<std::string, std::string> DefaultUserFolders() {
    const std::string home = Home();
    std::map<std::string, std::string> folders = {
        {"folder_pictures", home + "/Pictures"}, {"folder_documents", home + "/Documents"},
        {"folder_desktop", home + "/Desktop"},   {"folder_movies", home + "/Videos"},
        {"folder_music", home + "/Music"},
    };
    std::string configHome = XdgConfigHome();
    if (configHome.empty()) return folders;
    std::ifstream file(configHome + "/user-dirs.dirs");
    if (!file) return folders;
    std::stringstream text;
    text << file.rdbuf();
    auto dirs = ParseUserDirs(text.str(), home);
    const std::pair<const char*, const char*> names[] = {
        {"folder_pictures", "XDG_PICTURES_DIR"}, {"folder_documents", "XDG_DOCUMENTS_DIR"},
        {"folder_desktop", "XDG_DESKTOP_DIR"},   {"folder_movies", "XDG_VIDEOS_DIR"},
        {"folder_music", "XDG_MUSIC_DIR"},
    };
    for (const auto& [name, key] : names) {
        auto it = dirs.find(key);
        // A key that the parser left out keeps its default from above.
        if (it != dirs.end()) folders[name] = it->second;
    }
    return folders;
}

std::string ComputerName() {
    char name[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if gethostname
    // truncates it.
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

std::string LoginUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* result = nullptr;
    // An unknown user id is reported as success with a null result, so both are checked. The
    // entry's strings lie in buffer and must be copied before it goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::string();
    return result->pw_name ? result->pw_name : "";
}

std::string ExtractVolumePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    size_t colon = path.find(":/");
    if (colon == std::string::npos) return path;
    std::string mountPoint = GetMountPointForVolumeName(path.substr(0, colon));
    std::string rest = path.substr(colon + 1);  // begins with "/"
    // Avoids a double slash: for "Data:/docs/a", mount point "/" gives "/docs/a" and "/mnt/data"
    // gives "/mnt/data/docs/a".
    if (!mountPoint.empty() && mountPoint.back() == '/') rest.erase(0, 1);
    return mountPoint + rest;
}

}  // namespace velko::config
