/*
 * Resolves a requested name to an open read-only descriptor or an errno value. The name is checked
 * first, then tried in the configuration folder, and the log folder is consulted only after ENOENT
 * there. Both lookups go through one helper, so the same open flags and file type check apply to
 * each.
 */
#include "Agent/modules/SystemFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/Logger.h"

namespace velko {
namespace {

// Opens name directly inside folder; the opened file must be regular.
SOpenedFile OpenIn(const std::string& folder, const std::string& name) {
    SOpenedFile result;
    result.path = folder + "/" + name;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        result.error = errno;
        return result;
    }
    int fd;
    do {
        // O_NONBLOCK lets a FIFO without a writer open at once instead of hanging; the type check
        // below then rejects it.
        fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    result.error = fd < 0 ? errno : 0;
    close(dir);
    if (fd < 0) return result;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        result.error = EACCES;
        return result;
    }
    // Non-blocking mode was needed only for the open, so later reads get the usual behaviour.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    result.fd = fd;
    return result;
}

}  // namespace

bool IsSingleFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

SOpenedFile OpenSystemFile(const std::string& configurationFolder, const std::string& logFolder,
                           const std::string& name) {
    if (!IsSingleFileName(name)) {
        SOpenedFile refused;
        refused.path = configurationFolder + "/" + name;
        refused.error = EACCES;
        return refused;
    }
    SOpenedFile opened = OpenIn(configurationFolder, name);
    if (opened.fd < 0 && opened.error == ENOENT && !logFolder.empty() && IsProductLogName(name)) {
        SOpenedFile log = OpenIn(logFolder, name);
        // When the log is missing too, the first result is returned, so path names the
        // configuration folder.
        if (log.fd >= 0 || log.error != ENOENT) return log;
    }
    return opened;
}

}  // namespace velko
