/*
 * Keeps asking the service for a sync reset while the "reset" property is set. Execute sends
 * unless a reply is still awaited; acceptance clears the mark and finishes, while an error reply
 * schedules another try.
 */
#include "Agent/sync/commands/ResetUpdateCommand.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/text/LogText.h"

namespace velko::sync {

void CResetUpdateCommand::Execute(CCommandContext& context) {
    try {
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (...) {
        VLOG(1, "Sync Execute Reset: exception: " << CaughtException());
        // Exceptions do not raise the count here; error replies do. With counts 0 to 5 it retries,
        // at 6 it ends.
        if (m_RetryCount < MAX_ERROR_REPLIES) Scheduler(context).SetDelay(this, RETRY_DELAY);
        else Finish(context);
    }
}

void CResetUpdateCommand::SendCommand(CCommandContext& context) {
    // Read on each send, so a mark cleared in the meantime ends the command without a request.
    if (context.m_UpdateEngine->PropertiesDb().Get<long long>("reset", 0) == 0) {
        Finish(context);
        return;
    }
    if (CanSendRequest(context)) SendRequest(context, kRequestType, "cl_sync_req_reset", {});
}

void CResetUpdateCommand::ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string&) {
    m_RetryCount = 0;
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    // Cleared before Finish, so the command does not end normally with the mark still set.
    context.m_UpdateEngine->PropertiesDb().SetNeedSyncReset(false);
    Finish(context);
}

void CResetUpdateCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    ++m_RetryCount;
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    VLOG(1, "Sync reset request failed: " << LogText(body));
    Scheduler(context).SetDelay(this, RETRY_DELAY);
}

}  // namespace velko::sync
