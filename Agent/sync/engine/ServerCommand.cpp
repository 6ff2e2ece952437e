/*
 * Runs one step of a server command and decides whether it ends or runs again. Execute checks the
 * item, counts the attempt and calls Handle. The helpers that Handle can use either let it go on
 * or put the command back through the scheduler with a delay. Each way out must leave the
 * scheduler told: finished or delayed.
 */
#include "Agent/sync/engine/ServerCommand.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

CUpdateScheduler& CServerCommand::Scheduler(CCommandContext& context) {
    return context.m_UpdateEngine->UpdateScheduler();
}

void CServerCommand::Finish(CCommandContext& context) { Scheduler(context).SetFinished(this); }

void CServerCommand::Execute(CCommandContext& context) {
    try {
        CSyncItem* item = context.SafeItem();
        if (!item) {
            // Abort is virtual: a subclass that overrides it must still finish the command, as
            // this path does nothing else.
            Abort(context);
            return;
        }
        if (item->flags() & FLAG_DISABLED) {
            Finish(context);
            return;
        }
        // Counted before Handle, so the number SetSuspended logs includes the current attempt.
        // Runs that end above are not counted.
        ++m_RetryCount;
        Handle(context);
    } catch (const std::exception& e) {
        VLOG(1, Kind() << " execute: item ID " << m_ItemId << " failed: " << e.what());
        // Without this a command that threw would be neither finished nor delayed.
        Finish(context);
    } catch (...) {
        VLOG(1, Kind() << " execute: item ID " << m_ItemId << " failed: exception: " << CaughtException());
        Finish(context);
    }
}

void CServerCommand::Abort(CCommandContext& context) { Finish(context); }

bool CServerCommand::CheckConflictResolved(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    // A missing item counts as resolved, so callers cannot take true as proof that the item
    // exists.
    if (item && context.m_UpdateEngine->ItemsDb().WaitConflictResolution(item)) {
        Scheduler(context).SetDelay(this, WAIT_CONFLICT_RESOLUTION_DELAY);
        return false;
    }
    return true;
}

bool CServerCommand::IsPathValid(CCommandContext& context, bool full) {
    // The traits of the item's project folder, the engine's null traits without one.
    if (context.Traits().IsPathValid(context, full)) return true;
    // The helper has already set the new time, so a caller that gets false should just return.
    Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
    return false;
}

bool CServerCommand::IsParentPathValid(CCommandContext& context) { return IsPathValid(context, false); }

bool CServerCommand::IsFullPathValid(CCommandContext& context) { return IsPathValid(context, true); }

bool CServerCommand::IsReloadable(CCommandContext& context) {
    CSyncItem* item = context.SafeItem();
    CSyncItem* parent = item ? context.LoadParent() : nullptr;
    if (!parent) return false;
    const ESyncItemStatus status = parent->status();
    // A parent in one of these states gives no reason by itself to expect the item to be made
    // again. A ServerDirty parent belongs here only when the rename flag is set; without it the
    // answer is true.
    if (status == InSync || status == AgentDirty || (status == ServerDirty && (parent->flags() & FLAG_REQ_RENAME)))
        return context.m_UpdateEngine->ItemsDb().IsObsoleteSubitem(*item);
    return true;
}

void CServerCommand::SetSuspended(CCommandContext& context) {
    if (IsReloadable(context)) {
        CSyncItem* item = context.SafeItem();
        VLOG(4, "Sync suspending until parent is created (retry " << m_RetryCount
                                                                  << "): " << (item ? item->Dump() : std::string()));
        Finish(context);
        return;
    }
    // The item stays and the same command tries again, which covers an item whose parent cannot be
    // loaded.
    Scheduler(context).SetDelay(this, PENDING_UPDATE_DELAY);
}

}  // namespace velko::sync
