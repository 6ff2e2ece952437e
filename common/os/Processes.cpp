/*
 * Finds processes by scanning the numbered folders of a process table and reading the command name
 * and state from each stat file. KillAll runs that scan and signals the resulting pids one by one.
 * Nothing is cached, so each call sees the table as it is then.
 */
#include "common/os/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os/Files.h"

namespace velko {

namespace {

// The kernel keeps command names in 16 bytes including the terminator.
constexpr size_t kCommandNameLength = 15;

bool IsNumber(const char* text) {
    if (!*text) return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// "pid (comm) S ...": the name may itself hold ")" and blanks, so it ends at the last ")".
bool ReadCommandAndState(const std::string& statPath, std::string& command, char& state) {
    int fd = open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    ssize_t n = ReadExact(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return false;
    std::string text(buffer, static_cast<size_t>(n));
    // These locals hide the open and close functions from here on, so the descriptor has to be
    // closed above.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    if (close + 2 >= text.size()) return false;
    // For "102 (a) (zmrAgent) R" the brackets are at 4 and 17, giving the name "a) (zmrAgent" and
    // the state at 19.
    command = text.substr(open + 1, close - open - 1);
    state = text[close + 2];
    return true;
}

}  // namespace

std::vector<pid_t> FindProcessesByName(const std::string& name, const std::string& procRoot) {
    std::vector<pid_t> result;
    std::string wanted = name.substr(0, kCommandNameLength);
    DIR* dir = opendir(procRoot.c_str());
    if (!dir) return result;
    while (struct dirent* entry = readdir(dir)) {
        if (!IsNumber(entry->d_name)) continue;
        std::string command;
        char state = 0;
        // A process may end between the listing and this read; it is then skipped and the scan
        // goes on.
        if (!ReadCommandAndState(procRoot + "/" + entry->d_name + "/stat", command, state)) continue;
        // Zombies and dead tasks cannot act on a signal any more.
        if (state == 'Z' || state == 'X' || state == 'x') continue;
        if (command.substr(0, kCommandNameLength) != wanted) continue;
        result.push_back(static_cast<pid_t>(strtol(entry->d_name, nullptr, 10)));
    }
    closedir(dir);
    return result;
}

int KillAll(int signal, const std::string& name, const std::string& procRoot) {
    int result = ESRCH;
    bool signalled = false;
    for (pid_t pid : FindProcessesByName(name, procRoot)) {
        // kill treats 0 and negative numbers as process groups or as every process, so they must
        // not reach it.
        if (pid <= 0) continue;
        if (kill(pid, signal) == 0) signalled = true;
        else result = errno;
    }
    // If one match fails with EPERM and another is signalled, the result is 0.
    return signalled ? 0 : result;
}

}  // namespace velko
