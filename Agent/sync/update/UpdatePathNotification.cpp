/*
 * Brings the database rows of one folder into line with a scan of it on disk. Process finds out
 * whether the path is a known folder or a sync root and hands the scan to the matching method,
 * which loads the rows and lets PairFolderItems match them with the entries. A pair with both
 * halves is an update, a row alone is treated as deleted, and an entry alone is new. Pairs are
 * then carried out in order within one transaction, rows first and new entries last. They point at
 * entries reached through the scan, so the scan must outlive them.
 */
#include "Agent/sync/update/UpdatePathNotification.h"

#include <algorithm>
#include <unordered_set>

#include "Agent/sync/changes/DirectoryScanWrapper.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/update/ItemNotifications.h"
#include "Agent/sync/update/LocalUpdate.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

// The upper four bits of a Unix mode hold the file type: 0x41ED (a folder with rights 755) masks
// to 0x4000, while 0x81A4 (a plain file with rights 644) masks to 0x8000. Whatever is not a
// directory, a symbolic link included, is handled as a file.
bool IsFolder(const CDirectoryEntry& entry) { return (entry.m_Mode & 0xF000) == 0x4000; }

void NotifyDropped(CUpdateEngine* engine, EDropModificationReason reason, const std::string& path) {
    VLOG(3, "Sync: change dropped (" << int(reason) << "): " << path);
    // Without a status client the log line is the only trace of the dropped change.
    if (CItemStatusClient* client = engine->ItemStatusClient()) client->NotifyDroppedChange(reason, path);
}

CFileSystemTraits& TraitsOf(CUpdateEngine* engine, CSyncItem* item) {
    CCommandContext context(engine, item);
    return context.Traits();
}

// Whether the scan saw the whole folder. A listing that failed, or one taken in parts that can
// no longer be read whole, says nothing about what vanished.
bool IsWhole(const CDirectoryScannerResult& scan) {
    return scan.m_Error == 0 && !scan.m_PartReader && !scan.m_PartsGone;
}

}  // namespace

void CUpdatePathNotification::Process(CUpdateEngine* engine, CDirectoryScannerResult& scan) {
    const std::string path = scan.m_Path;
    const CParsedPath parsed(path, 1);
    if (parsed.ComponentCount() == 0 || !engine->ProjectFolders().IsPathStored(parsed)) return;
    // This has to come before any pairing, because from there on a row without an entry is taken
    // as deleted: an unreadable folder would otherwise lose all its rows.
    if (!IsWhole(scan)) {
        VLOG(2, "Sync: scan failed, folder left as it is: " << path << " code " << scan.m_Error);
        return;
    }
    CPathCache::SFindInfo info = engine->PathCache().FindItem(ITEM_TYPE_FOLDER, parsed, 0);
    if (info.m_Item) return ProcessFolder(engine, scan, info.m_Item.Get());
    // The path is the sync root itself, which has no folder row; its direct children are projects
    // and follow other rules for new entries.
    if (info.m_Root && !info.m_Parent && info.m_Root->path() == path)
        return ProcessMasterProjectFolder(engine, scan, info.m_Root.Get());
    VLOG(3, "Scan IGNORED, folder not in sync db: " << path << " code " << scan.m_Error);
    // The folder is unknown but its parent is not, so the parent is scanned again and the folder
    // can turn up there as a new entry. If the parent is unknown too, the scan is just ignored.
    if (scan.m_Error == 0 && info.m_Parent && info.m_Root) {
        const std::string parentPath = engine->PathCache().Path(info.m_Parent.Get());
        VLOG(3, "Request full rescan of existing parent folder (" << parentPath << "): " << info.m_Parent->Dump());
        engine->FsTraits(info.m_Root->fs_type()).AddScanRequest(parentPath, true);
    }
}

void CUpdatePathNotification::ProcessMasterProjectFolder(CUpdateEngine* engine, CDirectoryScannerResult& scan,
                                                         CSyncRoot* root) {
    CChangeSet items = engine->ItemsDb().GetProjectFolderList(*root);
    CPairs pairs;
    PairFolderItems(pairs, engine, scan, items);
    if (pairs.empty()) return;
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    for (SFolderPair& pair : pairs) {
        // PairFolderItems never gives a pair with both halves empty, so the last branch can rely
        // on having an entry.
        if (pair.m_Item && pair.m_Entry) CUpdateItemNotification::ProcessUpdate(engine, pair.m_Item.Get(), *pair.m_Entry);
        else if (pair.m_Item) CDeleteItemNotification::Process(engine, pair.m_Item.Get());
        else CreateLocalProject(engine, scan, root, pair.m_Entry);
    }
    transaction.commit();
}

void CUpdatePathNotification::CreateLocalProject(CUpdateEngine* engine, CDirectoryScannerResult& scan,
                                                 CSyncRoot* root, CDirectoryEntry* entry) {
    const std::string path = scan.m_Path + "/" + entry->m_Name;
    // The order of these tests decides which reason is reported: a plain file is reported as such
    // even when project creation is blocked, and blocking comes before the auto-sync setting.
    if (!IsFolder(*entry)) return NotifyDropped(engine, FILE_IN_MASTER_PROJECT_FOLDER, path);
    const CSyncConfigPtr config = engine->Config();
    if (config->BlockProjectCreation()) return NotifyDropped(engine, NEW_FOLDER_IN_MASTER_PROJECT_FOLDER, path);
    if (!config->AutoSyncNewProjects()) return NotifyDropped(engine, PROJECT_NOT_AUTO_SYNCED, path);
    CSyncItemPtr none;
    CSyncItemPtr project =
        engine->LocalUpdate().UpdateProject(root, none, *entry, std::string(), std::string(), PERM_DELETE);
    // The new project's contents are asked for only after a scan that did not go into subfolders.
    if (project && !scan.m_Recursive) engine->FsTraits(root->fs_type()).AddScanRequest(path, true);
}

void CUpdatePathNotification::ProcessFolder(CUpdateEngine* engine, CDirectoryScannerResult& scan, CSyncItem* folder) {
    CChangeSet items = engine->ItemsDb().GetFolderList(folder->id());
    CPairs pairs;
    PairFolderItems(pairs, engine, scan, items);
    // Also the way out when PairFolderItems found the scan outdated: it removes its pairs and has
    // already asked for a new scan.
    if (pairs.empty()) return;

    CLocalUpdate local = engine->LocalUpdate();
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    // The deadline starts after the pairing, so only the work on the pairs counts against the time
    // slice.
    const double deadline = platform::Clock().Now() + kTimeSlice;
    bool decided = false, allowed = false;
    size_t done = 0;
    for (SFolderPair& pair : pairs) {
        // The clock is read once every kCheckEvery pairs and not before the first, so each call
        // gets some pairs done however slow they are. Leaving the loop still reaches the commit:
        // finished pairs are kept, and the requested scan compares the rest afresh.
        if (done > 0 && done % kCheckEvery == 0 && platform::Clock().Now() > deadline) {
            VLOG(3, "Process scan: time slice ellapsed: path=" << scan.m_Path << " count=" << done
                                                             << " reqs/sec=" << double(done) / kTimeSlice);
            TraitsOf(engine, folder).AddScanRequest(scan.m_Path, false);
            break;
        }
        ++done;
        if (pair.m_Item && pair.m_Entry) {
            CUpdateItemNotification::ProcessUpdate(engine, pair.m_Item.Get(), *pair.m_Entry);
            continue;
        }
        if (pair.m_Item) {
            CDeleteItemNotification::Process(engine, pair.m_Item.Get());
            continue;
        }
        if (!decided) {
            // The first new entry decides for the folder: a folder of a project being
            // unsubscribed takes none.
            decided = true;
            // The trial item serves the check alone; the entries that pass, this one included, are
            // created by CreateItemNoCheck below, which is why the check must come first.
            CSyncItemPtr trial = local.BuildNewItem(folder, *pair.m_Entry);
            allowed = trial && local.CanCreateItem(folder, trial.Get());
            // Done at most once per call and only when a new entry is allowed; a scan with nothing
            // new leaves the folder's delete request alone.
            if (allowed && local.ResetDeleteRequest(folder)) engine->ItemsDb().ClearRejected(*folder);
        }
        // New entries come after all rows in the pairs, so a refusal here holds back no update or
        // deletion.
        if (!allowed) continue;
        CSyncItemPtr created = local.CreateItemNoCheck(folder, *pair.m_Entry);
        if (created && created->IsFolder() && !scan.m_Recursive)
            TraitsOf(engine, created.Get()).AddScanRequest(scan.m_Path + "/" + pair.m_Entry->m_Name, true);
    }
    transaction.commit();
}

// Matches by inode, then by name, and takes what is left as new. Inode goes first so that a rename
// stays one item: with a row "a.txt" of node 7 and a disk holding "b.txt" with inode 7 and "a.txt"
// with inode 9, the row is paired with "b.txt" and "a.txt" becomes a new entry. The change set is
// emptied on the way.
void CUpdatePathNotification::PairFolderItems(CPairs& pairs, CUpdateEngine* engine, CDirectoryScannerResult& scan,
                                              CChangeSet& items) {
    CDirectoryScanWrapper index(scan.m_Entries);
    index.CalculateIndex();
    // Entries already given to a row; the name pass won't give them to another, and the last pass
    // won't take them as new.
    std::unordered_set<const CDirectoryEntry*> paired;
    // Lets the outdated-scan case below take back exactly the pairs added by this call.
    const size_t start = pairs.size();
    pairs.reserve(start + std::max<size_t>(kCheckEvery, index.Count()));
    CProjectFolderManager& folders = engine->ProjectFolders();
    CUpdatedItems& updated = engine->UpdatedItems();

    const auto pairByNode = [&](const CSyncItemPtr& item, CDirectoryEntry* entry) {
        // The same number on the other kind of entry is not the same item, since inodes are
        // reused; the caller then tries the name.
        if (IsFolder(*entry) != item->IsFolder()) return false;
        // Claimed even if the name turns out to be filtered, so that no other row picks the entry
        // up by name.
        paired.insert(entry);
        const bool stored =
            item->IsFolder() ? folders.IsFolderNameStored(entry->m_Name) : folders.IsFileNameStored(entry->m_Name);
        if (stored) {
            updated.AdjustItem(scan.m_Path, *item, *entry);
            pairs.push_back({item, entry});
        } else {
            // Its name is filtered now: the item leaves sync.
            pairs.push_back({item, nullptr});
        }
        return true;
    };

    // By inode.
    std::vector<CSyncItemPtr> deferred;
    while (!items.Empty()) {
        CSyncItemPtr item(items.First());
        items.RemoveFirst();
        // Without a node id only the name can identify the row.
        if (!item->has_node_id()) {
            deferred.push_back(item);
            continue;
        }
        if (CDirectoryEntry* entry = index.FindByNodeId(item->node_id())) {
            if (!pairByNode(item, entry)) deferred.push_back(item);
            continue;
        }
        CDirectoryEntry fresh;
        // The agent has no news of this item that would explain its absence, but the scan may
        // still hold it under its name with another inode.
        if (!updated.AdjustDeletedItem(scan.m_Path, *item, fresh)) {
            deferred.push_back(item);
            continue;
        }
        // The entry is added only when the scan has neither its inode nor its name; otherwise one
        // file would stand in the index twice.
        if (index.FindByNodeId(static_cast<int64_t>(fresh.m_Inode)) ||
            index.FindByName(fresh.m_Name, item->has_name())) {
            deferred.push_back(item);
            continue;
        }
        VLOG(4, "Sync scan update (id=" << item->id() << " node_id=" << item->node_id() << "): name=" << fresh.m_Name
                                        << " node_id=" << fresh.m_Inode << " mtime=" << fresh.m_ModificationTime
                                        << " size=" << fresh.m_Size);
        // The scan missed the file the agent has just written.
        CDirectoryEntry* added = new CDirectoryEntry(fresh);
        index.Insert(added);
        // The fresh inode can differ from the row's, as when a file was replaced. The row then
        // waits for the name pass, which can find the entry just inserted.
        if (static_cast<long long>(added->m_Inode) == item->node_id() && pairByNode(item, added)) continue;
        deferred.push_back(item);
    }

    // By name.
    for (size_t i = 0; i < deferred.size(); ++i) {
        const CSyncItemPtr& item = deferred[i];
        const std::string& name = item->LocalName();
        CDirectoryEntry* entry = index.FindByName(name, item->has_name());
        if (!item->has_name() && item->has_server_name()) {
            // A later item holds this server name as its name on disk.
            const bool owned = std::any_of(deferred.begin() + i + 1, deferred.end(), [&](const CSyncItemPtr& other) {
                return other->has_name() && Utf8CaseInsensitiveCompare(other->name(), item->server_name()) == 0;
            });
            // The row gets no pair at all, so it is neither updated nor deleted by this scan. For
            // example, a row known only by server name "x" must not claim the file "X" that
            // belongs to a later row with that local name.
            if (owned) {
                VLOG(3, "Sync: scan entry skipped " << item->Dump());
                continue;
            }
        }
        if (!entry) {
            // A row with two differing names may already be on disk under the server one, so that
            // name is tried before the row is given up as deleted.
            if (item->has_name() && item->has_server_name())
                entry = index.FindByName(item->server_name(), false);
            if (entry) {
                if (!paired.count(entry)) VLOG(3, "Sync: scan, item found by server_name: " << item->Dump());
            } else {
                CDirectoryEntry fresh;
                // The agent knows of a newer state for a row that has no inode to match by, so
                // this listing can't be trusted for the folder. The pairs made so far are dropped
                // and a new scan is requested, rather than deleting the row.
                if (!item->has_node_id() && updated.AdjustDeletedItem(scan.m_Path, *item, fresh)) {
                    VLOG(3, "Sync: scan result outdated " << scan.m_Path);
                    pairs.resize(start);
                    TraitsOf(engine, item.Get()).AddScanRequest(scan.m_Path, false);
                    return;
                }
                pairs.push_back({item, nullptr});
                continue;
            }
        }
        // The name is there but belongs to another row or to the other kind. If file "x" was
        // replaced by a folder "x", the row goes out as deleted and the folder, left unpaired,
        // follows as a new entry; the deletion comes first in the pairs.
        if (paired.count(entry) || IsFolder(*entry) != item->IsFolder()) {
            pairs.push_back({item, nullptr});
            continue;
        }
        updated.AdjustItem(scan.m_Path, *item, *entry);
        paired.insert(entry);
        pairs.push_back({item, entry});
    }

    // New entries.
    scan.m_Entries.ForEach([&](CDirectoryEntry* entry) {
        // Names starting with a dot are never taken in as new, though a row that exists already
        // can still be paired with such an entry by the passes above.
        if (paired.count(entry) || entry->m_Name.empty() || entry->m_Name[0] == '.') return;
        const bool stored =
            IsFolder(*entry) ? folders.IsFolderNameStored(entry->m_Name) : folders.IsFileNameStored(entry->m_Name);
        if (stored) pairs.push_back({CSyncItemPtr(), entry});
    });
}

}  // namespace velko::sync
