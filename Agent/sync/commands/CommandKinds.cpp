#include "Agent/sync/commands/CommandKinds.h"

#include "Agent/sync/commands/ConflictResolveCommand.h"
#include "Agent/sync/commands/CreateFolderCommand.h"
#include "Agent/sync/commands/RenameItemNotification.h"
#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/update/LocalPredicates.h"

namespace velko::sync {

void OfferCommandKinds() {
    CCommandFactory::Offer(CREATE_FOLDER_COMMAND, IsFolderCreateUpdate, CreateCCreateFolderCommand);
    // Its predicate (IsConflictUpdate) comes with the local scheduling predicates.
    CCommandFactory::Offer(CONFLICT_RESOLVE_COMMAND, nullptr, CreateCConflictResolveCommand);
    CCommandFactory::Offer(RENAME_ITEM_NOTIFICATION, IsItemRenameUpdate, renames::CreateCRenameItemNotification);
}

}  // namespace velko::sync
