#pragma once
// Signalling processes by name, read from the process table under /proc (no shell, no tools).
#include <sys/types.h>

#include <string>
#include <vector>

namespace velko {

// Live processes (not zombies, not dead) whose command name equals name, compared as the kernel
// keeps it: at most 15 bytes. procRoot lets tests read a small fixture instead of /proc.
std::vector<pid_t> FindProcessesByName(const std::string& name, const std::string& procRoot = "/proc");

// Sends signal to every matching process. 0 when at least one was signalled; otherwise the errno
// of the last failed signal, or ESRCH when none matched.
int KillAll(int signal, const std::string& name, const std::string& procRoot = "/proc");

}  // namespace velko
