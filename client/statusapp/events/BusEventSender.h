#pragma once
// The tray's events and settings-changed hints on the session bus (common/notify). Posting
// queues and never blocks; any thread.
#include "client/statusapp/events/Ports.h"

namespace velko::statusapp {

class CBusEventSender final : public IEventSender {
public:
    void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TEventPairs& pairs) override;
    void PostSettingsChanged(const std::string& agentId, unsigned hint) override;
};

}  // namespace velko::statusapp
