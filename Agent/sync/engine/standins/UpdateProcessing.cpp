#include "Agent/sync/engine/standins/UpdateProcessing.h"

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

namespace {
void Announce(const std::string& what) { StandinAnnounce(what); }
}  // namespace

CSyncRootPtr CLocalUpdate::CreateMasterProjectFolder(EFsType type, const std::string& path, bool isDefault) {
    Announce("LocalUpdate.CreateMasterProjectFolder(" + std::to_string(int(type)) + "," + path + "," +
           (isDefault ? "1" : "0") + ")");
    return m_PathCache.CreateProjectRoot(path, type, MASTER_PROJECT_FOLDER, isDefault);
}

CSyncItemPtr CLocalUpdate::CreateExternalProject(EFsType type, const std::string& path, const CDirectoryEntry&,
                                                 const std::string& name, const std::string& text,
                                                 EItemPermissions permissions) {
    Announce("LocalUpdate.CreateExternalProject(" + std::to_string(int(type)) + "," + path + "," + name + "," + text +
           "," + std::to_string(int(permissions)) + ")");
    return CSyncItemPtr();
}

void CLocalUpdate::UpdateProjectFolderPath(long long rootId, const std::string& path) {
    Announce("LocalUpdate.UpdateProjectFolderPath(" + std::to_string(rootId) + "," + path + ")");
}

void CLocalUpdate::UnsubscribeProject(const std::string& path) { Announce("LocalUpdate.UnsubscribeProject(" + path + ")"); }

void CLocalUpdate::UnsubscribeProjectId(const std::string& projectId, const std::string& folderId) {
    Announce("LocalUpdate.UnsubscribeProjectId(" + projectId + "," + folderId + ")");
}

void CPermissionsUpdate::GenerateViolations(bool disableMove, perms::CViolationList* list, int, std::string&) {
    Announce(std::string("PermissionsUpdate.GenerateViolations(") + (disableMove ? "1" : "0") + "," +
           std::to_string(list ? list->m_MaxCount : 0) + ")");
}

void CPermissionsUpdate::FixViolations(perms::CViolationList* list, const std::string& defaultFolder) {
    Announce("PermissionsUpdate.FixViolations(" + std::to_string(list ? list->m_Paths.size() : 0) + "," +
           defaultFolder + ")");
}

CSyncItemPtr CLocalUpdate::CreateItem(CSyncItem* parent, const CDirectoryEntry& entry, const std::string& contentPath) {
    CSyncItemPtr item(new CSyncItem(parent->id(), entry));
    item->set_status(AgentDirty);
    item->set_flags(0);
    item->set_permissions(parent->permissions());
    m_ItemsDb.Create(item.Get(), NO_SYNC_OPERATION);
    StandinAnnounce("LocalUpdate.CreateItem(" + std::to_string(item->id()) + "," + contentPath + ")");
    return item;
}

void CLocalUpdate::UpdateItem(CSyncItem* item, const CDirectoryEntry& entry, const std::string& lut,
                              const std::string& contentPath) {
    item->set_mtime(static_cast<long>(entry.m_ModificationTime));
    item->set_size(entry.m_Size);
    item->set_status(AgentDirty);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    StandinAnnounce("LocalUpdate.UpdateItem(" + std::to_string(item->id()) + "," + lut + "," + contentPath + ")");
}

}  // namespace velko::sync
