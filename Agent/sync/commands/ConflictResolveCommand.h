#pragma once
// Resolves a create conflict of an item (a local item competing with the service's item of the
// same name) through the engine's conflict resolver: the local item takes a conflict name and the
// service's item is downloaded under the contested one. Retried every CONFLICT_RES_RETRY_DELAY
// until it succeeds; it ends when the conflict is resolved, when the item lost its conflict flag
// or lies in no project folder. The scheduler creates it through the command kinds registry
// ("ConflictResolveCommand") and aborts it when its kind's predicate stops holding.
//
// Engine thread only.
#include "Agent/sync/engine/ServerCommand.h"

namespace velko::sync {

class CConflictResolveCommand : public CServerCommand {
public:
    explicit CConflictResolveCommand(int64_t itemId) : CServerCommand(itemId) {}
    const char* Kind() const override;

protected:
    void Handle(CCommandContext& context) override;
};

// The kind's creator: a new command for the context's item.
CCommand* CreateCConflictResolveCommand(CCommandContext& context);

}  // namespace velko::sync
