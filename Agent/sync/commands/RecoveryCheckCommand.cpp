/*
 * Drives the exchange that compares a project's tree with the service, as a state machine kept in
 * one queued command per top-level folder. Requests either change the state of the queued command
 * or create a new one; the scheduler then calls SendCommand, which picks the action for the state.
 * A check passes the scan wait, the postponement and the quiet period before its tree is generated
 * and sent. A commit, or a check with nothing to send, ends in ResetNeedRecovery, which starts the
 * quiet period; once that has run out, SendCommand finishes the command.
 */
#include "Agent/sync/commands/RecoveryCheckCommand.h"

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/sync/commands/GenerateInitXml.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/ProjectManager.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// Gives null both when no check is queued for the item and when the command found has another
// type, so callers need a single test.
CRecoveryCheckCommand* FindCheck(CUpdateEngine* engine, long long itemId) {
    return dynamic_cast<CRecoveryCheckCommand*>(engine->UpdateScheduler().FindCommand(itemId, RECOVERY_CHECK_COMMAND));
}

double Now() { return platform::Clock().Now(); }

}  // namespace

const char* CRecoveryCheckCommand::Kind() const { return RECOVERY_CHECK_COMMAND; }

bool IsRecoveryCheckNeeded(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    return item && item->IsTopLevelFolder() && item->HasFlag(FLAG_RECOVERY);
}

CCommand* CreateCRecoveryCheckCommand(CCommandContext& context) {
    return new CRecoveryCheckCommand(context.m_ItemId, CRecoveryCheckCommand::RECOVERY_CHECK);
}

// A raised flag puts even a quiet or reconciling command back to RECOVERY_CHECK. The quiet period
// still counts, because m_LastCheckTime is left alone and ProcessRecoveryCheck tests it.
void CRecoveryCheckCommand::RequestProcessing(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    // A forced check already sends the tree whatever it finds: the flag does not lower it.
    if (item && item->HasFlag(FLAG_RECOVERY) && m_CheckState != RECOVERY_FORCED) {
        m_CheckState = RECOVERY_CHECK;
        // The wait is dropped only when no answer is outstanding; otherwise m_WaitUntil is the
        // deadline of the request in flight and must stay.
        if (m_ResponseMsgId == 0) m_WaitUntil = 0;
    }
    if (m_ScanPending)
        Scheduler(context).SetDelay(this, SCAN_WAIT_DELAY);
    else
        Scheduler(context).SetEpsilonDelay(this);
}

// With a last check at 1000 and a period of 180, a call at 1100 reschedules the command in 80 s
// and returns false; from 1180 on it returns true. A last check time of 0 means no check has
// completed yet.
bool CRecoveryCheckCommand::CheckExpired(CCommandContext& context, double seconds) {
    if (m_LastCheckTime == 0) return true;
    const double left = m_LastCheckTime + seconds - Now();
    if (left > 0) {
        Scheduler(context).SetDelay(this, left);
        return false;
    }
    return true;
}

// m_ScanPending starts true and only goes to false here, so after one look without a scan the
// scanner is not asked again. Having no scanner counts as not scanning.
bool CRecoveryCheckCommand::CheckScanFinished(CCommandContext& context) {
    if (m_ScanPending) {
        CUpdateEngine* engine = context.m_UpdateEngine;
        CDirectoryScanner* scanner = engine->DirectoryScanner();
        CSyncItem* item = context.Item();
        m_ScanPending = scanner && scanner->IsScanning(engine->PathCache().Path(item));
        VLOG(4, "Sync recovery check: " << m_ItemId << (m_ScanPending ? " scanning" : " not scanning"));
    }
    return !m_ScanPending;
}

void CRecoveryCheckCommand::SendCommand(CCommandContext& context) {
    CSyncItem* item = context.Item();
    if (!item->has_srv_file_id()) {
        Finish(context);
        return;
    }
    switch (m_CheckState) {
        case RECOVERY_CHECK:
        case RECOVERY_FORCED:
            ProcessRecoveryCheck(context);
            return;
        case RECOVERY_RECONCILE:
            // A project that is subscribed again by now needs no reconcile, so the tree is not
            // sent.
            if (context.m_UpdateEngine->ProjectManager().IsProjectSubscribed(item->srv_file_id())) {
                Finish(context);
                return;
            }
            ProcessRecoveryCheck(context);
            return;
        case RECOVERY_CHECKED:
            // When the period has not passed, CheckExpired has already set the delay for the rest,
            // so returning is enough.
            if (CheckExpired(context, CHECK_QUIET_PERIOD)) Finish(context);
            return;
        case RECOVERY_RECONCILED:
            if (CheckExpired(context, RECONCILE_QUIET_PERIOD)) Finish(context);
            return;
    }
    Finish(context);
}

void CRecoveryCheckCommand::ProcessRecoveryCheck(CCommandContext& context) {
    if (!CheckScanFinished(context)) {
        Scheduler(context).SetDelay(this, SCAN_RETRY_DELAY);
        return;
    }
    // The 180 s apply to forced and reconciling checks too. They run from the last completed
    // check, not from the last send, so an error does not extend them.
    if (CheckPostponed(context) || !CheckExpired(context, CHECK_QUIET_PERIOD) || !CanSendRequest(context)) return;
    CGenerateInitXml generator(context.m_UpdateEngine, true);
    if (!generator.Process(context.Item())) {
        Scheduler(context).SetDelay(this, GENERATION_RETRY_DELAY);
        return;
    }
    // Forced and reconciling checks send the tree whatever it holds; a flag-triggered one sends it
    // only if the generator left out at least one recovery item.
    if (m_CheckState != RECOVERY_CHECK || generator.LeftOutRecoveryItems() > 0) {
        SendRequest(context, CGenerateInitXml::kInitResponseType, generator.Text());
        return;
    }
    // Nothing under recovery to report: the check is done without a request.
    ResetNeedRecovery(context);
}

// The state at this moment decides the quiet period, not the one at the time of sending: a
// reconcile that was forced while its tree was in flight ends as RECOVERY_CHECKED with 180 s, not
// as RECOVERY_RECONCILED with 3,600 s.
void CRecoveryCheckCommand::ResetNeedRecovery(CCommandContext& context) {
    CSyncItem* item = context.Item();
    item->ClearFlag(FLAG_RECOVERY);
    context.m_UpdateEngine->ItemsDb().Update(item, NO_SYNC_OPERATION);
    m_LastCheckTime = Now();
    if (m_CheckState == RECOVERY_RECONCILE) {
        m_CheckState = RECOVERY_RECONCILED;
        Scheduler(context).SetDelay(this, RECONCILE_QUIET_PERIOD);
    } else {
        m_CheckState = RECOVERY_CHECKED;
        Scheduler(context).SetDelay(this, CHECK_QUIET_PERIOD);
    }
}

void CRecoveryCheckCommand::HandleCommit(uint32_t, CCommandContext& context, const std::string&) {
    ResetNeedRecovery(context);
}

void CRecoveryCheckCommand::HandleError(CCommandContext& context, const char* code, const std::string&) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    // "NOT_FOUND" for a project the agent still lists as subscribed falls through to the timed
    // retry, so its folder is not unsubscribed on that answer.
    if (code == RESPONSE_NOT_FOUND && item->has_srv_file_id() &&
        !engine->ProjectManager().IsProjectSubscribed(item->srv_file_id())) {
        VLOG(3, "Sync recovery check: project gone on the service, unsubscribe " << item->Dump());
        engine->LocalUpdate().UnsubscribeFolder(item);
        Finish(context);
        return;
    }
    Scheduler(context).SetDelay(this, ERROR_RETRY_DELAY);
}

void CRecoveryCheckCommand::Abort(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    // The check ends only if its item is gone or is no longer a top-level folder; the answer and
    // deadline are then cleared first.
    if (item && item->IsTopLevelFolder()) return;
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
}

void CRecoveryCheckCommand::SetReconciling(CCommandContext& context) {
    // After a reconcile completed at 5000, a request at 5600 is absorbed because 8600 is still
    // ahead. A command in RECOVERY_CHECKED does become a reconcile, but still waits out its 180 s.
    const bool quiet = m_CheckState == RECOVERY_RECONCILED && m_LastCheckTime != 0 &&
                       m_LastCheckTime + RECONCILE_QUIET_PERIOD > Now();
    if (m_CheckState != RECOVERY_FORCED && !quiet) m_CheckState = RECOVERY_RECONCILE;
    Scheduler(context).SetEpsilonDelay(this);
}

void CRecoveryCheckCommand::RequestRecovery(CUpdateEngine* engine, long long itemId) {
    CUpdateScheduler& scheduler = engine->UpdateScheduler();
    if (CRecoveryCheckCommand* command = FindCheck(engine, itemId)) {
        command->m_CheckState = RECOVERY_FORCED;
        // This lifts the 300 s wait of a reconcile that has not been sent yet, while the deadline
        // of a tree in flight is kept.
        if (command->m_ResponseMsgId == 0) command->m_WaitUntil = 0;
        scheduler.SetEpsilonDelay(command);
        VLOG(3, "Sync set force recovery check: ID " << itemId);
        scheduler.Process(command, true);
        return;
    }
    scheduler.Process(new CRecoveryCheckCommand(itemId, RECOVERY_FORCED), true);
    VLOG(3, "Sync schedule forced recovery check: ID " << itemId);
}

// Only a new command gets the 300 s wait; a queued one keeps the wait it has, so repeated requests
// do not push the reconcile further away.
void CRecoveryCheckCommand::RequestReconcile(CUpdateEngine* engine, long long itemId) {
    CUpdateScheduler& scheduler = engine->UpdateScheduler();
    if (CRecoveryCheckCommand* command = FindCheck(engine, itemId)) {
        VLOG(3, "Sync set project reconcile req: ID " << itemId);
        CCommandContext context(engine, command);
        command->SetReconciling(context);
        scheduler.Process(command, true);
        return;
    }
    VLOG(3, "Sync schedule project reconcile: ID " << itemId);
    auto* command = new CRecoveryCheckCommand(itemId, RECOVERY_RECONCILE);
    // The postponement holds against the scheduler's first look (the scan wait).
    command->m_WaitUntil = Now() + RECONCILE_FIRST_DELAY;
    scheduler.Process(command, true);
}

}  // namespace velko::sync
