/*
 * Defines the agent's process-wide objects; reordering them changes their construction and
 * destruction order.
 */
#include "Agent/shell/AgentGlobals.h"

namespace velko {

CNotificationManager AgentNotificationManager;
CThreadPool ThreadPool(1, 5, 60, "zmr-pool");
CModuleContainer ModuleContainer;

}  // namespace velko
