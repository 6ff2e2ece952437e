#pragma once
// Stand-ins of the request classes behind the engine's gate: the service's requests about items,
// projects, locks and permissions. Until the commands that do the work exist each one refuses
// its request as the engine does while it is not started ("RESOURCE_UNAVAILABLE"), so the
// service asks again later instead of waiting for an answer that never comes. A request that is
// part of a batch operation ("fspid" other than -1) gets the batch form of that answer. Each
// announces "<Class>.<operation>(<message id>)" (StandinAnnounce). Engine thread only.
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncItem;
using SyncRequestParams = std::map<std::string, std::string>;

// The batch file-operation id of a request: "fspid" as a decimal number, -1 when absent or not
// a number (not part of a batch).
int64_t BatchFileOperationId(const SyncRequestParams& params);

#define VELKO_SYNC_REQUEST_STANDIN(Name)                                                   \
    class Name {                                                                           \
    public:                                                                                \
        static void Process(CUpdateEngine* engine, uint32_t msgId, const SyncRequestParams& params); \
    };
// srv_sync_initiate_database_status: the rebuild command's entry for the service's request.
VELKO_SYNC_REQUEST_STANDIN(CInitiateDatabaseStatusRequest)
#undef VELKO_SYNC_REQUEST_STANDIN

}  // namespace velko::sync
