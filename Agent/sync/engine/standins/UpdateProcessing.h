#pragma once
// Stand-ins of the change-processing objects the engine's operations work through: the server
// update (LAN content information, pending project roots) and the permission repairs. Made on
// the stack over the engine, like their real counterparts; announced with their arguments
// (StandinAnnounce, "ServerUpdate.<operation>(<arguments>)"). Engine thread only. The local
// update is the real one (Agent/sync/update).
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/standins/ChangeProcessing.h"
#include "Agent/sync/engine/standins/SyncStatusManagers.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/SyncRoot.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncConfig;
class CItemsDb;
class CProjectsDb;

class CServerUpdate {
public:
    CServerUpdate(CUpdateEngine* engine, CSyncConfig* config, CPathCache& pathCache, CItemsDb& itemsDb,
                  CProjectsDb& projectsDb, sqlite3x::sqlite3_connection& connection)
        : m_Engine(engine), m_Config(config), m_PathCache(pathCache), m_ItemsDb(itemsDb), m_ProjectsDb(projectsDb),
          m_Connection(connection) {}

    // Nothing is known of any content yet: false.
    bool GetFileContentInfo(const std::string& a, const std::string& b, const std::string& c, SContentInfo& info,
                            bool flag);
    void SetProjectRoot(const std::string& projectId, EFsType type, const std::string& path);
    // Removes nothing: the conflict stays, the content is uploaded.
    bool ResolveWithLocalCacheItem(CSyncItem* item, const std::string* signature, const std::string* md5);

private:
    [[maybe_unused]] CUpdateEngine* m_Engine;
    [[maybe_unused]] CSyncConfig* m_Config;
    [[maybe_unused]] CPathCache& m_PathCache;
    [[maybe_unused]] CItemsDb& m_ItemsDb;
    [[maybe_unused]] CProjectsDb& m_ProjectsDb;
    [[maybe_unused]] sqlite3x::sqlite3_connection& m_Connection;
};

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
