/*
 * Counts bytes since the last "/" in one pass; the total stays below PATH_MAX to leave room for
 * the closing NUL.
 */
#include "common/os/PathLimits.h"

#include <climits>

namespace velko {

bool PathWithinLimits(std::string_view path) {
    if (path.size() >= PATH_MAX) return false;
    size_t component = 0;
    for (char c : path) {
        if (c == '/') {
            component = 0;
        } else if (++component > NAME_MAX) {
            return false;
        }
    }
    return true;
}

}  // namespace velko
