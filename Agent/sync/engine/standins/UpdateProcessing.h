#pragma once
// Stand-ins of the change-processing objects the engine's operations work through: the local
// update (project roots, external projects, unsubscribing), the server update (LAN content
// information, pending project roots) and the permission repairs. Made on the stack over the
// engine, like their real counterparts. A master project folder becomes a root of the path
// cache; everything else is announced with its arguments (StandinAnnounce,
// ("LocalUpdate.<operation>(<arguments>)"). Engine thread only; the path cache throws as it
// does for the real objects.
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/standins/ChangeProcessing.h"
#include "Agent/sync/engine/standins/SyncStatusManagers.h"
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
    CUpdateEngine* m_Engine;
    CSyncConfig* m_Config;
    CPathCache& m_PathCache;
    CItemsDb& m_ItemsDb;
    CProjectsDb& m_ProjectsDb;
};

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

private:
    CUpdateEngine* m_Engine;
    CSyncConfig* m_Config;
    CPathCache& m_PathCache;
    CItemsDb& m_ItemsDb;
    CProjectsDb& m_ProjectsDb;
    sqlite3x::sqlite3_connection& m_Connection;
};

class CPermissionsUpdate {
public:
    explicit CPermissionsUpdate(CUpdateEngine* engine) : m_Engine(engine) {}
    // Finds no violation yet.
    void GenerateViolations(bool disableMove, perms::CViolationList* list, int level, std::string& scratch);
    void FixViolations(perms::CViolationList* list, const std::string& defaultFolder);

private:
    CUpdateEngine* m_Engine;
};

}  // namespace velko::sync
