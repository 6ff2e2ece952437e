/*
 * Checks a path as text and against the file system in one walk from the root down, stopping at
 * the first component that breaks a rule.
 */
#include "common/os/PathConfinement.h"

#include <sys/stat.h>

namespace velko::os {

bool IsPlainName(const std::string& name) {
    // C calls end a string at NUL, so a name holding one would be used differently from how it was
    // checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool IsConfinedBelow(const std::string& root, const std::string& path) {
    if (root.empty() || root[0] != '/' || path.find('\0') != std::string::npos) return false;
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The closing "/" keeps a sibling out: "/rx/y" does not start with "/r/".
    const std::string prefix = base == "/" ? base : base + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    size_t start = prefix.size();
    std::string current = base == "/" ? std::string() : base;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!IsPlainName(name)) return false;
        current += "/" + name;
        if (slash == std::string::npos) return true;
        struct stat st {};
        // lstat sees a link as a link, even one to a folder. A missing component passes, and the
        // last one has already returned above.
        if (lstat(current.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
        start = slash + 1;
    }
}

}  // namespace velko::os
