#include "common/os/WipeRefusal.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/os/RemoveTree.h"

namespace velko {

std::string ResolvedPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string result = resolved;
    free(resolved);
    return result;
}

std::vector<std::string> HomeFolderSpellings() {
    std::vector<std::string> homes;
    if (const char* home = getenv("HOME"); home && home[0] == '/') homes.push_back(home);
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        homes.push_back(found->pw_dir);
    }
    return homes;
}

namespace {

// Every spelling of the user's home folder, each as written and resolved.
std::vector<std::vector<std::string>> HomeFolders() {
    std::vector<std::vector<std::string>> result;
    for (const auto& home : HomeFolderSpellings()) {
        result.push_back(PathComponents(home));
        std::string resolved = ResolvedPath(home);
        if (!resolved.empty()) result.push_back(PathComponents(resolved));
    }
    return result;
}

const char* HomeReason(const std::vector<std::string>& target, const std::vector<std::vector<std::string>>& homes) {
    for (const auto& home : homes) {
        if (target.size() > home.size()) continue;
        if (!std::equal(target.begin(), target.end(), home.begin())) continue;
        return target.size() == home.size() ? "home folder" : "contains the home folder";
    }
    return nullptr;
}

// True when a link stands on the way to path's target: a folder before the last component, or
// the last one itself when the path goes through it ("<link>/"). A missing folder ends the walk:
// nothing below it can be reached.
bool PassesThroughLink(const std::string& path) {
    std::vector<std::string> parts = PathComponents(path);
    if (parts.empty()) return false;
    size_t count = LastComponentIsFollowed(path) ? parts.size() : parts.size() - 1;
    std::string prefix;
    for (size_t i = 0; i < count; ++i) {
        prefix += '/';
        prefix += parts[i];
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

}  // namespace

const char* WipeRefusalReason(const std::string& path) {
    if (path.empty()) return "empty path";
    if (path.find('\0') != std::string::npos) return "not a path";
    if (path[0] != '/') return "not absolute";
    std::vector<std::string> target = PathComponents(path);
    if (std::find(target.begin(), target.end(), "..") != target.end()) return "parent reference";
    if (target.empty()) return "root folder";
    const auto homes = HomeFolders();
    if (const char* reason = HomeReason(target, homes)) return reason;
    // The same folder reached through a symbolic link higher up ("/home/ada/link/x" with a link to
    // "/home"): judge the resolved parent too. The last component is never followed by the
    // removal, so it is not resolved here either.
    std::string parent;
    for (size_t i = 0; i + 1 < target.size(); ++i) parent += "/" + target[i];
    std::string resolved = ResolvedPath(parent.empty() ? "/" : parent);
    if (!resolved.empty()) {
        std::vector<std::string> real = PathComponents(resolved);
        real.push_back(target.back());
        if (const char* reason = HomeReason(real, homes)) return reason;
    }
    // Whatever the link points to (an outside folder, the home folder, "/") is not the folder
    // the path names. The removal refuses such a path on its own too (ELOOP), so a link put in
    // place after this check changes nothing.
    if (PassesThroughLink(path)) return "passes through a link";
    return nullptr;
}

std::string BelowResolvedHome(const std::string& path) {
    std::vector<std::string> target = PathComponents(path);
    if (path.empty() || path[0] != '/' || std::find(target.begin(), target.end(), "..") != target.end())
        return path;
    for (const std::string& home : HomeFolderSpellings()) {
        std::vector<std::string> parts = PathComponents(home);
        if (std::find(parts.begin(), parts.end(), "..") != parts.end()) continue;
        if (target.size() <= parts.size() || !std::equal(parts.begin(), parts.end(), target.begin())) continue;
        std::string resolved = ResolvedPath(home);
        if (resolved.empty() || resolved == "/") continue;
        for (size_t i = parts.size(); i < target.size(); ++i) resolved += "/" + target[i];
        if (LastComponentIsFollowed(path)) resolved += "/";
        return resolved;
    }
    return path;
}

}  // namespace velko
