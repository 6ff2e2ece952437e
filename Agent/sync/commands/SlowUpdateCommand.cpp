#include "Agent/sync/commands/SlowUpdateCommand.h"

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/store/ConsistencyError.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

CSlowUpdateCommand::~CSlowUpdateCommand() {
    // Dropped before the work ended: by an engine restart or stop, or finished because its
    // folder is gone or a slice failed (already said below, then this does nothing).
    Abandon(RESPONSE_RESOURCE_UNAVAILABLE);
}

void CSlowUpdateCommand::Abandon(const char* error) {
    if (m_Done || !m_Updater) return;
    m_Done = true;
    m_Updater->Abandon(error);
}

void CSlowUpdateCommand::Abort(CCommandContext& context) {
    // Without its folder there is nothing left to delete or unsubscribe here.
    Abandon(context.SafeItem() ? RESPONSE_FAILURE : nullptr);
    Finish(context);
}

void CSlowUpdateCommand::Handle(CCommandContext& context) {
    if (!m_Updater || m_Done) {
        Finish(context);
        return;
    }
    bool more = false;
    try {
        more = m_Updater->ProcessMore(context);
    } catch (const CConsistencyError&) {
        Abandon(RESPONSE_SYNC_ERROR);
        throw;
    } catch (...) {
        LogCurrentException("Slow update abandoned; passing on", 4);
        Abandon(RESPONSE_FAILURE);
        throw;
    }
    if (more) {
        // The next slice at the next turn, after the other commands due now.
        Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    m_Done = true;
    Finish(context);
}

}  // namespace velko::sync
