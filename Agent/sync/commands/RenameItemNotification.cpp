/*
 * Carries a rename from the local disk to the service. The static Process and ProcessCreate
 * methods turn file system events into changes of the stored item; the queued command then
 * compares the item's name with its server name and requests the rename. m_NewName and
 * m_TemporaryRename are set before each send and read when the answer arrives, since the item may
 * have been renamed again meanwhile. Items that wait for each other's names are untangled by
 * moving one of them to a temporary name first, which takes two requests from the same command.
 */
#include "Agent/sync/commands/RenameItemNotification.h"

#include <map>
#include <set>

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/UpdateScheduler.h"
#include "Agent/sync/store/Utf8Collation.h"
#include "Agent/sync/update/ItemNotifications.h"
#include "Agent/sync/update/LocalPredicates.h"
#include "common/base/Logger.h"
#include "common/os/FileSystem.h"
#include "common/os/Paths.h"

namespace velko::sync {

const char* CRenameItemNotification::Kind() const { return RENAME_ITEM_NOTIFICATION; }

void CRenameItemNotification::Process(CUpdateEngine* engine, long long itemId, long long watcherId,
                                      const std::string& newName) {
    VLOG(3, "Sync rename item notification: itemId=" << itemId << " new-name=" << newName << " wid=" << watcherId);
    CSyncItemPtr item = engine->ItemsDb().Load(itemId);
    if (!item) {
        VLOG(4, "Rename of " << itemId << " to " << newName << " ignored, item not found");
        return;
    }
    // A name that would lead out of its folder never becomes an item's name.
    if (!IsSafePathComponent(newName)) {
        VLOG(2, "Rename of " << itemId << " ignored, unusable name");
        return;
    }
    // If RenameItem throws, the transaction is destroyed uncommitted and rolled back, so no
    // half-done rename is stored.
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    engine->LocalUpdate().RenameItem(item.Get(), newName);
    transaction.commit();
}

void CRenameItemNotification::Process(CUpdateEngine* engine, const std::string& oldPath, long long watcherId,
                                      const std::string& newName) {
    VLOG(3, "Sync rename item notification: path=" << oldPath << " new-name=" << newName << " wid=" << watcherId);
    if (!IsSafePathComponent(newName)) {
        VLOG(2, "Rename of " << oldPath << " ignored, unusable name");
        return;
    }
    // Only the last component changes: "/r/a.txt" with the new name "b.txt" gives "/r/b.txt".
    const std::string newPath = RemoveLastPathComponent(oldPath) + "/" + newName;
    CSyncItemPtr item = engine->PathCache().FindItem(oldPath, watcherId, 0);
    if (item) {
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        ILocalOpsHost& host = engine->LocalOpsHost();
        // Folders are judged by their whole new path, files by the new name alone. If the new name
        // is not one to be stored, the item is made obsolete instead of renamed.
        const bool stored = item->IsFolder() ? host.IsPathStored(newPath) : host.IsFileNameStored(newName);
        if (stored)
            engine->LocalUpdate().RenameItem(item.Get(), newName);
        else
            engine->LocalUpdate().ObsoleteItem(item.Get());
        transaction.commit();
    } else {
        VLOG(4, "Rename of " << oldPath << " to " << newName << " not found");
    }
    // This runs whether or not an item was found under the old path, so an entry the database did
    // not know is still reported under its new name. If nothing can be loaded at the new path,
    // there is nothing to report.
    CDirectoryEntry entry;
    if (entry.Load(newPath) == 0) {
        entry.m_Name = newName;
        CUpdateItemNotification::ProcessUpdate(engine, newPath, 0, entry);
    }
}

// A false result means the event was not taken as a rename and remains a create for the caller.
// The old path is made from the new path's folder and the item's stored name: "/r/b.txt" for an
// item stored as "a.txt" gives "/r/a.txt" and the name "b.txt".
bool CRenameItemNotification::ProcessCreate(CUpdateEngine* engine, const std::string& path) {
    const long long id = engine->UpdatedItems().GetItemIdForRenamedPath(path);
    if (!id) return false;
    CSyncItemPtr item = engine->ItemsDb().Load(id);
    std::string folder;
    std::string name;
    if (!item || !SplitPath(path, folder, name)) return false;
    const std::string oldPath = folder + "/" + item->LocalName();
    VLOG(3, "Create event converted to rename: " << oldPath << " to " << name);
    Process(engine, oldPath, 0, name);
    return true;
}

void CRenameItemNotification::SendCommand(CCommandContext& context) {
    if (!IsItemRenameUpdate(context)) {
        Finish(context);
        return;
    }
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    // The service refused this rename for good; the row rewritten by that refusal would
    // otherwise bring the same request straight back. A new local change starts over.
    if (item->status() == DirtyRejected) {
        Finish(context);
        return;
    }
    // The service already has this name, so the rename is committed locally without a request.
    if (item->name() == item->server_name()) {
        VLOG(1, "Sync rename command for same name: " << item->Dump());
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        engine->LocalUpdate().CommitItemRenamed(item, item->name());
        transaction.commit();
        Finish(context);
        return;
    }
    if (item->permissions() < PERM_CREATE) {
        engine->NotifyPermissionsDenied(item, PERM_CREATE);
        Finish(context);
        return;
    }
    // The order matters: ShouldPostponeCommand can itself send a temporary rename, so it may run
    // only once CanSendRequest has allowed a request.
    if (!CanSendRequest(context) || ShouldPostponeCommand(context)) return;
    if (item->IsFolder())
        SendRenameFolderCommand(context, false);
    else
        SendRenameFileCommand(context);
}

// Returns true when the command must not send its normal rename now, either because it was delayed
// or because a temporary rename went out instead. Example: item 5 goes from a to b, item 9 from b
// to a, and each waits for the other. Item 5 finds that 9 wants its server name a, has the
// smallest id and takes a temporary name; item 9 finds the same cycle, sees the smaller id 5 and
// waits.
bool CRenameItemNotification::ShouldPostponeCommand(CCommandContext& context) {
    CSyncItem* item = context.Item();
    CItemsDb& items = context.m_UpdateEngine->ItemsDb();
    CSyncItemPtr waitsFor = items.GetWaitsForItem(*item);
    if (!waitsFor) return false;
    long long smallest = item->id();
    bool circular = false;
    CSyncItemPtr current = waitsFor;
    // A chain that comes back to an item other than this one is a cycle this item only waits
    // for (its members break it): stop following it there instead of going round for ever.
    std::set<long long> seen;
    while (current && current->HasFlag(FLAG_NOTIFY_RENAME) && seen.insert(current->id()).second) {
        if (current->id() < smallest) smallest = current->id();
        // The cycle is closed either by coming back to this item or by meeting one that wants the
        // name this item still has on the service. The comparison ignores case, so names differing
        // only in case count as the same.
        if (current->id() == item->id() ||
            Utf8CaseInsensitiveCompare(current->LocalName(), item->ServerSideName()) == 0) {
            circular = true;
            break;
        }
        current = items.GetWaitsForItem(*current);
    }
    // An ordinary chain resolves by itself once the item ahead is done, so this one just looks
    // again later.
    if (!circular) {
        VLOG(3, "Sync: waits for item " << waitsFor->Dump());
        Scheduler(context).SetDelay(this, WAIT_UPDATE_COMMAND_DELAY);
        return true;
    }
    VLOG(3, "Sync: detected circular rename with " << current->Dump());
    // Only the member with the smallest id breaks the cycle, which keeps the others from moving to
    // temporary names as well.
    if (smallest != item->id()) {
        Scheduler(context).SetDelay(this, WAIT_UPDATE_COMMAND_DELAY);
        return true;
    }
    const std::string temporary = items.GenerateTempServerName(*item, "renamed");
    if (temporary.empty()) {
        // No free temporary name now (logged): the cycle is tried again later.
        Scheduler(context).SetDelay(this, WAIT_UPDATE_COMMAND_DELAY);
        return true;
    }
    m_NewName = temporary;
    m_TemporaryRename = true;
    VLOG(3, "Sync: try to rename item ID " << item->id() << " to " << m_NewName);
    SendRename(context, m_NewName);
    return true;
}

void CRenameItemNotification::SendRename(CCommandContext& context, const std::string& newName) {
    CSyncItem* item = context.Item();
    std::map<std::string, std::string> params;
    params["projectid"] = context.m_UpdateEngine->PathCache().ProjectIdForItem(item);
    params["fileid"] = item->srv_file_id();
    // The request names the item as the service knows it, not by its new local name.
    params[item->IsFolder() ? "folder" : "filename"] = item->ServerSideName();
    params["newname"] = newName;
    if (item->IsFolder())
        SendRequest(context, 163, "cl_sync_rename_folder", params);
    else
        SendRequest(context, 162, "cl_sync_rename_file", params);
}

// generateName is set after the service reported the name of a top-level folder as taken. A plain
// send resets the generator; a repeated refusal asks it again without a reset, until it returns an
// empty name and the rename is given up.
void CRenameItemNotification::SendRenameFolderCommand(CCommandContext& context, bool generateName) {
    CSyncItem* item = context.Item();
    std::string newName = item->name();
    if (generateName) {
        newName = m_NameGenerator.Generate(context.m_UpdateEngine->ProjectsDb(), item->name());
        if (newName.empty()) {
            RefuseAsTaken(context);
            return;
        }
    } else {
        m_NameGenerator.Reset();
    }
    m_TemporaryRename = false;
    // This keeps the item's own name even when a generated one is sent, so the commit is recorded
    // under the local name and a later comparison still shows whether the user renamed the folder
    // again.
    m_NewName = item->name();
    SendRename(context, newName);
}

void CRenameItemNotification::SendRenameFileCommand(CCommandContext& context) {
    CSyncItem* item = context.Item();
    m_TemporaryRename = false;
    m_NewName = item->name();
    SendRename(context, m_NewName);
}

void CRenameItemNotification::HandleCommit(uint32_t, CCommandContext& context, const std::string&) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    // The waiting items are collected before the item's names change below, and processed only at
    // the end, when the name they wait for has been released in the database.
    CChangeSet waiting = engine->ItemsDb().GetWaitingUpdateItems(*item);
    if (m_TemporaryRename) {
        // Only the server name moves to the temporary one. The item's own name still differs from
        // it, so the command stays queued and sends the real rename after 1 s.
        item->set_server_name(m_NewName);
        engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
        m_NewName.clear();
        m_TemporaryRename = false;
        Scheduler(context).SetDelay(this, 1);
    } else {
        sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
        // The name that was sent is committed, not the current one, because the item may have been
        // renamed again while the request was in flight.
        engine->LocalUpdate().CommitItemRenamed(item, m_NewName);
        transaction.commit();
        if (item->IsFolder()) Scheduler(context).ProcessChildren(item);
        Finish(context);
    }
    Scheduler(context).Process(waiting);
}

void CRenameItemNotification::HandleError(CCommandContext& context, const char* code, const std::string&) {
    if (!IsItemRenameUpdate(context)) {
        Finish(context);
        return;
    }
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    // A refused temporary name says nothing about the wanted name, so the item is not rejected.
    // Unless the general handling took the error, the command runs again at once and examines the
    // cycle afresh.
    if (m_TemporaryRename) {
        if (!ProcessGeneralErrorResponse(context, code)) Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    if (code == RESPONSE_DELETED) {
        engine->ItemsDb().MarkRejected(item);
        Finish(context);
        return;
    }
    if (code == RESPONSE_EXISTS) {
        // Top-level folders have parent id 0; for them a taken name leads to another attempt with
        // a generated name rather than a refusal.
        if (item->IsFolder() && item->parent_id() == 0) {
            SendRenameFolderCommand(context, true);
            return;
        }
        // The refusal concerns a name the item no longer has, so the current name gets its own
        // attempt.
        if (item->name() != m_NewName) {
            Scheduler(context).SetEpsilonDelay(this);
            return;
        }
        RefuseAsTaken(context);
        return;
    }
    if (!ProcessGeneralErrorResponse(context, code)) Scheduler(context).SetDelay(this, GENERAL_FAIL_DELAY);
}

// Shared end for a taken name and for a generator that has run out. The item is marked rejected
// before the command finishes, so that the same request is not repeated; the status client is
// optional and told only if there is one.
void CRenameItemNotification::RefuseAsTaken(CCommandContext& context) {
    CSyncItem* item = context.Item();
    CUpdateEngine* engine = context.m_UpdateEngine;
    engine->ItemsDb().MarkRejected(item);
    VLOG(4, "Sync: rename to existing name on server: " << item->Dump());
    if (CItemStatusClient* client = engine->ItemStatusClient())
        client->NotifyPermissionsDenied(RENAME_TO_EXISTING_DENIED, item->id(), item->permissions(),
                                        engine->PathCache().Path(item));
    Finish(context);
}

CCommand* CreateCRenameItemNotification(CCommandContext& context) {
    return new CRenameItemNotification(context.m_ItemId);
}

}  // namespace velko::sync
