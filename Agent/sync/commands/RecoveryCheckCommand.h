#pragma once
// Compares one project with the service by sending it the agent's view of the project's tree
// (the init tree, "cl_sync_resp_init", 166). Runs for a project's top-level folder:
// - RECOVERY_CHECK: the folder carries the recovery flag (the kind's predicate); a check that
//   finds no recovery-marked obsolete item clears the flag without sending anything;
// - RECOVERY_FORCED: repeated PARENT_DELETED answers (RequestRecovery); never lowered to a
//   reconcile;
// - RECOVERY_RECONCILE: the project list changed or no longer lists the project
//   (RequestReconcile); a new command first waits 300 s, and a project that is subscribed after
//   all ends the command.
// It waits while the project folder is being scanned (10 s, then 20 s steps), sends at most one
// tree per 180 s, and after the service's commit stays quiet (RECOVERY_CHECKED 180 s,
// RECOVERY_RECONCILED 3,600 s), absorbing further requests. Aborts of a top-level folder's
// check are ignored: the predicate stops holding once the commit cleared the flag, and the
// quiet period must still run. "NOT_FOUND" for a project no longer subscribed unsubscribes the
// folder locally; any other error is retried after 60 s.
//
// Engine thread only, like every command. Times are the process clock's monotonic seconds.
#include <cstdint>

#include "Agent/sync/engine/AgentItemCommand.h"

namespace velko::sync {

class CUpdateEngine;

class CRecoveryCheckCommand : public CAgentItemCommand {
public:
    enum ECheckState : int32_t {
        RECOVERY_CHECK = 0,
        RECOVERY_RECONCILE = 1,
        RECOVERY_FORCED = 2,
        RECOVERY_CHECKED = 3,
        RECOVERY_RECONCILED = 4,
    };
    static constexpr double CHECK_QUIET_PERIOD = 180;
    static constexpr double RECONCILE_QUIET_PERIOD = 3600;
    static constexpr double RECONCILE_FIRST_DELAY = 300;
    static constexpr double SCAN_WAIT_DELAY = 10;
    static constexpr double SCAN_RETRY_DELAY = 20;
    static constexpr double GENERATION_RETRY_DELAY = 20;
    static constexpr double ERROR_RETRY_DELAY = 60;

    CRecoveryCheckCommand(int64_t itemId, ECheckState state) : CAgentItemCommand(itemId), m_CheckState(state) {}
    const char* Kind() const override;

    void RequestProcessing(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    // A reconcile request for a queued command: unless forced, or quiet after a reconcile.
    void SetReconciling(CCommandContext& context);

    // A forced check of the project whose top folder is itemId.
    static void RequestRecovery(CUpdateEngine* engine, long long itemId);
    // A reconcile of the project whose top folder is itemId.
    static void RequestReconcile(CUpdateEngine* engine, long long itemId);

    ECheckState State() const { return m_CheckState; }
    double LastCheckTime() const { return m_LastCheckTime; }

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;

private:
    void ProcessRecoveryCheck(CCommandContext& context);
    // True when seconds have passed since the last check (or there was none); otherwise the
    // command waits for the rest.
    bool CheckExpired(CCommandContext& context, double seconds);
    bool CheckScanFinished(CCommandContext& context);
    void ResetNeedRecovery(CCommandContext& context);

    bool m_ScanPending = true;
    ECheckState m_CheckState;
    double m_LastCheckTime = 0;
};

// The kind's predicate: a project's top-level folder carrying the recovery flag.
bool IsRecoveryCheckNeeded(CCommandContext& context);
// The kind's creator: a check of the context's item in RECOVERY_CHECK.
CCommand* CreateCRecoveryCheckCommand(CCommandContext& context);

}  // namespace velko::sync
