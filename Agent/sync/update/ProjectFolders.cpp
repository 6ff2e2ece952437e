#include "Agent/sync/update/LocalUpdate.h"

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

CSyncRootPtr CLocalUpdate::CreateMasterProjectFolder(EFsType type, const std::string& path, bool makeDefault) {
    StandinAnnounce("LocalUpdate.CreateMasterProjectFolder(" + std::to_string(int(type)) + "," + path + "," +
                    (makeDefault ? "1" : "0") + ")");
    return m_PathCache.CreateProjectRoot(path, type, MASTER_PROJECT_FOLDER, makeDefault);
}

CSyncItemPtr CLocalUpdate::CreateExternalProject(EFsType type, const std::string& path, const CDirectoryEntry&,
                                                 const std::string& name, const std::string& message,
                                                 EItemPermissions permissions) {
    StandinAnnounce("LocalUpdate.CreateExternalProject(" + std::to_string(int(type)) + "," + path + "," + name + "," +
                    message + "," + std::to_string(int(permissions)) + ")");
    return CSyncItemPtr();
}

bool CLocalUpdate::UpdateProjectFolderPath(long long rootId, const std::string& path) {
    StandinAnnounce("LocalUpdate.UpdateProjectFolderPath(" + std::to_string(rootId) + "," + path + ")");
    return false;
}

}  // namespace velko::sync
