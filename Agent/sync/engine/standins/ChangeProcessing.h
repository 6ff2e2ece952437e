#pragma once
// Stand-ins of the server update's closing steps as the storage traits use them, until the
// change processing holds them. Engine thread; the callers hold the transaction where one is
// needed. The content information and the pending download's attribute are the server update's
// own (Agent/sync/update/ServerUpdate.h).
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/update/ServerUpdate.h"

namespace velko::sync {

// After the disk delete; only PendingDelete rows change. An unsubscribed item that still has to
// tell the service keeps its row (local name and file-system ids reset); any other is deleted.
inline void CommitItemDeleted(CItemsDb& items, CSyncItem& item) {
    if (item.status() != PendingDelete) return;
    if (item.HasFlag(FLAG_UNSUBSCRIBE) && item.HasFlag(FLAG_SEND_UNSUBSCRIBE)) {
        item.ResetLocalName();
        item.ResetFsIds();
        items.Update(&item, NO_SYNC_OPERATION);
    } else if (item.HasFlag(FLAG_UNSUBSCRIBE)) {
        items.Delete(&item, NO_SYNC_OPERATION);
    } else {
        const bool top = item.IsFolder() && item.parent_id() == 0;
        items.Delete(&item, top ? SRV_PROJECT_DELETE : item.IsFolder() ? SRV_FOLDER_DELETE : SRV_FILE_DELETE);
    }
}

// After the rename is done: the server name becomes the local name.
inline void CommitItemRenamed(CItemsDb& items, CSyncItem& item) {
    item.ClearFlag(FLAG_REQ_RENAME | FLAG_NOTIFY_RENAME);
    if (item.has_server_name()) item.set_name(item.server_name());
    item.set_server_name_null();
    if (item.status() == ServerDirty && !item.HasFlag(FLAG_REQ_UPDATE | FLAG_MISSING | FLAG_LOCAL_COPY))
        item.set_status(InSync);
    const bool top = item.IsFolder() && item.parent_id() == 0;
    items.Update(&item, top ? SRV_PROJECT_RENAME : item.IsFolder() ? SRV_FOLDER_RENAME : SRV_FILE_RENAME);
}

}  // namespace velko::sync
