#pragma once
// The agent process: start-up in a fixed order, the main run loop, and the orderly shutdown
// that SIGTERM starts. main() only creates the logger and calls RunAgent.
#include <functional>
#include <string>

#include "platform/runloop/EventLoop.h"

namespace velko {

struct SAgentArguments {
    std::string agentId = "1";
    bool hardwareChangeApproved = false;
};

// The first argument, whatever it says, is the agent id ("1" without arguments); the word
// "--hw-approved" at any position from the first on approves a hardware change.
SAgentArguments ParseAgentArguments(int argc, const char* const* argv);

// The whole agent. 0 after an orderly shutdown; 1 when an exception ended start-up, the run
// loop or the shutdown (logged as "Exception in RunAgent: ...").
int RunAgent(int argc, char** argv);

// The stop trigger: a source of the main loop that SIGTERM signals. Install also honours a
// SIGTERM that arrived before the trigger existed. False when the loop refused the source.
bool InstallStopTrigger(platform::CEventLoop& loop);
void RemoveStopTrigger();
// Installs SigtermHandler for SIGTERM and ignores SIGPIPE.
void InstallSignalHandlers();

// SIGTERM: only marks the stop trigger and wakes the main loop (nothing that locks or logs).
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
