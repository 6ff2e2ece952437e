#pragma once
// Children of the desktop programs, each watched through its own pidfd: a child is reaped by
// waitid(P_PIDFD) on that descriptor and signalled through it, so the programs never reap a
// child that is not theirs to reap (a helper some library started keeps its exit status) and
// never signal a process id that was reaped and may belong to another process by now.
//
// Thread: any; a CChildProcess belongs to one thread at a time.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/base/Result.h"

namespace velko::client {

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();  // closes the descriptor; a running child is neither signalled nor reaped
    CChildProcess(CChildProcess&& other) noexcept;
    CChildProcess& operator=(CChildProcess&& other) noexcept;
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // posix_spawn of argv (argv[0] is the program's path, never looked up in PATH) in a process
    // group of its own, with the signal mask emptied and the usual signals back at their default
    // actions. The error carries errno (EAGAIN/ENOMEM: no process; others: the program could not
    // be run).
    // With kDiscarded its standard output and error go to /dev/null: a child that may print
    // what it was given (the desktop's opener prints a whole address when it fails) would
    // otherwise write it into the program's log.
    enum class EOutput { kInherited, kDiscarded };
    // stdio >= 0: the child's standard input and output are that descriptor (a socket the
    // program speaks to the child over); its standard error follows output.
    static CResult<CChildProcess> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                        EOutput output = EOutput::kInherited, int stdio = -1);

    bool Valid() const { return m_PidFd >= 0; }
    pid_t Pid() const { return m_Pid; }
    // Readable once the child has ended (for the event loop).
    int Descriptor() const { return m_PidFd; }
    // Sends sig; false once the child has been reaped (nothing is sent then).
    bool Signal(int sig);
    // Reaps the child when it has ended (without blocking unless wait): true when it was reaped
    // now, with its wait status in *status (exit code or signal, as waitpid gives it; -1 when
    // something else in the program reaped it first).
    bool Reap(bool wait, int* status);
    bool Reaped() const { return m_Reaped; }

private:
    pid_t m_Pid = 0;
    int m_PidFd = -1;
    bool m_Reaped = false;
};

// The argument vector of a running process, from /proc (empty when it cannot be read).
std::vector<std::string> ProcessArguments(pid_t pid);
// The folder of the running program's executable.
std::string ExecutableFolder();

}  // namespace velko::client
