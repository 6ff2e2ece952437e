/*
 * Turns the kernel's mount table into entries and finds the one that holds a given path.
 * ReadMountInfo loads the text through ReadSmallFile and hands it to ParseMountInfo, which keeps
 * the kernel's line order; FindMountForPath relies on that order when mounts cover each other. The
 * file readers also serve callers that need a small file or its first line.
 */
#include "common/system/Mounts.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace velko::system {

namespace {

// mountinfo escapes blank, tab, newline and backslash as a backslash and three octal digits.
std::string Unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: \040 gives 4 * 8 = 32, a
        // blank, and \377 gives 255. An incomplete escape is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Compares whole items, so "ro" does not match "errors=remount-ro".
bool HasOption(const std::string& options, const char* option) {
    std::istringstream in(options);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == option) return true;
    return false;
}

}  // namespace

// Either level is enough: a read-only bind mount of a writable file system has "ro" in its mount
// options alone.
bool SMountEntry::IsReadOnly() const { return HasOption(mountOptions, "ro") || HasOption(superOptions, "ro"); }

std::string RootedPath(const std::string& root, const std::string& absolutePath) {
    // Trailing slashes go first, so "/" becomes empty and "/tmp/x/" with "/proc" gives
    // "/tmp/x/proc".
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + absolutePath;
}

std::vector<SMountEntry> ParseMountInfo(const std::string& text) {
    std::vector<SMountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting on blanks works because blanks inside names are still escaped; Unescape must
        // come after it.
        std::istringstream in(line);
        std::vector<std::string> fields;
        std::string field;
        while (in >> field) fields.push_back(field);
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // Without optional fields the dash is field 6, type 7 and source 8; one optional field
        // moves each up by one. A line without a dash leaves dash at the end and is dropped here
        // too.
        if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
        SMountEntry e;
        char* end = nullptr;
        e.mountId = static_cast<int>(strtol(fields[0].c_str(), &end, 10));
        e.parentId = static_cast<int>(strtol(fields[1].c_str(), &end, 10));
        unsigned major = 0, minor = 0;
        if (sscanf(fields[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
        e.device = makedev(major, minor);
        e.root = Unescape(fields[3]);
        e.mountPoint = Unescape(fields[4]);
        e.mountOptions = fields[5];
        e.fsType = Unescape(fields[dash + 1]);
        e.source = Unescape(fields[dash + 2]);
        if (dash + 3 < fields.size()) e.superOptions = fields[dash + 3];
        if (e.mountPoint.empty() || e.mountPoint[0] != '/') continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<SMountEntry> ReadMountInfo(const std::string& root) {
    std::string text;
    if (!ReadSmallFile(RootedPath(root, "/proc/self/mountinfo"), text, 64 << 20)) return {};
    return ParseMountInfo(text);
}

// The result points into mounts and lasts only while that vector is unchanged.
const SMountEntry* FindMountForPath(const std::vector<SMountEntry>& mounts, const std::string& path) {
    const SMountEntry* best = nullptr;
    for (const auto& m : mounts) {
        const std::string& mp = m.mountPoint;
        // The character after the prefix must be a slash, so "/home2" is not below "/home". The
        // root needs its own case, as its slash is already part of the prefix.
        bool below = mp == "/" || path == mp ||
                     (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
        if (!below) continue;
        // Later lines are mounted later: on an equal mount point the last one is what a path sees.
        if (!best || mp.size() >= best->mountPoint.size()) best = &m;
    }
    return best;
}

// Reads to the end instead of asking for a size, which proc files report as 0. A file over the
// limit is cut and still counts as success.
bool ReadSmallFile(const std::string& path, std::string& text, size_t limit) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) {
            text.resize(limit);
            break;
        }
    }
    close(fd);
    return true;
}

std::string ReadFirstLine(const std::string& path) {
    std::string text;
    if (!ReadSmallFile(path, text, 4096)) return {};
    size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    return text;
}

}  // namespace velko::system
