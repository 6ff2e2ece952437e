#pragma once
// Test stand-ins for the settings program's models: a notifier and hosts that record what they
// were asked, and a session bus of the test process's own for code that posts on the bus itself
// (the settings stores tell the agent when they store).
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/prefpane/AgentNotifier.h"
#include "common/system/testing/PrivateBus.h"

namespace velko::prefpane::testing {

using velko::testing::UsePrivateSessionBus;

class CRecordingNotifier : public IAgentNotifier {
public:
    struct SEvent {
        std::string agentId;
        std::string name;
        std::vector<std::pair<std::string, std::string>> values;
    };
    void SettingsChanged(const std::string& agentId, unsigned hint) override { settings.emplace_back(agentId, hint); }
    void PostEvent(const std::string& agentId, const std::string& eventName, const TEventValues& values) override {
        events.push_back({agentId, eventName, {values.begin(), values.end()}});
        if (onEvent) onEvent(events.back());
    }
    std::vector<std::pair<std::string, unsigned>> settings;
    std::vector<SEvent> events;
    std::function<void(const SEvent&)> onEvent;
};

}  // namespace velko::prefpane::testing
