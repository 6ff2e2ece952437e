#pragma once
// The tray application's supervision of the agents: one zmrAgent process per account, started
// with [path, agent id, "--hw-approved" or ""], started again 5 s after it ends unexpectedly
// (never with the approval), stopped with SIGTERM and, when it has not ended 15 s later, SIGKILL
// every second until it has.
//
// Each agent is watched through its own pidfd on the main loop (ChildProcess.h): no SIGCHLD
// handler, no waitpid of any child, so children that other code starts keep their status.
//
// Thread: the main loop's thread only, for every call and every callback. Stops never block:
// a stop's completion is called once its agent has ended and its end has been handled (so the
// caller may delete the agent's files or start it again from the completion). Completions may
// run inside the call that asked for them (an agent that was not running).
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/agents/ChildProcess.h"
#include "platform/runloop/EventLoop.h"

namespace velko::client {

struct SAgentAccount {
    std::string agentId;
    std::string accountFolderPath;  // identifies the account
};

// What supervision needs from the program around it; every member may be left empty.
struct SAgentSupervisionHost {
    // The agent's executable; empty: "zmrAgent" beside this program's executable.
    std::string agentExecutable;
    // The account list, in its order (for StartAllAgents).
    std::function<std::vector<SAgentAccount>()> accounts;
    // Tells every program that an agent is disconnected; empty: the ConnectionStatusChanged
    // notification (status 1, wall-clock seconds).
    std::function<void(const std::string& agentId, int status, long timestamp)> postConnectionStatus;
    // The default account's trace level; above 3 a crash writes the diagnostic archive first.
    std::function<int()> traceLevel;
    std::function<void()> writeCrashArchive;
    // An agent that should have been running ended by a signal (its pid and the signal), before
    // its relaunch is scheduled. A signal the agent's own handler catches has usually left a
    // crash file already; one it cannot catch (SIGKILL from another process) has left none.
    std::function<void(const SAgentAccount& account, pid_t pid, int signal)> agentEndedBySignal;
};

class CAgentProcessManager;

class CAgentProcess {
public:
    using Done = std::function<void()>;

    CAgentProcess(CAgentProcessManager& manager, SAgentAccount account);
    ~CAgentProcess();  // a process still running is killed and reaped
    CAgentProcess(const CAgentProcess&) = delete;
    CAgentProcess& operator=(const CAgentProcess&) = delete;

    // Starts the agent unless it has a process (or a relaunch is pending).
    void Start(bool hwApproved);
    // Marks the agent unwanted, cancels a pending relaunch and stops it.
    void Stop(Done done = {});
    // Marks the agent wanted and stops it: its end brings the relaunch 5 s later.
    void Restart(Done done = {});

    // True from the start until a completed stop: through a pending relaunch too.
    bool IsRunning() const { return m_Child.Valid() || m_RelaunchTimer != 0; }
    bool IsStopping() const { return !m_ShouldBeRunning && IsRunning(); }
    bool ShouldBeRunning() const { return m_ShouldBeRunning; }
    // The process id, the last one while a relaunch is pending; 0 when idle.
    pid_t Pid() const { return m_Pid; }
    const SAgentAccount& Account() const { return m_Account; }
    // The wait status of the agent's last end (tests).
    std::optional<int> LastExitStatus() const { return m_LastStatus; }
    bool RelaunchPending() const { return m_RelaunchTimer != 0; }

private:
    void PerformStop(Done done);
    void ForceKill();
    void OnDescriptor();
    void Finished();
    void AgentStopped();
    void LaunchAfterCrash();
    void ScheduleRelaunch();
    void CancelKillTimer();
    void CompleteStops();

    CAgentProcessManager& m_Manager;
    platform::CEventLoop& m_Loop;
    SAgentAccount m_Account;
    CChildProcess m_Child;
    pid_t m_Pid = 0;
    platform::CEventLoop::Id m_FdSource = 0;
    platform::CEventLoop::Id m_KillTimer = 0;
    platform::CEventLoop::Id m_RelaunchTimer = 0;
    bool m_ShouldBeRunning = false;
    std::optional<int> m_LastStatus;
    std::vector<Done> m_StopWaiters;
};

class CAgentProcessManager {
public:
    static constexpr double kRelaunchDelay = 5.0;
    static constexpr double kKillDelay = 15.0;
    static constexpr double kKillRepeat = 1.0;

    CAgentProcessManager(platform::CEventLoop& loop, SAgentSupervisionHost host);
    ~CAgentProcessManager();  // agents still running are killed and reaped
    CAgentProcessManager(const CAgentProcessManager&) = delete;
    CAgentProcessManager& operator=(const CAgentProcessManager&) = delete;

    // The account's entry, made on first use (accounts are told apart by their folder path).
    CAgentProcess& ProcessForAccount(const SAgentAccount& account);

    void StartAllAgents(bool hwApproved);
    // done: once every agent has ended.
    void StopAllAgents(CAgentProcess::Done done = {});
    void RestartAllAgents();
    void StartAgentForAccount(const SAgentAccount& account, bool hwApproved);
    // Stops only a running agent; done is called in either case, once nothing runs.
    void StopAgentForAccount(const SAgentAccount& account, CAgentProcess::Done done = {});
    void RestartAgentForAccount(const SAgentAccount& account, CAgentProcess::Done done = {});

    // The quit handshake: true when no agent is stopping; otherwise false, and reply(true)
    // follows once no agent has a process any more.
    bool ApplicationShouldTerminate(std::function<void(bool)> reply);

    const std::vector<std::unique_ptr<CAgentProcess>>& Processes() const { return m_Processes; }
    platform::CEventLoop& Loop() { return m_Loop; }
    const SAgentSupervisionHost& Host() const { return m_Host; }
    const std::string& AgentExecutable() const { return m_Executable; }

private:
    friend class CAgentProcess;
    void CheckAgentsStatuses();

    platform::CEventLoop& m_Loop;
    SAgentSupervisionHost m_Host;
    std::string m_Executable;
    std::vector<std::unique_ptr<CAgentProcess>> m_Processes;
    std::function<void(bool)> m_TerminateReply;  // set while a quit waits for the agents
};

}  // namespace velko::client
