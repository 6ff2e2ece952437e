/*
 * Carries string key/value events between a client program and the agents in both directions.
 * Outgoing values are packed into a notification dictionary and queued; incoming dictionaries are
 * flattened back to strings and passed to one handler. The smart locking announcement is separate
 * from this traffic: it is state held by a bus connection of its own, which exists only while the
 * name is owned.
 */
#include "client/collaboration/BusAgentChannel.h"

#include <cstring>
#include <variant>

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "platform/bus/Bus.h"

namespace velko::collab {

namespace {

// Followed by the agents: while a program owns it, they hold updates of open documents back.
constexpr char kSmartLockingBusName[] = "com.velko.client.SmartLocking";

}  // namespace

CBusAgentChannel::CBusAgentChannel() = default;
CBusAgentChannel::~CBusAgentChannel() = default;

void CBusAgentChannel::Post(const std::string& agentId, const std::string& eventName, const TEventValues& values) {
    NotificationDictionary dict;
    for (const auto& [key, value] : values) dict.SetString(key, value);
    QueueAgentEvent(agentId, eventName, std::move(dict));
}

void CBusAgentChannel::AnnounceSmartLocking(bool on) {
    if (!on) {
        // Given back by a call, not by closing the connection: the agents see it before any
        // request this program posts afterwards.
        if (m_Presence) m_Presence->ReleaseName(kSmartLockingBusName);
        m_Presence.reset();
        return;
    }
    // Already announced, so a repeated call keeps the existing connection and its name.
    if (m_Presence) return;
    auto connection = std::make_unique<platform::CBusConnection>();
    if (int error = connection->OpenSession(); error < 0) {
        VLOG(1, "ERROR: cannot reach the session bus to announce smart locking: " << std::strerror(-error));
        return;
    }
    if (int error = connection->RequestName(kSmartLockingBusName); error < 0) {
        VLOG(1, "ERROR: cannot own " << kSmartLockingBusName << ": " << std::strerror(-error));
        return;
    }
    // Stored only once the name is owned: a failed attempt leaves m_Presence empty, so the next
    // call with true tries again.
    m_Presence = std::move(connection);
}

CBusAgentEvents::CBusAgentEvents(THandler handler) : m_Handler(std::move(handler)) {
    // The observer is registered by address with this object as its context, so the object must
    // stay where it is until the destructor removes it.
    RegisterAgentEventObserver(&m_Observer, this, &CBusAgentEvents::OnEvent);
}

CBusAgentEvents::~CBusAgentEvents() { RemoveAgentObserver(&m_Observer); }

TEventValues CBusAgentEvents::ToValues(const NotificationDictionary& dictionary) {
    TEventValues values;
    for (const auto& [key, value] : dictionary.Values()) {
        // The init-capture of key is needed because C++17 lambdas cannot capture a structured
        // binding directly.
        std::visit(
            [&, &key = key](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                    values[key] = v;
                else
                    values[key] = std::to_string(v);
            },
            value);
    }
    return values;
}

void CBusAgentEvents::OnEvent(void* context, const std::optional<std::string>& agentId,
                              const std::optional<std::string>& eventName, const NotificationDictionary& dictionary) {
    if (!eventName) return;
    auto* self = static_cast<CBusAgentEvents*>(context);
    TEventValues values = ToValues(dictionary);
    // emplace does not overwrite: an agent id already among the dictionary's values wins over the
    // argument.
    if (agentId) values.emplace(contract::events::kAgentIdKey, *agentId);
    self->m_Handler(*eventName, values);
}

}  // namespace velko::collab
