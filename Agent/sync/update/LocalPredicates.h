#pragma once
// The local scheduling predicates: for an item just created or written, whether the command of
// a kind is due (create folder, unsubscribe, delete, request missing, rename, upload, conflict
// resolution). They read the item's columns, its ancestors and the scheduler's sync-enabled state,
// and change nothing but the context's lazily loaded project folder, which is looked up last so
// that only items passing every other test pay for it. Engine thread only.
#include "Agent/sync/engine/CommandContext.h"

namespace velko::sync {

bool IsFolderCreateUpdate(CCommandContext& context);
bool IsUnsubscribeUpdate(CCommandContext& context);
bool IsItemDeleteUpdate(CCommandContext& context);
bool IsItemMissingUpdate(CCommandContext& context);
bool IsItemRenameUpdate(CCommandContext& context);
bool IsFileUploadUpdate(CCommandContext& context);
bool IsConflictUpdate(CCommandContext& context);

}  // namespace velko::sync
