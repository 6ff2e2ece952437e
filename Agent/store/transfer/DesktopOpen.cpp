/*
 * Hands a file to xdg-open after checking that it is not something that would run.
 * OpenFileForEditing asks RefusalToOpenForEditing first, logs a refusal, then spawns the opener
 * and waits for its exit status. An empty refusal text means the file may be opened.
 */
#include "Agent/store/transfer/DesktopOpen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

extern char** environ;

namespace velko {

namespace {

bool EndsWithCaseBlind(const std::string& text, const char* suffix) {
    const size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

std::string RefusalToOpenForEditing(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return "cannot be resolved";
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return "executable";
    // Both names count, since a link and its target can each carry the suffix, in upper or lower
    // case.
    if (EndsWithCaseBlind(path, ".desktop") || EndsWithCaseBlind(resolved, ".desktop")) return "a launcher";
    // O_NONBLOCK keeps the open from hanging and O_NOCTTY from gaining a terminal, should the name
    // lead to something else by now.
    const int fd = open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "unreadable";
    char head[2] = {};
    const ssize_t got = read(fd, head, 2);
    close(fd);
    if (got == 2 && head[0] == '#' && head[1] == '!') return "a script";
    return {};
}

bool OpenFileForEditing(const std::string& path) {
    if (path.empty()) return false;
    const std::string refusal = RefusalToOpenForEditing(path);
    if (!refusal.empty()) {
        VLOG(2, "Not opening " << LogText(path) << ": " << refusal);
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    // realpath gives an absolute path, so a name starting with "-" cannot be read as an option.
    const char* argv[] = {"xdg-open", resolved, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        VLOG(1, "Cannot run xdg-open for " << LogText(path));
        return false;
    }
    int status = 0;
    // A signal may interrupt the wait; without another try the child would stay unreaped and
    // status unset.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velko
