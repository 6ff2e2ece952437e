#include "Agent/sync/engine/AgentCommand.h"

#include <algorithm>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ListSnapshot.h"
#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

CUpdateScheduler& CAgentCommand::Scheduler(CCommandContext& context) {
    return context.m_UpdateEngine->UpdateScheduler();
}

bool CAgentCommand::IsConnected(CCommandContext& context) { return Scheduler(context).m_Connected; }

void CAgentCommand::Finish(CCommandContext& context) { Scheduler(context).SetFinished(this); }

void CAgentCommand::Execute(CCommandContext& context) {
    try {
        if (!CheckWaitingResponse(context)) SendCommand(context);
    } catch (const std::exception& e) {
        VLOG(1, Kind() << " execute failed: " << e.what());
        Finish(context);
    } catch (...) {
        VLOG(1, Kind() << " execute failed: exception");
        Finish(context);
    }
}

void CAgentCommand::Abort(CCommandContext& context) {
    // The answer is still handled when it comes.
    if (m_ResponseMsgId != 0 && context.SafeItem()) return;
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
    Finish(context);
}

void CAgentCommand::NotifyConnected(CCommandContext& context) {
    if (m_ResponseMsgId == 0) m_WaitUntil = 0;
    Scheduler(context).SetEpsilonDelay(this);
}

void CAgentCommand::NotifyDisconnected(CCommandContext&) {
    m_ResponseMsgId = 0;
    m_WaitUntil = 0;
}

bool CAgentCommand::CanSendRequest(CCommandContext& context) {
    CUpdateScheduler& scheduler = Scheduler(context);
    if (!scheduler.m_Connected || scheduler.WaitPendingRequests(m_ItemId)) {
        scheduler.SetInfiniteDelay(this);
        return false;
    }
    return true;
}

bool CAgentCommand::SendRequest(CCommandContext& context, uint16_t msgType, const std::string& body) {
    CUpdateScheduler& scheduler = Scheduler(context);
    if (!scheduler.m_Connected) {
        VLOG(4, "Sync request not sent - disconnected: " << LoggableJsonText(body));
        scheduler.SetInfiniteDelay(this);
        return false;
    }
    // Online requests may carry passwords: never in the log.
    VLOG(4, "Sync send request: ID " << m_ItemId << " " << LoggableJsonText(body));
    CUpdateEngine* engine = context.m_UpdateEngine;
    engine->AddPendingRequest();
    CTwoWaySyncCoreClient* client = engine->CoreClient();
    m_ResponseMsgId = client ? client->SendRequest(msgType, body.data(), uint32_t(body.size()), 0) : 0;
    m_WaitUntil = platform::Clock().Now() + RESPONSE_TIMEOUT;
    scheduler.SetDelay(this, RESPONSE_TIMEOUT);
    return true;
}

bool CAgentCommand::CheckWaitingResponse(CCommandContext& context) {
    CUpdateScheduler& scheduler = Scheduler(context);
    const double now = platform::Clock().Now();
    if (m_ResponseMsgId != 0) {
        if (m_WaitUntil <= now) {
            VLOG(4, "Sync " << Kind() << " item ID " << m_ItemId << " timeout: msg ID " << m_ResponseMsgId);
            m_ResponseMsgId = 0;
            m_WaitUntil = 0;
            Finish(context);
            return true;
        }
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
    if (scheduler.HasPendingResponse(m_ItemId)) {
        VLOG(4, "Sync " << Kind() << " item ID " << m_ItemId << " postponed: wait response of other command");
        scheduler.SetDelay(this, PENDING_RESPONSE_DELAY);
        return true;
    }
    return false;
}

}  // namespace velko::sync
