#include "Agent/sync/commands/CommandKinds.h"

#include "Agent/sync/commands/ConflictResolveCommand.h"
#include "Agent/sync/engine/CommandFactory.h"

namespace velko::sync {

void OfferCommandKinds() {
    // Its predicate (IsConflictUpdate) comes with the local scheduling predicates.
    CCommandFactory::Offer(CONFLICT_RESOLVE_COMMAND, nullptr, CreateCConflictResolveCommand);
}

}  // namespace velko::sync
