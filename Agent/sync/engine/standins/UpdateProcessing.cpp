#include "Agent/sync/engine/standins/UpdateProcessing.h"

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

namespace {
void Announce(const std::string& what) { StandinAnnounce(what); }
}  // namespace

// Defined here until the server update holds them.
bool CServerUpdate::GetFileContentInfo(const std::string& a, const std::string& b, const std::string& c,
                                       SContentInfo&, bool flag) {
    Announce("ServerUpdate.GetFileContentInfo(" + a + "," + b + "," + c + "," + (flag ? "1" : "0") + ")");
    return false;
}

void CServerUpdate::SetProjectRoot(const std::string& projectId, EFsType type, const std::string& path) {
    Announce("ServerUpdate.SetProjectRoot(" + projectId + "," + std::to_string(int(type)) + "," + path + ")");
}

bool CServerUpdate::ResolveWithLocalCacheItem(CSyncItem* item, const std::string*, const std::string*) {
    Announce("ServerUpdate.ResolveWithLocalCacheItem(" + std::to_string(item->id()) + ")");
    return false;
}

void CPermissionsUpdate::GenerateViolations(bool disableMove, perms::CViolationList* list, int, std::string&) {
    Announce(std::string("PermissionsUpdate.GenerateViolations(") + (disableMove ? "1" : "0") + "," +
           std::to_string(list ? list->m_MaxCount : 0) + ")");
}

void CPermissionsUpdate::FixViolations(perms::CViolationList* list, const std::string& defaultFolder) {
    Announce("PermissionsUpdate.FixViolations(" + std::to_string(list ? list->m_Paths.size() : 0) + "," +
           defaultFolder + ")");
}

// The file content manager's two operations until the local update defines them.
CSyncItemPtr CLocalUpdate::CreateItem(CSyncItem* parent, const CDirectoryEntry& entry, const std::string& contentPath) {
    CSyncItemPtr item(new CSyncItem(parent->id(), entry));
    item->set_status(AgentDirty);
    item->set_flags(0);
    item->set_permissions(parent->permissions());
    m_ItemsDb.Create(item.Get(), NO_SYNC_OPERATION);
    StandinAnnounce("LocalUpdate.CreateItem(" + std::to_string(item->id()) + "," + contentPath + ")");
    return item;
}

CSyncItemPtr CLocalUpdate::UpdateItem(CSyncItem* item, const CDirectoryEntry& entry, const std::string& lut,
                                      const std::string& contentPath) {
    item->set_mtime(static_cast<long>(entry.m_ModificationTime));
    item->set_size(entry.m_Size);
    item->set_status(AgentDirty);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    StandinAnnounce("LocalUpdate.UpdateItem(" + std::to_string(item->id()) + "," + lut + "," + contentPath + ")");
    return CSyncItemPtr(item);
}

// Resubmitting until the local update defines it: weak, so that the real definition takes its
// place without a change here.
__attribute__((weak)) void ResubmitItemsOp::operator()(CSyncItem* item) {
    StandinAnnounce("LocalUpdate.ResubmitItemsOp(" + std::to_string(item->id()) + ")");
    item->ResetServerName();
    item->set_status(AgentDirty);
    item->set_flags(FLAG_NOTIFY_DIRTY);
    item->set_md5_null();
    item->set_signature_null();
    if (m_ForgetFileIds) item->set_srv_file_id_null();
    m_Items.Update(item, NO_SYNC_OPERATION);
}

}  // namespace velko::sync
