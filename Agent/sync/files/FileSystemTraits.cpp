/*
 * Supplies what the storage kinds share: empty default hooks, printable result names and the
 * database walk that drops local changes from an item downwards. The walk edits rows only and
 * moves or deletes no file itself.
 */
#include "Agent/sync/files/FileSystemTraits.h"

#include <set>
#include <vector>

#include "Agent/sync/store/ItemsDb.h"

namespace velko::sync {

const char* EnumString(EPlaceFileResult value) {
    switch (value) {
        case PLACE_FILE_DONE: return "PLACE_FILE_DONE";
        case PLACE_FILE_POSTPONED: return "PLACE_FILE_POSTPONED";
        case PLACE_FILE_NO_CONTENT: return "PLACE_FILE_NO_CONTENT";
        case PLACE_FILE_RETRY: return "PLACE_FILE_RETRY";
    }
    return "<UNKNOWN>";
}

void CFileSystemTraits::CommitItemDeleted(CCommandContext&) {}

void CFileSystemTraits::NotifyFilterChanged() {}

void CFileSystemTraits::RevertToServer(CItemsDb& items, CSyncItem& start) {
    std::set<long long> seen;
    std::vector<CSyncItemPtr> pending{CSyncItemPtr(&start)};
    while (!pending.empty()) {
        CSyncItemPtr item = pending.back();
        pending.pop_back();
        if (!seen.insert(item->id()).second) continue;
        if (!item->has_srv_file_id()) {
            items.Delete(item.Get(), NO_SYNC_OPERATION);
            continue;
        }
        if (item->IsFolder()) {
            item->ResetLocalName();
            item->ResetServerName();
            item->set_status(InSync);
            item->set_flags(0);
            items.Update(item.Get(), NO_SYNC_OPERATION);
            // Children are copied out first, so this loop writes no row while the traversal runs.
            // Pushing them in reverse onto the stack keeps their order: A, B, C go in as C, B, A
            // and A is popped first.
            std::vector<CSyncItemPtr> children;
            items.TraverseFolder(item->id(), [&](CSyncItem* child) { children.push_back(CSyncItemPtr(new CSyncItem(*child))); });
            for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
            continue;
        }
        const ESyncItemStatus status = item->status();
        // AgentObsolete, or AgentDirty with FLAG_NOTIFY_DIRTY, becomes ServerDirty with
        // FLAG_MISSING so that the content is downloaded again. AgentDirty without that flag takes
        // the branch below and ends InSync with flags 0. A file in another status, such as InSync,
        // is left alone.
        if (status == AgentObsolete || ((status == AgentDirty || status == DirtyRejected) && item->HasFlag(FLAG_NOTIFY_DIRTY))) {
            item->ResetLocalName();
            item->ResetFsIds();
            item->set_status(ServerDirty);
            item->set_flags(FLAG_MISSING);
            items.Update(item.Get(), NO_SYNC_OPERATION);
        } else if (status == AgentDirty || status == DirtyRejected) {
            item->ResetLocalName();
            item->ResetServerName();
            item->set_status(InSync);
            item->set_flags(0);
            items.Update(item.Get(), NO_SYNC_OPERATION);
        }
    }
}

}  // namespace velko::sync
