#pragma once
// Stand-ins of what the engine uses of the sync commands: the batch bookkeeping,
// the database rebuild request, the sync-sequence recovery, the client request document and the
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

class CRebuildProjectCommand {
public:
    // A rebuild of the project named by fileId, or of the whole database. Until single projects
    // can be rebuilt every request takes the full road: "rebuild-type" = "all" with the reason,
    // the engine halted, the agent told (SYNC_ERROR_DB_REBUILD), which initialises the engine
    // again; a second full rebuild within the hour only halts and reports
    // SYNC_ERROR_REPEATED_REBUILD_DB. Never throws.
    static void Process(CUpdateEngine* engine, bool full, const std::string& fileId, const std::string& reason);

    // Tests of the callers see the requests instead (null restores the rebuild).
    using Handler = std::function<void(CUpdateEngine*, bool, const std::string&, const std::string&)>;
    static void SetProcessForTests(Handler handler);

    // Queues a rebuild of one project from the server and marks it as recovering until the
    // rebuild ends (defined with the project folders' stand-ins).
    static void Start(CUpdateEngine* engine, const std::string& projectId, const std::string& path, bool full,
                      EFsType fsType, ESyncRootType rootType, bool isDefault, const std::string& reason);
};

// Throws the account's project list copy in the configuration folder away (the project folder
// manager reads it for recovery).
void DiscardProjectListCopy(const std::string& configurationFolder, const std::string& rcid);

}  // namespace velko::sync
