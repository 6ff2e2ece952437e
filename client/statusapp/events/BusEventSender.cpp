/*
 * Packs an event's string pairs into a notification dictionary and queues it through
 * common/notify; a settings hint goes the same way as a plain int. The sender keeps no state
 * between calls.
 */
#include "client/statusapp/events/BusEventSender.h"

#include "common/notify/Notifications.h"

namespace velko::statusapp {

void CBusEventSender::PostAgentEvent(const std::string& agentId, const std::string& eventName,
                                     const TEventPairs& pairs) {
    NotificationDictionary dict;
    for (const auto& pair : pairs) dict.SetString(pair.first, pair.second);
    QueueAgentEvent(agentId, eventName, std::move(dict));
}

void CBusEventSender::PostSettingsChanged(const std::string& agentId, unsigned hint) {
    NotifyAgentSettingsChanged(agentId, static_cast<int>(hint));
}

}  // namespace velko::statusapp
