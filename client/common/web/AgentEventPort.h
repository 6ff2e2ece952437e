#pragma once
// What the web side needs of the programs' agent-event dispatcher: registering a handler for an
// event name under a target, dropping every registration of a target, and posting an event to an
// agent. The dispatcher of the programs implements it; tests use a recording fake.
//
// Handlers run on the programs' main (GUI) thread, where the dispatcher delivers events; the
// objects here register in their constructor and unregister in their destructor, so they must be
// created and destroyed on that thread and the port must outlive them.
#include <functional>
#include <map>
#include <string>

namespace velko::web {

// An agent event's string values ("command", "lid", "items", ...).
using TAgentEvent = std::map<std::string, std::string>;

class IAgentEventPort {
public:
    using THandler = std::function<void(const TAgentEvent& event)>;

    virtual ~IAgentEventPort() = default;
    virtual void RegisterTarget(const void* target, const std::string& eventName, THandler handler) = 0;
    // After it returns no handler of the target runs any more.
    virtual void UnregisterTarget(const void* target) = 0;
    virtual void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TAgentEvent& values) = 0;
};

}  // namespace velko::web
