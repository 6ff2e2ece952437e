/*
 * Routes a report by what can be found for it. A path is looked up in the path cache, and the
 * root, parent folder and item found there decide which call of the local update follows; an id is
 * loaded straight from the item table. Where a path report changes rows and also needs a rescan,
 * the scan is requested after the commit. Deletes also go to the engine's ObsoleteItems, which
 * delays sending them to the service. A deleted path without a row leads to a rescan of the part
 * of it that was matched.
 */
#include "Agent/sync/update/ItemNotifications.h"

#include <algorithm>

#include "Agent/sync/commands/RenameItemNotification.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko::sync {

namespace {

// Compares only the file type bits: mode 0x41ED (a directory with rights 0755) masks to 0x4000. An
// entry that was never filled has mode 0 and counts as no folder.
bool IsFolder(const CDirectoryEntry& entry) { return (entry.m_Mode & 0xF000) == 0x4000; }

void NotifyDropped(CUpdateEngine* engine, EDropModificationReason reason, const std::string& path) {
    VLOG(3, "Sync: change dropped (" << int(reason) << "): " << path);
    // The engine may have no status client; the drop is then only logged.
    if (CItemStatusClient* client = engine->ItemStatusClient()) client->NotifyDroppedChange(reason, path);
}

// The path of the first count components of a parsed absolute path.
std::string Prefix(const CParsedPath& parsed, uint32_t count) {
    const auto& offsets = parsed.Offsets();
    if (count == 0 || offsets.empty()) return "/";
    // A count beyond the last mark is cut to it. For "/a/b/c" and count 2 the mark after b is 5,
    // so the first 4 characters, "/a/b", are returned.
    const size_t last = std::min<size_t>(count, offsets.size() - 1);
    // The end mark of component i is one past its separator.
    return parsed.Path().substr(0, offsets[last] - 1);
}

// A new or changed entry directly in a master project folder: only a folder may be a project.
void UpdateInMasterFolder(CUpdateEngine* engine, CSyncRoot* root, CSyncItemPtr& item, const CDirectoryEntry& entry,
                          const std::string& path, CSyncItemPtr& result) {
    const CSyncConfigPtr config = engine->Config();
    // The checks apply to new entries only: a project that already has a row is still updated
    // while creation is blocked. Blocking is tested before auto-sync, so with both against a new
    // folder the client gets the blocking reason. After a drop result stays null, and the caller
    // requests no scan.
    if (!item) {
        if (!IsFolder(entry)) return NotifyDropped(engine, FILE_IN_MASTER_PROJECT_FOLDER, path);
        if (config->BlockProjectCreation())
            return NotifyDropped(engine, NEW_FOLDER_IN_MASTER_PROJECT_FOLDER, path);
        if (!config->AutoSyncNewProjects()) return NotifyDropped(engine, PROJECT_NOT_AUTO_SYNCED, path);
    }
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    result = engine->LocalUpdate().UpdateProject(root, item, entry, std::string(), std::string(), PERM_DELETE);
    transaction.commit();
}

}  // namespace

// Sorts a path into three cases: directly in a master project folder, inside a folder that has a
// row, or not placeable yet. The last is dropped without an error and writes nothing.
void CUpdateItemNotification::ProcessUpdate(CUpdateEngine* engine, const std::string& path, long long,
                                            const CDirectoryEntry& reported) {
    const CParsedPath parsed(path, 1);
    if (parsed.ComponentCount() == 0 || !engine->ProjectFolders().IsPathStored(parsed)) {
        VLOG(4, "Sync: change outside the synced folders ignored: " << path);
        return;
    }
    CDirectoryEntry entry = reported;
    // The name filter and the update below work with the entry's name, so a report without one
    // takes it from the path.
    if (entry.m_Name.empty()) entry.m_Name = parsed.GetLast();

    // The inode goes into the lookup as well, so that a file renamed on disk can still be matched
    // to its row although the path is new.
    CPathCache::SFindInfo info = engine->PathCache().FindItem(parsed, static_cast<long long>(entry.m_Inode));
    if (info.m_Root && info.m_Root->path() == path) {
        // The root's own folder is no item: a project folder of that name must not come of it.
        VLOG(3, "Sync: IGNORED, change of the sync root itself: " << path);
        return;
    }
    CSyncItemPtr result;
    if (info.m_Root && info.m_Root->root_type() == MASTER_PROJECT_FOLDER && !info.m_Parent && info.m_Resolved) {
        UpdateInMasterFolder(engine, info.m_Root.Get(), info.m_Item, entry, path, result);
    } else if (info.m_Resolved && info.m_Parent) {
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        CLocalUpdate local = engine->LocalUpdate();
        // The file name filter does not apply to folders. A new file with an excluded name meets
        // neither branch: no row is made and result stays null.
        if (IsFolder(entry) || engine->ProjectFolders().IsFileNameStored(entry.m_Name)) {
            result = local.UpdateItem(info.m_Parent.Get(), info.m_Item, entry);
        } else if (info.m_Item) {
            // A file renamed to a name the filter excludes leaves sync.
            result = local.ObsoleteItem(info.m_Item.Get());
        }
        transaction.commit();
    } else {
        VLOG(3, "Sync: IGNORED, parent folder not yet created for " << path);
        return;
    }
    // Runs for known folders as well as new ones, and recursively, so that entries below the
    // folder are looked at too. An obsolete folder is left out.
    if (result && result->IsFolder() && result->status() != AgentObsolete && info.m_Root)
        engine->FsTraits(info.m_Root->fs_type()).AddScanRequest(path, true);
}

// An unknown id changes nothing. No scan is requested here because UpdateItem does that itself for
// a folder that was renamed or whose node was replaced.
void CUpdateItemNotification::ProcessUpdate(CUpdateEngine* engine, long long itemId, long long,
                                            const CDirectoryEntry& entry) {
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    CSyncItemPtr item = engine->ItemsDb().Load(itemId);
    if (item) engine->LocalUpdate().UpdateItem(item.Get(), entry);
    transaction.commit();
}

void CUpdateItemNotification::ProcessUpdate(CUpdateEngine* engine, CSyncItem* item, const CDirectoryEntry& entry) {
    // Must be read before UpdateItem, which moves a returning item out of AgentObsolete.
    const bool wasObsolete = item->status() == AgentObsolete;
    engine->LocalUpdate().UpdateItem(item, entry);
    if (!item->IsFolder() || !wasObsolete) return;
    // A folder with a rename from the service still pending can come back as ServerDirty; it gets
    // neither the scan nor the reload.
    if (item->status() != InSync && item->status() != AgentDirty) return;
    CCommandContext context(engine, item);
    context.Traits().AddScanRequest(engine->PathCache().Path(item), true);
    engine->UpdateScheduler().ReloadFolderHierarchy(item);
}

void CUpdateItemNotification::ProcessCreate(CUpdateEngine* engine, const std::string& path, long long watcherId,
                                            const CDirectoryEntry& entry) {
    // The entry may be the agent's own rename arriving as a creation.
    if (CRenameItemNotification::ProcessCreate(engine, path)) return;
    // A creation needs no path of its own: the update makes a row when the lookup finds none.
    ProcessUpdate(engine, path, watcherId, entry);
}

void CUpdateItemNotification::ProcessCreate(CUpdateEngine* engine, long long parentId, long long,
                                            const CDirectoryEntry& entry) {
    if (parentId != 0) {
        CSyncItemPtr parent = engine->ItemsDb().Load(parentId);
        if (parent) {
            engine->LocalUpdate().CreateItem(parent.Get(), entry);
            return;
        }
        // Built only for the log text; it is never stored.
        CSyncItemPtr dump(new CSyncItem(parentId, entry));
        VLOG(3, "Sync: ignore new item, invalid parent ID: " << dump->Dump());
        return;
    }
    // Only a folder can become a project, so a file at the top level is ignored.
    if (!IsFolder(entry)) return;
    CSyncRootPtr root = engine->ProjectsDb().DefaultRoot();
    if (!root) {
        // Without a default master project folder the project would have no root.
        VLOG(3, "Sync: ignore new top-level folder, no default project folder: " << entry.m_Name);
        return;
    }
    engine->LocalUpdate().UpdateProject(root.Get(), entry, std::string(), std::string(), PERM_DELETE);
}

// The entry serves only the log; the id alone selects the row. An unknown id returns before a
// transaction is opened.
bool CDeleteItemNotification::Process(CUpdateEngine* engine, long long itemId, long long,
                                      const CDirectoryEntry& entry) {
    VLOG(3, "Sync delete item notification: itemId=" << itemId << " nodeID=" << entry.m_Inode);
    CSyncItemPtr item = engine->ItemsDb().Load(itemId);
    if (!item) return false;
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    Process(engine, item.Get());
    transaction.commit();
    return true;
}

void CDeleteItemNotification::Process(CUpdateEngine* engine, CSyncItem* item) {
    CSyncItemPtr kept = engine->LocalUpdate().ObsoleteItem(item);
    // Without a returned row there is nothing to hold back.
    if (kept) engine->ObsoleteItems().Add(kept.Get());
}

bool CDeleteItemNotification::Process(CUpdateEngine* engine, const std::string& path, long long,
                                      const CDirectoryEntry& reported) {
    VLOG(3, "Sync delete item notification: path=" << path << " nodeID=" << reported.m_Inode);
    const CParsedPath parsed(path, 1);
    CPathCache::SFindInfo info = engine->PathCache().FindItem(parsed, static_cast<long long>(reported.m_Inode));
    if (info.m_Item) {
        CSyncItem* item = info.m_Item.Get();
        CDirectoryEntry entry = reported;
        // The agent's own rename also makes the watcher report the old name as deleted. The report
        // is ignored only if the agent's record matches and the entry is of the same kind, file or
        // folder, as the row. A file already in PendingDelete is excepted: its disappearance is
        // processed as a real delete.
        if (!path.empty() && engine->UpdatedItems().AdjustDeletedItem(path, item->id(), entry) &&
            item->IsFolder() == IsFolder(entry) && !(!item->IsFolder() && item->status() == PendingDelete)) {
            VLOG(3, "Sync delete notification ignored - item exists");
            if (IsFolder(entry)) {
                CCommandContext context(engine, item);
                context.Traits().AddScanRequest(path, true);
            }
            return true;
        }
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        Process(engine, item);
        transaction.commit();
        return true;
    }
    // Reached only without a row, so an item that has one is deleted even if its path is now
    // excluded. An excluded path without a row returns false, just like one outside every root.
    if (parsed.ComponentCount() == 0 || !engine->ProjectFolders().IsPathStored(parsed) || !info.m_Root) {
        VLOG(4, "Sync delete item notification: item not found");
        return false;
    }
    const std::string matched = Prefix(parsed, info.m_Matched);
    if (info.m_Parent) {
        // The project's pending deletes wait for the rescan of the folder.
        engine->ObsoleteItems().Add(info.m_Parent.Get());
        CCommandContext context(engine, info.m_Parent.Get());
        // With the path resolved, a flat scan of the folder is enough: a delete of never.txt in
        // the known project P scans P alone. Otherwise the scan goes through the whole subtree.
        context.Traits().AddScanRequest(matched, !info.m_Resolved);
    } else {
        // There is no parent row to build a command context from, so the root supplies both the
        // delay and the file system type.
        engine->ObsoleteItems().PostponeRoot(info.m_Root.Get());
        engine->FsTraits(info.m_Root->fs_type()).AddScanRequest(matched, !info.m_Resolved);
    }
    // True means that the report was handled by a rescan, not that a row was removed.
    return true;
}

}  // namespace velko::sync
