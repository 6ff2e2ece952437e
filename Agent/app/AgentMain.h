#pragma once
// The agent process: start-up in a fixed order, the main run loop, and the orderly shutdown
// that SIGTERM starts. main() only creates the logger and calls RunAgent.
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/runloop/EventLoop.h"

namespace velko {

struct SAgentArguments {
    std::string agentId = "1";
    bool hardwareChangeApproved = false;
    bool help = false;     // "--help" or "-h" anywhere: print the usage, exit 0
    bool version = false;  // "--version" anywhere: print the version, exit 0
    // The first argument that begins with "-" and is none of the above (nor "--hw-approved"):
    // no agent id begins with "-", so the start cannot be what was meant.
    std::string unusable;
};

// The first argument is the agent id ("1" without arguments), even "--hw-approved"; the word
// "--hw-approved" at any position from the first on approves a hardware change.
SAgentArguments ParseAgentArguments(int argc, const char* const* argv);

// The text of "--help" and of "--version".
std::string AgentUsageText();
std::string AgentVersionText();

// A start that cannot work (no account folder, an argument that is neither an option nor an
// agent id): besides the log line, one line on stderr says what is wrong, where the log is
// and what to do.
class CUnusableStart : public std::runtime_error {
public:
    CUnusableStart(const std::string& what, std::string remedy)
        : std::runtime_error(what), m_Remedy(std::move(remedy)) {}
    const std::string& Remedy() const { return m_Remedy; }

private:
    std::string m_Remedy;
};

// The one stderr line for an exception that ended the agent: "zmrAgent: <what>; <remedy>
// (log: <path>)", control characters replaced by blanks.
std::string UnusableStartLine(const std::exception& error, const std::string& logPath);

// The whole agent. 0 after an orderly shutdown; 1 when an exception ended start-up, the run
// loop or the shutdown (logged as "Exception in RunAgent: ...").
int RunAgent(int argc, char** argv);

// The stop trigger: a source of the main loop that SIGTERM signals. Install also honours a
// SIGTERM that arrived before the trigger existed. False when the loop refused the source.
bool InstallStopTrigger(platform::CEventLoop& loop);
void RemoveStopTrigger();
// Installs SigtermHandler for SIGTERM and SIGINT (Ctrl-C stops the agent the same way) and
// ignores SIGPIPE.
void InstallSignalHandlers();

// SIGTERM or SIGINT: only marks the stop trigger and wakes the main loop (nothing that locks or
// logs); both signals are ignored from then on, so the shutdown runs once.
void SigtermHandler(int signal);
// The stop trigger's perform callback, on the main thread: stops the main loop.
void QuitApplicationHandler(void* info);
// An exception that nobody caught: report "disconnected", then exit with status 1.
void TerminateHandler();

// Waits until running() (the connection threads still winding down their TLS close) reports
// none, at most seconds on the monotonic clock. An exit while such a thread still runs cuts
// its close short and leaves it touching the process as it is torn down. False on timeout.
bool WaitForConnectionThreads(double seconds, const std::function<int()>& running);

// The version line's build date, as "Thu Nov  3 08:34:35 2022".
std::string BuildDateText(const char* date, const char* time);

}  // namespace velko
