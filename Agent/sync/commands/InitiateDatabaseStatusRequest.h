#pragma once
// srv_sync_initiate_database_status (192): the service asks the agent to check its database,
// for one project ("projectid", "repair" = "full" for a full rebuild of it) or as a whole. The
// request is acknowledged at once and handed to the rebuild decision
// (CRebuildProjectCommand::Process, reason "server request"). Engine thread only; the engine's
// gate runs it only while the engine is started.
#include <cstdint>
#include <map>
#include <string>

namespace velko::sync {

class CUpdateEngine;

class CInitiateDatabaseStatusRequest {
public:
    static void Process(CUpdateEngine* engine, uint32_t msgId, const std::map<std::string, std::string>& params);
};

}  // namespace velko::sync
