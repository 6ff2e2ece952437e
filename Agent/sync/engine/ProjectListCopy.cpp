/*
 * Removes the file named project_list_ plus the rcid from the given folder; a file already missing
 * counts as done, and another failure is only logged.
 */
#include "Agent/sync/engine/ProjectListCopy.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "common/base/Logger.h"

namespace velko::sync {

void DiscardProjectListCopy(const std::string& configurationFolder, const std::string& rcid) {
    const std::string path = configurationFolder + "/project_list_" + rcid;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VLOG(2, "Cannot discard the project list " << path << ": " << strerror(errno));
}

}  // namespace velko::sync
