#pragma once
// The process-wide objects of the agent, built by static initialisation in this order and
// destroyed at exit in reverse order. main fills them in; modules use them.
#include "Agent/shell/ModuleContainer.h"
#include "Agent/shell/NotificationManager.h"
#include "common/tasks/ThreadPool.h"

namespace velko {

// The agent's notification manager. (velko::NotificationManager() is the settings object's
// view of it, installed by main with SetNotificationManager.)
extern CNotificationManager AgentNotificationManager;
// Short requests of every module: at least 1 idle worker, at most 5, idle workers beyond the
// first end after 60 s.
extern CThreadPool ThreadPool;
extern CModuleContainer ModuleContainer;

}  // namespace velko
