/*
 * Starts one agent process per account, watches it through a descriptor on the event loop, and
 * ends it or starts it again. m_ShouldBeRunning holds the latest wish, and Finished reads it when
 * the process has ended: wanted agents get a relaunch timer, others are reported as disconnected.
 * Stop callers wait in m_StopWaiters until the process is reaped. The manager owns the process
 * objects, fans requests out to them and holds back a pending termination reply until the agents
 * are down.
 */
#include "client/common/agents/AgentSupervision.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>

#include "client/common/agents/ProgramLog.h"
#include "common/notify/Notifications.h"

namespace velko::client {

namespace {
constexpr int kDisconnected = 1;
}

CAgentProcess::CAgentProcess(CAgentProcessManager& manager, SAgentAccount account)
    : m_Manager(manager), m_Loop(manager.Loop()), m_Account(std::move(account)) {}

CAgentProcess::~CAgentProcess() {
    // The timers and the descriptor source call back into this object, so they are removed before
    // it goes away.
    CancelKillTimer();
    if (m_RelaunchTimer) m_Loop.RemoveTimer(m_RelaunchTimer);
    if (m_FdSource) m_Loop.RemoveFd(m_FdSource);
    if (m_Child.Valid() && !m_Child.Reaped()) {
        // The program is going away with its agent still running: end it rather than leave
        // an unwatched process (it would end with its parent anyway) or a zombie.
        m_Child.Signal(SIGKILL);
        int status = 0;
        (void)m_Child.Reap(true, &status);
    }
}

void CAgentProcess::Start(bool hwApproved) {
    if (IsRunning()) return;
    CancelKillTimer();
    m_ShouldBeRunning = true;
    const std::string& exe = m_Manager.AgentExecutable();
    CResult<CChildProcess> child =
        CChildProcess::Spawn(exe, {exe, m_Account.agentId, hwApproved ? "--hw-approved" : ""});
    if (!child) {
        LogLine("ERROR: unable to start agent " + m_Account.agentId + ": " + child.Error().Text());
        // No process could be made: the agent stays wanted and the next start request tries
        // again. A program that cannot be run is handled as an agent that ended at once.
        if (child.Error().code != EAGAIN && child.Error().code != ENOMEM) ScheduleRelaunch();
        return;
    }
    m_Child = std::move(*child);
    m_Pid = m_Child.Pid();
    m_FdSource = m_Loop.AddFd(m_Child.Descriptor(), EPOLLIN, [this](uint32_t) { OnDescriptor(); });
    LogLine("INFO: started agent " + m_Account.agentId + " (pid " + std::to_string(m_Pid) + ")");
}

// There are three cases: a relaunch is pending, a process exists, or there is nothing to end. In
// the second, done runs only after the process has been reaped; in the others it runs before Stop
// returns.
void CAgentProcess::Stop(Done done) {
    m_ShouldBeRunning = false;
    if (m_RelaunchTimer) {
        // Its process has been reaped already: nothing to signal, the stop is complete now.
        m_Loop.RemoveTimer(m_RelaunchTimer);
        m_RelaunchTimer = 0;
        AgentStopped();
        if (done) m_StopWaiters.push_back(std::move(done));
        CompleteStops();
        m_Manager.CheckAgentsStatuses();
        return;
    }
    if (m_Child.Valid()) {
        PerformStop(std::move(done));
    } else if (done) {
        done();
    }
}

void CAgentProcess::Restart(Done done) {
    // The flag stays true, so when the process ends Finished takes the relaunch path. The new
    // process therefore starts after the relaunch delay, while done runs as soon as the old one
    // has been reaped.
    m_ShouldBeRunning = true;
    if (m_Child.Valid()) {
        PerformStop(std::move(done));
    } else if (done) {
        done();
    }
}

void CAgentProcess::PerformStop(Done done) {
    if (done) m_StopWaiters.push_back(std::move(done));
    // A second request only adds its callback. If a stop follows a restart, the flag it has set to
    // false decides what Finished does.
    if (m_KillTimer) return;  // a stop is under way already
    m_Child.Signal(SIGTERM);
    m_KillTimer = m_Loop.AddTimer(m_Loop.Now() + CAgentProcessManager::kKillDelay, 0, [this] { ForceKill(); });
}

void CAgentProcess::ForceKill() {
    // The timer is armed again at each call, so SIGKILL is repeated until OnDescriptor reaps the
    // process and cancels it.
    m_KillTimer = m_Loop.AddTimer(m_Loop.Now() + CAgentProcessManager::kKillRepeat, 0, [this] { ForceKill(); });
    LogLine("WARNING: agent " + m_Account.agentId + " did not end, sending SIGKILL");
    m_Child.Signal(SIGKILL);
}

void CAgentProcess::CancelKillTimer() {
    if (m_KillTimer) m_Loop.RemoveTimer(m_KillTimer);
    m_KillTimer = 0;
}

void CAgentProcess::OnDescriptor() {
    int status = 0;
    // This does not block; if the process cannot be reaped yet, the source stays in place for
    // another wake-up.
    if (!m_Child.Reap(false, &status)) return;
    m_Loop.RemoveFd(m_FdSource);
    m_FdSource = 0;
    m_LastStatus = status;
    CancelKillTimer();
    // m_Child is emptied before Finished runs callbacks, so a Stop or Restart made from one of
    // them does not signal a process that is already reaped.
    m_Child = CChildProcess();
    Finished();
}

void CAgentProcess::Finished() {
    if (m_ShouldBeRunning) {
        LogLine("WARNING: agent " + m_Account.agentId + " ended (status " + std::to_string(*m_LastStatus) +
                "), starting it again in 5 s");
        const SAgentSupervisionHost& host = m_Manager.Host();
        // m_Pid still holds the ended process's id here; it is cleared only when the relaunch
        // begins.
        if (WIFSIGNALED(*m_LastStatus) && host.agentEndedBySignal)
            host.agentEndedBySignal(m_Account, m_Pid, WTERMSIG(*m_LastStatus));
        // The timer is set before the waiters run, so a waiter that calls Stop finds it and can
        // cancel the relaunch.
        ScheduleRelaunch();
        CompleteStops();
        return;
    }
    // The order matters: the disconnected status goes out first, then the waiters run, and the
    // manager checks last whether the program may end.
    AgentStopped();
    CompleteStops();
    m_Manager.CheckAgentsStatuses();
}

void CAgentProcess::ScheduleRelaunch() {
    m_RelaunchTimer = m_Loop.AddTimer(m_Loop.Now() + CAgentProcessManager::kRelaunchDelay, 0, [this] {
        // Stop takes a nonzero id as a pending relaunch, so it is cleared before a new start is
        // tried.
        m_RelaunchTimer = 0;
        LaunchAfterCrash();
    });
}

void CAgentProcess::LaunchAfterCrash() {
    const SAgentSupervisionHost& host = m_Manager.Host();
    // Only trace levels from 4 up write the archive, and both callbacks are optional.
    if (host.traceLevel && host.traceLevel() > 3 && host.writeCrashArchive) {
        host.writeCrashArchive();
        LogLine("INFO: created diagnostic allfiles.zip because of agent crash");
    }
    m_Pid = 0;
    Start(false);  // a relaunch never carries the hardware approval
}

void CAgentProcess::AgentStopped() {
    CancelKillTimer();
    m_Pid = 0;
    const SAgentSupervisionHost& host = m_Manager.Host();
    long now = long(time(nullptr));
    // A host callback replaces the notification; the status is not sent both ways.
    if (host.postConnectionStatus) {
        host.postConnectionStatus(m_Account.agentId, kDisconnected, now);
    } else {
        NotifyConnectionStatusChanged(m_Account.agentId, kDisconnected, now);
    }
}

void CAgentProcess::CompleteStops() {
    std::vector<Done> waiters;
    // The list is swapped out first because a callback may add a new waiter, which would
    // invalidate the loop's iterators.
    waiters.swap(m_StopWaiters);
    for (Done& done : waiters) done();
}

CAgentProcessManager::CAgentProcessManager(platform::CEventLoop& loop, SAgentSupervisionHost host)
    : m_Loop(loop), m_Host(std::move(host)) {
    m_Executable = m_Host.agentExecutable.empty() ? ExecutableFolder() + "/zmrAgent" : m_Host.agentExecutable;
    m_Processes.reserve(1);
}

CAgentProcessManager::~CAgentProcessManager() = default;

CAgentProcess& CAgentProcessManager::ProcessForAccount(const SAgentAccount& account) {
    for (auto& p : m_Processes) {
        // The folder path is the key, so accounts with the same folder share one entry. Entries
        // are held by pointer, so the returned reference stays valid when the vector grows.
        if (p->Account().accountFolderPath == account.accountFolderPath) return *p;
    }
    m_Processes.push_back(std::make_unique<CAgentProcess>(*this, account));
    return *m_Processes.back();
}

void CAgentProcessManager::StartAllAgents(bool hwApproved) {
    if (!m_Host.accounts) return;
    for (const SAgentAccount& account : m_Host.accounts()) StartAgentForAccount(account, hwApproved);
}

void CAgentProcessManager::StopAllAgents(CAgentProcess::Done done) {
    // The extra count belongs to the final one() below. With two processes the counter starts at
    // 3; with none it starts at 1, so done still runs.
    auto remaining = std::make_shared<size_t>(m_Processes.size() + 1);
    auto shared = std::make_shared<CAgentProcess::Done>(std::move(done));
    auto one = [remaining, shared] {
        if (--*remaining == 0 && *shared) (*shared)();
    };
    // Entries are only ever appended, and a completion may start one: walk by index.
    const size_t count = m_Processes.size();
    for (size_t i = 0; i < count; ++i) m_Processes[i]->Stop(one);
    one();
}

void CAgentProcessManager::RestartAllAgents() {
    const size_t count = m_Processes.size();
    for (size_t i = 0; i < count; ++i) m_Processes[i]->Restart();
}

void CAgentProcessManager::StartAgentForAccount(const SAgentAccount& account, bool hwApproved) {
    CAgentProcess& p = ProcessForAccount(account);
    if (!p.IsRunning()) p.Start(hwApproved);
}

void CAgentProcessManager::StopAgentForAccount(const SAgentAccount& account, CAgentProcess::Done done) {
    CAgentProcess& p = ProcessForAccount(account);
    if (p.IsRunning()) {
        p.Stop(std::move(done));
    } else if (done) {
        done();
    }
}

void CAgentProcessManager::RestartAgentForAccount(const SAgentAccount& account, CAgentProcess::Done done) {
    ProcessForAccount(account).Restart(std::move(done));
}

// True means the program may end now. False means that an agent is still stopping, and reply(true)
// follows from CheckAgentsStatuses.
bool CAgentProcessManager::ApplicationShouldTerminate(std::function<void(bool)> reply) {
    for (auto& p : m_Processes) {
        if (p->IsStopping()) {
            m_TerminateReply = std::move(reply);
            return false;
        }
    }
    return true;
}

void CAgentProcessManager::CheckAgentsStatuses() {
    if (!m_TerminateReply) return;
    for (auto& p : m_Processes) {
        if (p->IsRunning()) return;
    }
    std::function<void(bool)> reply = std::move(m_TerminateReply);
    // The member is cleared before the call, so the reply runs once even if it leads back here. A
    // moved-from std::function is not guaranteed to be empty.
    m_TerminateReply = nullptr;
    reply(true);
}

}  // namespace velko::client
