/*
 * Runs a command only while its item exists and is not disabled, and hands each answer to the
 * subclass. Both answer handlers first settle the base's shared state (retry count, message id,
 * deadline), then check that the item is still there, and only then call HandleCommit or
 * HandleError. ShouldPostpone and CheckParentValid are checks for the subclass; when they hold it
 * back, they have already set the command's next step.
 */
#include "Agent/sync/engine/AgentItemCommand.h"

#include "Agent/sync/engine/RequestTexts.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

void CAgentItemCommand::Execute(CCommandContext& context) {
    try {
        CSyncItem* item = context.SafeItem();
        if (!item || (item->flags() & FLAG_DISABLED)) {
            Abort(context);
            return;
        }
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, Kind() << " execute: item ID " << m_ItemId << " failed: " << e.what());
        Finish(context);
    } catch (...) {
        VLOG(1, Kind() << " execute: item ID " << m_ItemId << " failed: exception: " << CaughtException());
        Finish(context);
    }
}

void CAgentItemCommand::ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) {
    VLOG(3, "Sync commit response for " << Kind() << " item ID " << m_ItemId << " retry " << m_RetryCount << ": "
                                        << LoggableResponse(body));
    m_RetryCount = 0;
    // Cleared before HandleCommit, so an id or a postponement that the handler sets is not wiped
    // afterwards.
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    if (context.SafeItem()) HandleCommit(msgId, context, body);
    else Finish(context);
}

void CAgentItemCommand::ProcessErrorResponse(CCommandContext& context, const std::string& body) {
    ++m_RetryCount;
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    VLOG(3, "Sync error response for " << Kind() << " item ID " << m_ItemId << " retry " << m_RetryCount << ": "
                                       << LoggableResponse(body));
    if (!context.SafeItem()) {
        Finish(context);
        return;
    }
    // The subclass gets the body as well, because the code alone drops the rest of the answer.
    HandleError(context, ParseErrorCode(body), body);
}

bool CAgentItemCommand::ShouldPostpone(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (!item) return false;
    CSyncItemPtr other = context.m_UpdateEngine->ItemsDb().GetWaitsForItem(*item);
    if (!other) return false;
    VLOG(3, "Sync: waits for item " << other->Dump());
    // Looks again at intervals while connected; when disconnected it parks until NotifyConnected.
    if (IsConnected(context)) Scheduler(context).SetDelay(this, WAIT_UPDATE_COMMAND_DELAY);
    else Scheduler(context).SetInfiniteDelay(this);
    return true;
}

bool CAgentItemCommand::CheckParentValid(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    if (item && context.m_UpdateEngine->ItemsDb().IsParentValid(*item)) return true;
    Finish(context);
    return false;
}

}  // namespace velko::sync
