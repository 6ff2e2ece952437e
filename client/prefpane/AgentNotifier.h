#pragma once
// What the settings program tells the agents: settings-changed notifications with the bits of
// what changed, and agent events. Behind an interface so the tabs' models can be tested without
// a bus; the bus sender posts on the session bus (common/notify).
//
// Both are posted at once on the caller's thread (not through the agent-event queue's thread), so
// what the caller does next happens after the agent was told.
//
// Main thread of the settings program.
#include <initializer_list>
#include <string>
#include <utility>

namespace velko::prefpane {

using TEventValues = std::initializer_list<std::pair<std::string, std::string>>;

class IAgentNotifier {
public:
    virtual ~IAgentNotifier() = default;
    virtual void SettingsChanged(const std::string& agentId, unsigned hint) = 0;
    virtual void PostEvent(const std::string& agentId, const std::string& eventName, const TEventValues& values) = 0;
};

class CBusAgentNotifier : public IAgentNotifier {
public:
    void SettingsChanged(const std::string& agentId, unsigned hint) override;
    void PostEvent(const std::string& agentId, const std::string& eventName, const TEventValues& values) override;
};

}  // namespace velko::prefpane
