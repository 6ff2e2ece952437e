// The server update's renames and deletes: the service's change recorded on the item's row
// (with the name-conflict rules of a rename and the version check of a file delete), the folder
// delete handed to a step-by-step walk (DeleteFolderUpdater.h), and the commits after the disk
// work. A local change that the service's delete would destroy is kept and sent again.
#include <memory>

#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/update/DeleteFolderUpdater.h"
#include "Agent/sync/update/ServerUpdate.h"
#include "common/base/Logger.h"
#include "common/data/Sqlite3x.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

namespace {

constexpr uint16_t kClientOk = 32;

bool IsProjectRoot(const CSyncItem& item) { return item.IsFolder() && item.parent_id() == 0; }

}  // namespace

void CServerUpdate::RequestRename(CSyncItem* item, const std::string& newName) {
    if (IsProjectRoot(*item) && ProjectsDb().IsExternal(item->id())) {
        // An external project's folder is the user's own: its name stays, the project list is
        // asked for again instead.
        Engine()->ProjectManager().NotifyProjectListChanged();
        return;
    }
    item->set_server_name(os::ValidFilename(newName));
    item->UpdateOriginalName(newName);
    switch (item->status()) {
        case InSync:
            item->set_status(ServerDirty);
            item->set_flags(FLAG_REQ_RENAME);
            ResolveNameConflict(item);
            break;
        case AgentDirty:
        case DirtyRejected:
            if (item->HasFlag(FLAG_NOTIFY_DIRTY)) {
                // The local change is still to be sent: it stays a local change, renamed.
                item->set_status(AgentDirty);
                item->ClearFlag(FLAG_NOTIFY_RENAME);
                item->SetFlag(FLAG_REQ_RENAME);
            } else {
                item->set_status(ServerDirty);
                item->set_flags(FLAG_REQ_RENAME);
            }
            ResolveNameConflict(item);
            break;
        case ServerDirty:
        case PendingUpdate:
            if (item->has_name() && item->name() != item->server_name()) item->SetFlag(FLAG_REQ_RENAME);
            ResolveNameConflict(item);
            break;
        case AgentObsolete:
        case PendingDelete:
            VLOG(3, "Request rename ignored for " << PathCache().Path(item) << ": " << item->Dump());
            break;
        default:
            break;
    }
    ItemsDb().Update(item, NO_SYNC_OPERATION);
}

void CServerUpdate::ResolveNameConflict(CSyncItem* item) {
    CItemsDb& items = ItemsDb();
    CSyncItemPtr other = items.FindLocalConflictItem(*item, item->server_name());
    if (!other) {
        items.Update(item, NO_SYNC_OPERATION);
        return;
    }
    if (other->HasFlag(FLAG_REQ_RENAME) && Utf8CaseInsensitiveCompare(other->ServerSideName(), item->server_name()) != 0) {
        // The other row is being renamed away: the name will be free.
        items.Update(item, NO_SYNC_OPERATION);
        return;
    }
    switch (other->status()) {
        case AgentDirty:
        case DirtyRejected:
            other->set_status(AgentDirty);
            other->SetFlag(FLAG_CONFLICT);
            item->SetFlag(FLAG_CONFLICT);
            items.Update(other.Get(), NO_SYNC_OPERATION);
            items.Update(item, NO_SYNC_OPERATION);
            return;
        case AgentObsolete:
            items.Update(item, NO_SYNC_OPERATION);
            return;
        case PendingDelete:
            other->ResetServerIds();
            item->SetFlag(FLAG_CONFLICT);
            items.Update(other.Get(), NO_SYNC_OPERATION);
            items.Update(item, NO_SYNC_OPERATION);
            return;
        case InSync:
        case ServerDirty:
        case PendingUpdate:
            if (item->HasFlag(FLAG_REQ_RENAME)) {
                // Names swapped inside the folder: the renames on disk sort it out.
                VLOG(3, "Sync: internal name conflict with: " << other->Dump());
                items.Update(item, NO_SYNC_OPERATION);
                return;
            }
            break;
        default:
            break;
    }
    VLOG(1, "Sync error: conflict " << other->Dump() << ", update item " << item->Dump());
    throw CFileExistsError("Invalid conflict item", other->id(), std::string());
}

void CServerUpdate::CommitItemRenamed(CSyncItem* item) {
    item->ClearFlag(FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
    // A row without a server name has no pending name to take: its local name stays.
    if (item->has_server_name()) item->set_name(item->server_name());
    item->set_server_name_null();
    if (item->status() == ServerDirty && !item->HasFlag(FLAG_REQ_UPDATE | FLAG_MISSING | FLAG_LOCAL_COPY))
        item->set_status(InSync);
    const ESyncOperation operation = IsProjectRoot(*item) ? SRV_PROJECT_RENAME
                                     : item->IsFolder()   ? SRV_FOLDER_RENAME
                                                          : SRV_FILE_RENAME;
    ItemsDb().Update(item, operation);
}

void CServerUpdate::ResetMapLocalName(CSyncItem* item) {
    if (item->content_flags() & CONTENT_FLAG_MAP_NAME) item->ClearContentFlag(CONTENT_FLAG_MAP_NAME);
    ItemsDb().Update(item, NO_SYNC_OPERATION);
}

void CServerUpdate::RequestDeleteFile(CSyncItem* item, const std::string& lut, long expectedMtime,
                                      long long expectedSize, const std::string* expectedMd5, long long deletedBy) {
    const ESyncItemStatus oldStatus = item->status();
    item->SetPendingDelete(PendingDelete, false);
    item->set_lock_id_null();
    if (item->status() == AgentDirty) {
        item->SetFlag(FLAG_UNSUBSCRIBE);
    } else if (item->status() == PendingDelete) {
        if (item->HasFlag(FLAG_CONFLICT)) {
            // The competing server version of a conflict has nothing on disk to keep.
            ItemsDb().Delete(item, NO_SYNC_OPERATION);
            return;
        }
        // The service must have deleted the version this agent holds; a newer local one is kept.
        bool match = !item->has_srv_lut() || item->srv_lut() == lut;
        if (match && expectedMd5) {
            // A compound document's md5 changes without a content change: its signature decides
            // elsewhere, the md5 proves nothing here.
            const bool compound = item->has_signature() && item->signature() != item->md5();
            match = !item->has_md5() || compound || item->md5() == *expectedMd5;
        } else if (match) {
            match = item->mtime() == expectedMtime && item->size() == expectedSize;
        }
        if (!match) {
            item->set_status(AgentDirty);
            item->set_flags(FLAG_NOTIFY_DIRTY | FLAG_UNSUBSCRIBE);
        }
    }
    item->set_srv_last_mod_user_id(deletedBy);
    ItemsDb().Update(item, NO_SYNC_OPERATION);
    if (oldStatus == AgentObsolete) ItemsDb().Delete(item, NO_SYNC_OPERATION);
}

std::unique_ptr<SDeleteFolderUpdater> CServerUpdate::RequestDeleteFolder(unsigned messageId, CSyncItem* folder) {
    if (IsProjectRoot(*folder) && ProjectsDb().IsExternal(folder->id())) {
        // An external project folder is the user's own folder: the project lets go of it, the
        // folder and its content stay on disk.
        VLOG(3, "Request Detach EPF " << folder->Dump());
        {
            sqlite3x::sqlite3_transaction transaction(Connection());
            folder->set_status(PendingDelete);
            folder->set_flags(FLAG_UNSUBSCRIBE);
            ItemsDb().Update(folder, SRV_PROJECT_DELETE);
            ItemsDb().DeleteSubitems(folder->id());
            transaction.commit();
        }
        if (messageId != 0) {
            if (CTwoWaySyncCoreClient* client = Engine()->CoreClient())
                client->SendClientMessage(kClientOk, messageId, nullptr, 0, 0);
        }
        return nullptr;
    }
    auto updater = std::make_unique<SDeleteFolderUpdater>(Engine(), messageId);
    VLOG(3, "Request Delete Folder " << folder->Dump());
    updater->Push(folder->id());
    if (IsProjectRoot(*folder)) updater->m_ProjectDelete = true;
    return updater;
}

void CServerUpdate::CommitItemDeleted(CSyncItem* item) {
    if (item->status() != PendingDelete) return;
    if (item->HasFlag(FLAG_UNSUBSCRIBE) && item->HasFlag(FLAG_SEND_UNSUBSCRIBE)) {
        // The service still has to hear of the unsubscription: the row stays, server side only.
        item->ResetLocalName();
        item->ResetFsIds();
        ItemsDb().Update(item, NO_SYNC_OPERATION);
    } else if (item->HasFlag(FLAG_UNSUBSCRIBE)) {
        ItemsDb().Delete(item, NO_SYNC_OPERATION);
    } else {
        const ESyncOperation operation = IsProjectRoot(*item) ? SRV_PROJECT_DELETE
                                         : item->IsFolder()   ? SRV_FOLDER_DELETE
                                                              : SRV_FILE_DELETE;
        ItemsDb().Delete(item, operation);
    }
}

}  // namespace velko::sync
