#pragma once
// The web side's agent-event port (client/common/web: the LAN server list, public links, user
// photos) over the tray's own dispatcher and event sender, so that those lists see the events in
// the same order as every other handler of the tray, and their requests leave through the same
// queue.
//
// Thread: the GUI thread, where the dispatcher delivers. The dispatcher and the sender outlive
// the port; a handler may unregister its own target (or any other) while it runs.
#include <map>
#include <memory>

#include "client/common/agents/AgentEventDispatcher.h"
#include "client/common/web/AgentEventPort.h"
#include "client/statusapp/events/Ports.h"

namespace velko::statusapp {

class CDispatcherWebPort final : public web::IAgentEventPort {
public:
    CDispatcherWebPort(client::CAgentEventDispatcher& dispatcher, IEventSender& sender);
    ~CDispatcherWebPort() override;
    CDispatcherWebPort(const CDispatcherWebPort&) = delete;
    CDispatcherWebPort& operator=(const CDispatcherWebPort&) = delete;

    void RegisterTarget(const void* target, const std::string& eventName, THandler handler) override;
    void UnregisterTarget(const void* target) override;
    void PostAgentEvent(const std::string& agentId, const std::string& eventName,
                        const web::TAgentEvent& values) override;

private:
    // One registration: the dispatcher calls a member function of an object, so each handler
    // gets an object of its own, registered as that object's target.
    struct SRegistration {
        std::shared_ptr<THandler> handler;
        void Deliver(const NotificationDictionary& info);
    };

    client::CAgentEventDispatcher& m_Dispatcher;
    IEventSender& m_Sender;
    std::multimap<const void*, std::unique_ptr<SRegistration>> m_Registrations;
};

}  // namespace velko::statusapp
