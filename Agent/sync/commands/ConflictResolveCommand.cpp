/*
 * Makes one attempt per Handle call, which either finishes the command or leaves it to be called
 * again after a delay.
 */
#include "Agent/sync/commands/ConflictResolveCommand.h"

#include "Agent/sync/engine/CommandFactory.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/ConflictResolver.h"

namespace velko::sync {

const char* CConflictResolveCommand::Kind() const { return CONFLICT_RESOLVE_COMMAND; }

void CConflictResolveCommand::Handle(CCommandContext& context) {
    if (!context.LoadProjectFolder()) {
        Finish(context);
        return;
    }
    CConflictResolver resolver(&context);
    // NeedProcessing goes first: an item that no longer needs resolving must end the command
    // without ProcessCreateConflict being tried on it.
    if (!resolver.NeedProcessing() || resolver.ProcessCreateConflict()) {
        Finish(context);
        return;
    }
    Scheduler(context).SetDelay(this, CONFLICT_RES_RETRY_DELAY);
}

CCommand* CreateCConflictResolveCommand(CCommandContext& context) {
    return new CConflictResolveCommand(context.m_ItemId);
}

}  // namespace velko::sync
