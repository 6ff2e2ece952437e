#pragma once
// What the projects model and the folder tree need of the agent-event traffic: handlers for the
// agent's answers by event name, and requests posted to an agent. The programs' dispatcher
// implements it; CBusAgentPort is the plain form over the session bus; tests use a recording fake.
//
// Handlers run on the programs' main thread (the loop the notifications are attached to). The
// objects here register in their constructor and unregister in their destructor, on that thread;
// the port must outlive them.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/notify/Notifications.h"

namespace velko::projects {

using TAgentEvent = std::map<std::string, std::string>;

class IAgentPort {
public:
    using THandler = std::function<void(const TAgentEvent& event)>;
    using TStatusHandler = std::function<void(const std::optional<std::string>& agentId, int status)>;

    virtual ~IAgentPort() = default;
    virtual void RegisterTarget(const void* target, const std::string& eventName, THandler handler) = 0;
    // Connection-status changes of any agent; dropped by UnregisterTarget too.
    virtual void RegisterConnectionStatus(const void* target, TStatusHandler handler) = 0;
    // After it returns no handler of the target runs any more.
    virtual void UnregisterTarget(const void* target) = 0;
    // Fire and forget: the effects arrive only as later events.
    virtual void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TAgentEvent& values) = 0;
};

// The port over the session bus (common/notify): requests are queued agent events, handlers are
// called for the agent events of the given names from any agent, in registration order. The
// values that are no strings are left out of the handler's map. Created, used and destroyed on
// the thread of the loop the notifications are delivered on.
class CBusAgentPort : public IAgentPort {
public:
    CBusAgentPort();
    ~CBusAgentPort() override;
    CBusAgentPort(const CBusAgentPort&) = delete;
    CBusAgentPort& operator=(const CBusAgentPort&) = delete;

    void RegisterTarget(const void* target, const std::string& eventName, THandler handler) override;
    void RegisterConnectionStatus(const void* target, TStatusHandler handler) override;
    void UnregisterTarget(const void* target) override;
    void PostAgentEvent(const std::string& agentId, const std::string& eventName, const TAgentEvent& values) override;

private:
    struct SHandler {
        const void* target;
        std::string eventName;
        std::shared_ptr<THandler> handler;
    };
    static void OnEvent(void* context, const std::optional<std::string>& agentId,
                        const std::optional<std::string>& eventName, const NotificationDictionary& dictionary);
    void Deliver(const std::optional<std::string>& agentId, const std::string& eventName,
                 const NotificationDictionary& dictionary);

    static void OnStatus(void* context, const std::optional<std::string>& agentId, int status, long timestamp);

    SAgentObserver m_Observer;
    SAgentObserver m_StatusObserver;
    bool m_Observing = false;
    bool m_ObservingStatus = false;
    std::vector<SHandler> m_Handlers;
    std::vector<std::pair<const void*, std::shared_ptr<TStatusHandler>>> m_StatusHandlers;
};

}  // namespace velko::projects
