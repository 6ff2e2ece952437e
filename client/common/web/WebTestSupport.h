/*
 * Replaces the agent-event dispatcher with plain lists, so that a test can see who registered for
 * which event and what was posted, and can deliver events itself. Registering and unregistering
 * change one list, which delivery reads; posting only fills the other, so a posted event reaches
 * no handler until the test delivers one. Handlers run inside the delivering call, on the caller's
 * thread.
 */
#pragma once
// For this folder's tests: a recording stand-in of the agent-event dispatcher.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "client/common/web/AgentEventPort.h"

namespace velko::web::fakes {

class CRecordingPort : public IAgentEventPort {
public:
    struct SRegistration {
        const void* target;
        std::string eventName;
        THandler handler;
    };
    struct SPosted {
        std::string agentId, eventName;
        TAgentEvent values;
    };

    void RegisterTarget(const void* target, const std::string& eventName, THandler handler) override {
        registrations.push_back({target, eventName, std::move(handler)});
    }
    void UnregisterTarget(const void* target) override {
        // Removes every registration of the target, whatever the event name; an unknown target
        // changes nothing.
        registrations.erase(std::remove_if(registrations.begin(), registrations.end(),
                                           [&](const SRegistration& r) { return r.target == target; }),
                            registrations.end());
    }
    void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TAgentEvent& values) override {
        posted.push_back({agentId, eventName, values});
    }
    // Delivers an event as the dispatcher would: to every handler registered for its name.
    void Deliver(const std::string& eventName, const TAgentEvent& event) {
        // The loop runs over a copy, because a handler may register or unregister while it is
        // called, which would invalidate iterators into the list. A handler removed during a
        // delivery is therefore still called in that round.
        std::vector<SRegistration> now = registrations;
        for (const SRegistration& r : now)
            if (r.eventName == eventName) r.handler(event);
    }

    std::vector<SRegistration> registrations;
    std::vector<SPosted> posted;
};

}  // namespace velko::web::fakes
