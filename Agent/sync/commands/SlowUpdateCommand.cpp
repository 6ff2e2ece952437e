#include "Agent/sync/commands/SlowUpdateCommand.h"

#include "Agent/sync/engine/UpdateEngine.h"

namespace velko::sync {

void CSlowUpdateCommand::Handle(CCommandContext& context) {
    if (m_Updater && m_Updater->ProcessMore(context)) {
        // The next slice at the next turn, after the other commands due now.
        Scheduler(context).SetEpsilonDelay(this);
        return;
    }
    Finish(context);
}

}  // namespace velko::sync
