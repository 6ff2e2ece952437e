#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/common/SystemHelpers.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

extern char** environ;

namespace velko::client {

namespace {

// Closes a descriptor on every way out.
struct SFd {
    int fd = -1;
    ~SFd() {
        if (fd >= 0) close(fd);
    }
};

// Reads what the pipe holds now (non-blocking) into out, up to limit bytes; bytes beyond the
// limit are read and dropped so the writer never stalls on a full pipe. False at end of file.
bool DrainAvailable(int fd, std::string& out, size_t limit) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            size_t room = out.size() < limit ? limit - out.size() : 0;
            out.append(buffer, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return true;  // EAGAIN: nothing more for now
    }
}

}  // namespace

std::string runTaskWithArguments(const std::string& path, const std::vector<std::string>& arguments,
                                 const SRunTaskOptions& options) {
    std::string line = path;
    for (const auto& a : arguments) line += " " + a;
    VLOG(3, "run task: " << line);
    platform::IClock& clock = options.clock ? *options.clock : platform::Clock();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLOG(1, "ERROR: run task " << path << ": no pipe: " << strerror(errno));
        return std::string();
    }
    SFd readEnd{fds[0]}, writeEnd{fds[1]};
    fcntl(readEnd.fd, F_SETFL, fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that an overrunning program is ended with what it started.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(writeEnd.fd);
    writeEnd.fd = -1;
    if (spawned != 0) {
        VLOG(1, "ERROR: run task " << path << " failed to start: " << strerror(spawned));
        return std::string();
    }
    if (options.startedPid) *options.startedPid = pid;

    std::string output;
    bool open = true;
    const double deadline = clock.Now() + options.timeLimit;
    int status = 0;
    bool ended = false;
    while (!ended) {
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        if (clock.Now() >= deadline) {
            VLOG(2, "run task: " << path << " still runs after " << options.timeLimit << " s; ending it");
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ended = true;
            break;
        }
        // Reads while waiting, so a program with much to say is not held on a full pipe.
        if (open) {
            pollfd p{readEnd.fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) open = DrainAvailable(readEnd.fd, output, options.maxOutput);
        } else {
            poll(nullptr, 0, 100);
        }
    }
    VLOG(3, "run task done");
    // What the program wrote before it ended is in the pipe; a descendant that still holds the
    // pipe open must not keep us here.
    if (open) DrainAvailable(readEnd.fd, output, options.maxOutput);
    VLOG(3, "run task released");
    return output;
}

}  // namespace velko::client
