/*
 * Forwards settings-changed hints and named agent events straight to the shared notification
 * functions, keeping no state and only converting the hint to an int.
 */
#include "client/prefpane/AgentNotifier.h"

#include "common/notify/Notifications.h"

namespace velko::prefpane {

void CBusAgentNotifier::SettingsChanged(const std::string& agentId, unsigned hint) {
    NotifyAgentSettingsChanged(agentId, static_cast<int>(hint));
}

void CBusAgentNotifier::PostEvent(const std::string& agentId, const std::string& eventName,
                                  const TEventValues& values) {
    NotifyAgentEvent(agentId, eventName, values);
}

}  // namespace velko::prefpane
