/*
 * Sends a local program's lock or unlock of a synced file to the service and returns the outcome
 * to whoever asked. A static request call finds the item by path, then joins a queued command of
 * the same kind or hands a new one to the scheduler. Execute sends the request unless a response
 * is still awaited, and the response handlers store the new lock state in a transaction before
 * they report success. The shared base holds the joined requests and a reported flag, so early
 * exits, disconnects and destruction can all answer without answering twice.
 */
#include "Agent/sync/commands/LockFileCommand.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Agent/sync/commands/LockUpdate.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

constexpr uint16_t kLockFileType = 185;
constexpr uint16_t kUnlockFileType = 186;

std::string ParamsText(const CLockCommandBase::Params& params) {
    std::string text;
    for (const auto& [key, value] : params) text += key + "=" + value + " ";
    return text;
}

// The queued command of that kind for the item, when there is one.
template <class Command>
Command* Queued(CUpdateEngine* engine, long long itemId, const char* kind) {
    // The cast is unchecked: kind must be the string that Command's own Kind() returns, or the
    // pointer would be used as the wrong class. A null result stays null.
    return static_cast<Command*>(engine->UpdateScheduler().FindCommand(itemId, kind));
}

}  // namespace

// --- shared --------------------------------------------------------------------------------------

CLockCommandBase::CLockCommandBase(CUpdateEngine* engine, int64_t itemId, const Params& params)
    : CAgentCommand(itemId), m_Engine(engine), m_Client(engine->CoreClient()), m_Requests{params} {}

CLockCommandBase::~CLockCommandBase() {
    // Dropped without an answer of its own: its answer timed out or the engine stopped.
    if (!m_Reported) Notify(LOCK_RESULT_FAILED);
}

// The flag is set before the client is called, and even when there is no client, so the destructor
// does not add a "failed" to a result already given.
void CLockCommandBase::Notify(ELockRequestResult result) {
    m_Reported = true;
    if (!m_Client) return;
    for (const Params& params : m_Requests) m_Client->NotifyLockRequestResult(params, result);
}

// A second call sends nothing but still finishes the command, so a path that fails after reporting
// may call it again.
void CLockCommandBase::Report(CCommandContext& context, ELockRequestResult result) {
    if (!m_Reported) Notify(result);
    Finish(context);
}

// --- lock ----------------------------------------------------------------------------------------

CLockFileCommand::CLockFileCommand(CUpdateEngine* engine, int64_t itemId, long expires, const std::string& lockType,
                                   const std::string& details, const Params& params)
    : CLockCommandBase(engine, itemId, params), m_Expires(expires), m_LockType(lockType), m_Details(details) {}

// Without an item there is no command whose destructor could answer, so the failure is sent from
// here. Otherwise the result comes later, through the command.
void CLockFileCommand::RequestLockFile(CUpdateEngine* engine, const std::string& path, const std::string& lockType,
                                       const std::string& details, long expires, const Params& params) {
    CSyncItemPtr item = engine->PathCache().FindItem(path);
    if (!item) {
        VLOG(4, "RequestLockFile: item not found for path " << path << " ctx " << ParamsText(params));
        if (engine->CoreClient()) engine->CoreClient()->NotifyLockRequestResult(params, LOCK_RESULT_FAILED);
        return;
    }
    if (auto* queued = Queued<CLockFileCommand>(engine, item->id(), LOCK_FILE_COMMAND)) {
        // The queued command's parameters stay; this request gets its result.
        queued->Join(params);
        engine->UpdateScheduler().Process(queued, true);
        return;
    }
    engine->UpdateScheduler().Process(new CLockFileCommand(engine, item->id(), expires, lockType, details, params),
                                      true);
}

// An exception while sending becomes a "failed" result and ends the command; it does not reach the
// scheduler.
void CLockFileCommand::Execute(CCommandContext& context) {
    try {
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, "Sync Execute Lock " << m_ItemId << ": exception " << e.what());
        Report(context, LOCK_RESULT_FAILED);
    }
}

// Each precondition has its own result and ends the command; being offline is not waited out. The
// lut is required because the request carries it.
void CLockFileCommand::SendCommand(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (!item) {
        Report(context, LOCK_RESULT_ITEM_GONE);
        return;
    }
    if (!item->has_srv_file_id() || !item->has_srv_lut()) {
        Report(context, LOCK_RESULT_NOT_ON_SERVER);
        return;
    }
    if (!IsConnected(context)) {
        Report(context, LOCK_RESULT_FAILED);
        return;
    }
    VLOG(3, "Sync Request Lock File: " << item->Dump());
    Params request{{"projectid", m_Engine->PathCache().ProjectIdForItem(item)},
                   {"fileid", item->srv_file_id()},
                   {"lut", item->srv_lut()}};
    // Optional parameters are left out when unset, an expiry of 0 included, rather than sent
    // empty.
    if (m_Expires != 0) request["expires"] = std::to_string(m_Expires);
    if (!m_LockType.empty()) request["locktype"] = m_LockType;
    if (!m_Details.empty()) request["details"] = m_Details;
    SendRequest(context, kLockFileType, "cl_sync_lock_file", request);
}

void CLockFileCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    VLOG(3, "Sync process lock response: " << LoggableResponse(body));
    // Both waiting fields are cleared first, so that no exit below leaves the command waiting for
    // a response it already has.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    CSyncItem* item = context.SafeItem();
    // The item is fetched again because it may have gone since the request was sent. Without it
    // there is no place to record the lock, so the result is "failed" although the service agreed.
    if (!item) {
        VLOG(4, "Ignore lock response, item not found");
        Report(context, LOCK_RESULT_FAILED);
        return;
    }
    Params response;
    ParseResponse(response, body);
    auto lockId = response.find("lockid");
    long long id = 0;
    char* end = nullptr;
    if (lockId != response.end()) {
        // strtoll reports overflow only through errno and never resets it, so an older error would
        // otherwise be taken for a bad id.
        errno = 0;
        id = std::strtoll(lockId->second.c_str(), &end, 10);
    }
    // The order matters: without a lockid, end is still null and the iterator must not be
    // dereferenced, and the first test stops there. Then overflow, text without leading digits and
    // trailing characters are refused: "42" gives 42, while "42a" stops at the "a" and fails.
    if (lockId == response.end() || errno != 0 || end == lockId->second.c_str() || *end != '\0') {
        VLOG(4, "Lock response ignored, no lockid");
        Report(context, LOCK_RESULT_FAILED);
        return;
    }
    const CSyncConfigPtr config = m_Engine->Config();
    {
        // The block closes the transaction before the report, so "done" is told only for a lock
        // that is stored. If LockFile throws, the uncommitted transaction is rolled back.
        sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
        CLockUpdate(m_Engine).LockFile(*item, false, id, config->UserId(), config->Username(), platform::UnixNow(),
                                       m_LockType, m_Details, m_Expires);
        transaction.commit();
    }
    Report(context, LOCK_RESULT_DONE);
}

void CLockFileCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    VLOG(3, "Sync process lock error response: " << LoggableResponse(body));
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    // The codes below are compared as pointers, not as text, so ParseErrorResponse has to return
    // the RESPONSE_ constants themselves.
    const char* code = ParseErrorResponse(body);
    Report(context, code == RESPONSE_REJECTED ? LOCK_RESULT_REJECTED
                    : code == RESPONSE_EXISTS ? LOCK_RESULT_EXISTS
                                              : LOCK_RESULT_FAILED);
}

// A lost connection ends the lock attempt; it is not kept for the next connection, and the caller
// has to ask again.
void CLockFileCommand::NotifyDisconnected(CCommandContext& context) {
    CAgentCommand::NotifyDisconnected(context);
    Report(context, LOCK_RESULT_FAILED);
}

// --- unlock --------------------------------------------------------------------------------------

CUnlockFileCommand::CUnlockFileCommand(CUpdateEngine* engine, int64_t itemId, const Params& params)
    : CLockCommandBase(engine, itemId, params) {}

// The item is looked up first, so an unknown path is answered at once with nothing queued. The
// command gets only the item's id; the state is read when SendCommand runs.
void CUnlockFileCommand::RequestUnlockFile(CUpdateEngine* engine, const std::string& path, const Params& params) {
    CSyncItemPtr item = engine->PathCache().FindItem(path);
    if (!item) {
        VLOG(4, "RequestUnlockFile: item not found for path " << path << " ctx " << ParamsText(params));
        if (engine->CoreClient()) engine->CoreClient()->NotifyLockRequestResult(params, LOCK_RESULT_FAILED);
        return;
    }
    // A modification not reported yet must be known before the unlock decides to wait for it.
    engine->ProjectFolders().UpdateItem(path);
    if (auto* queued = Queued<CUnlockFileCommand>(engine, item->id(), UNLOCK_FILE_COMMAND)) {
        queued->Join(params);
        engine->UpdateScheduler().Process(queued, true);
        return;
    }
    engine->UpdateScheduler().Process(new CUnlockFileCommand(engine, item->id(), params), true);
}

// Called where an unlock ends without releasing the lock, so that no pending bit outlives the
// command that set it. Without an item there is nothing to clear.
void CUnlockFileCommand::ClearPending(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (!item) return;
    sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
    CLockUpdate(m_Engine).SetPendingUnlockCommand(*item, false);
    transaction.commit();
}

void CUnlockFileCommand::Execute(CCommandContext& context) {
    try {
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, "Sync Execute UnLock " << m_ItemId << ": exception " << e.what());
        // The result goes out before the clean-up, so the caller is answered even when the
        // database write fails. That write has its own try block because a second exception would
        // otherwise leave Execute.
        Report(context, LOCK_RESULT_FAILED);
        try {
            ClearPending(context);
        } catch (const std::exception& inner) {
            VLOG(1, "Sync Execute UnLock " << m_ItemId << ": pending bit not cleared: " << inner.what());
        }
    }
}

void CUnlockFileCommand::SendCommand(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (!item) {
        Report(context, LOCK_RESULT_ITEM_GONE);
        return;
    }
    // An unlock needs the stored lock id where a lock needs the lut. Without one there is nothing
    // to name to the service, and a pending bit from an earlier round is dropped.
    if (!item->has_srv_file_id() || !item->has_lock_id()) {
        Report(context, LOCK_RESULT_NOT_ON_SERVER);
        ClearPending(context);
        return;
    }
    if (!IsConnected(context)) {
        Report(context, LOCK_RESULT_FAILED);
        ClearPending(context);
        return;
    }
    // Only this user's own lock on a locally modified file is held back. Nothing is reported here,
    // so the command stays queued and further unlock requests can join it. If the file is still
    // modified after 300 seconds, the same branch sets the bit and waits again; once the status
    // has changed, the request goes out.
    if (item->status() == AgentDirty && m_Engine->ItemsDb().IsLockedByMe(*item)) {
        VLOG(4, "Sync postpone unlock request, file is still modified: " << item->Dump());
        {
            sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
            CLockUpdate(m_Engine).SetPendingUnlockCommand(*item, true);
            transaction.commit();
        }
        Scheduler(context).SetDelay(this, MODIFIED_UNLOCK_DELAY);
        return;
    }
    VLOG(3, "Sync Request Unlock File: " << item->Dump());
    Params request{{"projectid", m_Engine->PathCache().ProjectIdForItem(item)},
                   {"fileid", item->srv_file_id()},
                   {"lockid", std::to_string(item->lock_id())}};
    SendRequest(context, kUnlockFileType, "cl_sync_unlock_file", request);
}

void CUnlockFileCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) {
    VLOG(3, "Sync process unlock response: " << LoggableResponse(body));
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    CSyncItem* item = context.SafeItem();
    if (!item) {
        VLOG(4, "Ignore unlock response, item not found");
        Report(context, LOCK_RESULT_FAILED);
        return;
    }
    {
        sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
        CLockUpdate(m_Engine).UnlockFile(*item, false);
        transaction.commit();
    }
    // Reached only after the commit, so a caller told "done" finds the lock already removed from
    // the item's stored state.
    Report(context, LOCK_RESULT_DONE);
}

void CUnlockFileCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    VLOG(3, "Sync process unlock error response: " << LoggableResponse(body));
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    CSyncItem* item = context.SafeItem();
    // This case counts as success even when the item is gone, unlike a commit response, which
    // reports "failed" without an item.
    if (ParseErrorResponse(body) == RESPONSE_NOT_FOUND) {
        // The service holds no such lock: released as far as anyone can tell.
        if (item) {
            sqlite3x::sqlite3_transaction transaction(m_Engine->SyncDb());
            CLockUpdate(m_Engine).UnlockFile(*item, false);
            transaction.commit();
        }
        Report(context, LOCK_RESULT_DONE);
        return;
    }
    // After any other error the local lock stays as it was; only the wish to release it is
    // dropped.
    ClearPending(context);
    Report(context, LOCK_RESULT_FAILED);
}

// No result is sent from here; if none has gone out by the time the command is destroyed, the base
// destructor answers "failed".
void CUnlockFileCommand::Abort(CCommandContext& context) {
    ClearPending(context);
    CAgentCommand::Abort(context);
}

// A postponed unlock ends here too, which is why the pending bit is cleared along with the report.
void CUnlockFileCommand::NotifyDisconnected(CCommandContext& context) {
    CAgentCommand::NotifyDisconnected(context);
    Report(context, LOCK_RESULT_FAILED);
    ClearPending(context);
}

}  // namespace velko::sync
