#pragma once
// The user inactivity module: while the agent is logged in it watches whether the user is at the
// computer and reports, as the ping attribute IDLE, for how many whole minutes the user has been
// idle ("0" while active). The idle notifier's idle state is also what the status report shows.
// Each login starts active; while disconnected nothing is tracked and the last IDLE value stays
// with the session until the next report or ping refreshes it.
//
// Threads: everything on the loop that called Initialize (the agent's main loop).
#include <cstdint>
#include <memory>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "common/base/RefCounted.h"
#include "common/system/LoopIdleCheckTimer.h"
#include "common/system/UserInactivity.h"

namespace velko {

class CUserInactivityModule final : public CProtocolModule,
                                    public CBasicProtocolClient,
                                    public CUserInactivityService,
                                    public CTarget {
public:
    static constexpr double kIdleThreshold = 60.0;
    static constexpr double kIdleCheckInterval = 5.0;

    // source: where the idle time comes from; null for the session's best
    // (system::CreateDefaultIdleSource).
    explicit CUserInactivityModule(std::unique_ptr<system::IIdleSource> source = nullptr);
    ~CUserInactivityModule();

    // Keeps the session (not owned; it outlives the module) and joins it.
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnRequestPingParameters() override;

    // CUserInactivityService: seconds the user has counted as idle (0 while active).
    double IdleSeconds() override;
    // The notifier's idle state (set by its idle report, cleared by the active one and by a new
    // login).
    bool UserIsIdle() const { return m_Notifier.UserIsIdle(); }
    int64_t IdleTimestamp() const { return m_IdleTimestamp; }

    void HandleUserInactivityNotification(EInactivityStatus status);

private:
    void SetPingAttribute(bool soon);
    static int64_t UnixNow();

    ISession* m_Session = nullptr;
    int64_t m_IdleTimestamp = 0;  // Unix seconds the user counts as idle since; 0 while active
    std::string m_LastValue;
    system::CLoopIdleCheckTimer m_Timer;
    CUserInactivityNotifier m_Notifier;
};

}  // namespace velko
