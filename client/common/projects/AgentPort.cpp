/*
 * Carries agent events between the session bus and the handlers registered for them. The first
 * registration of each kind attaches its observer, which stays attached until the destructor; the
 * static callbacks get the port back from the context pointer and hand over what arrives. Handlers
 * may change the tables during a delivery, so both paths loop over a copy. Posting goes the other
 * way and does not touch the tables.
 */
#include "client/common/projects/AgentPort.h"

#include <algorithm>
#include <variant>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/contract/AgentEvents.h"

namespace velko::projects {

CBusAgentPort::CBusAgentPort() = default;

// The observers are members and their callbacks hold this object as context, so those that were
// attached must be removed before its memory goes.
CBusAgentPort::~CBusAgentPort() {
    if (m_Observing) RemoveAgentObserver(&m_Observer);
    if (m_ObservingStatus) RemoveAgentObserver(&m_StatusObserver);
}

void CBusAgentPort::RegisterConnectionStatus(const void* target, TStatusHandler handler) {
    // The shared pointer gives the registration an identity that OnStatus can compare, which a
    // std::function lacks, and a copy of it keeps a handler alive that is erased while it runs.
    m_StatusHandlers.emplace_back(target, std::make_shared<TStatusHandler>(std::move(handler)));
    if (!m_ObservingStatus) {
        RegisterConnectionStatusObserver(&m_StatusObserver, this, &CBusAgentPort::OnStatus);
        m_ObservingStatus = true;
    }
}

void CBusAgentPort::OnStatus(void* context, const std::optional<std::string>& agentId, int status, long) {
    auto* self = static_cast<CBusAgentPort*>(context);
    auto snapshot = self->m_StatusHandlers;
    for (const auto& entry : snapshot) {
        const auto& handler = entry.second;
        const bool live = std::any_of(self->m_StatusHandlers.begin(), self->m_StatusHandlers.end(),
                                      [&](const auto& x) { return x.second == handler; });
        if (!live) continue;
        try {
            (*handler)(agentId, status);
        } catch (...) {
            LogCurrentException("connection status handler");
        }
    }
}

void CBusAgentPort::RegisterTarget(const void* target, const std::string& eventName, THandler handler) {
    // Registering the same target and name twice makes two entries, and both are called.
    m_Handlers.push_back({target, eventName, std::make_shared<THandler>(std::move(handler))});
    if (!m_Observing) {
        RegisterAgentEventObserver(&m_Observer, this, &CBusAgentPort::OnEvent);
        m_Observing = true;
    }
}

void CBusAgentPort::UnregisterTarget(const void* target) {
    // Drops the target's entries for all event names; a target with none is no error.
    m_Handlers.erase(std::remove_if(m_Handlers.begin(), m_Handlers.end(),
                                    [&](const SHandler& h) { return h.target == target; }),
                     m_Handlers.end());
    m_StatusHandlers.erase(std::remove_if(m_StatusHandlers.begin(), m_StatusHandlers.end(),
                                          [&](const auto& h) { return h.first == target; }),
                           m_StatusHandlers.end());
}

void CBusAgentPort::PostAgentEvent(const std::string& agentId, const std::string& eventName,
                                   const TAgentEvent& values) {
    NotificationDictionary dict;
    for (const auto& [key, value] : values) dict.SetString(key, value);
    QueueAgentEvent(agentId, eventName, std::move(dict));
}

void CBusAgentPort::OnEvent(void* context, const std::optional<std::string>& agentId,
                            const std::optional<std::string>& eventName, const NotificationDictionary& dictionary) {
    if (!eventName) return;
    static_cast<CBusAgentPort*>(context)->Deliver(agentId, *eventName, dictionary);
}

void CBusAgentPort::Deliver(const std::optional<std::string>& agentId, const std::string& eventName,
                            const NotificationDictionary& dictionary) {
    TAgentEvent event;
    for (const auto& [key, value] : dictionary.Values()) {
        // Integers become decimal text, so an int32 of 41 arrives as "41". A value of another type
        // leaves no key, so handlers must allow for a missing one.
        if (const auto* text = std::get_if<std::string>(&value)) event[key] = *text;
        else if (const auto* n32 = std::get_if<int32_t>(&value)) event[key] = std::to_string(*n32);
        else if (const auto* n64 = std::get_if<int64_t>(&value)) event[key] = std::to_string(*n64);
    }
    // Set after the copy, so that these replace dictionary entries under the same keys.
    if (agentId) event[contract::events::kAgentIdKey] = *agentId;
    event[contract::events::kEventNameKey] = eventName;
    // A handler may unregister targets (its own included): run a snapshot, and skip whatever
    // was dropped meanwhile.
    std::vector<SHandler> snapshot;
    for (const SHandler& h : m_Handlers)
        if (h.eventName == eventName) snapshot.push_back(h);
    for (const SHandler& h : snapshot) {
        // Compared by handler pointer, not by target: a target that unregistered and registered
        // again meanwhile has a new pointer, and its new handler waits for the next event.
        const bool live = std::any_of(m_Handlers.begin(), m_Handlers.end(),
                                      [&](const SHandler& x) { return x.handler == h.handler; });
        if (!live) continue;
        try {
            (*h.handler)(event);
        } catch (...) {
            LogCurrentException("agent event handler");
        }
    }
}

}  // namespace velko::projects
