/*
 * Decides whether a path, link or report named by an agent event may be opened or uploaded. Paths
 * are judged in resolved form: the spelling is checked first, then links are followed, then the
 * result must lie in a resolved root, and that resolved path is what the caller gets back. Links
 * are judged by their text alone, and the report by exact name plus a look at the opened file.
 */
#include "client/statusapp/events/OpenRequests.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "common/system/DesktopOpen.h"

namespace velko::statusapp {
namespace {

// Compares whole components, so "/a/../b" and "/a/.." match while "/a..b" does not. The loop's
// "<=" lets a path ending in a slash finish with one empty component.
bool HasDotDot(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// The character after the root must be a slash, otherwise root "/home/a" would also take in
// "/home/ab/x". Root "/" is answered first because that test would fail for it: "/etc" has 'e' at
// index 1.
bool Inside(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

SError Refused(const std::string& what, const std::string& why) { return SError{"refused " + what, why, 0}; }

}  // namespace

CResult<std::string> CheckOpenablePath(const std::string& path, const std::vector<std::string>& roots,
                                       bool forEditing) {
    // An embedded null must be refused here: c_str() would end at it, and realpath would judge a
    // shorter path than the string holds.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return Refused("to open a path", "not an absolute path");
    if (HasDotDot(path)) return Refused("to open a path", "it spells \"..\"");
    const std::string resolved = Resolved(path);
    if (resolved.empty()) return Refused("to open a path", "it does not exist");
    bool inside = false;
    for (const std::string& root : roots) {
        if (root.empty()) continue;
        // Roots come as stored and may run through links themselves, so both sides are resolved
        // before they are compared.
        const std::string resolvedRoot = Resolved(root);
        if (!resolvedRoot.empty() && Inside(resolved, resolvedRoot)) {
            inside = true;
            break;
        }
    }
    if (!inside) return Refused("to open a path", "outside the master folder and the subscribed projects");
    struct stat st {};
    if (stat(resolved.c_str(), &st) != 0) return Refused("to open a path", "it does not exist");
    // Folders, and files that are only to be revealed, skip the file-type refusal.
    if (forEditing && !S_ISDIR(st.st_mode)) {
        const std::string refusal = RefusalToOpenForEditing(resolved);
        if (!refusal.empty()) return Refused("to open a path", refusal);
    }
    return resolved;
}

bool IsBusOpenableLink(const std::string& url) {
    size_t schemeEnd = 0;
    auto startsWith = [&](const char* scheme) {
        const std::string s(scheme);
        if (url.size() < s.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != s[i]) return false;
        schemeEnd = s.size();
        return true;
    };
    if (!startsWith("https://") && !startsWith("http://")) return false;
    if (url.size() == schemeEnd || url[schemeEnd] == '/') return false;  // no host
    // Refuses spaces and control characters anywhere in the link; bytes above 0x7f pass.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

CResult<std::string> CheckReportFile(const std::string& path, const std::string& configFolder) {
    const std::string what = "to upload a report";
    if (configFolder.empty()) return Refused(what, "no configuration folder");
    std::string folder = configFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string expected = folder + "/" + kRebuildReportName;
    // Byte for byte: no "..", no doubled slashes, no other name that might lead elsewhere.
    if (path != expected) return Refused(what, "not the configuration folder's " + std::string(kRebuildReportName));
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return SError{"open " + folder, "cannot be opened", errno};
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO of this name from
    // holding the thread until a writer comes.
    const int fd = openat(dir, kRebuildReportName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Saved before close(), which may overwrite errno.
    const int openError = errno;
    close(dir);
    if (fd < 0) return Refused(what, openError == ELOOP ? "it is a link" : "it cannot be opened");
    struct stat st {};
    // Asks the descriptor, not the name, so the answer is about the very file that was opened.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) return Refused(what, "not a regular file");
    return expected;
}

}  // namespace velko::statusapp
