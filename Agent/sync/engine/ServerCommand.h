#pragma once
// The base of the commands that carry out, on the local side and possibly over several steps, a
// request the service sent about one item (create a folder, delete, rename, download, copy,
// lock). Each run is one step (Handle) and counts as an attempt; a command whose item is gone is
// aborted, one whose item is disabled finishes. Server commands await no answer of the service.
//
// Engine thread only.
#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CUpdateScheduler;

class CServerCommand : public CCommand {
public:
    explicit CServerCommand(int64_t itemId) : CCommand(itemId) {}

    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;

protected:
    // One step of the work; it leaves the command with a new fire time or finished. An exception
    // finishes the command (logged).
    virtual void Handle(CCommandContext& context) = 0;

    // False (and the command put back) while the item waits for its conflict to be resolved.
    bool CheckConflictResolved(CCommandContext& context);
    // False (and the command put back) while the storage says the item's parent folder path, or
    // its own path, is not usable.
    bool IsParentPathValid(CCommandContext& context);
    bool IsFullPathValid(CCommandContext& context);
    // Whether the item is made again once its parent exists, so the command may end now: true
    // when the parent is neither in sync nor on its way to the service, else whether the item
    // lies below a deleted folder. An item without a parent row is not: its command keeps
    // trying, so the work is never dropped on a guess.
    bool IsReloadable(CCommandContext& context);
    // The item cannot be placed yet because its folder is missing: finish when it is reloadable,
    // else try again after PENDING_UPDATE_DELAY.
    void SetSuspended(CCommandContext& context);

    static CUpdateScheduler& Scheduler(CCommandContext& context);
    void Finish(CCommandContext& context);

private:
    bool IsPathValid(CCommandContext& context, bool full);
};

}  // namespace velko::sync
