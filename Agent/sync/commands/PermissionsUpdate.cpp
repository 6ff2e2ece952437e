/*
 * Finds local changes that the user's rights refuse and either lists them with possible fixes or
 * applies the first fix. GenerateViolations reads the candidate rows, turns each denial into a
 * violation and collects deleted folders holding rejected files, which a second pass reduces to
 * their topmost folders. Every violation passes through HandleViolation, which lists or fixes it.
 * FixViolation loads the item again and picks a fix method; each of these checks the item's status
 * before Apply runs the change and tells the error manager.
 */
#include "Agent/sync/commands/PermissionsUpdate.h"

#include <algorithm>

#include "Agent/sync/commands/UploadFileCommand.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "common/base/Logger.h"

namespace velko::sync {

using perms::CViolation;
using perms::CViolationList;
using perms::CViolationPtr;
using perms::EActionType;

namespace {

bool Contains(const std::vector<long long>& folders, long long id) {
    return std::find(folders.begin(), folders.end(), id) != folders.end();
}

// The four statuses of a local change a delete or a move can take back.
bool IsLocalChange(const CSyncItem& item) {
    const ESyncItemStatus status = item.status();
    return status == AgentDirty || status == AgentObsolete || status == DirtyRejected || status == PendingDelete;
}

}  // namespace

// --- building the list ---------------------------------------------------------------------------

void CPermissionsUpdate::GenerateViolations(bool disableMove, CViolationList* list, bool fix,
                                            const std::string& defaultFolder) {
    if (list) list->Clear();
    CItemsDb& items = m_Engine->ItemsDb();
    // Read whole before anything is fixed: a fix writes to the table being read.
    std::vector<CSyncItemPtr> rows;
    {
        // PendingDelete is not selected by status: folders the service deleted are normally
        // reached through the rejected files inside them, in HandleDeleteModified.
        sqlite3x::sqlite3_command command(items.Connection(),
                                          "select * from sync_items where status in (?,?,?) or (flags & ?)");
        command.bind(1, static_cast<int>(AgentDirty));
        command.bind(2, static_cast<int>(AgentObsolete));
        command.bind(3, static_cast<int>(DirtyRejected));
        command.bind(4, static_cast<int>(FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME));
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) rows.emplace_back(new CSyncItem(reader));
    }
    Folders folders;
    for (const CSyncItemPtr& row : rows) {
        CSyncItem* item = row.Get();
        // A file taken over by its deleted folder is skipped here, so it is not listed a second
        // time for a denial of its own.
        if (items.IsObsoleteSubitem(*item) || HandleDeleteModified(folders, *item)) continue;
        const EItemPermissions perms = items.GetPermissions(*item);
        const EPermissionsDenied denied = items.DeniedPermissions(*item, perms);
        CViolationPtr violation;
        switch (denied) {
            case UPDATE_PERMISSIONS_DENIED:
                // Leaving the switch here keeps the violation null, so nothing is listed or fixed
                // for this item.
                if (!CUploadFileCommand::HasPermissionsIssue(m_Engine, item)) break;
                // The order of the actions matters: the first one added is the one selected, and
                // so the one applied when fix is set. Moving, which keeps the user's file,
                // therefore comes before deleting unless moves are disabled.
                violation = CreateViolation(item, perms, denied,
                                            disableMove ? perms::ACTION_DELETE_DOWNLOAD : perms::ACTION_MOVE_DOWNLOAD);
                if (!disableMove) violation->AddAction(perms::ACTION_DELETE_DOWNLOAD);
                break;
            case CREATE_PERMISSIONS_DENIED:
                if (!IsTopLevelViolation(*item, denied)) break;
                violation = CreateViolation(item, perms, denied, disableMove ? perms::ACTION_DELETE : perms::ACTION_MOVE);
                if (!disableMove) violation->AddAction(perms::ACTION_DELETE);
                break;
            case RENAME_PERMISSIONS_DENIED:
            case RENAME_TO_EXISTING_DENIED:
                violation = CreateViolation(item, perms, denied, perms::ACTION_RENAME);
                violation->m_Param = item->ServerSideName();
                break;
            case DELETE_PERMISSIONS_DENIED:
                if (!IsTopLevelViolation(*item, denied)) break;
                violation = CreateViolation(item, perms, denied, perms::ACTION_CREATE);
                break;
            case ACCESS_DENIED: violation = CreateViolation(item, perms, denied, perms::ACTION_CREATE); break;
            default: break;
        }
        if (violation) HandleViolation(violation, list, fix, defaultFolder);
    }
    // By index: a folder may hand its place to its parent, which joins the collection.
    for (size_t i = 0; i < folders.size(); ++i) {
        // Loaded by id because only ids were collected, and a fix made earlier in this call may
        // have removed the folder.
        CSyncItemPtr folder = items.Load(folders[i]);
        if (!folder || !IsTopLevelDirtyFolder(folders, *folder)) continue;
        CViolationPtr violation = CreateViolation(folder.Get(), PERM_NONE, DELETE_MODIFIED_DENIED,
                                                  disableMove ? perms::ACTION_DELETE : perms::ACTION_MOVE);
        if (!disableMove) violation->AddAction(perms::ACTION_DELETE);
        HandleViolation(violation, list, fix, defaultFolder);
    }
}

CViolationPtr CPermissionsUpdate::CreateViolation(CSyncItem* item, EItemPermissions perms, EPermissionsDenied reason,
                                                  EActionType action) {
    CViolationPtr violation(new CViolation(item->id(), m_Engine->PathCache().Path(item),
                                           item->has_srv_file_id() ? item->srv_file_id() : std::string(), perms,
                                           reason));
    violation->AddAction(action);
    return violation;
}

void CPermissionsUpdate::HandleViolation(CViolationPtr violation, CViolationList* list, bool fix,
                                         const std::string& defaultFolder) {
    // Fixing takes precedence over listing: with fix set the list stays empty.
    if (fix) FixViolation(*violation, defaultFolder);
    else if (list) list->Add(violation);
}

bool CPermissionsUpdate::HandleDeleteModified(Folders& folders, const CSyncItem& item) {
    if (item.IsFolder() || item.status() != DirtyRejected) return false;
    // A folder is collected once, at its first rejected file. With mod.txt and mod2.txt both in
    // the deleted folder Del, the first adds Del and the second finds it here; both are skipped as
    // files.
    if (Contains(folders, item.parent_id())) return true;
    CSyncItemPtr parent = m_Engine->ItemsDb().Load(item.parent_id());
    if (!parent || parent->status() != PendingDelete) return false;
    folders.push_back(parent->id());
    return true;
}

// An item is topmost when its parent is missing or is not denied for the same reason. If creating
// is refused for NewDir and for inner.txt inside it, only NewDir is reported, since fixing the
// folder takes the file with it.
bool CPermissionsUpdate::IsTopLevelViolation(const CSyncItem& item, EPermissionsDenied denied) {
    if (item.parent_id() == 0) return true;
    CItemsDb& items = m_Engine->ItemsDb();
    CSyncItemPtr parent = items.Load(item.parent_id());
    if (!parent) return true;
    return items.DeniedPermissions(*parent, items.GetPermissions(*parent)) != denied;
}

bool CPermissionsUpdate::IsTopLevelDirtyFolder(Folders& folders, const CSyncItem& folder) {
    if (folder.parent_id() == 0) return true;
    CItemsDb& items = m_Engine->ItemsDb();
    // Starts with the folder's own id, so a chain that leads back to the folder is caught as well
    // as a circle further up. Without this set the loop would never end on such rows.
    std::unordered_set<long long> visited{folder.id()};
    for (long long id = folder.parent_id(); id != 0;) {
        if (!visited.insert(id).second)
            // The path cache would walk the same circle: the name alone tells the log.
            throw CConsistencyError("Sync item parent cycle", folder.id(), folder.LocalName());
        // A collected ancestor already stands for this folder.
        if (Contains(folders, id)) return false;
        CSyncItemPtr ancestor = items.Load(id);
        // The first ancestor that is not being deleted bounds the deleted subtree, and none below
        // it was collected, so this folder is reported itself.
        if (!ancestor || ancestor->status() != PendingDelete) return true;
        id = ancestor->parent_id();
    }
    // Deleted up to the top: siblings collected under the same parent are reported as that parent.
    for (long long other : folders) {
        if (other == folder.id()) continue;
        CSyncItemPtr sibling = items.Load(other);
        if (sibling && sibling->parent_id() == folder.parent_id()) {
            // Say A and B are collected and their parent Proj is deleted too, with no parent of
            // its own. A adds Proj and is dropped, B then finds Proj collected and is dropped, and
            // the caller's loop reaches Proj and reports it alone.
            if (!Contains(folders, folder.parent_id())) folders.push_back(folder.parent_id());
            return false;
        }
    }
    return true;
}

// --- fixes ---------------------------------------------------------------------------------------

void CPermissionsUpdate::FixViolations(CViolationList* list, const std::string& defaultFolder) {
    if (!list) return;
    for (const CViolationPtr& violation : list->Violations())
        if (violation) FixViolation(*violation, defaultFolder);
}

void CPermissionsUpdate::FixViolation(const CViolation& violation, const std::string& defaultFolder) {
    // The violation carries only an id and may be older than the table, so the fix methods judge
    // the current row, not the state at listing time.
    CSyncItemPtr item = m_Engine->ItemsDb().Load(violation.m_Id);
    if (!item) return;
    const std::string& target = violation.m_Param.empty() ? defaultFolder : violation.m_Param;
    switch (violation.m_Selected) {
        case perms::ACTION_DELETE: DeleteFix(item.Get()); break;
        case perms::ACTION_RENAME: RenameFix(item.Get()); break;
        case perms::ACTION_MOVE:
            if (defaultFolder.empty()) DeleteFix(item.Get());
            else MoveFix(item.Get(), target);
            break;
        case perms::ACTION_CREATE: CreateFix(item.Get()); break;
        case perms::ACTION_DELETE_DOWNLOAD: DeleteDownloadFix(item.Get()); break;
        case perms::ACTION_MOVE_DOWNLOAD: MoveDownloadFix(item.Get(), target); break;
        default: break;
    }
}

// A failed status is only logged, so the remaining violations of a list still get their turn. The
// error manager is told after success and failure alike, but not when op throws.
template <class Op>
void CPermissionsUpdate::Apply(const char* kind, CSyncItem* item, Op op) {
    VLOG(3, "Sync " << kind << " fix for: " << item->Dump());
    CCommandContext context(m_Engine, item);
    const os::EStatusCode status = op(context);
    if (status != os::kSuccess) VLOG(2, "Sync " << kind << " fix failed (" << status << "): " << item->Dump());
    m_Engine->ErrorManager().PermissionViolationChange();
}

void CPermissionsUpdate::CreateFix(CSyncItem* item) {
    // Only a file deleted locally that the service knows by id can be brought back.
    if (item->status() != AgentObsolete || !item->has_srv_file_id()) return;
    Apply("create", item, [](CCommandContext& c) { return c.Traits().RevertItem(c, std::string()); });
}

void CPermissionsUpdate::DeleteFix(CSyncItem* item) {
    // Items in any other status, such as InSync, are left alone, so a stale or wrong choice cannot
    // trash a settled file.
    if (!IsLocalChange(*item)) return;
    Apply("delete", item, [](CCommandContext& c) { return c.Traits().MoveToSystemTrash(c); });
}

void CPermissionsUpdate::MoveFix(CSyncItem* item, const std::string& target) {
    if (!IsLocalChange(*item)) return;
    Apply("move", item, [&](CCommandContext& c) {
        // The folder comes from the desktop program's list: a relative one would be taken
        // relative to wherever the agent runs.
        if (target.empty() || target[0] != '/') return os::kInvalidPath;
        return c.Traits().MoveItem(c, target, true);
    });
}

void CPermissionsUpdate::RenameFix(CSyncItem* item) {
    // Both conditions must hold: a local change that was made or rejected, and a rename among its
    // flags.
    if ((item->status() != DirtyRejected && item->status() != AgentDirty) || !item->HasFlag(FLAG_NOTIFY_RENAME))
        return;
    Apply("rename", item, [&](CCommandContext&) {
        item->set_status(ServerDirty);
        // Replaces all flags, so the local rename is no longer announced and the request to apply
        // the service's name takes its place. Nothing on disk changes here; the row only asks for
        // it.
        item->set_flags(FLAG_REQ_RENAME);
        m_Engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
        return os::kSuccess;
    });
}

void CPermissionsUpdate::DeleteDownloadFix(CSyncItem* item) {
    if (!IsLocalChange(*item)) return;
    Apply("delete-download", item, [](CCommandContext& c) { return c.Traits().RevertItem(c, std::string()); });
}

void CPermissionsUpdate::MoveDownloadFix(CSyncItem* item, const std::string& target) {
    if (!IsLocalChange(*item)) return;
    Apply("move-download", item, [&](CCommandContext& c) {
        // Unlike MoveFix, an empty target is let through to RevertItem, the same call
        // DeleteDownloadFix makes; a target that is given must be absolute.
        if (!target.empty() && target[0] != '/') return os::kInvalidPath;
        return c.Traits().RevertItem(c, target);
    });
}

}  // namespace velko::sync
