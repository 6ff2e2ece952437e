/*
 * Collects the result texts of a batch's file operations and sends them on as one JSON array under
 * the batch's message id. The manager finds the batch by id and hands it the text; the batch
 * counts and queues it, sends the queue once it is long enough, and then asks the scheduler for
 * another run if one was wanted. An abort sends the rest before the command is marked finished.
 */
#include "Agent/sync/commands/BatchOperationRequest.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

void CBatchOperationRequest::Execute(CCommandContext& context) {
    context.m_UpdateEngine->UpdateScheduler().SetInfiniteDelay(this);
}

void CBatchOperationRequest::Abort(CCommandContext& context) {
    CheckFlushReplies(context.m_UpdateEngine, true);
    context.m_UpdateEngine->UpdateScheduler().SetFinished(this);
}

void CBatchOperationRequest::NotifyFileCompleted(CUpdateEngine* engine, const std::string& result) {
    // The peer is gone: the service learns it from the batch's status, not from a result.
    if (result.find("FSA_DISCONNECTED") != std::string::npos) {
        m_Status = STATUS_DISCONNECTED;
    } else {
        ++m_Completed;
        m_Pending.push_back(result);
    }
    CheckFlushReplies(engine, false);
    // The flag is cleared before the scheduler is called, so a SetReschedule made during that call
    // is kept for the next result.
    if (m_Reschedule) {
        m_Reschedule = false;
        CUpdateScheduler& scheduler = engine->UpdateScheduler();
        scheduler.SetEpsilonDelay(this);
        scheduler.PostprocessCommand(nullptr, this, platform::Clock().Now());
    }
}

void CBatchOperationRequest::CheckFlushReplies(CUpdateEngine* engine, bool force) {
    const size_t n = m_Pending.size();
    // With a threshold of 20 the 21st result triggers the send. A forced call on an empty queue
    // returns here, so no empty array goes out.
    if (!(n > FLUSH_THRESHOLD || (n > 0 && force))) return;
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i) body += ", ";
        // Inserted as it is, without quoting or escaping: each result must already be valid JSON
        // or the whole array will not parse.
        body += m_Pending[i];
    }
    body += "]";
    m_Pending.clear();
    VLOG(4, "Sync batch reply: id=" << m_MsgId << " results=" << n);
    if (CTwoWaySyncCoreClient* client = engine ? engine->CoreClient() : nullptr)
        client->SendClientMessage(BATCH_REPLY_MESSAGE, m_MsgId, body.data(), uint32_t(body.size()), 0);
}

void CBatchOperationRequest::InternalDump(CInternalDump& dump) const {
    CCommand::InternalDump(dump);
    dump.Dump("m_MsgId", m_MsgId);
    dump.Dump("m_Status", m_Status);
    dump.Dump("m_Completed", m_Completed);
    dump.Dump("m_Pending", int64_t(m_Pending.size()));
}

bool CBatchOperationsManager::Register(uint32_t msgId, CBatchOperationRequest* request) {
    if (msgId == 0 || !request) return false;
    m_Requests[msgId] = request;
    return true;
}

bool CBatchOperationsManager::FileCompleted(CUpdateEngine* engine, uint32_t msgId, const std::string& result) {
    auto it = m_Requests.find(msgId);
    if (it == m_Requests.end()) return false;
    it->second->NotifyFileCompleted(engine, result);
    return true;
}

}  // namespace velko::sync
