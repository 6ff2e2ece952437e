/*
 * Decides from an item's columns which kinds of local command it calls for. Each predicate fetches
 * the row through ItemOf and answers false when there is none, then tests columns before it looks
 * at ancestors or the project folder. FLAG_NOTIFY_DIRTY leads to a create or an upload,
 * FLAG_NOTIFY_RENAME without it to a rename, and FLAG_CONFLICT holds back both a folder's creation
 * and a rename.
 */
#include "Agent/sync/update/LocalPredicates.h"

#include "Agent/sync/engine/UpdateEngine.h"

namespace velko::sync {

namespace {

// Whether a local command may be due at all: the item's row is there.
CSyncItem* ItemOf(CCommandContext& context) { return context.SafeItem(); }

bool SyncEnabled(CCommandContext& context) {
    return context.m_UpdateEngine && context.m_UpdateEngine->UpdateScheduler().SyncEnabled();
}

bool NotUnderObsoleteFolder(CCommandContext& context, const CSyncItem& item) {
    return context.m_UpdateEngine && !context.m_UpdateEngine->ItemsDb().IsObsoleteSubitem(item);
}

// Last in every predicate: the look-up is the dearest test.
}  // namespace

// Only a pure rename is excluded by the flag test: FLAG_NOTIFY_RENAME alone fails, both flags
// together pass.
bool IsFolderCreateUpdate(CCommandContext& context) {
    CSyncItem* item = ItemOf(context);
    return item && item->IsFolder() && item->status() == AgentDirty &&
           (item->flags() & (FLAG_NOTIFY_DIRTY | FLAG_NOTIFY_RENAME)) != FLAG_NOTIFY_RENAME &&
           !item->HasFlag(FLAG_CONFLICT) && NotUnderObsoleteFolder(context, *item);
}

bool IsUnsubscribeUpdate(CCommandContext& context) {
    CSyncItem* item = ItemOf(context);
    if (!item || !item->IsFolder()) return false;
    return (item->IsTopLevelFolder() && item->status() == AgentObsolete) ||
           (item->status() == PendingDelete && item->HasFlag(FLAG_SEND_UNSUBSCRIBE));
}

// An obsolete top-level folder is left to IsUnsubscribeUpdate, so the two are not due together.
bool IsItemDeleteUpdate(CCommandContext& context) {
    CSyncItem* item = ItemOf(context);
    if (!item || item->status() != AgentObsolete) return false;
    if (item->IsFolder()) return !item->IsTopLevelFolder();
    return item->has_srv_file_id() || !item->HasFlag(FLAG_UPLOAD);
}

bool IsItemMissingUpdate(CCommandContext& context) {
    CSyncItem* item = ItemOf(context);
    if (!item || !SyncEnabled(context)) return false;
    // Without the mask the subscribed bit would count towards the level compared below.
    const uint32_t level = static_cast<uint32_t>(item->permissions()) & ~uint32_t(PERM_SUBSCRIBED);
    return (item->status() == AgentDirty || item->status() == ServerDirty) && item->HasFlag(FLAG_MISSING) &&
           item->has_srv_file_id() && level >= PERM_PROJECT_ACCESS && context.InProjectFolder();
}

bool IsItemRenameUpdate(CCommandContext& context) {
    CSyncItem* item = ItemOf(context);
    return item && (item->flags() & (FLAG_NOTIFY_RENAME | FLAG_NOTIFY_DIRTY | FLAG_CONFLICT)) == FLAG_NOTIFY_RENAME &&
           item->has_name() && item->has_server_name() && item->has_srv_file_id();
}

bool IsFileUploadUpdate(CCommandContext& context) {
    CSyncItem* item = ItemOf(context);
    return item && !item->IsFolder() && item->status() == AgentDirty &&
           (item->flags() & (FLAG_DISABLED | FLAG_NOTIFY_DIRTY)) == FLAG_NOTIFY_DIRTY &&
           NotUnderObsoleteFolder(context, *item) && context.InProjectFolder();
}

// A conflict file waits until FLAG_NOTIFY_DIRTY is cleared, which IsFileUploadUpdate needs set; a
// folder does not wait.
bool IsConflictUpdate(CCommandContext& context) {
    CSyncItem* item = ItemOf(context);
    return item && SyncEnabled(context) && (item->status() == DirtyRejected || item->status() == AgentDirty) &&
           item->HasFlag(FLAG_CONFLICT) && (!item->HasFlag(FLAG_NOTIFY_DIRTY) || item->IsFolder()) &&
           context.InProjectFolder();
}

}  // namespace velko::sync
