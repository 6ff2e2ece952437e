// A stand-in for zmrAgent in the supervision tests, told what to do by its agent id (argv[1]):
//   "stubborn"  ignores SIGTERM (only SIGKILL ends it)
//   "exit-N"    exits at once with status N
//   anything else waits for a signal, SIGTERM ending it as the agent's handler would.
// It dies with the test process (parent-death signal), so a crashed test leaves none behind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 1;
    const char* id = argc > 1 ? argv[1] : "";
    if (std::strncmp(id, "exit-", 5) == 0) return std::atoi(id + 5);
    if (std::strcmp(id, "stubborn") == 0) signal(SIGTERM, SIG_IGN);
    for (;;) pause();
}
