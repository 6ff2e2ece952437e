// The server update's core: the predicates of the server commands, new folders and file
// versions with their collision rules, merges, conflicts and the commits after the disk work.
#include "Agent/sync/update/ServerUpdate.h"

#include <cmath>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/ProjectFolder.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "Agent/sync/store/FileLock.h"
#include "Agent/sync/store/FolderStatusDb.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "Agent/sync/update/ParentCycleGuard.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {


// The file-system type of the context's project folder; -1 when there is none.
int ProjectFolderFsType(CCommandContext& context) {
    // Goes from the context's project folder to its root and reads the type there. A missing
    // project folder, engine or root gives -1, so the two copy predicates need no null checks for
    // them.
    CProjectFolder* folder = context.LoadProjectFolder();
    if (!folder || !context.m_UpdateEngine) return -1;
    CSyncRootPtr root = context.m_UpdateEngine->ProjectsDb().LoadRoot(folder->RootId());
    return root ? static_cast<int>(root->fs_type()) : -1;
}

bool IsFile(const CSyncItem& item) { return item.item_type() == ITEM_TYPE_FILE; }

// Lets CreateConflict test for the record before it constructs a CFileLock, as an item can hold a
// lock id whose record is gone.
bool HasLockRecord(sqlite3x::sqlite3_connection& connection, long long itemId) {
    sqlite3x::sqlite3_command command(connection, "select 1 from file_locks where item_id=?");
    command.bind(1, itemId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read();
}

bool HasChildRows(sqlite3x::sqlite3_connection& connection, long long itemId) {
    sqlite3x::sqlite3_command command(connection, "select 1 from sync_items where parent_id=? limit 1");
    command.bind(1, itemId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read();
}

}  // namespace

// --- predicates ---

bool IsFolderCreateRequest(CCommandContext& context) {
    // The context may have no item, so it is tested before the first access, here and in the
    // predicates below. A row with parent_id 0, the top of a project, is left out.
    CSyncItem* item = context.SafeItem();
    return item && item->IsFolder() && item->parent_id() != 0 && item->status() == ServerDirty &&
           item->HasFlag(FLAG_REQ_UPDATE) && context.InProjectFolder();
}

bool IsFileDownloadRequest(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    // PendingUpdate is enough by itself, while ServerDirty needs FLAG_REQ_UPDATE:
    // MergeContentUpdate can leave a file ServerDirty with FLAG_REQ_RENAME alone, and such a file
    // must not be downloaded.
    return item && IsFile(*item) &&
           (item->status() == PendingUpdate || (item->status() == ServerDirty && item->HasFlag(FLAG_REQ_UPDATE))) &&
           context.InProjectFolder();
}

bool IsRegularFileCopyRequest(CCommandContext& context) {
    // FLAG_LOCAL_COPY does not exclude FLAG_REQ_UPDATE: a ServerDirty file with both can also pass
    // IsFileDownloadRequest, so the two predicates cannot be treated as alternatives.
    CSyncItem* item = context.SafeItem();
    return item && IsFile(*item) && item->status() == ServerDirty && item->HasFlag(FLAG_LOCAL_COPY) &&
           ProjectFolderFsType(context) == FS_TYPE_REGULAR;
}

bool IsVfsFileCopyRequest(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    return item && IsFile(*item) && item->status() == ServerDirty && item->HasFlag(FLAG_LOCAL_COPY) &&
           ProjectFolderFsType(context) == FS_TYPE_VIRTUAL;
}

bool IsFileDeleteRequest(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    return item && IsFile(*item) && item->status() == PendingDelete && !item->HasFlag(FLAG_UNSUBSCRIBE) &&
           context.InProjectFolder();
}

bool IsFolderDeleteRequest(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    return item && item->IsFolder() && item->status() == PendingDelete && context.InProjectFolder();
}

bool IsItemRenameRequest(CCommandContext& context) {
    // The status is not looked at, so a file that SetServerDirty marked for both download and
    // rename can pass this predicate and IsFileDownloadRequest.
    CSyncItem* item = context.SafeItem();
    return item && item->HasFlag(FLAG_REQ_RENAME) && context.InProjectFolder();
}

bool IsMapLocalNameUpdate(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    return item && (item->content_flags() & CONTENT_FLAG_MAP_NAME) != 0 && item->has_name() &&
           !item->HasFlag(FLAG_REQ_RENAME) && item->has_srv_file_id();
}

// --- new folders and file versions ---

CSyncItemPtr CServerUpdate::CreateFolder(CSyncItem* parent, const std::string& srvFileId, long mtime,
                                         const std::string& name, EItemPermissions permissions, long downloadCount) {
    // The row is built in memory and CreateItem decides what becomes of it, so result may be an
    // existing folder; the counts further down go to result's id for that reason.
    CSyncItemPtr incoming(new CSyncItem());
    incoming->set_parent_id(parent->id());
    incoming->set_item_type(ITEM_TYPE_FOLDER);
    incoming->set_status(ServerDirty);
    incoming->set_flags(FLAG_REQ_UPDATE);
    incoming->set_srv_file_id(srvFileId);
    incoming->m_LoadedFileId = srvFileId;
    incoming->set_server_name(os::ValidFilename(name));
    incoming->set_mtime(mtime);
    incoming->set_size(0);
    incoming->set_permissions(permissions);
    incoming->set_content_flags(parent->content_flags() & CONTENT_FLAG_FILTER);
    incoming->set_srv_last_mod_user_id(0);
    incoming->UpdateOriginalName(name);

    // The expected mtime, size and md5 serve the check of files in CanUpdateFile, which turns
    // folders away first, so their values have no effect here.
    CSyncItemPtr result = CreateItem(incoming.Get(), 0, 0, std::string());

    CFolderStatusDb& folders = m_Engine->FolderStatusDb();
    folders.UpdateDownloadCount(result->id(), downloadCount, platform::UnixNow());
    // A folder with nothing to download can bring its parent's count down. In the other direction,
    // a parent at 0 over a child with, say, 3 is a contradiction, so fresh figures are requested
    // instead of being worked out here.
    if (downloadCount == 0) {
        folders.UpdateParentDownloadCountDown(result->parent_id());
    } else if (folders.GetDownloadCount(result->parent_id()) == 0) {
        VLOG(3, "Parent folder download count = 0 for subfolder with download count > 0");
        m_Engine->ProgressManager().RequestUpdateInfo(true);
    }
    return result;
}

CSyncItemPtr CServerUpdate::CreateFile(const SServerCreateFile& request) {
    CSyncItem* parent = request.m_Parent.Get();
    CSyncItemPtr incoming(new CSyncItem());
    incoming->set_parent_id(parent->id());
    incoming->set_item_type(ITEM_TYPE_FILE);
    incoming->set_status(ServerDirty);
    incoming->set_flags(FLAG_REQ_UPDATE);
    incoming->set_content_flags(0);
    incoming->set_name_null();
    incoming->set_server_name(os::ValidFilename(request.m_Name));
    incoming->set_srv_file_id(request.m_ServerFileId);
    incoming->m_LoadedFileId = request.m_ServerFileId;
    incoming->set_srv_lut(request.m_ServerLut);
    incoming->set_permissions(EItemPermissions(parent->permissions() | PERM_SUBSCRIBED));
    incoming->set_mtime(request.m_Mtime);
    incoming->set_size(request.m_Size);
    incoming->UpdateOriginalName(request.m_Name);
    // An empty value leaves the column null. MergeContentUpdate takes equal md5s as equal content,
    // and two unknown ones stored as empty text would match.
    if (!request.m_Md5.empty()) incoming->set_md5(request.m_Md5);
    if (!request.m_FileKey.empty()) incoming->set_filekey(request.m_FileKey);
    incoming->set_srv_last_mod_user_id(request.m_LastModUserId);

    if ((parent->content_flags() & CONTENT_FLAG_FILTER) && !MatchFilter(parent, incoming->server_name()))
        incoming->SetContentFlag(CONTENT_FLAG_FILTER);

    CSyncItemPtr result =
        CreateItem(incoming.Get(), request.m_ExpectedMtime, request.m_ExpectedSize, request.m_ExpectedMd5);
    // InSync means that the content on disk was accepted and there is nothing to fetch. A merge
    // that ends in a rename leaves the row ServerDirty, so the attribute is stored for it too.
    if (result && result->status() != InSync) {
        SFileDownloadAttr attr;
        // These are the values of the service's version; the row itself can keep those of the file
        // on disk, as SetServerDirty does not copy mtime, size or md5.
        attr.m_Md5 = request.m_Md5;
        attr.m_Lut = request.m_ServerLut;
        attr.m_Mtime = request.m_Mtime;
        attr.m_Size = request.m_Size;
        attr.m_RootId = request.m_RootId;
        attr.m_FileKey = request.m_FileKey;
        ItemsDb().SetAttribute(*result, kFileDownloadAttribute, Encode(attr));
    }
    return result;
}

// Stores the incoming row or folds it into the row it collides with, and returns whichever one
// stands for the item afterwards; callers must go on with the result and not with incoming. Throws
// CConsistencyError where no rule applies.
CSyncItemPtr CServerUpdate::CreateItem(CSyncItem* incoming, long expectedMtime, long long expectedSize,
                                       const std::string& expectedMd5) {
    CItemsDb& items = ItemsDb();
    items.MakeUniqueInFolder(incoming);
    CSyncItemPtr existing = items.FindConflictItem(*incoming);
    if (!existing) {
        items.Create(incoming, NO_SYNC_OPERATION);
        return CSyncItemPtr(incoming);
    }
    const bool sameFileId = existing->has_srv_file_id() && incoming->has_srv_file_id() &&
                            existing->srv_file_id() == incoming->srv_file_id();
    if (sameFileId && existing->item_type() != incoming->item_type())
        throw CConsistencyError("Item type mismatch", existing->id(), std::string());
    // Runs before the switch, so an impossible parent is refused before a collision rule writes a
    // row.
    if (sameFileId) ThrowIfAncestor(existing->id(), incoming->parent_id());

    // A row replaced outright must not take rows below it along: they would be left without a
    // parent, outside their project. Such a row stays, without the server id it shared with the
    // incoming one, and the incoming row is added next to it.
    auto replace = [&] {
        // Example: folder row 7 has the server id "f1" and children, and "f1" arrives again. Row 7
        // stays with its children but loses "f1", and the incoming row takes it. Without children,
        // row 7 is deleted before the new row is created. A folder that stays and has another id
        // is left unchanged.
        if (existing->IsFolder() && HasChildRows(Connection(), existing->id())) {
            if (sameFileId) {
                existing->ResetServerIds();
                items.Update(existing.Get(), NO_SYNC_OPERATION);
            }
        } else {
            items.Delete(existing.Get(), NO_SYNC_OPERATION);
        }
        items.Create(incoming, NO_SYNC_OPERATION);
        return CSyncItemPtr(incoming);
    };

    // Each case returns or throws. A status without a case reaches the exception at the end, so a
    // new status is refused until it is given a rule.
    switch (existing->status()) {
    case InSync:
        if (!sameFileId) throw CConsistencyError("Update of item with different fileid", existing->id(), std::string());
        // Equal md5s need no download. Otherwise a file is marked for one, while a folder has no
        // content to fetch and is returned unchanged.
        if (!MergeContentUpdate(existing.Get(), incoming) && IsFile(*incoming))
            SetServerDirty(existing.Get(), incoming);
        return existing;
    case AgentDirty:
    case DirtyRejected:
        // The mildest outcome is tried first. A file of size 10 and mtime 100 without a server id
        // merges with an incoming one of the same figures. With the same id on both sides, and 10
        // and 100 as the expected figures, the service's version may replace it. Folders are
        // joined or kept side by side, and what remains is a conflict with both versions kept.
        if (MergeContentUpdate(existing.Get(), incoming)) return existing;
        if (CanUpdateFile(existing.Get(), incoming, expectedMtime, expectedSize, expectedMd5)) {
            SetServerDirty(existing.Get(), incoming);
            return existing;
        }
        if (existing->IsFolder() && incoming->IsFolder()) return HandleFolderUpdate(existing.Get(), incoming);
        return CreateConflict(existing.Get(), incoming);
    case ServerDirty:
    case PendingUpdate:
        if (existing->HasFlag(FLAG_REQ_RENAME) && existing->has_srv_file_id() && !sameFileId) {
            // Being renamed away: the new item takes the name once the rename is done.
            incoming->SetFlag(FLAG_CONFLICT);
            items.Create(incoming, NO_SYNC_OPERATION);
            return CSyncItemPtr(incoming);
        }
        SetServerDirty(existing.Get(), incoming);
        return existing;
    case AgentObsolete:
        return replace();
    case NewPlaceholder:
        // A placeholder of the other type is not this item: filling it in would turn a folder
        // with rows below it into a file.
        if (existing->item_type() != incoming->item_type()) return replace();
        existing->UpdateData(*incoming);
        items.Update(existing.Get(), NO_SYNC_OPERATION);
        return existing;
    case PendingDelete:
        if (existing->has_name()) {
            // Equal content still in its place cancels the deletion without a download; an item
            // already in the trash cannot be kept this way.
            if (!m_Engine->ProjectFolders().IsInTrash(existing.Get()) && MergeContentUpdate(existing.Get(), incoming))
                return existing;
            const std::string incomingName = incoming->has_server_name() ? incoming->server_name() : std::string();
            // The same name, case aside, and the same type bring the row back for a new download:
            // "A.txt" being deleted is reused for "a.txt". If "b.txt" arrives with the same server
            // id, the old row gives up the id and stays PendingDelete, and a new row is added.
            if (existing->item_type() == incoming->item_type() &&
                Utf8CaseInsensitiveCompare(existing->name(), incomingName) == 0) {
                SetServerDirty(existing.Get(), incoming);
                return existing;
            }
            if (sameFileId) {
                existing->ResetServerIds();
                items.Update(existing.Get(), NO_SYNC_OPERATION);
            }
            items.Create(incoming, NO_SYNC_OPERATION);
            return CSyncItemPtr(incoming);
        }
        return replace();
    }
    VLOG(1, "Sync error: existing " << existing->Dump() << ", new " << incoming->Dump());
    throw CConsistencyError("Request create item which already exists", existing->id(), std::string());
}

// Climbs from parentId to the top at parent_id 0. With existing item 5 and the chain 9, 5, 0 it
// throws on reaching 5; with 9, 2, 0 it ends normally. A parentId of 0 has nothing to climb, and a
// missing row ends the walk.
void CServerUpdate::ThrowIfAncestor(long long existingId, long long parentId) {
    // The service announcing an item under itself would make the row its own ancestor: whatever
    // the collision rule, the result is a cycle or a row cut off from its project.
    CParentCycleGuard guard;
    for (long long at = parentId; at != 0;) {
        if (at == existingId) throw CConsistencyError("Sync item parent cycle", existingId, std::string());
        // A cycle among stored rows that does not contain existingId would keep the loop going, so
        // the visited ids go through the guard.
        guard.Enter(at);
        CSyncItemPtr row = ItemsDb().Load(at);
        if (!row) break;
        at = row->parent_id();
    }
}

// Accepts the file on disk as the service's version without a transfer. False means that nothing
// was changed and the caller has to pick another rule.
bool CServerUpdate::MergeContentUpdate(CSyncItem* existing, CSyncItem* incoming) {
    if (!IsFile(*existing) || !IsFile(*incoming)) return false;
    if (existing->status() == AgentDirty || existing->status() == DirtyRejected) {
        // For a local change the stored mtime and size are compared and the md5 is not. A row that
        // already has a server id is a changed version of a known file, so it is left to
        // CanUpdateFile and the conflict rule.
        if (existing->mtime() != incoming->mtime() || existing->size() != incoming->size() ||
            existing->has_srv_file_id())
            return false;
    } else if (!existing->has_md5() || !incoming->has_md5() || existing->md5() != incoming->md5()) {
        return false;
    }
    if (incoming->has_srv_file_id()) existing->set_srv_file_id(incoming->srv_file_id());
    else existing->set_srv_file_id_null();
    existing->set_srv_last_mod_user_id(incoming->srv_last_mod_user_id());
    if (incoming->has_srv_lut()) existing->set_srv_lut(incoming->srv_lut());
    else existing->set_srv_lut_null();
    existing->set_srv_last_mod_user_null();
    if (incoming->has_md5()) existing->set_md5(incoming->md5());
    else existing->set_md5_null();
    // Has to come before the server name is overwritten. With no local name, "a.txt" as server
    // name and "b.txt" incoming, the file keeps "a.txt" as its name and the difference asks for a
    // rename; in the other order "a.txt" would be lost.
    if (!existing->has_name() && existing->has_server_name()) existing->set_name(existing->server_name());
    if (incoming->has_server_name()) existing->set_server_name(incoming->server_name());
    else existing->set_server_name_null();

    if (existing->has_name() && existing->has_server_name() && existing->name() == existing->server_name()) {
        existing->set_status(InSync);
        existing->set_flags(0);
        existing->set_server_name_null();
    } else if (existing->has_server_name()) {
        existing->set_status(ServerDirty);
        // FLAG_REQ_UPDATE is not set: the content is settled and the name alone is left to change
        // on disk.
        existing->set_flags(FLAG_REQ_RENAME);
    } else {
        // Nothing to rename to: the local name stands.
        existing->set_status(InSync);
        existing->set_flags(0);
    }
    existing->UpdateOriginalName(*incoming);
    ItemsDb().Update(existing, CL_FILE_MERGED);
    return true;
}

bool CServerUpdate::CanUpdateFile(CSyncItem* existing, CSyncItem* incoming, long expectedMtime,
                                  long long expectedSize, const std::string&) {
    // The row must still be what the service expected to replace: the same server id and the
    // expected size and mtime. If the row has size 12 while 10 was expected, this is false and
    // CreateConflict keeps both versions.
    return IsFile(*existing) && IsFile(*incoming) && existing->size() == expectedSize &&
           existing->mtime() == expectedMtime && existing->has_srv_file_id() && incoming->has_srv_file_id() &&
           existing->srv_file_id() == incoming->srv_file_id();
}

CSyncItem* CServerUpdate::SetServerDirty(CSyncItem* existing, CSyncItem* incoming) {
    // This and m_MissingContent are read from the old flags, which are overwritten below. A local
    // rename marked with FLAG_NOTIFY_RENAME stays in force unless the incoming row asks for a
    // rename itself.
    const uint32_t renameFlag = existing->HasFlag(FLAG_NOTIFY_RENAME) && !incoming->HasFlag(FLAG_REQ_RENAME)
                                    ? FLAG_NOTIFY_RENAME
                                    : FLAG_REQ_RENAME;
    m_MissingContent = existing->HasFlag(FLAG_MISSING);

    if (incoming->has_srv_file_id()) existing->set_srv_file_id(incoming->srv_file_id());
    else existing->set_srv_file_id_null();
    existing->set_srv_last_mod_user_id(incoming->srv_last_mod_user_id());
    existing->set_srv_last_mod_user_null();
    existing->set_status(ServerDirty);
    // Older requests, FLAG_LOCAL_COPY and FLAG_MISSING among them, end here; the conflict mark
    // alone is carried over.
    existing->set_flags(FLAG_REQ_UPDATE | (existing->flags() & FLAG_CONFLICT));

    if (!existing->has_name() && existing->has_server_name()) existing->set_name(existing->server_name());
    if (incoming->has_server_name()) existing->set_server_name(incoming->server_name());
    else existing->set_server_name_null();
    if (existing->has_server_name() && existing->name() != existing->server_name()) existing->SetFlag(renameFlag);

    existing->UpdateOriginalName(*incoming);
    if (incoming->has_srv_lut()) existing->set_srv_lut(incoming->srv_lut());
    else existing->set_srv_lut_null();

    ItemsDb().Update(existing, NO_SYNC_OPERATION);
    ItemsDb().ResetAttribute(*existing, kLocalCopyAttribute);
    if (existing->IsFolder()) ItemsDb().UpdateFolderPermissions(existing, incoming->permissions());
    return existing;
}

// Reached for a folder that is AgentDirty or DirtyRejected. The same id changes the permissions
// and leaves the dirty status, different ids give two separate folders marked as conflicting, and
// a local folder without an id becomes the service's folder.
CSyncItemPtr CServerUpdate::HandleFolderUpdate(CSyncItem* existing, CSyncItem* incoming) {
    CItemsDb& items = ItemsDb();
    if (existing->has_srv_file_id()) {
        if (incoming->has_srv_file_id() && existing->srv_file_id() == incoming->srv_file_id()) {
            items.UpdateFolderPermissions(existing, incoming->permissions());
            return CSyncItemPtr(existing);
        }
        existing->set_status(AgentDirty);
        existing->SetFlag(FLAG_CONFLICT);
        items.Update(existing, NO_SYNC_OPERATION);
        incoming->SetFlag(FLAG_CONFLICT);
        items.Create(incoming, NO_SYNC_OPERATION);
        return CSyncItemPtr(incoming);
    }
    VLOG(3, "Sync: folder merge: existing " << existing->Dump() << " new " << incoming->Dump());
    existing->set_status(InSync);
    existing->set_flags(FLAG_MERGE);
    existing->set_server_name_null();
    if (incoming->has_srv_file_id()) existing->set_srv_file_id(incoming->srv_file_id());
    if (incoming->has_server_name()) existing->UpdateMergedName(incoming->server_name());
    existing->UpdateOriginalName(*incoming);
    items.Update(existing, NO_SYNC_OPERATION);
    items.UpdateFolderPermissions(existing, incoming->permissions());
    return CSyncItemPtr(existing);
}

// The local item keeps its row but loses the server ids, and so counts as a new one to report. The
// incoming row takes over the service's identity, and the lock with it.
CSyncItemPtr CServerUpdate::CreateConflict(CSyncItem* existing, CSyncItem* incoming) {
    CItemsDb& items = ItemsDb();
    CSmartPtr<CFileLock*> lock;
    // The lock is read first, through the old row. Its new record is keyed by the incoming row's
    // id, so it is written after that row has been created.
    if (existing->has_lock_id()) {
        // A lock id whose record is gone has nothing to move; reading it would fail the request
        // and the service's version could never be applied.
        if (HasLockRecord(Connection(), existing->id())) lock = new CFileLock(Connection(), existing->id());
        else VLOG(1, "Sync conflict: no lock record for lock id " << existing->lock_id() << ": " << existing->Dump());
        existing->set_lock_id_null();
    }
    existing->ResetServerIds();
    existing->set_status(AgentDirty);
    existing->set_flags(FLAG_CONFLICT | FLAG_NOTIFY_DIRTY);
    items.Update(existing, NO_SYNC_OPERATION);

    incoming->SetFlag(FLAG_CONFLICT);
    items.Create(incoming, NO_SYNC_OPERATION);

    if (lock) {
        CFileLock moved(incoming->id(), lock->lock_id(), lock->holder_id(), lock->holder(), lock->expires(),
                        lock->lock_time(), lock->lock_type(), lock->details(), lock->status());
        moved.Create(Connection());
        incoming->set_lock_id(lock->lock_id());
        items.Update(incoming, NO_SYNC_OPERATION);
    }
    return CSyncItemPtr(incoming);
}

void CServerUpdate::CommitItemCreated(CSyncItem* item) {
    CItemsDb& items = ItemsDb();
    bool copied = false;
    if (IsFile(*item)) {
        if (item->content_flags() & CONTENT_FLAG_FILTER) {
            item->set_md5_null();
            item->set_signature_null();
        } else {
            copied = item->HasFlag(FLAG_LOCAL_COPY);
            item->ClearFlag(FLAG_LOCAL_COPY);
            // Read before the attributes are reset a few lines down. Parameters that are not valid
            // leave the signature and the key as they are.
            const SFileDownloadAttr attr = FileDownloadParams(item);
            if (attr.m_Valid) {
                item->UpdateSignature(attr.m_Signature, attr.m_Md5);
                if (!attr.m_FileKey.empty()) item->set_filekey(attr.m_FileKey);
            }
            item->ClearContentFlag(CONTENT_FLAG_ORIGIN);
            items.ResetAttributes(*item, kFileDownloadAttribute, kLocalCopyAttribute);
        }
    }
    item->CommitItemCreated();
    // A filtered file is recorded as SRV_FILE_UPDATED even with FLAG_LOCAL_COPY, as copied is set
    // in the other branch.
    items.Update(item, item->IsFolder() ? SRV_FOLDER_CREATE : copied ? SRV_FILE_COPIED : SRV_FILE_UPDATED);
    items.MakeUniqueNodeId(item);
}

void CServerUpdate::ImportItem(CSyncItem* item, const CDirectoryEntry& entry) {
    // Takes the server name as the local one before it is set to null; the other way round an item
    // without a local name would end up with none.
    if (!item->has_name() && item->has_server_name()) item->set_name(item->server_name());
    item->set_server_name_null();
    if (entry.m_Inode != 0) item->set_node_id(static_cast<long long>(entry.m_Inode));
    item->set_mtime(static_cast<long>(entry.m_ModificationTime));
    item->set_size(static_cast<long long>(entry.m_Size));
    ItemsDb().Create(item, IsFile(*item) ? CL_FILE_IMPORTED : CL_FOLDER_IMPORTED);
    ItemsDb().MakeUniqueNodeId(item);
    // Comes after Create because the item is registered under the new row's id, with the mtime and
    // size just taken from the disk entry.
    m_Engine->UpdatedItems().AddItem(item->id(), item->mtime(), item->size());
}

}  // namespace velko::sync
