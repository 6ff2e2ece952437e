#pragma once
// Stand-ins of the change-processing objects the engine's operations work through: the local
// update (project roots, external projects, unsubscribing) and the permission repairs; the
// server update is the real one (Agent/sync/update/ServerUpdate.h). Made on the stack over the
// engine, like their real counterparts. A master project folder becomes a root of the path
// cache; everything else is announced with its arguments (StandinAnnounce,
// ("LocalUpdate.<operation>(<arguments>)"). Engine thread only; the path cache throws as it
// does for the real objects.
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/standins/SyncStatusManagers.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/SyncItem.h"
#include "Agent/sync/store/SyncRoot.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncConfig;
class CItemsDb;
class CProjectsDb;

class CLocalUpdate {
public:
    CLocalUpdate(CUpdateEngine* engine, CSyncConfig* config, CPathCache& pathCache, CItemsDb& itemsDb,
                 CProjectsDb& projectsDb)
        : m_Engine(engine), m_Config(config), m_PathCache(pathCache), m_ItemsDb(itemsDb), m_ProjectsDb(projectsDb) {}

    // The new master root, or null.
    CSyncRootPtr CreateMasterProjectFolder(EFsType type, const std::string& path, bool isDefault);
    CSyncItemPtr CreateExternalProject(EFsType type, const std::string& path, const CDirectoryEntry& entry,
                                       const std::string& name, const std::string& text,
                                       EItemPermissions permissions);
    void UpdateProjectFolderPath(long long rootId, const std::string& path);
    // Content put in through the file content manager: a new file item for content that lies
    // elsewhere, new content for an existing file; both leave the item dirty, to be uploaded.
    // Callers hold the transaction.
    CSyncItemPtr CreateItem(CSyncItem* parent, const CDirectoryEntry& entry, const std::string& contentPath);
    void UpdateItem(CSyncItem* item, const CDirectoryEntry& entry, const std::string& lut,
                    const std::string& contentPath);
    void UnsubscribeProject(const std::string& path);
    void UnsubscribeProjectId(const std::string& projectId, const std::string& folderId);

private:
    [[maybe_unused]] CUpdateEngine* m_Engine;
    [[maybe_unused]] CSyncConfig* m_Config;
    CPathCache& m_PathCache;
    CItemsDb& m_ItemsDb;
    [[maybe_unused]] CProjectsDb& m_ProjectsDb;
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
