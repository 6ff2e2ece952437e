#pragma once
// The agent channel over the session bus (common/notify): events are queued to the agents as
// "com.velko.client.AgentEvent" signals, and smart locking is announced by owning the bus name
// the agents follow. CBusAgentEvents delivers the agents' events to a handler as string values.
//
// Main thread only (the thread whose loop delivers the notifications); posting queues and never
// blocks on the bus.
#include <functional>
#include <memory>
#include <string>

#include "client/collaboration/Ports.h"
#include "common/notify/Notifications.h"

namespace velko::platform {
class CBusConnection;
}

namespace velko::collab {

class CBusAgentChannel : public IAgentChannel {
public:
    CBusAgentChannel();
    ~CBusAgentChannel() override;
    void Post(const std::string& agentId, const std::string& eventName, const TEventValues& values) override;
    void AnnounceSmartLocking(bool on) override;

private:
    std::unique_ptr<platform::CBusConnection> m_Presence;  // owns the name while smart locking is on
};

class CBusAgentEvents {
public:
    // Called with the event's name and its values (numbers as decimal text, "agent-id" kept).
    using THandler = std::function<void(const std::string& name, const TEventValues& event)>;
    explicit CBusAgentEvents(THandler handler);
    // After it returns no call of the handler runs any more.
    ~CBusAgentEvents();
    CBusAgentEvents(const CBusAgentEvents&) = delete;
    CBusAgentEvents& operator=(const CBusAgentEvents&) = delete;

    // Converts a notification dictionary into string values.
    static TEventValues ToValues(const NotificationDictionary& dictionary);

private:
    static void OnEvent(void* context, const std::optional<std::string>& agentId,
                        const std::optional<std::string>& eventName, const NotificationDictionary& dictionary);
    THandler m_Handler;
    SAgentObserver m_Observer;
};

}  // namespace velko::collab
