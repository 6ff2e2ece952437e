/*
 * Finds an item's sync root in two steps, from the item to its top folder and from that folder's
 * id to the root in the projects database.
 */
#include "Agent/sync/files/PathGuard.h"

#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/ProjectsDb.h"

namespace velko::sync {

std::string RootPathForItem(CItemsDb& items, CPathCache& paths, CSyncItem& item) {
    CSyncItemPtr top = paths.FindRootFolderForItem(&item);
    if (!top || !items.Projects()) return std::string();
    CSyncRootPtr root = items.Projects()->RootForFolderId(top->id());
    return root ? root->path() : std::string();
}

}  // namespace velko::sync
