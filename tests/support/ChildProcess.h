#pragma once
// Programs the tests (and the benchmarks) run, by argv and never through a shell. Each child
// leads a process group of its own, which is ended with it on every exit path of the object:
// stopped, waited for, or destroyed when a test fails. A child gets the parent-death signal
// SIGKILL, so a test binary that crashes or is killed never leaves one running. The signal
// follows the thread that started the child: start children on a thread that outlives them
// (the test's own thread).
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace velko::testing {

class CChildProcess {
public:
    // A standard stream of the child: a descriptor of ours to hand over, or a file to open
    // (truncated, or appended to); neither leaves the stream as inherited.
    struct SStream {
        int fd = -1;
        std::string path;
        bool append = false;
    };
    struct SOptions {
        SStream in{-1, "/dev/null"};
        SStream out;
        SStream err;
        bool errToOut = false;          // standard error goes where standard output goes
        bool captureOutput = false;     // standard output on a pipe, read with ReadUntil
        std::vector<std::string> env;   // NAME=value entries added to (or replacing) ours
    };

    CChildProcess() = default;
    ~CChildProcess() { Stop(); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH when it has no slash). False when it could not run.
    bool Start(const std::vector<std::string>& argv, const SOptions& options);
    // Standard input from /dev/null, standard output and error appended to logPath.
    bool Start(const std::vector<std::string>& argv, const std::string& logPath,
               const std::vector<std::string>& env = {});
    // Standard input from /dev/null, standard output captured for ReadUntil.
    bool Start(const std::vector<std::string>& argv);

    bool Running();
    pid_t Pid() const { return m_Pid; }
    // Waits at most `seconds` for the exit; returns the wait status, or -1 while it still runs.
    int WaitExit(double seconds);
    // Waits for the exit however long it takes; the exit status, -1 for a signal.
    int Wait();
    // SIGTERM to the group, SIGKILL after `grace` seconds; then the group's remaining members
    // are killed and the child is reaped.
    void Stop(double grace = 5.0);
    // SIGKILL to the group at once.
    void Kill() { Stop(0); }

    // Reads captured output until `done(all output so far)` holds, the pipe closes or `seconds`
    // pass; returns whether done holds.
    bool ReadUntil(const std::function<bool(const std::string&)>& done, double seconds);
    bool ReadUntilContains(const std::string& text, double seconds);
    const std::string& Output() const { return m_Output; }

private:
    // Once the child has exited (seen through its pidfd, before it is reaped, so its group id
    // cannot have been reused): kills what is left of its group and reaps it.
    void Reap();
    bool Exited(double seconds);

    pid_t m_Pid = -1;
    int m_PidFd = -1;
    int m_Out = -1;
    int m_Status = -1;
    std::string m_Output;
};

// Runs a program to its end. Standard input from stdinPath (empty: /dev/null), standard output
// to stdoutPath (empty: /dev/null), standard error to stderrPath (empty: inherited). Returns
// the exit status, or -1 when it could not run or ended by a signal.
int RunProgram(const std::vector<std::string>& argv, const std::string& stdinPath = "",
               const std::string& stdoutPath = "", const std::string& stderrPath = "",
               const std::vector<std::string>& env = {});

}  // namespace velko::testing
