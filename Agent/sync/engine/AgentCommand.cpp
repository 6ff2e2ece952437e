/*
 * Sends a command's request and tracks its answer through two shared fields, m_ResponseMsgId and
 * m_WaitUntil, which the scheduler's wake-ups keep coming back to. Execute asks
 * CheckWaitingResponse first and lets the subclass send only when that allows it; both SendRequest
 * overloads end in SendBody, which records the id and the deadline. An error answer passes through
 * ParseErrorCode and ProcessGeneralErrorResponse, which turn its code and the retry count into a
 * delay, a postponement, a reject or the end of the command. Both fields must be cleared before an
 * error is settled, since a left-over id would make a postponement read as an answer's deadline.
 */
#include "Agent/sync/engine/AgentCommand.h"

#include <algorithm>

#include "Agent/sync/commands/RecoveryCheckCommand.h"
#include "Agent/sync/commands/RebuildProjectCommand.h"
#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/ProjectManager.h"
#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/ProjectListCopy.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/Loggable.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {
// The message that creates a project carries its password.
constexpr uint16_t kCreateProjectType = 164;
}  // namespace

CUpdateScheduler& CAgentCommand::Scheduler(CCommandContext& context) {
    return context.m_UpdateEngine->UpdateScheduler();
}

bool CAgentCommand::IsConnected(CCommandContext& context) { return Scheduler(context).m_Connected; }

void CAgentCommand::Finish(CCommandContext& context) { Scheduler(context).SetFinished(this); }

void CAgentCommand::Execute(CCommandContext& context) {
    try {
        // True means the check has already set the next fire time or finished the command, so
        // nothing may be sent after it.
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, Kind() << " execute failed: " << e.what());
        Finish(context);
    } catch (...) {
        VLOG(1, Kind() << " execute failed: exception: " << CaughtException());
        Finish(context);
    }
}

void CAgentCommand::Abort(CCommandContext& context) {
    // The answer is still handled when it comes.
    if (m_ResponseMsgId != 0 && context.SafeItem()) return;
    // An id can still be set here only when the item is gone. Clearing it means a late answer no
    // longer finds this command by ResponseMsgId.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
}

void CAgentCommand::NotifyConnected(CCommandContext& context) {
    // With an id set, m_WaitUntil is the answer's deadline and must stay: a 0 there would read as
    // a timeout at the next check, because 0 <= now.
    if (m_ResponseMsgId == 0) m_WaitUntil = 0;
    Scheduler(context).SetEpsilonDelay(this);
}

void CAgentCommand::NotifyDisconnected(CCommandContext&) {
    m_ResponseMsgId = 0;
    // A running postponement is dropped too, as it shares this field with the deadline.
    m_WaitUntil = 0;
}

bool CAgentCommand::CanSendRequest(CCommandContext& context) {
    CUpdateScheduler& scheduler = Scheduler(context);
    // The connection is tested first, so a disconnected command does not reach WaitPendingRequests
    // and its item takes no place in the waiting list.
    if (!scheduler.m_Connected || scheduler.WaitPendingRequests(m_ItemId)) {
        scheduler.SetInfiniteDelay(this);
        return false;
    }
    return true;
}

bool CAgentCommand::SendRequest(CCommandContext& context, uint16_t msgType, const char* name,
                                const std::map<std::string, std::string>& params) {
    // The log works on a copy, because the request generated below still needs the password in
    // params.
    std::map<std::string, std::string> logged = params;
    if (msgType == kCreateProjectType) logged.erase("password");
    if (!IsConnected(context)) {
        VLOG(4, "Sync request postponed - disconnected: " << name << " " << LoggableParams(logged));
        // Parked without an end; NotifyConnected makes the command due again.
        Scheduler(context).SetInfiniteDelay(this);
        return false;
    }
    VLOG(3, "Sync send request: " << name << " ID " << m_ItemId << " " << LoggableParams(logged));
    SendBody(context, msgType, GenerateRequestXml(name, params));
    return true;
}

bool CAgentCommand::SendRequest(CCommandContext& context, uint16_t msgType, const std::string& body) {
    if (!IsConnected(context)) {
        VLOG(4, "Sync request not sent - disconnected: " << LoggableJsonText(body));
        Scheduler(context).SetInfiniteDelay(this);
        return false;
    }
    // Online requests may carry passwords: never in the log.
    VLOG(4, "Sync send request: ID " << m_ItemId << " " << LoggableJsonText(body));
    SendBody(context, msgType, body);
    return true;
}

void CAgentCommand::SendBody(CCommandContext& context, uint16_t msgType, const std::string& body) {
    // The id has to be in the field before NoteResponseId, which is given only the command.
    m_ResponseMsgId = context.m_UpdateEngine->SendAwaitedRequest(msgType, body);
    Scheduler(context).NoteResponseId(this);
    // Deadline and fire time use the same span, so the wake-up comes when the answer is overdue
    // and CheckWaitingResponse then finds m_WaitUntil <= now.
    m_WaitUntil = platform::Clock().Now() + RESPONSE_TIMEOUT;
    Scheduler(context).SetDelay(this, RESPONSE_TIMEOUT);
}

// Tells three states apart, in this order: an id means an answer is awaited, a time without an id
// is a postponement, and with neither the item's other commands are looked at. The id must be
// tested first because it decides what m_WaitUntil means.
bool CAgentCommand::CheckWaitingResponse(CCommandContext& context) {
    CUpdateScheduler& scheduler = Scheduler(context);
    const double now = platform::Clock().Now();
    if (m_ResponseMsgId != 0) {
        if (m_WaitUntil <= now) {
            VLOG(4, "Sync " << Kind() << " item ID " << m_ItemId << " timeout: msg ID " << m_ResponseMsgId);
            // A timeout ends the command instead of sending again, and m_RetryCount is not raised
            // for it.
            m_ResponseMsgId = 0;
            m_WaitUntil = 0;
            Finish(context);
            return true;
        }
        // Never sleeps past the deadline: with 30 s left the next look is in 0.5 s, with 0.2 s
        // left in 0.2 s.
        scheduler.SetDelay(this, std::min(WAITING_RECHECK, m_WaitUntil - now));
        return true;
    }
    if (m_WaitUntil != 0) {
        if (m_WaitUntil > now) {
            scheduler.SetDelay(this, m_WaitUntil - now);
            return true;
        }
        m_WaitUntil = 0;
        return false;
    }
    // The command has no id of its own at this point, so a pending answer found here belongs to
    // another command of the item.
    if (scheduler.HasPendingResponse(m_ItemId)) {
        VLOG(4, "Sync " << Kind() << " item ID " << m_ItemId << " postponed: wait response of other command");
        scheduler.SetDelay(this, PENDING_RESPONSE_DELAY);
        return true;
    }
    return false;
}

// Looks at the time without the message id, so it may be called only while no answer is awaited;
// otherwise a deadline would pass for a postponement.
bool CAgentCommand::CheckPostponed(CCommandContext& context) {
    if (m_WaitUntil == 0) return false;
    const double left = m_WaitUntil - platform::Clock().Now();
    if (left > 0) {
        VLOG(4, "Sync " << Kind() << " item ID " << m_ItemId << " delay processing: " << left << "s");
        Scheduler(context).SetDelay(this, left);
        return true;
    }
    m_WaitUntil = 0;
    return false;
}

// SetDelay alone could be overridden by anything that makes the command due earlier. The end time
// kept in m_WaitUntil is what lets the next check put the command back.
void CAgentCommand::PostponeProcessing(CUpdateScheduler& scheduler, double seconds) {
    VLOG(4, "Sync " << Kind() << " item ID " << m_ItemId << " delay processing: " << seconds << "s");
    m_WaitUntil = platform::Clock().Now() + seconds;
    scheduler.SetDelay(this, seconds);
}

const char* CAgentCommand::ParseErrorCode(const std::string& body) {
    bool known = true;
    const char* code = ParseErrorResponse(body, &known);
    // Written on each call, so the flag describes the latest answer only.
    // ProcessGeneralErrorResponse needs it to tell an unknown code from a real INVALID_PARAMETER.
    m_UnknownErrorCode = !known;
    return code;
}

// Codes are compared by address, so code must be one of the RESPONSE_ constants, as ParseErrorCode
// returns them; equal text from elsewhere would match nothing. True means the next step is already
// set and the subclass has nothing left to do.
bool CAgentCommand::ProcessGeneralErrorResponse(CCommandContext& context, const char* code) {
    CUpdateScheduler& scheduler = Scheduler(context);
    CSyncItem* item = context.SafeItem();
    const int32_t retry = m_RetryCount;
    if (code == RESPONSE_EXISTS) {
        // A top folder or an item in conflict: the subclass knows what the name clash means.
        if (!item || (item->IsFolder() && item->parent_id() == 0) || (item->flags() & FLAG_CONFLICT)) return false;
        VLOG(1, Kind() << ": " << item->Dump() << ": item already exists error, postpone 15 min");
        PostponeProcessing(scheduler, ITEM_EXISTS_DELAY);
        return true;
    }
    if (code == RESPONSE_REJECTED) {
        ProcessRejected(context);
        return true;
    }
    if (code == RESPONSE_INVALID_CONTEXT) {
        // The first nine errors set a plain delay, which an earlier wake-up can cut short; from
        // the tenth on the wait is a postponement and holds.
        if (retry >= 10) PostponeProcessing(scheduler, PARENT_DELETED_DELAY);
        else scheduler.SetDelay(this, PARENT_DELETED_DELAY);
        // Asks at errors 10, 20, 30 and so on, not at each one after the tenth.
        if (retry > 0 && retry % 10 == 0 && item) AskForRebuild(context, *item);
        return true;
    }
    if (code == RESPONSE_PARENT_DELETED) {
        if (retry >= 3) PostponeProcessing(scheduler, PARENT_DELETED_DELAY);
        else scheduler.SetDelay(this, PARENT_DELETED_DELAY);
        // Errors 3, 6 and 9 ask for a recovery; 4 and 5 only wait.
        if (retry > 0 && retry % 3 == 0 && item) AskForRecovery(context, *item);
        return true;
    }
    if (code == RESPONSE_LOCKED) {
        scheduler.SetInfiniteDelay(this);
        return true;
    }
    if (code == RESPONSE_PERMISSION_NOT_ALLOWED) {
        VLOG(4, "Permissions denied for " << (item ? item->Dump() : std::string("item ID ") + std::to_string(m_ItemId)));
        Finish(context);
        return true;
    }
    // A code of a newer service reads as INVALID_PARAMETER, but nothing says the request was
    // wrong: it backs off like TRY_LATER instead of waiting five hours.
    if (code == RESPONSE_TRY_LATER || (code == RESPONSE_INVALID_PARAMETER && m_UnknownErrorCode)) {
        // Grows by a minute per error and stops at ten: the 5th waits 300 s, the 12th 600 s.
        PostponeProcessing(scheduler, std::min(retry, 10) * TRY_LATER_STEP);
        return true;
    }
    if (code == RESPONSE_OUT_OF_QUOTA) {
        if (item) context.m_UpdateEngine->ProjectManager().SetProjectOutOfQuota(item, true);
        // A plain delay, so the command can still be made due earlier.
        scheduler.SetDelay(this, OUT_OF_QUOTA_DELAY);
        return true;
    }
    if (code == RESPONSE_INVALID_PARAMETER) {
        // Unknown codes were taken by the TRY_LATER branch above, so this long wait is only for an
        // INVALID_PARAMETER the service really sent. The order of the two branches matters.
        scheduler.SetDelay(this, RETRY_INVALID_PARAMETER);
        return true;
    }
    return false;
}

void CAgentCommand::AskForRebuild(CCommandContext& context, CSyncItem& item) {
    std::string reason =
        "Too many INVALID_CONTEXT rejects (" + std::to_string(m_RetryCount) + ") for item " + std::to_string(item.id());
    if (item.has_srv_file_id() && !item.srv_file_id().empty()) reason += " fileid " + item.srv_file_id();
    CUpdateEngine* engine = context.m_UpdateEngine;
    // A repair of the item's project, not a rebuild of the whole database.
    CRebuildProjectCommand::Process(engine, false, engine->PathCache().ProjectIdForItem(&item), reason);
}

void CAgentCommand::AskForRecovery(CCommandContext& context, CSyncItem& item) {
    CUpdateEngine* engine = context.m_UpdateEngine;
    // The check is asked for the item's root folder, not for the item; when no root is found,
    // nothing is requested.
    CSyncItemPtr root = engine->PathCache().FindRootFolderForItem(&item);
    if (root) CRecoveryCheckCommand::RequestRecovery(engine, root->id());
}

void CAgentCommand::ProcessRejected(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    VLOG(4, "ProcessRejected: " << Kind() << " retry-count " << m_RetryCount << ": "
                                << (item ? item->Dump() : std::string("<no item>")));
    if (!item) {
        Finish(context);
        return;
    }
    // With these statuses the command ends without marking the item as rejected.
    switch (item->status()) {
        case AgentObsolete:
        case PendingDelete:
            Abort(context);
            Finish(context);
            return;
        case InSync:
            Finish(context);
            return;
        default:
            break;
    }
    CItemsDb& items = context.m_UpdateEngine->ItemsDb();
    if (m_RetryCount >= HARD_REJECT_RETRIES) {
        items.MarkRejected(item);
        Finish(context);
        return;
    }
    items.MarkSoftRejected(item);
    // The count is below HARD_REJECT_RETRIES here, so each soft reject waits one step longer than
    // the one before.
    Scheduler(context).SetDelay(this, std::min(m_RetryCount, HARD_REJECT_RETRIES) * ITEM_REJECTED_DELAY);
}

}  // namespace velko::sync
