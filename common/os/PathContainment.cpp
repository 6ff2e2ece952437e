/*
 * Compares text only, without touching the file system, so links and ".." are not resolved.
 */
#include "common/os/PathContainment.h"

namespace velko {

bool StartsWithPath(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) return true;
    if (prefix == "/") return true;
    return path[prefix.size()] == '/';
}

}  // namespace velko
