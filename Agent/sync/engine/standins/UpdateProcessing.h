#pragma once
// Stand-in of the permission repairs the engine's operations work through, made on the stack
// over the engine like its real counterpart and announced with its arguments (StandinAnnounce,
// "PermissionsUpdate.<operation>(<arguments>)"). Engine thread only. The local and server
// updates are the real ones (Agent/sync/update).
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/standins/SyncStatusManagers.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/SyncRoot.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CUpdateEngine;

class CPermissionsUpdate {
public:
    explicit CPermissionsUpdate(CUpdateEngine* engine) : m_Engine(engine) {}
    // Finds no violation yet.
    void GenerateViolations(bool disableMove, perms::CViolationList* list, int level, std::string& scratch);
    void FixViolations(perms::CViolationList* list, const std::string& defaultFolder);

private:
    [[maybe_unused]] CUpdateEngine* m_Engine;
};

}  // namespace velko::sync
