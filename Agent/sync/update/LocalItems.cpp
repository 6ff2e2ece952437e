// The local update for entries without an item, items whose entry vanished and items renamed on
// disk: the statuses and flags written here make the create-folder, upload, rename and delete
// commands due.
#include <sys/stat.h>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::sync {

namespace {

bool IsFolderEntry(const CDirectoryEntry& entry) { return (entry.m_Mode & S_IFMT) == S_IFDIR; }

const char* SpecialKindName(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK: return "symbolic link";
        case S_IFIFO: return "FIFO";
        case S_IFSOCK: return "socket";
        case S_IFCHR: return "character device";
        case S_IFBLK: return "block device";
        default: return "special file";
    }
}

}  // namespace

bool CLocalUpdate::SkipSpecialEntry(CSyncItem* parent, const CDirectoryEntry& entry) {
    const uint32_t type = entry.m_Mode & S_IFMT;
    // A link would upload its target's content (anything the link points at, inside the
    // project or not), and reading a FIFO or device blocks the cache copy forever.
    if (type == 0 || type == S_IFREG || type == S_IFDIR) return false;
    std::string path = parent ? m_PathCache.Path(parent) : std::string();
    if (!path.empty() && path.back() != '/') path += '/';
    path += entry.m_Name;
    VLOG(2, "Sync: " << SpecialKindName(entry.m_Mode) << " not synced: " << LogText(path));
    if (m_Engine && m_Engine->ItemStatusClient()) {
        m_Engine->ItemStatusClient()->NotifyDroppedChange(SPECIAL_FILE_NOT_SYNCED, path);
    }
    return true;
}

void CLocalUpdate::RecordSnapshot(const CSyncItem& item) {
    if (!m_Engine || item.IsFolder() || item.id() == 0) return;
    m_Engine->RacyItems().Record(item.id(), item.mtime());
}

CSyncItemPtr CLocalUpdate::CreateItem(CSyncItem* parent, const CDirectoryEntry& entry) {
    if (SkipSpecialEntry(parent, entry)) {
        // What stood under that name before is gone as far as syncing goes.
        CSyncItemPtr old = m_ItemsDb.FindLocalItem(parent->id(), entry.m_Name);
        if (old) ObsoleteItem(old.Get());
        return CSyncItemPtr();
    }
    const ESyncItemType type = IsFolderEntry(entry) ? ITEM_TYPE_FOLDER : ITEM_TYPE_FILE;
    if (CSyncItemPtr found = m_ItemsDb.FindLocalItem(type, parent->id(), entry.m_Name)) {
        return UpdateItem(found.Get(), entry);
    }
    CSyncItemPtr item = BuildNewItem(parent, entry);
    if (!CanCreateItem(parent, item.Get())) return CSyncItemPtr();
    CSyncItemPtr revived = ResetDeleteRequest(parent);
    m_ItemsDb.Create(item.Get(), NO_SYNC_OPERATION);
    RecordSnapshot(*item);
    if (revived) m_ItemsDb.ClearRejected(*revived);
    return item;
}

CSyncItemPtr CLocalUpdate::CreateItem(CSyncItem* parent, const CDirectoryEntry& entry, const std::string& contentPath) {
    CSyncItemPtr item = CreateItem(parent, entry);
    if (item && item->HasFlag(FLAG_NOTIFY_DIRTY)) SetNewContentPath(item.Get(), contentPath);
    return item;
}

CSyncItemPtr CLocalUpdate::CreateItemNoCheck(CSyncItem* parent, const CDirectoryEntry& entry) {
    CSyncItemPtr item = BuildNewItem(parent, entry);
    if (!item) return item;
    m_ItemsDb.Create(item.Get(), NO_SYNC_OPERATION);
    RecordSnapshot(*item);
    return item;
}

CSyncItemPtr CLocalUpdate::BuildNewItem(CSyncItem* parent, const CDirectoryEntry& entry) {
    // Null for an entry that is neither a regular file nor a folder (logged and told).
    if (SkipSpecialEntry(parent, entry)) return CSyncItemPtr();
    CSyncItemPtr item(new CSyncItem(parent->id(), entry));
    item->set_status(AgentDirty);
    item->set_flags(FLAG_NOTIFY_DIRTY);
    item->set_srv_last_mod_user_id(m_Config->UserId());
    item->set_srv_last_mod_user_null();
    if (item->IsFolder()) {
        item->set_permissions(static_cast<EItemPermissions>(parent->permissions() | PERM_SUBSCRIBED));
        if (parent->content_flags() & CONTENT_FLAG_FILTER) item->SetContentFlag(CONTENT_FLAG_FILTER);
    } else {
        item->set_permissions(parent->permissions());
    }
    return item;
}

bool CLocalUpdate::CanCreateItem(CSyncItem* parent, CSyncItem* item) {
    if (parent->status() == PendingDelete && parent->HasFlag(FLAG_UNSUBSCRIBE)) {
        VLOG(3, "Sync: ignore new item in unsubscribed project: " << item->Dump());
        return false;
    }
    return true;
}

CSyncItemPtr CLocalUpdate::UpdateItem(CSyncItem* parent, CSyncItemPtr& existing, const CDirectoryEntry& entry) {
    if (!existing) existing = m_ItemsDb.FindServerItemWithName(parent->id(), entry.m_Name);
    if (SkipSpecialEntry(parent, entry)) {
        if (existing) {
            existing->ClearFlag(FLAG_RECOVERY);
            ObsoleteItem(existing.Get());
        }
        return CSyncItemPtr();
    }
    // One name holds one entry: a row of the other kind that has this local name is gone, also
    // when the look-up by the service's name above did not find it (a row renamed locally, or
    // an older vanished row that kept the name as its server name).
    const ESyncItemType otherType = IsFolderEntry(entry) ? ITEM_TYPE_FILE : ITEM_TYPE_FOLDER;
    CSyncItemPtr replaced = m_ItemsDb.FindLocalItem(otherType, parent->id(), entry.m_Name);
    if (replaced && replaced->has_name() && (!existing || replaced->id() != existing->id())) {
        replaced->ClearFlag(FLAG_RECOVERY);
        ObsoleteItem(replaced.Get());
    }
    // An item renamed away locally keeps its server name; the entry is another file that took
    // its old name.
    if (!existing || existing->HasFlag(FLAG_NOTIFY_RENAME)) return CreateItem(parent, entry);
    if (existing->IsFolder() == IsFolderEntry(entry)) return UpdateItem(existing.Get(), entry);
    existing->ClearFlag(FLAG_RECOVERY);
    ObsoleteItem(existing.Get());
    return CreateItem(parent, entry);
}

CSyncItemPtr CLocalUpdate::ObsoleteItem(CSyncItem* item) {
    const ESyncItemStatus status = item->status();
    const bool keepsLocalSide =
        status == ServerDirty && item->HasFlag(FLAG_LOCAL_COPY | FLAG_MISSING | FLAG_REQ_UPDATE);
    if (status != AgentObsolete && status != NewPlaceholder && !keepsLocalSide) {
        item->set_srv_last_mod_user_id(m_Config->UserId());
    }
    if (m_Engine) m_Engine->RacyItems().Forget(item->id());
    switch (status) {
        case InSync:
        case DirtyRejected:
            item->set_status(AgentObsolete);
            item->set_flags(item->flags() & FLAG_RECOVERY);
            item->ResetLocalName();
            item->ResetFsIds();
            m_ItemsDb.Update(item, NO_SYNC_OPERATION);
            break;
        case AgentDirty:
            if (item->has_srv_file_id() && item->HasFlag(FLAG_CONFLICT)) {
                m_ItemsDb.Delete(item, NO_SYNC_OPERATION);
                return CSyncItemPtr();
            }
            item->set_status(AgentObsolete);
            item->set_flags(item->flags() & (FLAG_NOTIFY_DIRTY | FLAG_UPLOAD | FLAG_RECOVERY));
            item->ResetLocalName();
            item->ResetFsIds();
            m_ItemsDb.Update(item, NO_SYNC_OPERATION);
            break;
        case ServerDirty:
            if (keepsLocalSide) {
                item->ResetLocalName();
                item->ResetFsIds();
            } else {
                item->set_status(AgentObsolete);
                item->set_flags(item->flags() & (FLAG_REQ_RENAME | FLAG_RECOVERY));
                item->ResetFsIds();
            }
            // Written in both cases: a dropped local side that stayed in memory only would come
            // back with the next load of the row.
            m_ItemsDb.Update(item, NO_SYNC_OPERATION);
            break;
        case NewPlaceholder:
            m_ItemsDb.Delete(item, NO_SYNC_OPERATION);
            return CSyncItemPtr();
        case PendingDelete: {
            CSyncItemPtr competitor =
                m_ItemsDb.GetConflictItem(*item, item->has_name() ? item->name() : item->server_name());
            if (competitor && m_Engine) m_Engine->UpdateScheduler().Process(competitor.Get());
            if (item->HasFlag(FLAG_UNSUBSCRIBE) && item->HasFlag(FLAG_SEND_UNSUBSCRIBE)) {
                item->ResetLocalName();
                item->ResetFsIds();
                m_ItemsDb.Update(item, NO_SYNC_OPERATION);
                break;
            }
            m_ItemsDb.Delete(item, item->HasFlag(FLAG_UNSUBSCRIBE) ? NO_SYNC_OPERATION : ServerDeleteOperation(*item));
            return CSyncItemPtr();
        }
        case PendingUpdate:
            item->ResetLocalName();
            item->ResetFsIds();
            item->ClearFlag(FLAG_RECOVERY);
            m_ItemsDb.Update(item, NO_SYNC_OPERATION);
            break;
        case AgentObsolete:
            break;
    }
    return CSyncItemPtr(item);
}

CSyncItemPtr CLocalUpdate::RenameItem(CSyncItem* item, const std::string& newName) {
    if (HandleLocalProjectRename(item, newName)) return CSyncItemPtr(item);
    if (item->parent_id() != 0) {
        CSyncItemPtr other = m_ItemsDb.FindLocalItem(item->parent_id(), newName);
        // The item itself under that name (a rename to the name it has) is no other item.
        if (other && other->id() != item->id()) {
            if (IsAfterConflictRename(item, other.Get())) return CSyncItemPtr(item);
            m_PathCache.Invalidate(other->id());
            ObsoleteItem(other.Get());
        }
    }
    CSyncItemPtr competitor = m_ItemsDb.GetConflictItem(*item, newName);
    const bool hasCompetitor = static_cast<bool>(competitor);
    if (competitor) {
        competitor->SetFlag(FLAG_CONFLICT);
        m_ItemsDb.Update(competitor.Get(), NO_SYNC_OPERATION);
    }
    const std::string oldName = item->LocalName();
    ESyncOperation operation = NO_SYNC_OPERATION;
    switch (item->status()) {
        case InSync:
            item->set_status(AgentDirty);
            item->set_flags(FLAG_NOTIFY_RENAME);
            item->SetLocalRename(newName, hasCompetitor);
            break;
        case AgentDirty:
        case PendingUpdate:
            item->SetLocalRename(newName, hasCompetitor);
            break;
        case ServerDirty:
            item->SetLocalRename(newName, hasCompetitor);
            // Renamed back to the name the service has: the pending server rename is moot.
            if (!item->HasFlag(FLAG_NOTIFY_RENAME | FLAG_REQ_RENAME)) operation = ServerRenameOperation(*item);
            break;
        case AgentObsolete:
            item->set_status(AgentDirty);
            if (!item->has_srv_file_id()) item->SetFlag(FLAG_NOTIFY_DIRTY);
            item->SetLocalRename(newName, hasCompetitor);
            break;
        case DirtyRejected:
            item->set_status(AgentDirty);
            item->SetLocalRename(newName, hasCompetitor);
            break;
        case NewPlaceholder:
            VLOG(3, "IGNORE: Rename of NewPlaceholder item to " << LogText(newName) << ": " << item->Dump());
            return CSyncItemPtr(item);
        case PendingDelete:
            item->set_name(newName);
            break;
    }
    m_ItemsDb.Update(item, operation);
    if (item->IsFolder() && item->LocalName() != oldName) AddScanRequest(item);
    return CSyncItemPtr(item);
}

bool CLocalUpdate::IsAfterConflictRename(CSyncItem* item, CSyncItem* other) {
    const ESyncItemStatus status = item->status();
    if (status != InSync && status != ServerDirty && status != PendingUpdate) return false;
    if (other->status() != InSync && other->status() != AgentDirty) return false;
    CDirectoryEntry entry;
    if (entry.Load(m_PathCache.Path(other)) != 0) return false;
    if (entry.m_Size != other->size() || entry.m_ModificationTime != other->mtime()) return false;
    VLOG(4, "Ignore rename after conflict resolution: " << item->Dump() << " => " << other->Dump());
    return true;
}

}  // namespace velko::sync
