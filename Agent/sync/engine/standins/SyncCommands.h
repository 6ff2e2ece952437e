#pragma once
// Stand-ins of what the engine uses of the sync commands: the batch bookkeeping,
// the sync-sequence recovery, the client request document and the
// encrypted-content detector factory. Engine thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

// One batch operation of the service: receives the JSON result of each of its file operations.
class CBatchOperationRequest {
public:
    virtual ~CBatchOperationRequest() = default;
    virtual void NotifyFileCompleted(CUpdateEngine* engine, const std::string& json) = 0;
};

// The batch operations under way, by the message id of their file requests. The requests are
// not owned: a batch registers itself and unregisters before it goes. Engine thread only.
class CBatchOperationsManager {
public:
    // Replaces a request registered under the id; id 0 or a null request registers nothing.
    bool Register(uint32_t msgId, CBatchOperationRequest* request) {
        if (msgId == 0 || !request) return false;
        m_Requests[msgId] = request;
        return true;
    }
    void Unregister(uint32_t msgId) { m_Requests.erase(msgId); }
    size_t Count() const { return m_Requests.size(); }
    // Hands one result to the batch registered under the id: false when there is none (the
    // caller then answers the service itself).
    bool FileCompleted(CUpdateEngine* engine, uint32_t msgId, const std::string& json) {
        auto it = m_Requests.find(msgId);
        if (it == m_Requests.end()) return false;
        it->second->NotifyFileCompleted(engine, json);
        return true;
    }

private:
    std::map<uint32_t, CBatchOperationRequest*> m_Requests;
};

class CRecoverSyncSequenceCommand {
public:
    explicit CRecoverSyncSequenceCommand(CUpdateEngine* engine) : m_Engine(engine) {}
    // Re-subscribes the known projects, then ends the recovery (ClearSyncSequenceNumber, posted
    // to the engine thread so that the command is not destroyed inside its own call).
    void Process(int64_t number);

private:
    CUpdateEngine* m_Engine;
};

// Throws the account's project list copy in the configuration folder away (the project folder
// manager reads it for recovery).
void DiscardProjectListCopy(const std::string& configurationFolder, const std::string& rcid);

}  // namespace velko::sync
