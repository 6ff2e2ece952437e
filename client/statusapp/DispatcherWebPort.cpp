#include "client/statusapp/DispatcherWebPort.h"

#include <variant>

namespace velko::statusapp {

CDispatcherWebPort::CDispatcherWebPort(client::CAgentEventDispatcher& dispatcher, IEventSender& sender)
    : m_Dispatcher(dispatcher), m_Sender(sender) {}

CDispatcherWebPort::~CDispatcherWebPort() {
    for (const auto& [target, registration] : m_Registrations) m_Dispatcher.UnregisterTarget(registration.get());
}

void CDispatcherWebPort::SRegistration::Deliver(const NotificationDictionary& info) {
    // The web side reads string values only; numbers the agent sends are left out, as the
    // session-bus port of the projects model does.
    web::TAgentEvent event;
    for (const auto& [key, value] : info.Values())
        if (const std::string* text = std::get_if<std::string>(&value)) event.emplace(key, *text);
    // The handler may unregister this very registration: the copy keeps it alive for the call.
    const std::shared_ptr<THandler> keep = handler;
    (*keep)(event);
}

void CDispatcherWebPort::RegisterTarget(const void* target, const std::string& eventName, THandler handler) {
    auto registration = std::make_unique<SRegistration>();
    registration->handler = std::make_shared<THandler>(std::move(handler));
    m_Dispatcher.RegisterEventName(eventName, registration.get(), &SRegistration::Deliver);
    m_Registrations.emplace(target, std::move(registration));
}

void CDispatcherWebPort::UnregisterTarget(const void* target) {
    auto [first, last] = m_Registrations.equal_range(target);
    for (auto it = first; it != last; ++it) m_Dispatcher.UnregisterTarget(it->second.get());
    m_Registrations.erase(first, last);
}

void CDispatcherWebPort::PostAgentEvent(const std::string& agentId, const std::string& eventName,
                                        const web::TAgentEvent& values) {
    TEventPairs pairs(values.begin(), values.end());
    m_Sender.PostAgentEvent(agentId, eventName, pairs);
}

}  // namespace velko::statusapp
