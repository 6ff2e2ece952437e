/*
 * Turns writes to the sync item and folder status tables into status reports for the engine's
 * status client, and keeps folders' local sizes current. The item callbacks lead to
 * NotifyItemChanged, which refreshes the record of folders above denied items, works out status
 * and denied value, and passes both to NotifySyncStatus. Two maps carry state between calls:
 * m_PermissionsFolders lists parents with denied items below them, and m_RootStatus lists the top
 * items of master project roots that are not clean; a stop of the engine empties both. Size
 * recounts are put off through a single pending folder id, settled by a timer, by a change in
 * another folder or by the stop.
 */
#include "Agent/sync/commands/FolderStatusManager.h"

#include <charconv>
#include <vector>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

// The seconds of a srv_lut text (milliseconds); 0 when it is no number.
long long LutSeconds(const std::string& lut) {
    long long value = 0;
    auto [p, ec] = std::from_chars(lut.data(), lut.data() + lut.size(), value);
    (void)p;
    // Integer division drops the milliseconds: "1700000000123" gives 1700000000 and "999" gives 0.
    // A number too large for long long sets ec as well, so it also gives 0.
    return ec == std::errc() ? value / 1000 : 0;
}

SLockInfo ToLockInfo(const SSyncLockInfo& lock) {
    SLockInfo info;
    info.m_LockState = int32_t(lock.m_State);
    info.m_LockTime = lock.m_LockTime;
    info.m_Holder = lock.m_Holder;
    info.m_HolderId = lock.m_HolderId;
    info.m_Details = lock.m_Details;
    return info;
}

// Guards a climb up the parent chain: a cycle in the database would never end.
class CClimb {
public:
    void Enter(long long id) {
        // insert reports false for an id already seen. Callers enter the start item before its
        // parents, so an item that is its own parent is caught at the first step.
        if (!m_Seen.insert(id).second) throw CConsistencyError("Sync item parent cycle", id, std::string());
    }

private:
    std::set<long long> m_Seen;
};

}  // namespace

CFolderStatusManager::CFolderStatusManager()
    : m_CalcLocalSizeTimer(this, &CFolderStatusManager::OnCalcLocalSizeTimer) {}

// The timer holds a pointer to this object, so it must be unregistered before the object goes
// away.
CFolderStatusManager::~CFolderStatusManager() { m_CalcLocalSizeTimer.Unregister(); }

// --- engine ---

void CFolderStatusManager::OnNotifyEngineStarted() {
    // The engine must be set before this call; a second start while already bound changes nothing,
    // so the table clients are not added twice.
    if (m_Bound || !m_Engine) return;
    m_Bound = true;
    m_CalcLocalSizeFolder = 0;
    m_Engine->ItemsDb().AddClient(this);
    m_Engine->FolderStatusDb().AddClient(this);
    CPropertiesDb& properties = m_Engine->PropertiesDb();
    // The old mark has to be read before it is set again below. OnNotifyEngineStopped deletes it,
    // so a "Y" found here means the last run did not get through its stop.
    const bool unclean = properties.Get(kMountedProperty, "N") == "Y";
    if (unclean) VLOG(2, "Folder status manager not properly unmounted - recalculate local sizes...");
    properties.Set(kMountedProperty, "Y");
    m_RootStatus.clear();
    // The first reports go out once the engine has finished starting.
    CUpdateEngine* engine = m_Engine;
    engine->CallQueue().Call([this, engine, unclean] {
        // The call runs later from the queue. If the manager was stopped or given another engine
        // in the meantime, loading would work on the wrong state, so it is dropped.
        if (m_Engine != engine || !m_Bound) return;
        VELKO_SYNC_GUARD(engine, "CFolderStatusManager::Load", 0, false, Load(unclean))
    });
}

void CFolderStatusManager::OnNotifyEngineStopped() {
    if (!m_Bound || !m_Engine) return;
    m_Engine->ItemsDb().RemoveClient(this);
    m_Engine->FolderStatusDb().RemoveClient(this);
    try {
        // 0 means no folder is pending and -1 is the mark set by PauseStatusUpdate, so neither is
        // recounted. The recount comes before the mounted mark is deleted: if it throws, the
        // delete is skipped and the mark survives.
        if (m_CalcLocalSizeFolder != 0 && m_CalcLocalSizeFolder != -1)
            m_Engine->FolderStatusDb().RecalculateLocalSize(m_CalcLocalSizeFolder);
        m_CalcLocalSizeFolder = 0;
        m_Engine->PropertiesDb().Delete(kMountedProperty);
    } catch (const std::exception& e) {
        // The engine stops whatever the database says; the next start finds the mark and recounts.
        VLOG(1, "CFolderStatusManager::OnNotifyEngineStopped: " << e.what());
    }
    m_CalcLocalSizeTimer.Unregister();
    m_Bound = false;
    m_PermissionsFolders.clear();
    m_RootStatus.clear();
}

// Reports what was left unfinished: first the folders with open counts, then the files in four
// unfinished states. It then compares the two findings to decide whether the stored counts can be
// kept.
void CFolderStatusManager::Load(bool unclean) {
    CItemsDb& items = m_Engine->ItemsDb();
    bool uploads = false;
    std::vector<long long> folders;
    {
        // The rows are gathered in a block of their own, so the reader is closed before the
        // reports start. Reporting runs queries and can load further items on the same database.
        sqlite3x::sqlite3_command command(items.Connection(),
                                          "select * from folder_status where download_count>0 or upload_count>0");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            CFolderStatus status(reader);
            folders.push_back(status.m_FolderId);
            uploads = uploads || status.m_UploadCount > 0;
        }
    }
    // A folder_status row whose item can no longer be loaded is passed over.
    for (long long id : folders)
        if (CSyncItemPtr folder = items.Load(id)) NotifyItemChanged(folder.Get(), NO_SYNC_OPERATION);
    bool dirtyFiles = false;
    std::vector<CSyncItemPtr> files;
    {
        sqlite3x::sqlite3_command command(items.Connection(),
                                          "select * from sync_items where item_type=? and status in (?,?,?,?)");
        command.bind(1, static_cast<int>(ITEM_TYPE_FILE));
        command.bind(2, static_cast<int>(AgentDirty));
        command.bind(3, static_cast<int>(ServerDirty));
        command.bind(4, static_cast<int>(DirtyRejected));
        command.bind(5, static_cast<int>(PendingUpdate));
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) files.emplace_back(new CSyncItem(reader));
    }
    for (const CSyncItemPtr& file : files) {
        NotifyItemChanged(file.Get(), NO_SYNC_OPERATION);
        // A plain AgentDirty file does not count here; it needs FLAG_NOTIFY_DIRTY too, while
        // DirtyRejected counts by itself.
        dirtyFiles = dirtyFiles || file->status() == DirtyRejected ||
                     (file->status() == AgentDirty && file->HasFlag(FLAG_NOTIFY_DIRTY));
    }
    // Upload counts and files waiting to go up should agree. With no upload_count above 0 but one
    // DirtyRejected file, uploads is false and dirtyFiles true, so the tree is recounted; after an
    // unclean end this happens even when they agree.
    if (unclean || uploads != dirtyFiles) m_Engine->FolderStatusDb().RecalculateLocalSizeTree(0);
}

// --- status rules ---

int CFolderStatusManager::GetItemStatus(CSyncItem* item) {
    if (item->item_type() == ITEM_TYPE_FOLDER) return GetFolderStatus(item, item->status());
    if (item->status() != InSync) return item->status();
    // An in-sync file that still needs conversion is shown as ServerDirty, though its row keeps
    // InSync.
    return item->HasFlag(FLAG_NEED_CONVERT) ? int(ServerDirty) : int(InSync);
}

int CFolderStatusManager::GetFolderStatus(CSyncItem* item, int status) {
    // A folder's own nonzero status wins without a look at its counts. With status 0, a download
    // count of 3 or a denied item somewhere below gives AgentDirty; with neither, the folder is
    // InSync.
    if (status != 0) return status;
    if (CFolderStatusPtr row = m_Engine->FolderStatusDb().TryLoad(item->id())) {
        if (row->m_DownloadCount >= 1 || row->m_UploadCount >= 1) return AgentDirty;
    }
    return HasDeniedChildren(item->id()) ? int(AgentDirty) : int(InSync);
}

EPermissionsDenied CFolderStatusManager::OwnDenied(CSyncItem* item) {
    CItemsDb& items = m_Engine->ItemsDb();
    return items.DeniedPermissions(*item, items.GetPermissions(*item));
}

bool CFolderStatusManager::HasDeniedChildren(long long folderId) const {
    auto it = m_PermissionsFolders.find(folderId);
    return it != m_PermissionsFolders.end() && !it->second.m_Children.empty();
}

int CFolderStatusManager::CalculateDeniedPermission(CSyncItem* item) {
    // The item's own denial takes precedence. A folder that is fine itself but has denied items
    // below reports CREATE_PERMISSIONS_DENIED, which relies on m_PermissionsFolders being current.
    const EPermissionsDenied denied = OwnDenied(item);
    if (denied != NO_PERMISSIONS_DENIED) return denied;
    if (item->item_type() == ITEM_TYPE_FOLDER && HasDeniedChildren(item->id())) return CREATE_PERMISSIONS_DENIED;
    return NO_PERMISSIONS_DENIED;
}

// --- denied-permission folders ---

EPermissionsDenied CFolderStatusManager::UpdateDeniedPermissions(CSyncItem* item) {
    const EPermissionsDenied denied = OwnDenied(item);
    // removeSelf is false here because the item still exists: if it is a folder with denied
    // children, its entry and its place in its parents' entries must stay.
    if (denied != NO_PERMISSIONS_DENIED) AddPermissionsItem(item, denied);
    else RemovePermissionsItem(item, false);
    return denied;
}

// Keeps the rule that a listed folder has its parents listed too, so the climb can stop at the
// first one found. With denied file 7 in folder 5 in folder 3, 5 gets child 7 and 3 gets child 5.
// A second denied file 8 in folder 5 is just added to 5's children, with no new reports.
void CFolderStatusManager::AddPermissionsItem(CSyncItem* item, EPermissionsDenied denied) {
    // The chain of parents not yet entered, nearest first; each is entered, then reported.
    CClimb climb;
    climb.Enter(item->id());
    long long childId = item->id();
    long long parentId = item->parent_id();
    CSyncItemPtr parent;  // holds the loaded parent while it is the next child
    while (parentId != 0) {
        auto found = m_PermissionsFolders.find(parentId);
        if (found != m_PermissionsFolders.end()) {
            found->second.m_Children.insert(childId);
            return;
        }
        // A chain that leads back to the start item throws here instead of listing that item as
        // its own ancestor.
        climb.Enter(parentId);
        parent = m_Engine->ItemsDb().Load(parentId);
        // A parent that cannot be loaded ends the climb quietly; the entries made so far remain.
        if (!parent) return;
        VLOG(3, "Sync add permissions folder " << parent->Dump());
        SPermissionsFolder& entry = m_PermissionsFolders[parentId];
        entry.m_ParentId = parent->parent_id();
        entry.m_Denied = denied;
        entry.m_Children.insert(childId);
        // The entry is in place before the parent is reported. The values are passed directly, so
        // the parent shows AgentDirty with the denial of the item that started the climb.
        NotifySyncStatus(parent.Get(), AgentDirty, denied, NO_SYNC_OPERATION);
        childId = parentId;
        parentId = parent->parent_id();
    }
}

// Undoes AddPermissionsItem: takes the item out of its parent's children and climbs on for as long
// as that leaves a parent with no children. removeSelf is true when the item is being deleted, and
// then the entries beneath it go as well.
void CFolderStatusManager::RemovePermissionsItem(CSyncItem* item, bool removeSelf) {
    if (item->item_type() == ITEM_TYPE_FOLDER && m_PermissionsFolders.count(item->id())) {
        // A listed folder still has denied items below it, so its parents must keep it as a child.
        if (!removeSelf) return;
        m_PermissionsFolders.erase(item->id());
        RemoveSubfolders(item->id());
    }
    CClimb climb;
    climb.Enter(item->id());
    long long childId = item->id();
    long long parentId = item->parent_id();
    while (true) {
        auto it = m_PermissionsFolders.find(parentId);
        // AddPermissionsItem does not enter id 0, so this test also ends the climb above the top
        // folder.
        if (it == m_PermissionsFolders.end()) return;
        it->second.m_Children.erase(childId);
        // Other denied children keep this parent, and so its ancestors, listed. An item that was
        // not denied also ends here, since erasing an absent id leaves the children as they were.
        if (!it->second.m_Children.empty()) return;
        climb.Enter(parentId);
        CSyncItemPtr parent = m_Engine->ItemsDb().StrictLoad(parentId);
        VLOG(3, "Sync removed permissions folder " << parent->Dump());
        m_PermissionsFolders.erase(it);
        // Without denied children the parent falls back to its own status and counts, so it can
        // still be AgentDirty because of a pending transfer.
        NotifySyncStatus(parent.Get(), GetFolderStatus(parent.Get(), parent->status()), NO_PERMISSIONS_DENIED,
                         NO_SYNC_OPERATION);
        childId = parentId;
        parentId = parent->parent_id();
    }
}

// The caller erases the entry of folderId itself. The order of the map says nothing about depth,
// so passes repeat until one drops nothing. When folder 4 is removed and entry 2 (parent 9) comes
// before entry 9 (parent 4), the first pass drops 9, the second drops 2 and the third ends the
// loop.
void CFolderStatusManager::RemoveSubfolders(long long folderId) {
    std::set<long long> gone{folderId};
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (auto it = m_PermissionsFolders.begin(); it != m_PermissionsFolders.end();) {
            if (gone.count(it->second.m_ParentId)) {
                gone.insert(it->first);
                it = m_PermissionsFolders.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
    }
}

// --- reports ---

void CFolderStatusManager::NotifyItemChanged(CSyncItem* item, ESyncOperation op) { NotifyItemChanged(item, op, true); }

void CFolderStatusManager::NotifyItemChanged(CSyncItem* item, ESyncOperation op, bool withLock) {
    // This must come first: the status of a folder and the denied value below both read the map it
    // updates. It may also report parents before the item itself.
    UpdateDeniedPermissions(item);
    NotifySyncStatus(item, GetItemStatus(item), CalculateDeniedPermission(item), op, withLock);
}

void CFolderStatusManager::NotifySyncStatus(CSyncItem* item, int status, int denied, ESyncOperation op) {
    NotifySyncStatus(item, status, denied, op, true);
}

void CFolderStatusManager::NotifySyncStatus(CSyncItem* item, int status, int denied, ESyncOperation op,
                                            bool withLock) {
    // Items without a parent also feed the combined state of their master project root. This
    // happens before the checks for a client, so m_RootStatus stays right even when no report goes
    // out.
    if (item->parent_id() == 0) {
        CSyncRootPtr root = m_Engine->ProjectsDb().RootForFolderId(item->id());
        if (root && root->root_type() == MASTER_PROJECT_FOLDER) {
            // AgentObsolete is the status a deleted item is reported with, so it takes the item
            // off the root's list just as a clean item does.
            if (status != AgentObsolete && (status != 0 || denied != 0))
                AddRootStatusItem(root.Get(), item->id(), status, denied);
            else
                RemoveRootStatusItem(root.Get(), item->id());
        }
    }
    if (!CSyncItem::log_creates) return;
    CItemStatusClient* client = m_Engine->ItemStatusClient();
    if (!client) return;
    SSyncItemNotification info;
    try {
        LoadItemInfo(item, info, withLock);
    } catch (const std::exception& e) {
        // A report never fails the table write it comes from (an item outside every project has
        // no path): the item is not reported, the table's other observers still hear the write.
        VLOG(2, "Sync status not reported for item " << item->id() << ": " << e.what());
        return;
    }
    info.m_Status = static_cast<ESyncItemStatus>(status);
    info.m_Denied = static_cast<EPermissionsDenied>(denied);
    info.m_Operation = op;
    client->NotifySyncStatus(info);
}

void CFolderStatusManager::LoadItemInfo(CSyncItem* item, SSyncItemNotification& info, bool withLock) {
    info.m_ItemId = item->id();
    // The server's time is preferred and is cut from milliseconds to seconds; without one, the
    // file's mtime is used.
    info.m_LastChange = item->has_srv_lut() ? LutSeconds(item->srv_lut()) : item->mtime();
    info.m_Path = m_Engine->PathCache().Path(item);
    info.m_ModifiedById = item->srv_last_mod_user_id();
    // The name stays empty for this user's own changes and when no user id is known, which also
    // saves the lookup.
    if (info.m_ModifiedById != 0 && info.m_ModifiedById != CSyncItem::my_user_id)
        info.m_ModifiedBy = m_Engine->ListsManager().Users().Username(info.m_ModifiedById);
    info.m_Type = item->item_type();
    info.m_Permissions = item->permissions();
    // OnItemDeleted passes withLock as false for its obsolete copy, so that report carries no
    // lock.
    if (withLock && item->has_lock_id() && HasLockRow(item->id())) {
        SSyncLockInfo lock;
        m_Engine->ItemsDb().LoadLockInfo(*item, lock);
        info.m_Lock = ToLockInfo(lock);
    }
    info.m_ServerFileId = item->has_srv_file_id() ? item->srv_file_id() : std::string();
    info.m_Size = item->size();
}

// An item written with its lock id before the lock's row (a lock of this user being made) shows
// no lock yet rather than failing the write it is reported from.
bool CFolderStatusManager::HasLockRow(long long itemId) {
    sqlite3x::sqlite3_command command(m_Engine->ItemsDb().Connection(), "select 1 from file_locks where item_id=?");
    command.bind(1, itemId);
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read();
}

// Serves the status lists. Unlike NotifyItemChanged it does not refresh the denied folders first,
// and an exception from LoadItemInfo, such as for an item without a path, reaches the caller.
void CFolderStatusManager::GetItemInfo(CSyncItem* item, SSyncItemNotification& info) {
    LoadItemInfo(item, info, true);
    info.m_Status = static_cast<ESyncItemStatus>(GetItemStatus(item));
    info.m_Denied = static_cast<EPermissionsDenied>(CalculateDeniedPermission(item));
    info.m_Operation = NO_SYNC_OPERATION;
}

// --- project states of the master project folder ---

void CFolderStatusManager::AddRootStatusItem(CSyncRoot* root, long long itemId, int status, int denied) {
    auto& entries = m_RootStatus[root->id()];
    auto [it, added] = entries.try_emplace(itemId);
    // A repeat of the same values ends here, so the root is not reported again for an unchanged
    // item. A new item goes on even though its values have just been created.
    if (!added && it->second.m_Status == status && it->second.m_Denied == denied) return;
    it->second.m_Status = status;
    it->second.m_Denied = denied;
    NotifyRootStatus(root);
}

void CFolderStatusManager::RemoveRootStatusItem(CSyncRoot* root, long long itemId) {
    auto found = m_RootStatus.find(root->id());
    if (found == m_RootStatus.end()) return;
    // An item that was not listed, or one that leaves others behind, causes no report. When the
    // last one goes, the root is dropped and reported with status 0 and denied 0.
    if (found->second.erase(itemId) == 0 || !found->second.empty()) return;
    m_RootStatus.erase(found);
    NotifyRootStatus(root);
}

void CFolderStatusManager::GetRootStatus(long long rootId, int& status, int& denied) const {
    status = 0;
    denied = 0;
    auto found = m_RootStatus.find(rootId);
    if (found == m_RootStatus.end()) return;
    // Merges the items into one state. One item with a nonzero status and another with just a
    // denial give AgentDirty together with CREATE_PERMISSIONS_DENIED, whatever the exact values
    // were.
    for (const auto& [id, entry] : found->second) {
        if (entry.m_Status != 0) status = AgentDirty;
        if (entry.m_Denied != 0) denied = CREATE_PERMISSIONS_DENIED;
    }
}

void CFolderStatusManager::NotifyRootStatus(CSyncRoot* root) {
    if (!CSyncItem::log_creates) return;
    CItemStatusClient* client = m_Engine->ItemStatusClient();
    if (!client) return;
    SSyncItemNotification info;
    int status = 0;
    int denied = 0;
    GetRootStatus(root->id(), status, denied);
    // The root is reported under item id 0 and its own path. GetStatusList fills its root entries
    // with the same fixed id, type, permissions and user.
    info.m_ItemId = 0;
    info.m_Path = root->path();
    info.m_Status = static_cast<ESyncItemStatus>(status);
    info.m_Denied = static_cast<EPermissionsDenied>(denied);
    info.m_Type = ITEM_TYPE_FOLDER;
    info.m_Operation = NO_SYNC_OPERATION;
    info.m_Permissions = PERM_DELETE;
    info.m_ModifiedById = CSyncItem::my_user_id;
    client->NotifySyncStatus(info);
}

// --- status lists ---

void CFolderStatusManager::FillStatusEntry(CSyncItem* item, SSyncStatusNotification& entry) {
    SSyncItemNotification info;
    GetItemInfo(item, info);
    entry.m_Id = info.m_ItemId;
    entry.m_Status = info.m_Status;
    entry.m_Type = info.m_Type;
    entry.m_Permissions = info.m_Permissions;
    entry.m_Denied = info.m_Denied;
    entry.m_ModifiedById = info.m_ModifiedById;
    entry.m_ModifiedBy = info.m_ModifiedBy;
    entry.m_Lock = info.m_Lock;
    entry.m_ServerFileId = info.m_ServerFileId;
}

bool CFolderStatusManager::GetStatusList(const std::string& path, SSyncStatusNotificationList& list) {
    list.m_Path = path;
    CItemsDb& items = m_Engine->ItemsDb();
    CSyncItemPtr item = m_Engine->PathCache().FindItem(path);
    // A path that leads to a file has no list: the result is false and just the path has been
    // filled in.
    if (item && item->item_type() != ITEM_TYPE_FOLDER) return false;
    if (item) {
        std::vector<CSyncItemPtr> children;
        {
            // Children are read completely before their entries are filled, because filling an
            // entry runs more queries.
            sqlite3x::sqlite3_command command(items.Connection(), "select * from sync_items where parent_id=?");
            command.bind(1, item->id());
            sqlite3x::sqlite3_reader reader = command.executereader();
            while (reader.read()) children.emplace_back(new CSyncItem(reader));
        }
        for (const CSyncItemPtr& child : children) {
            // An item without a local name is listed under its server name. The name is the key,
            // so children with equal names share one entry and the later one fills it.
            const std::string& name = child->has_name() ? child->name() : child->server_name();
            FillStatusEntry(child.Get(), list[name]);
        }
        return true;
    }
    // No item: a folder the path cache knows only as a node, such as the master project folder.
    m_Engine->PathCache().TraverseNodes(path, [&](long long rootId, long long itemId, const std::string& name) {
        // A node with an item id is listed like a normal child, or left out if the item cannot be
        // loaded. One with neither item nor root id is skipped.
        if (itemId != 0) {
            if (CSyncItemPtr child = items.Load(itemId)) FillStatusEntry(child.Get(), list[name]);
            return;
        }
        if (rootId == 0) return;
        SSyncStatusNotification& entry = list[name];
        int status = 0;
        int denied = 0;
        GetRootStatus(rootId, status, denied);
        entry.m_Id = 0;
        entry.m_Status = static_cast<ESyncItemStatus>(status);
        entry.m_Denied = static_cast<EPermissionsDenied>(denied);
        entry.m_Type = ITEM_TYPE_FOLDER;
        entry.m_Permissions = PERM_DELETE;
        entry.m_ModifiedById = CSyncItem::my_user_id;
    });
    return true;
}

void CFolderStatusManager::NotifySyncStatusList(const std::string& path) {
    SSyncStatusNotificationList list;
    // The result is not checked, so the client also gets a list for a file's path, with no entries
    // in it.
    GetStatusList(path, list);
    if (CItemStatusClient* client = m_Engine->ItemStatusClient()) client->NotifySyncStatusList(list);
}

void CFolderStatusManager::NotifyLockedItems() {
    VLOG(3, "CFolderStatusManager::NotifyLockedItems");
    std::vector<CSyncItemPtr> locked;
    {
        // Locked items are collected first because reporting them reads file_locks again through
        // HasLockRow.
        sqlite3x::sqlite3_command command(m_Engine->ItemsDb().Connection(),
                                          "select si.* from file_locks fl, sync_items si where si.id=fl.item_id");
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) locked.emplace_back(new CSyncItem(reader));
    }
    for (const CSyncItemPtr& item : locked) {
        VLOG(4, "TraverseLockedFiles, item: " << item->id());
        NotifyItemChanged(item.Get(), NO_SYNC_OPERATION);
    }
    VLOG(3, "CFolderStatusManager::NotifyLockedItems, traverse done");
}

void CFolderStatusManager::GetLocalSize(long long folderId, long long& count, long long& size) {
    count = 0;
    size = 0;
    // Id 0 stands for no folder, so count and size stay 0 and the database is not asked.
    if (folderId == 0) return;
    m_Engine->FolderStatusDb().GetLocalSize(folderId, count, size);
}

// --- table changes ---

void CFolderStatusManager::OnItemCreated(CSyncItem* item, ESyncOperation op) {
    NotifyItemChanged(item, op);
    // Folders add no size of their own, and a top item has no parent folder to recount.
    if (item->item_type() == ITEM_TYPE_FILE && item->parent_id() != 0) UpdateCalcLocalSizeFolder(item->parent_id());
}

void CFolderStatusManager::OnItemPreUpdate(CSyncItem* item, ESyncOperation op) {
    using C = CSyncItem;
    // Which columns changed is settled before the write, but the report has to wait until after
    // it, so the answer is kept in a member. Each post-update must therefore follow its own
    // pre-update. A change of flags alone matters just for InSync items, since that is where
    // GetItemStatus looks at FLAG_NEED_CONVERT.
    m_NotifyOnPostUpdate = op != NO_SYNC_OPERATION || item->IsChanged(C::COL_NAME) || item->IsChanged(C::COL_SIZE) ||
                           item->IsChanged(C::COL_STATUS) || item->IsChanged(C::COL_LOCK_ID) ||
                           item->IsChanged(C::COL_PERMISSIONS) || item->IsChanged(C::COL_CONTENT_FLAGS) ||
                           (item->status() == InSync && item->IsChanged(C::COL_FLAGS));
    // These columns can alter the parent's local size or counts; a new name or lock cannot, so it
    // triggers no recount.
    if (item->parent_id() != 0 && (item->IsChanged(C::COL_SIZE) || item->IsChanged(C::COL_STATUS) ||
                                   item->IsChanged(C::COL_FLAGS) || item->IsChanged(C::COL_CONTENT_FLAGS)))
        UpdateCalcLocalSizeFolder(item->parent_id());
}

void CFolderStatusManager::OnItemPostUpdate(CSyncItem* item, ESyncOperation op) {
    if (m_NotifyOnPostUpdate) NotifyItemChanged(item, op);
    if (op == SRV_FILE_UPDATED || op == SRV_FILE_COPIED)
        m_Engine->FolderStatusDb().UpdateParentDownloadCountDown(item->parent_id());
}

void CFolderStatusManager::OnItemDeleted(CSyncItem* item, ESyncOperation op) {
    // A delete made by an operation is reported with the item's present status. Otherwise the item
    // is shown as obsolete, except when it already is, or when it was PendingDelete without a lock
    // id.
    if (op != NO_SYNC_OPERATION) {
        NotifyItemChanged(item, op);
    } else if (item->status() != AgentObsolete && !(item->status() == PendingDelete && !item->has_lock_id())) {
        // The status is changed on a copy, so the caller's item keeps its real one.
        CSyncItemPtr copy(new CSyncItem(*item));
        copy->set_status(AgentObsolete);
        NotifyItemChanged(copy.Get(), NO_SYNC_OPERATION, false);
    }
    if (item->parent_id() != 0) {
        UpdateCalcLocalSizeFolder(item->parent_id());
    } else {
        // Finds the root by searching the lists for the item's id. The entry may already be gone,
        // because an obsolete report for a top item removes it in NotifySyncStatus.
        for (auto it = m_RootStatus.begin(); it != m_RootStatus.end(); ++it) {
            if (!it->second.count(item->id())) continue;
            if (CSyncRootPtr root = m_Engine->ProjectsDb().LoadRoot(it->first)) {
                RemoveRootStatusItem(root.Get(), item->id());
            } else {
                // With the root itself gone there is nothing to report, so just the entry is
                // cleared.
                it->second.erase(item->id());
                if (it->second.empty()) m_RootStatus.erase(it);
            }
            // Either branch may have erased the entry that the iterator points to, so the loop
            // must not advance it.
            break;
        }
    }
    // Has to be last: the report above runs UpdateDeniedPermissions, which can list a denied item
    // under its parents again.
    RemovePermissionsItem(item, true);
}

void CFolderStatusManager::OnFolderStatusPreUpdate(CFolderStatus* status) {
    // Goes on just when the pending folder's last download is done, for example when the loaded
    // count was 1 and is now 0.
    if (status->m_FolderId != m_CalcLocalSizeFolder || status->m_DownloadCount != 0 ||
        status->m_LoadedDownloadCount == 0)
        return;
    // The recount goes into the row that is about to be written, so the pending id is cleared to
    // spare the timer a second one.
    m_CalcLocalSizeFolder = 0;
    m_Engine->FolderStatusDb().RecalculateLocalSizePreUpdate(status);
}

void CFolderStatusManager::OnFolderStatusPostUpdate(CFolderStatus* status) {
    const bool before = status->m_LoadedDownloadCount != 0 || status->m_LoadedUploadCount != 0;
    const bool after = status->m_DownloadCount != 0 || status->m_UploadCount != 0;
    // Just the step between some and no pending transfers shows. A download count going from 3 to
    // 2 reports nothing; from 1 to 0, with no uploads, it reports InSync.
    if (before == after) return;
    CSyncItemPtr folder = m_Engine->ItemsDb().Load(status->m_FolderId);
    // A folder with another status of its own shows that status whatever its counts are, so the
    // change would not be visible.
    if (!folder || folder->status() != InSync) return;
    NotifySyncStatus(folder.Get(), after ? AgentDirty : InSync, CalculateDeniedPermission(folder.Get()),
                     NO_SYNC_OPERATION);
}

// --- local sizes ---

void CFolderStatusManager::UpdateCalcLocalSizeFolder(long long folderId) {
    const long long pending = m_CalcLocalSizeFolder;
    if (folderId != pending && pending != -1) {
        if (pending != 0) m_Engine->FolderStatusDb().RecalculateLocalSize(pending);
        else if (!m_CalcLocalSizeTimer.IsRegistered()) m_CalcLocalSizeTimer.RegisterAsTimer(1.0, 1.0);
    }
    m_CalcLocalSizeFolder = folderId;
}

void CFolderStatusManager::OnCalcLocalSizeTimer(CTimer*) {
    // With nothing pending the timer stops itself; UpdateCalcLocalSizeFolder arms it again at the
    // next change.
    if (!m_Engine || !m_Bound || m_CalcLocalSizeFolder == 0 || m_CalcLocalSizeFolder == -1) {
        m_CalcLocalSizeTimer.Unregister();
        return;
    }
    const long long folder = m_CalcLocalSizeFolder;
    // Cleared before the recount, so a folder noted while it runs is not wiped out afterwards.
    m_CalcLocalSizeFolder = 0;
    CUpdateEngine* engine = m_Engine;
    VELKO_SYNC_GUARD(engine, "CFolderStatusManager::OnCalcLocalSizeTimer", 0, false,
                     engine->FolderStatusDb().RecalculateLocalSize(folder))
}

void CFolderStatusManager::FlushCalcLocalSize() {
    const long long folder = m_CalcLocalSizeFolder;
    // Does at once what the next tick would do, but without the guard, so a database error reaches
    // the caller.
    if (!m_Engine || !m_Bound || folder == 0 || folder == -1) return;
    // The timer stays armed: its next tick finds nothing pending and stops.
    m_CalcLocalSizeFolder = 0;
    m_Engine->FolderStatusDb().RecalculateLocalSize(folder);
}

void CFolderStatusManager::PauseStatusUpdate() {
    VLOG(3, "Sync folder status pause update");
    // A pending folder is recounted right away, then -1 is stored, which the timer and
    // FlushCalcLocalSize treat as nothing to do.
    UpdateCalcLocalSizeFolder(-1);
}

void CFolderStatusManager::ResumeStatusUpdate() {
    VLOG(3, "Sync folder status resume update");
    // After a pause this just clears the -1; if a folder is pending instead, it is recounted now.
    UpdateCalcLocalSizeFolder(0);
}

}  // namespace velko::sync
