// The items table's helpers for name conflicts, rejections, ancestors and permissions.
#include <cstdlib>
#include <unordered_set>

#include "Agent/sync/store/ConsistencyError.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/NameBuilders.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

// One per walk along parent links or into subfolders: a database whose links form a cycle must
// end the walk with an error the engine answers by rebuilding, not loop or exhaust the stack.
class CCycleGuard {
public:
    // The set's insert reports whether the id was new, so the second visit to the same id throws.
    // Walks enter their starting item as well, which lets a link leading back to the start be
    // caught on its first return.
    void Enter(long long id) {
        if (!m_Seen.insert(id).second) throw CConsistencyError("Sync item parent cycle", id, std::string());
    }

private:
    // The ids met by one walk. Each walk needs its own guard, because two separate walks may
    // rightly pass through the same folder.
    std::unordered_set<long long> m_Seen;
};

}  // namespace

void CItemsDb::AddAll(CChangeSet& set, sqlite3x::sqlite3_command& command) {
    Each(command, [&](CSyncItem* item) { set.Add(item); });
}

// Looks for another file with the same content, by digest and size, among ids from lowestId up.
// Rows come in id order: the first InSync one is returned at once, and otherwise the best fallback
// seen during the whole scan is returned, or null.
CSyncItemPtr CItemsDb::FindItemWithMd5(long long skipId, const std::string& md5, long long size, long long lowestId) {
    // An empty digest says nothing about content, so it must not match rows that happen to store
    // an empty one.
    if (md5.empty()) return CSyncItemPtr();
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select * from sync_items where md5=? and size=? and id!=? and id>=? and "
                                      "item_type=? and status in (?,?,?,?) order by id");
    command.bind(1, md5);
    command.bind(2, size);
    command.bind(3, skipId);
    command.bind(4, lowestId);
    command.bind(5, static_cast<int>(ITEM_TYPE_FILE));
    command.bind(6, static_cast<int>(InSync));
    command.bind(7, static_cast<int>(ServerDirty));
    command.bind(8, static_cast<int>(PendingUpdate));
    command.bind(9, static_cast<int>(PendingDelete));
    sqlite3x::sqlite3_reader reader = command.executereader();
    CSyncItemPtr candidate;
    while (reader.read()) {
        CSyncItemPtr item(new CSyncItem(reader));
        // This test comes before the status test, so a disabled row is passed over even when it is
        // InSync.
        if (item->HasFlag(FLAG_DISABLED)) continue;
        if (item->status() == InSync) return item;
        // Reached only by rows that are not InSync. An InSync row with FLAG_LOCAL_COPY has already
        // been returned above, so the flag rules out fallbacks only.
        if (item->HasFlag(FLAG_LOCAL_COPY)) continue;
        // The first fallback stays unless it is ServerDirty and a PendingUpdate row follows. With
        // ServerDirty id 5 and PendingUpdate id 6 the result is 6; with PendingDelete id 5 and
        // PendingUpdate id 6 it stays 5. The loop goes on either way, since a later InSync row
        // still beats both.
        if (!candidate || (candidate->status() == ServerDirty && item->status() == PendingUpdate)) candidate = item;
    }
    return candidate;
}

// Collects the other items of the same folder that hold the name either locally or on the server,
// whatever their status.
CChangeSet CItemsDb::FindItemsWithName(const CSyncItem& item, const std::string& name) {
    CChangeSet set;
    const char* const queries[] = {"select * from sync_items where parent_id=?1 and name=?2 and id!=?3",
                                   "select * from sync_items where parent_id=?1 and server_name=?2 and id!=?3"};
    // A row whose local and server names both match is handed to the set once by each query.
    for (const char* sql : queries) {
        sqlite3x::sqlite3_command command(m_Connection, sql);
        command.bind(1, item.parent_id());
        command.bind(2, name);
        // An item that has not been stored yet may have no id, so 0 is bound in its place instead
        // of reading an absent column.
        command.bind(3, item.IsPresent(CSyncItem::COL_ID) ? item.id() : 0LL);
        AddAll(set, command);
    }
    return set;
}

// The same search without an item to leave out: the caller gets every row of the folder that holds
// the name.
CChangeSet CItemsDb::FindItemsWithName(long long folderId, const std::string& name) {
    CChangeSet set;
    const char* const queries[] = {"select * from sync_items where parent_id=?1 and name=?2",
                                   "select * from sync_items where parent_id=?1 and server_name=?2"};
    for (const char* sql : queries) {
        sqlite3x::sqlite3_command command(m_Connection, sql);
        command.bind(1, folderId);
        command.bind(2, name);
        AddAll(set, command);
    }
    return set;
}

// Finds the other items of the folder that hold this item's server-side name in either column. The
// union removes duplicate ids, so a row matching by both names is added only once.
CChangeSet CItemsDb::GetWaitingUpdateItems(const CSyncItem& item) {
    CChangeSet set;
    sqlite3x::sqlite3_command command(
        m_Connection,
        // Each name through its own index: an "or" of the two would scan the whole folder, and
        // a burst of deletes in a big folder asks this once per item.
        "select * from sync_items where id!=?3 and id in (select id from sync_items where parent_id=?1 and "
        "server_name=?2 union select id from sync_items where parent_id=?1 and name=?2)");
    command.bind(1, item.parent_id());
    command.bind(2, item.ServerSideName());
    command.bind(3, item.id());
    AddAll(set, command);
    return set;
}

// Finds the stored row that an item corresponds to or clashes with. The server file id decides
// first, since it still matches after a rename or a move; the name within the folder is only the
// second choice. The item's own row is not left out of either search.
CSyncItemPtr CItemsDb::FindConflictItem(const CSyncItem& item) {
    if (item.has_srv_file_id()) {
        if (CSyncItemPtr hit = FindItemWithFileId(item.srv_file_id(), std::string())) return hit;
    }
    // In SQL "and" binds tighter than "or", so without parentheses this still means (parent and
    // server_name) or (parent and name), and rows of other folders cannot match.
    sqlite3x::sqlite3_command command(
        m_Connection, "select * from sync_items where parent_id=?1 and server_name=?2 or parent_id=?1 and name=?2");
    command.bind(1, item.parent_id());
    command.bind(2, item.ServerSideName());
    sqlite3x::sqlite3_reader reader = command.executereader();
    CSyncItemPtr found;
    while (reader.read()) {
        found = new CSyncItem(reader);
        // A row that has a server name ends the search. If none has one, the last row read remains
        // as the result.
        if (found->has_server_name()) break;
    }
    return found;
}

// Asks who occupies a name on the local side. An actual local name counts first; a server name
// counts only for rows whose local name is still null. A row stored locally as "b" with server
// name "a" therefore does not occupy "a".
CSyncItemPtr CItemsDb::FindLocalConflictItem(const CSyncItem& item, const std::string& name) {
    {
        sqlite3x::sqlite3_command command(m_Connection,
                                          "select * from sync_items where id!=?1 and parent_id=?2 and name=?3");
        command.bind(1, item.id());
        command.bind(2, item.parent_id());
        command.bind(3, name);
        if (CSyncItemPtr hit = LoadOne(command)) return hit;
    }
    sqlite3x::sqlite3_command command(
        m_Connection, "select * from sync_items where id!=?1 and parent_id=?2 and server_name=?3 and name is null");
    command.bind(1, item.id());
    command.bind(2, item.parent_id());
    command.bind(3, name);
    return LoadOne(command);
}

// An item with FLAG_NOTIFY_RENAME is checked under its local name, the one it is to get; any other
// item under the name the server side knows.
CSyncItemPtr CItemsDb::GetConflictItem(const CSyncItem& item) {
    return GetConflictItem(item, item.HasFlag(FLAG_NOTIFY_RENAME) ? item.LocalName() : item.ServerSideName());
}

// Searches in two steps: first for a row holding the name as its server name while ServerDirty or
// PendingUpdate, then for an InSync row holding it as its local name. The item itself is never the
// answer, and null means that neither step found a competitor.
CSyncItemPtr CItemsDb::GetConflictItem(const CSyncItem& item, const std::string& name) {
    {
        sqlite3x::sqlite3_command command(
            m_Connection, "select * from sync_items where parent_id=? and server_name=? and (status=? or status=?)");
        command.bind(1, item.parent_id());
        command.bind(2, name);
        command.bind(3, static_cast<int>(ServerDirty));
        command.bind(4, static_cast<int>(PendingUpdate));
        CSyncItemPtr first = LoadOne(command);
        if (first && first->id() != item.id()) return first;
    }
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select * from sync_items where parent_id=? and name=? and id!=? and status=?");
    command.bind(1, item.parent_id());
    command.bind(2, name);
    command.bind(3, item.id());
    command.bind(4, static_cast<int>(InSync));
    return LoadOne(command);
}

// Returns true while another row of the folder still has this item's server-side name as its local
// name. Once the name is free, FLAG_CONFLICT is cleared in the caller's object and in the table,
// so later calls return at the first test.
bool CItemsDb::WaitConflictResolution(CSyncItem* item) {
    if (!item->HasFlag(FLAG_CONFLICT)) return false;
    sqlite3x::sqlite3_command command(m_Connection, "select * from sync_items where parent_id=? and name=? and id!=?");
    command.bind(1, item->parent_id());
    command.bind(2, item->ServerSideName());
    command.bind(3, item->id());
    if (LoadOne(command)) return true;
    item->ClearFlag(FLAG_CONFLICT);
    Update(item, NO_SYNC_OPERATION);
    return false;
}

// Turns an item whose local name is already taken into a recorded conflict. Returns false and
// changes nothing when the name is free.
bool CItemsDb::HandleNameCollision(CSyncItem* item) {
    // A row is judged by its server name when it has one, and by its local name only when it has
    // none. A row with local name "a" and server name "b" thus collides with "b" but not with "a".
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select * from sync_items where (parent_id=?1 and server_name=?2 or parent_id=?1 "
                                      "and name=?2 and server_name is null) and id!=?3");
    command.bind(1, item->parent_id());
    command.bind(2, item->name());
    command.bind(3, item->id());
    CSyncItemPtr other = LoadOne(command);
    if (!other) return false;
    VLOG(4, "Sync name collision with: " << other->Dump());
    // An AgentDirty item keeps the flags it has and gains the two conflict bits. In any other
    // status set_flags replaces the whole mask, so a flag such as FLAG_UPLOAD is dropped, and
    // FLAG_NOTIFY_RENAME is added along with the new status.
    if (item->status() == AgentDirty) {
        item->SetFlag(FLAG_CONFLICT | FLAG_FORCE_CONFLICT);
    } else {
        item->set_status(AgentDirty);
        item->set_flags(FLAG_CONFLICT | FLAG_FORCE_CONFLICT | FLAG_NOTIFY_RENAME);
    }
    Update(item, NO_SYNC_OPERATION);
    CreateConflictRecord(*item, other->srv_file_id());
    return true;
}

void CItemsDb::CreateConflictRecord(const CSyncItem& item, const std::string& srvFileId) {
    CConflictRecord record(item.id(), srvFileId);
    record.Create(m_Connection);
}

// Gives an incoming server item a server name that no competitor in its folder holds. It changes
// only the object passed in, so the caller has to store it. The current name is tried first, then
// numbered ones, then random ones.
void CItemsDb::MakeUniqueInFolder(CSyncItem* item) {
    const std::string current = item->server_name();
    // File names take the counter before the extension, folder names at the very end: "a.txt"
    // becomes "a 2.txt" for a file but "a.txt 2" for a folder.
    auto generate = item->IsFolder() ? &FolderName : &FileName;
    std::string candidate = current;
    for (int round = 0; round < 100; ++round) {
        // Only InSync, ServerDirty and PendingUpdate rows compete. Rows without a server file id
        // never do: comparing null with "!=" is not true in SQL, so they fall out along with the
        // item's own row.
        sqlite3x::sqlite3_command command(
            m_Connection,
            "select id from sync_items where (parent_id=?5 and server_name=?6 or parent_id=?5 and name=?6 and "
            "server_name is null) and srv_file_id!=?1 and (status=?2 or status=?3 or status=?4)");
        command.bind(1, item->srv_file_id());
        command.bind(2, static_cast<int>(InSync));
        command.bind(3, static_cast<int>(ServerDirty));
        command.bind(4, static_cast<int>(PendingUpdate));
        command.bind(5, item->parent_id());
        command.bind(6, candidate);
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (!reader.read()) {
            // The name was free from the start, so no column of the item is touched.
            if (candidate == current) return;
            VLOG(3, "Making unique name: fileid " << item->srv_file_id() << ": " << current << " -> " << candidate);
            // Only the first renaming records the original name. A second one would otherwise save
            // an already changed name over it.
            if (!item->has_original_name()) {
                item->set_original_name(current);
                item->set_content_flags(CONTENT_FLAG_MAP_NAME);
            }
            item->set_server_name(candidate);
            return;
        }
        // Rounds 0 to 49 use the round as the counter and later ones a random number from 0 to
        // 65535. Counter 0 yields the plain name again, so "a 1.txt" is first tried in round 2.
        // Names are always built from current, so the numbers do not pile up as in "a 1 2.txt".
        const int counter = round < 50 ? round : static_cast<int>(random() & 0xFFFF);
        candidate = generate(current, 0, counter, std::string());
    }
    // Reached after 100 queries that each found a competitor. An item without an id reports 0.
    throw CConsistencyError("Sync item cannot make unique name", item->IsPresent(CSyncItem::COL_ID) ? item->id() : 0,
                            std::string());
}

// For an AgentDirty item, finds the row that holds its wanted name as a server name while being
// AgentObsolete, AgentDirty or flagged FLAG_NOTIFY_RENAME. For example, an item to be renamed to
// "b" gets the AgentObsolete row that still has "b". Null means there is no such row.
CSyncItemPtr CItemsDb::GetWaitsForItem(const CSyncItem& item) {
    if (item.status() != AgentDirty) return CSyncItemPtr();
    const std::string& name = item.HasFlag(FLAG_NOTIFY_RENAME) ? item.name() : item.ServerSideName();
    sqlite3x::sqlite3_command command(m_Connection,
                                      "select * from sync_items where parent_id=? and server_name=? and (status=? or "
                                      "status=? or (flags&?)!=0) and id!=?");
    command.bind(1, item.parent_id());
    command.bind(2, name);
    command.bind(3, static_cast<int>(AgentObsolete));
    command.bind(4, static_cast<int>(AgentDirty));
    command.bind(5, static_cast<int>(FLAG_NOTIFY_RENAME));
    command.bind(6, item.id());
    return LoadOne(command);
}

// Builds names such as "g tmp 12345" until one is not held by a server item of the folder. An
// empty result means every attempt was taken, so callers must check for it before using the name.
std::string CItemsDb::GenerateTempServerName(const CSyncItem& item, const std::string& tag) {
    // Bounded: a random source that keeps repeating itself would otherwise hold the engine
    // thread for ever.
    for (int attempt = 0; attempt < kTempServerNameAttempts; ++attempt) {
        std::string candidate = item.ServerSideName() + " " + tag + " " + std::to_string(random());
        if (!FindServerItemWithName(item.parent_id(), candidate)) return candidate;
    }
    VLOG(1, "Sync: no free temporary name after " << kTempServerNameAttempts << " candidates: " << item.Dump());
    return std::string();
}

// Starting an upload also drops FLAG_UNSUBSCRIBE, and MarkFileNotUploading does not bring it back.
void CItemsDb::MarkFileUploading(CSyncItem* item) {
    item->SetFlag(FLAG_UPLOAD);
    item->ClearFlag(FLAG_UNSUBSCRIBE);
    Update(item, NO_SYNC_OPERATION);
}

void CItemsDb::MarkFileNotUploading(CSyncItem* item) {
    item->ClearFlag(FLAG_UPLOAD);
    Update(item, NO_SYNC_OPERATION);
}

// Ends an upload and parks the change as DirtyRejected until ClearRejected makes it AgentDirty
// again. InSync and PendingDelete items keep their status and lose only the upload flag.
void CItemsDb::MarkRejected(CSyncItem* item) {
    item->ClearFlag(FLAG_UPLOAD);
    if (item->status() != InSync && item->status() != DirtyRejected && item->status() != PendingDelete)
        item->set_status(DirtyRejected);
    Update(item, NO_SYNC_OPERATION);
}

// The milder form of MarkRejected: the status stays as it is, so an AgentDirty item is still
// AgentDirty afterwards. It is flagged as a conflict only if GetConflictItem finds a competitor
// for its name.
void CItemsDb::MarkSoftRejected(CSyncItem* item) {
    item->ClearFlag(FLAG_UPLOAD);
    if (item->status() == AgentDirty) {
        if (GetConflictItem(*item)) item->SetFlag(FLAG_CONFLICT);
        Update(item, NO_SYNC_OPERATION);
    } else if (item->status() == AgentObsolete && !item->has_srv_file_id()) {
        // The item is AgentObsolete and never got a server id, so there is nothing to delete on
        // the server and the row can go.
        Delete(item, NO_SYNC_OPERATION);
    } else {
        Update(item, NO_SYNC_OPERATION);
    }
}

// Makes every DirtyRejected item below the folder AgentDirty again, leaving the folder itself
// alone. An explicit stack replaces recursion, so depth costs heap rather than call stack.
void CItemsDb::ClearRejected(const CSyncItem& folder) {
    CCycleGuard guard;
    guard.Enter(folder.id());
    std::vector<long long> stack{folder.id()};
    while (!stack.empty()) {
        const long long id = stack.back();
        stack.pop_back();
        std::vector<CSyncItemPtr> rows;
        // Subfolders are selected whatever their status, because rejected items may lie beneath a
        // folder that is itself InSync.
        sqlite3x::sqlite3_command command(m_Connection,
                                          "select * from sync_items where parent_id=? and (status=? or item_type=?)");
        command.bind(1, id);
        command.bind(2, static_cast<int>(DirtyRejected));
        command.bind(3, static_cast<int>(ITEM_TYPE_FOLDER));
        // Rows are collected first and updated afterwards, so the table does not change while the
        // select is still stepping through it.
        Each(command, [&](CSyncItem* item) { rows.emplace_back(item); });
        for (const CSyncItemPtr& item : rows) {
            if (item->status() == DirtyRejected) {
                item->set_status(AgentDirty);
                Update(item.Get(), NO_SYNC_OPERATION);
            }
            if (item->IsFolder()) {
                guard.Enter(item->id());
                stack.push_back(item->id());
            }
        }
    }
}

// A folder directly under the root, parent id 0, needs no parent row. Everything else needs a
// stored parent that is valid on the server side.
bool CItemsDb::IsParentValid(const CSyncItem& item) {
    if (item.IsFolder() && item.parent_id() == 0) return true;
    CSyncItemPtr parent = Load(item.parent_id());
    return parent && parent->IsServerValid();
}

// Climbs the parent links up to id 0 and tests the status of each ancestor, not that of the item
// itself. The first status accepted by stop gives true, and reaching the top gives false. When an
// ancestor has no row, missing decides: it returns the result or throws.
template <class Stop, class Missing>
bool CItemsDb::WalkUp(const CSyncItem& item, Stop stop, Missing missing) {
    CCycleGuard guard;
    guard.Enter(item.id());
    long long id = item.parent_id();
    while (id != 0) {
        guard.Enter(id);
        sqlite3x::sqlite3_command command(m_Connection, "select status,parent_id from sync_items where id=?");
        command.bind(1, id);
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (!reader.read()) return missing(id);
        if (stop(reader.getint(0))) return true;
        id = reader.getint64(1);
    }
    return false;
}

// True when an ancestor is AgentObsolete; PendingDelete does not count here. A missing ancestor is
// treated as damage: whatever hangs below the missing id is deleted before the error is thrown.
bool CItemsDb::IsObsoleteSubitem(const CSyncItem& item) {
    return WalkUp(
        item, [](int status) { return status == AgentObsolete; },
        [this](long long id) -> bool {
            // This lambda only throws, so its bool return type has to be spelled out; it would
            // otherwise be void and WalkUp could not return it.
            VLOG(1, "INVALID PARENT FOLDER ID " << id);
            DeleteSubitems(id);
            throw CConsistencyError("Sync item not found", id, std::string());
        });
}

// Wider than IsObsoleteSubitem: PendingDelete ancestors count too, and a missing ancestor means
// true instead of an error, with nothing deleted.
bool CItemsDb::IsAnyParentObsolete(const CSyncItem& item) {
    return WalkUp(
        item, [](int status) { return status == AgentObsolete || status == PendingDelete; },
        [](long long id) {
            VLOG(3, "IsAnyParentObsolete, parent folder is deleted: " << id);
            return true;
        });
}

// Looks at direct children only, so a dirty item two levels down does not make this folder dirty.
// One row is enough for the answer.
bool CItemsDb::IsFolderDirty(const CSyncItem& folder) {
    sqlite3x::sqlite3_command command(m_Connection, "select id from sync_items where parent_id=? and status in (?,?)");
    command.bind(1, folder.id());
    command.bind(2, static_cast<int>(AgentDirty));
    command.bind(3, static_cast<int>(DirtyRejected));
    sqlite3x::sqlite3_reader reader = command.executereader();
    return reader.read();
}

// Tells which permission, if any, stops the item's pending change. The comparisons rely on the
// order of the levels, where a higher one includes the lower ones. Deletion is settled first, then
// items without a server id, then updates and renames.
EPermissionsDenied CItemsDb::DeniedPermissions(const CSyncItem& item, EItemPermissions level) {
    const bool serverId = item.has_srv_file_id();
    const ESyncItemStatus status = item.status();
    if (status == AgentObsolete) {
        if (!serverId) return NO_PERMISSIONS_DENIED;
        // The permission is checked before the lock, so a locked file the user may not delete
        // reports the permission and not the lock.
        if (level < PERM_DELETE) return DELETE_PERMISSIONS_DENIED;
        if (IsFileLocked(item)) return ACCESS_DENIED;
        return NO_PERMISSIONS_DENIED;
    }
    // Without a server id the change can only be a creation. A rejected one is denied whatever the
    // level says.
    if (!serverId) {
        if (status == DirtyRejected) return CREATE_PERMISSIONS_DENIED;
        if (status == AgentDirty && level < PERM_CREATE) return CREATE_PERMISSIONS_DENIED;
        return NO_PERMISSIONS_DENIED;
    }
    if (status != AgentDirty && status != ServerDirty && status != DirtyRejected) return NO_PERMISSIONS_DENIED;
    // Content comes before name: an item flagged for both reports the update as denied.
    if (level < PERM_UPDATE && item.HasFlag(FLAG_NOTIFY_DIRTY)) return UPDATE_PERMISSIONS_DENIED;
    if (level < PERM_CREATE && item.HasFlag(FLAG_NOTIFY_RENAME)) return RENAME_PERMISSIONS_DENIED;
    // The level was sufficient and yet the item is DirtyRejected, so the flag tells which change
    // failed: content if FLAG_NOTIFY_DIRTY is set, otherwise the name.
    if (status == DirtyRejected)
        return item.HasFlag(FLAG_NOTIFY_DIRTY) ? UPDATE_PERMISSIONS_DENIED : RENAME_TO_EXISTING_DENIED;
    return NO_PERMISSIONS_DENIED;
}

// Unchanged permissions end the call without visiting the children. Otherwise the new value is set
// on the folder before the walk, which reads it from there.
void CItemsDb::UpdateFolderPermissions(CSyncItem* folder, EItemPermissions permissions) {
    if (folder->permissions() == permissions) return;
    folder->set_permissions(permissions);
    Update(folder, NO_SYNC_OPERATION);
    UpdateFilesPermissions(*folder);
}

// Spreads the folder's permissions to the files in it and to subfolders without a server id, going
// down through those. A subfolder with a server id keeps its own permissions, and nothing beneath
// it is visited.
void CItemsDb::UpdateFilesPermissions(const CSyncItem& folder) {
    CCycleGuard guard;
    guard.Enter(folder.id());
    std::vector<long long> stack{folder.id()};
    const EItemPermissions permissions = folder.permissions();
    while (!stack.empty()) {
        const long long id = stack.back();
        stack.pop_back();
        std::vector<CSyncItemPtr> rows;
        // Rows that already have the value are left out, which saves writes but also means that a
        // subfolder already carrying it is not entered.
        sqlite3x::sqlite3_command command(m_Connection,
                                          "select * from sync_items where parent_id=? and permissions!=? and "
                                          "(item_type=? or item_type=? and srv_file_id is null)");
        command.bind(1, id);
        command.bind(2, static_cast<int>(permissions));
        command.bind(3, static_cast<int>(ITEM_TYPE_FILE));
        command.bind(4, static_cast<int>(ITEM_TYPE_FOLDER));
        Each(command, [&](CSyncItem* item) { rows.emplace_back(item); });
        for (const CSyncItemPtr& item : rows) {
            item->set_permissions(permissions);
            Update(item.Get(), NO_SYNC_OPERATION);
            if (item->IsFolder()) {
                guard.Enter(item->id());
                stack.push_back(item->id());
            }
        }
    }
}

}  // namespace velko::sync
