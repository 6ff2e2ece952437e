/*
 * Announces each call with its arguments and does only part of the work behind it. The
 * server-update lookups return false and the permission operations leave their list untouched,
 * whereas the local-update members and the resubmit operation change the item itself and then
 * write it through the items database with NO_SYNC_OPERATION. Being weak, those give way at link
 * time to strong definitions of the same functions.
 */
#include "Agent/sync/engine/standins/UpdateProcessing.h"

#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

namespace {
void Announce(const std::string& what) { StandinAnnounce(what); }
}  // namespace

// The SContentInfo argument stays as the caller passed it, so after false it holds no result.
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

// A null list is accepted and announced as 0, just like a list whose m_MaxCount is 0.
void CPermissionsUpdate::GenerateViolations(bool disableMove, perms::CViolationList* list, int, std::string&) {
    Announce(std::string("PermissionsUpdate.GenerateViolations(") + (disableMove ? "1" : "0") + "," +
           std::to_string(list ? list->m_MaxCount : 0) + ")");
}

void CPermissionsUpdate::FixViolations(perms::CViolationList* list, const std::string& defaultFolder) {
    Announce("PermissionsUpdate.FixViolations(" + std::to_string(list ? list->m_Paths.size() : 0) + "," +
           defaultFolder + ")");
}

// The local update's members not built yet: weak, so that their real definitions take these
// places without an edit here. First the file content manager's two operations.
__attribute__((weak)) CSyncItemPtr CLocalUpdate::CreateItem(CSyncItem* parent, const CDirectoryEntry& entry,
                                                            const std::string& contentPath) {
    // The parent must not be null: the new item takes both its parent id and its permissions from
    // it.
    CSyncItemPtr item(new CSyncItem(parent->id(), entry));
    item->set_status(AgentDirty);
    item->set_flags(0);
    item->set_permissions(parent->permissions());
    m_ItemsDb.Create(item.Get(), NO_SYNC_OPERATION);
    StandinAnnounce("LocalUpdate.CreateItem(" + std::to_string(item->id()) + "," + contentPath + ")");
    return item;
}

__attribute__((weak)) CSyncItemPtr CLocalUpdate::UpdateItem(CSyncItem* item, const CDirectoryEntry& entry,
                                                            const std::string& lut, const std::string& contentPath) {
    // Only time and size come from the entry, and the item turns AgentDirty even if both equal the
    // old values.
    item->set_mtime(static_cast<long>(entry.m_ModificationTime));
    item->set_size(entry.m_Size);
    item->set_status(AgentDirty);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    StandinAnnounce("LocalUpdate.UpdateItem(" + std::to_string(item->id()) + "," + lut + "," + contentPath + ")");
    return CSyncItemPtr(item);
}

// Resubmitting.
__attribute__((weak)) void ResubmitItemsOp::operator()(CSyncItem* item) {
    StandinAnnounce("LocalUpdate.ResubmitItemsOp(" + std::to_string(item->id()) + ")");
    item->ResetServerName();
    item->set_status(AgentDirty);
    item->set_flags(FLAG_NOTIFY_DIRTY);
    item->set_md5_null();
    item->set_signature_null();
    // The server file id survives a resubmit unless m_ForgetFileIds is set; server name, md5 and
    // signature are dropped either way.
    if (m_ForgetFileIds) item->set_srv_file_id_null();
    m_Items.Update(item, NO_SYNC_OPERATION);
}

// The watcher's path for an existing item.
__attribute__((weak)) CSyncItemPtr CLocalUpdate::UpdateItem(CSyncItem* item, const CDirectoryEntry& entry) {
    StandinAnnounce("LocalUpdate.UpdateItem(" + std::to_string(item->id()) + ")");
    // An entry with inode 0 leaves the stored node id alone.
    if (entry.m_Inode != 0) m_ItemsDb.UpdateNodeId(item, static_cast<long long>(entry.m_Inode));
    const bool changed = item->UpdateData(entry);
    // UpdateName stands first so that it runs even when UpdateData has already reported a change;
    // with the operands swapped, short-circuiting would skip it. Only an InSync item turns
    // AgentDirty here, so any other status outlives the update.
    if ((item->UpdateName(entry) || changed) && item->status() == InSync) item->set_status(AgentDirty);
    m_ItemsDb.Update(item, NO_SYNC_OPERATION);
    return CSyncItemPtr(item);
}

}  // namespace velko::sync
