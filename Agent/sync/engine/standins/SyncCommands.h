#pragma once
// Stand-ins of what the engine uses of the sync commands:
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
