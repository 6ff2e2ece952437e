/*
 * Takes paths apart, joins them and rewrites them, mostly as plain text. CParsedPath records
 * component positions once, and its methods then work from those offsets without searching again.
 * Only the lookup of another user's home and the resolving of links ask the system; the tilde
 * functions also read HOME. Helpers differ in how they treat "/", empty input and trailing
 * slashes, so they are not interchangeable.
 */
#include "common/os/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace velko {

// Stores one mark more than there are components: component i runs from m_Offsets[i] up to
// m_Offsets[i + 1] - 1. For "a/b" from 0 the marks are 0, 2 and 4, giving "a" and "b"; "a/b/"
// gives the same marks. An empty path has the single mark 0 and so no component.
CParsedPath::CParsedPath(const std::string& path, unsigned start) : m_Path(path) {
    m_Offsets.push_back(start);
    unsigned position = start;
    bool noMoreSeparators = false;
    while (position < path.size()) {
        // Searching one byte past the component's start means a component is never empty:
        // in "a//b" the second component is "/b".
        size_t slash = path.find('/', position + 1);
        if (slash == std::string::npos) {
            noMoreSeparators = true;
            break;
        }
        position = static_cast<unsigned>(slash + 1);
        m_Offsets.push_back(position);
    }
    // A path ending in "/" stops with the position at its end: the last recorded start then
    // serves as the end mark.
    if (noMoreSeparators) m_Offsets.push_back(static_cast<unsigned>(path.size() + 1));
}

std::string CParsedPath::GetComponent(size_t i) const {
    // The last mark only ends a component, so an index at or past it gives an empty string.
    if (i + 1 >= m_Offsets.size()) return std::string();
    unsigned begin = m_Offsets[i];
    unsigned end = m_Offsets[i + 1] - 1;
    if (end > m_Path.size()) end = static_cast<unsigned>(m_Path.size());
    if (begin >= end) return std::string();
    return m_Path.substr(begin, end - begin);
}

bool CParsedPath::ContainsComponent(const std::string& name) const {
    for (size_t i = 0; i < ComponentCount(); ++i) {
        unsigned begin = m_Offsets[i];
        unsigned length = m_Offsets[i + 1] - 1 - begin;
        // Equal length is required first, so "Doc" does not match "Docs", and the bytes are
        // compared in place without a copy.
        if (length == name.size() && m_Path.compare(begin, length, name) == 0) return true;
    }
    return false;
}

std::string CParsedPath::GetLast() const {
    size_t n = ComponentCount();
    return n == 0 ? std::string() : GetComponent(n - 1);
}

// One component starting with "." is enough, a folder on the way as well as the last name. Text
// before the start offset is not looked at.
bool CParsedPath::IsHidden() const {
    for (size_t i = 0; i < ComponentCount(); ++i) {
        unsigned begin = m_Offsets[i];
        if (begin < m_Path.size() && m_Path[begin] == '.') return true;
    }
    return false;
}

bool CParsedPath::ContainsUnprintableAscii() const {
    // Scans the whole path, including what lies before the start offset. As unsigned values, the
    // bytes of UTF-8 letters are 128 or more and stay outside both ranges; tab (9) falls between
    // them.
    for (unsigned char c : m_Path) {
        if ((c >= 1 && c <= 8) || (c >= 10 && c <= 25)) return true;
    }
    return false;
}

// A path ending in "/" gives an empty name, except "/" itself, which is returned whole.
std::string GetLastPathComponent(const std::string& path) {
    if (path == "/") return path;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return path.substr(slash + 1);
}

// "/a/b" gives "/a", but "/a" gives an empty string and not "/", the same as a name without a
// slash.
std::string RemoveLastPathComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    return path.substr(0, slash);
}

// Searches from the end and stops at "/", so a dot in a folder name does not count: "a.d/file" has
// no extension. The dot is part of the result, and ".profile" is returned whole.
std::string GetFilenameExtension(const std::string& name) {
    for (size_t i = name.size(); i > 0; --i) {
        char c = name[i - 1];
        if (c == '/') return std::string();
        if (c == '.') return name.substr(i - 1);
    }
    return std::string();
}

// Takes off a single slash and leaves "/" as it is.
void RemoveLastSlashFromPath(std::string& path) {
    if (path.size() >= 2 && path.back() == '/') path.pop_back();
}

// Adds a missing leading slash and drops one trailing slash: "a/b/" becomes "/a/b". Empty input
// stays empty rather than turning into "/".
std::string NormalizePath(const std::string& path) {
    if (path.empty()) return path;
    std::string result = path[0] == '/' ? path : "/" + path;
    if (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// Keeps empty pieces except at the end: "/a//b/" gives "", "a", "" and "b". An absolute path
// therefore starts with an empty piece.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (true) {
        size_t slash = path.find('/', begin);
        if (slash == std::string::npos) {
            if (begin < path.size()) pieces.push_back(path.substr(begin));
            break;
        }
        pieces.push_back(path.substr(begin, slash - begin));
        begin = slash + 1;
    }
    return pieces;
}

// "/a" splits into "/" and "a", a bare name gets an empty folder, and "/" succeeds with both parts
// empty. A trailing slash or an empty path fails. The outputs are cleared before path is read, so
// neither may be the same string as path.
bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
    folder.clear();
    name.clear();
    if (path.empty()) return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        name = path;
    } else if (slash == 0) {
        folder = "/";
        name = path.substr(1);
    } else {
        folder = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    return true;
}

std::string CreatePath(const std::string& parent, const std::string& name) {
    // Without this case a name below the root would start with "//".
    if (parent == "/") return "/" + name;
    return parent + "/" + name;
}

std::string ExpandTildeInPath(const char* path) {
    if (!path) return std::string();
    return ExpandTildeInPath(std::string(path));
}

// "~name" is another user's home, never ours with "name" glued on: "~bob/x" must not become
// "$HOME" + "bob/x". An unknown user leaves the path as it was (not absolute, so callers that
// need an absolute path refuse it).
std::string ExpandTildeInPath(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    size_t slash = path.find('/');
    // "~bob/x" splits into "bob" and "/x"; "~" alone gives two empty strings, which means the
    // current user.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) {
        const char* home = getenv("HOME");
        return std::string(home ? home : "") + rest;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed limit, so a default size takes over.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles until it reaches 1 MiB. The
    // strings in entry point into this buffer, which must live until the home folder is copied
    // below.
    while (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // found stays null both for an unknown user and for a failed lookup.
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return path;
    return std::string(found->pw_dir) + rest;
}

std::string AbbreviateTildeInPath(const std::string& path) {
    const char* homeValue = getenv("HOME");
    if (!homeValue || !*homeValue) return path;
    std::string home = homeValue;
    if (path.compare(0, home.size(), home) != 0) return path;
    // The home must end at a component: with "/home/bob", "/home/bob/x" becomes "~/x" while
    // "/home/bobby" stays as it is.
    if (path.size() > home.size() && path[home.size()] != '/') return path;
    return "~" + path.substr(home.size());
}

std::string GetAbsolutePath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    // realpath fails when a component does not exist; the input then comes back unchanged, so the
    // result may still be relative or lead through links.
    if (!resolved) return path;
    std::string result = resolved;
    // Given a null buffer, realpath allocates the result with malloc and the caller has to free
    // it.
    free(resolved);
    return result;
}

// With user set to "bob", "/x/<user>/<y>" becomes "/x/bob/<y>": an unknown name keeps its
// brackets. Inserted values are not searched again, so a value holding "<...>" cannot cause a
// loop.
std::string ExpandPropertiesInPath(const std::map<std::string, std::string>& properties,
                                   const std::string& path) {
    std::string result;
    size_t position = 0;
    while (position < path.size()) {
        size_t open = path.find('<', position);
        if (open == std::string::npos) break;
        size_t close = path.find('>', open + 1);
        if (close == std::string::npos) break;
        result.append(path, position, open - position);
        auto it = properties.find(path.substr(open + 1, close - open - 1));
        if (it != properties.end()) result += it->second;
        else result.append(path, open, close - open + 1);
        position = close + 1;
    }
    // Copies what follows the last pair, including a "<" that is never closed.
    result.append(path, position, std::string::npos);
    return result;
}

}  // namespace velko
