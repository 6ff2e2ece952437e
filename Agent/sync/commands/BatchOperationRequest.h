#pragma once
// A batch operation of the service (message 238) and the engine's register of the batches under
// way. Every file operation of a batch ends with a small JSON result instead of its own reply;
// the batch gathers them and sends them back in groups as one "cl_batch_reply" (239) under the
// batch's message id. Engine thread only.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CUpdateEngine;

// Scheduled like a command. The batch's own work (reading the message, running its
// operations) is not done here: the request only collects and flushes the results.
class CBatchOperationRequest : public CCommand {
public:
    static constexpr char BATCH_OPERATION_REQUEST[] = "BatchOperation";
    static constexpr uint16_t BATCH_REPLY_MESSAGE = 239;
    // More pending results than this are sent without being forced.
    static constexpr size_t FLUSH_THRESHOLD = 20;
    // The status once an operation failed because the LAN peer connection was lost.
    static constexpr int32_t STATUS_DISCONNECTED = 4;

    explicit CBatchOperationRequest(uint32_t msgId = 0) : m_MsgId(msgId) {}

    const char* Kind() const override { return BATCH_OPERATION_REQUEST; }
    // Waits for its results; nothing is due on its own.
    void Execute(CCommandContext& context) override;
    // Sends what is pending, then finishes.
    void Abort(CCommandContext& context) override;

    // One operation of the batch has finished with this result text.
    virtual void NotifyFileCompleted(CUpdateEngine* engine, const std::string& result);
    // Sends the pending results as one reply when more than FLUSH_THRESHOLD gathered, or when
    // forced and there is at least one.
    void CheckFlushReplies(CUpdateEngine* engine, bool force);

    uint32_t MsgId() const { return m_MsgId; }
    int32_t Status() const { return m_Status; }
    int32_t Completed() const { return m_Completed; }
    size_t PendingCount() const { return m_Pending.size(); }
    // The batch's processing wants another run as soon as the current result is handled.
    void SetReschedule() { m_Reschedule = true; }

    void InternalDump(CInternalDump& dump) const override;

private:
    uint32_t m_MsgId;
    int32_t m_Status = 0;
    int32_t m_Completed = 0;
    bool m_Reschedule = false;
    std::vector<std::string> m_Pending;
};

// The batch operations under way, by the message id of their file requests. The requests are
// not owned: a batch registers itself and unregisters before it goes.
class CBatchOperationsManager {
public:
    // Replaces a request registered under the id; id 0 or a null request registers nothing.
    bool Register(uint32_t msgId, CBatchOperationRequest* request);
    void Unregister(uint32_t msgId) { m_Requests.erase(msgId); }
    size_t Count() const { return m_Requests.size(); }
    // Hands one result to the batch registered under exactly that id: false when there is none.
    bool FileCompleted(CUpdateEngine* engine, uint32_t msgId, const std::string& result);

private:
    std::map<uint32_t, CBatchOperationRequest*> m_Requests;
};

}  // namespace velko::sync
