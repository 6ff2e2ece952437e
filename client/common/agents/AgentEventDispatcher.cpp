/*
 * Keeps one singly linked chain of handlers per event name and walks it when an event of that name
 * arrives, either from the notification observer or from a direct call. Handlers may change the
 * chains during a walk, so unlinking only marks a node and leaves its next pointer intact, while a
 * serial number hides nodes added since the walk began. The free functions at the end are separate
 * from the chains: they pass notifications on to sink interfaces and build the dictionary for
 * outgoing events.
 */
#include "client/common/agents/AgentEventDispatcher.h"

#include <cstdio>

namespace velko::client {

// A name in m_Map has at least one node; the entry is erased with its last node. Shared ownership
// lets a walk hold a node that is no longer in the chain.
struct CAgentEventDispatcher::SNode {
    const void* target = nullptr;
    CAgentEventSelector selector;
    std::function<void(const NotificationDictionary&)> call;
    uint64_t serial = 0;     // when it was registered: a dispatch calls only older nodes
    bool removed = false;    // unlinked; a dispatch standing on it skips it and walks on
    std::shared_ptr<SNode> next;
};

CAgentEventDispatcher& CAgentEventDispatcher::Default() {
    // The instance is created once and not deleted, so targets that unregister during program exit
    // still find it alive.
    static CAgentEventDispatcher* instance = [] {
        auto* d = new CAgentEventDispatcher;
        d->ObserveAgentEvents();
        return d;
    }();
    return *instance;
}

CAgentEventDispatcher::CAgentEventDispatcher() = default;

CAgentEventDispatcher::~CAgentEventDispatcher() {
    // The observer was registered with this as its context, so it must be gone before the object
    // is.
    if (m_Observing) RemoveAgentObserver(&m_Observer);
}

void CAgentEventDispatcher::ObserveAgentEvents() {
    if (m_Observing) return;
    m_Observing = true;
    RegisterAgentEventObserver(&m_Observer, this,
                               [](void* context, const std::optional<std::string>& agentId,
                                  const std::optional<std::string>& eventName, const NotificationDictionary& dict) {
                                   // Handlers are found by name only, so an event without one has
                                   // nowhere to go and is dropped.
                                   if (!eventName) return;
                                   static_cast<CAgentEventDispatcher*>(context)->NotifyAgentEvent(*eventName, dict,
                                                                                                   agentId);
                               });
}

void CAgentEventDispatcher::Register(const std::string& name, const void* target, const CAgentEventSelector& selector,
                                     std::function<void(const NotificationDictionary&)> call) {
    auto node = std::make_shared<SNode>();
    node->target = target;
    node->selector = selector;
    node->call = std::move(call);
    node->serial = ++m_Serial;
    auto it = m_Map.find(name);
    if (it == m_Map.end()) {
        m_Map.emplace(name, std::move(node));
        return;
    }
    // A new node goes directly behind the first, which needs no walk to the end. Registering A, B,
    // C gives A, then A B, then A C B.
    node->next = it->second->next;
    it->second->next = std::move(node);
}

void CAgentEventDispatcher::RemoveNext(const std::shared_ptr<SNode>& pred) {
    std::shared_ptr<SNode> gone = pred->next;
    if (!gone) return;
    // The flag reaches a walk that still holds this node or gets to it through another unlinked
    // node's next pointer.
    gone->removed = true;
    pred->next = gone->next;
}

void CAgentEventDispatcher::RemoveFirst(const std::string& name) {
    auto it = m_Map.find(name);
    if (it == m_Map.end()) return;
    it->second->removed = true;
    if (it->second->next) {
        // The successor becomes the new head, and the old head keeps pointing at it so that a walk
        // standing there can continue.
        it->second = it->second->next;
    } else {
        m_Map.erase(it);
    }
}

void CAgentEventDispatcher::UnregisterEventName(const std::string& name, const void* target) {
    auto it = m_Map.find(name);
    if (it == m_Map.end()) return;
    std::shared_ptr<SNode> first = it->second;
    // The head has no predecessor, so matches behind it are unlinked first and the head is checked
    // last. By then no successor belongs to the target, so one RemoveFirst is enough. After a
    // removal pred stays put, because its new successor has not been checked yet.
    for (std::shared_ptr<SNode> pred = first; pred->next;) {
        if (pred->next->target == target) {
            RemoveNext(pred);
        } else {
            pred = pred->next;
        }
    }
    if (first->target == target) RemoveFirst(name);
}

void CAgentEventDispatcher::UnregisterOne(const std::string& name, const void* target,
                                          const CAgentEventSelector& selector) {
    auto it = m_Map.find(name);
    if (it == m_Map.end()) return;
    std::shared_ptr<SNode> first = it->second;
    for (std::shared_ptr<SNode> pred = first; pred->next; pred = pred->next) {
        if (pred->next->target == target && pred->next->selector == selector) {
            RemoveNext(pred);
            return;
        }
    }
    if (first->target == target && first->selector == selector) RemoveFirst(name);
}

void CAgentEventDispatcher::UnregisterTarget(const void* target) {
    // The names are copied because removing the last handler of a name erases its map entry, which
    // would invalidate an iterator over m_Map.
    std::vector<std::string> names;
    names.reserve(m_Map.size());
    for (const auto& entry : m_Map) names.push_back(entry.first);
    for (const std::string& name : names) UnregisterEventName(name, target);
}

void CAgentEventDispatcher::NotifyAgentEvent(const std::string& name, const NotificationDictionary& info,
                                             const std::optional<std::string>&) {
    auto it = m_Map.find(name);
    if (it == m_Map.end()) return;
    // Taken before the first call: with four registrations so far, a handler added during this
    // walk gets serial 5 and is skipped until the next event.
    const uint64_t newest = m_Serial;
    // The local reference keeps the node being called alive even when its handler unlinks it
    // (or the whole name); its successor is read only after the call.
    for (std::shared_ptr<SNode> node = it->second; node;) {
        if (!node->removed && node->serial <= newest) node->call(info);
        std::shared_ptr<SNode> next = node->next;
        node = std::move(next);
    }
}

size_t CAgentEventDispatcher::HandlerCount(const std::string& name) const {
    auto it = m_Map.find(name);
    size_t n = 0;
    if (it != m_Map.end()) {
        for (const SNode* node = it->second.get(); node; node = node->next.get()) ++n;
    }
    return n;
}

void ForwardAgentEvent(void* context, const std::optional<std::string>& agentId,
                       const std::optional<std::string>& eventName, const NotificationDictionary& dictionary) {
    // context must have been cast to void* from this very interface type. With several base
    // classes, a pointer to the whole object may have a different address. A missing event name
    // arrives as an empty string here.
    static_cast<IAgentEventSink*>(context)->NotifyAgentEvent(eventName.value_or(""), dictionary, agentId);
}

void ForwardConnectionStatus(void* context, const std::optional<std::string>& agentId, int status, long timestamp) {
    static_cast<IConnectionStatusSink*>(context)->NotifyConnectionStatus(status, timestamp, agentId);
}

void ForwardAgentSettingsEvent(void* context, const std::optional<std::string>& agentId, unsigned hint) {
    static_cast<IAgentSettingsSink*>(context)->NotifyAgentSettings(hint, agentId);
}

void ForwardConnectionError(void* context, const std::optional<std::string>& agentId, const std::string& tag,
                            const std::string& message, int domain, int code) {
    static_cast<IConnectionErrorSink*>(context)->NotifyConnectionError(tag, message, domain, code, agentId);
}

void ForwardReportStatusEvent(void* context, const std::optional<std::string>& agentId) {
    static_cast<IReportStatusSink*>(context)->NotifyReportStatus(agentId);
}

NotificationDictionary AgentEventPairs(std::initializer_list<const char*> keysAndValues, std::FILE* warn) {
    NotificationDictionary dict;
    const char* const* it = keysAndValues.begin();
    const char* const* end = keysAndValues.end();
    while (it != end && *it) {
        const char* key = *it++;
        // With {"a", "1", "b"} the list ends after "b", so the missing value is treated as null:
        // the warning is written and only "a" is kept.
        const char* value = it != end ? *it++ : nullptr;
        if (!value) {
            if (warn) std::fputs("NotifyAgentEvent: NULL value; skipping.\n", warn);
            break;
        }
        dict.SetString(key, value);
    }
    return dict;
}

void NotifyAgentEvent(const char* agentId, const char* eventName, std::initializer_list<const char*> keysAndValues) {
    NotificationDictionary dict = AgentEventPairs(keysAndValues, stderr);
    std::optional<std::string> id;
    // A null pointer becomes an empty optional, since a std::string must not be built from null.
    if (agentId) id = agentId;
    std::optional<std::string> name;
    if (eventName) name = eventName;
    QueueAgentEvent(id, name, std::move(dict));
}

}  // namespace velko::client
