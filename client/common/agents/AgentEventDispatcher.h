#pragma once
// The desktop programs' side of the agent events: one dispatcher hands every AgentEvent
// notification to the handlers registered for its event name, so that lists, controllers and
// managers register here instead of observing the bus themselves.
//
// Thread: the main (GUI) thread only. Registration, removal and dispatch all run there; the bus
// delivers its notifications on the main loop. A target is not owned: it must unregister
// (UnregisterTarget) before it goes away.
//
// Calling order under one name: the earliest registration first, then the later ones from the
// newest to the oldest. Registering the same handler twice makes it run twice. A handler may
// register or unregister handlers (its own included) while an event is being dispatched: a
// handler removed during the dispatch is not called any more, even for that event, and one
// added during it is called from the next event on.
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "common/base/Thread.h"
#include "common/notify/Notifications.h"

namespace velko::client {

// One handler's identity beside its target: the member function it calls, compared by value.
class CAgentEventSelector {
public:
    CAgentEventSelector() = default;
    template <class T>
    static CAgentEventSelector Of(void (T::*method)(const NotificationDictionary&)) {
        CAgentEventSelector s;
        static_assert(sizeof(method) <= sizeof(s.m_Bytes), "member function pointer too wide");
        std::memcpy(s.m_Bytes.data(), &method, sizeof(method));
        s.m_Type = &typeid(T);
        return s;
    }
    bool operator==(const CAgentEventSelector& o) const {
        return m_Type == o.m_Type && m_Bytes == o.m_Bytes;
    }

private:
    std::array<unsigned char, 2 * sizeof(void*)> m_Bytes{};
    const std::type_info* m_Type = nullptr;
};

class CAgentEventDispatcher : private CNoncopyable {
public:
    // The shared instance, created on first use; creating it observes the AgentEvent
    // notification on the main loop.
    static CAgentEventDispatcher& Default();

    // A dispatcher that observes nothing: events reach it only through NotifyAgentEvent (tests,
    // and a program that carries events from elsewhere).
    CAgentEventDispatcher();
    ~CAgentEventDispatcher();

    // Starts observing the AgentEvent notification (once); Default() does this.
    void ObserveAgentEvents();

    template <class T>
    void RegisterEventName(const std::string& name, T* target, void (T::*method)(const NotificationDictionary&)) {
        Register(name, target, CAgentEventSelector::Of(method),
                 [target, method](const NotificationDictionary& info) { (target->*method)(info); });
    }
    // Removes one handler: the first match along the chain after its first handler, or, when
    // none follows, the first handler itself.
    template <class T>
    void UnregisterEventName(const std::string& name, T* target, void (T::*method)(const NotificationDictionary&)) {
        UnregisterOne(name, target, CAgentEventSelector::Of(method));
    }
    // Removes every handler of the target under the name.
    void UnregisterEventName(const std::string& name, const void* target);
    // Removes every handler of the target under every name.
    void UnregisterTarget(const void* target);

    // Calls the handlers of the event name with the event's dictionary; an unknown name does
    // nothing. The agent id is not a filter: handlers read "agent-id" when they care.
    void NotifyAgentEvent(const std::string& name, const NotificationDictionary& info,
                          const std::optional<std::string>& agentId);

    // Tests: the number of handlers under a name (0 when the name is absent).
    size_t HandlerCount(const std::string& name) const;
    bool HasEventName(const std::string& name) const { return m_Map.count(name) != 0; }

private:
    struct SNode;
    void Register(const std::string& name, const void* target, const CAgentEventSelector& selector,
                  std::function<void(const NotificationDictionary&)> call);
    void UnregisterOne(const std::string& name, const void* target, const CAgentEventSelector& selector);
    // Unlinks pred's successor; the node keeps its own successor so that a dispatch standing on
    // it can go on along the chain.
    static void RemoveNext(const std::shared_ptr<SNode>& pred);
    void RemoveFirst(const std::string& name);

    std::unordered_map<std::string, std::shared_ptr<SNode>> m_Map;  // name -> first node
    uint64_t m_Serial = 0;  // registrations made so far
    SAgentObserver m_Observer;
    bool m_Observing = false;
};

// The observer trampolines: each is the callback of one notification observer whose context
// is the sink below, and turns the notification into a call on it.
class IAgentEventSink {
public:
    virtual ~IAgentEventSink() = default;
    virtual void NotifyAgentEvent(const std::string& name, const NotificationDictionary& info,
                                  const std::optional<std::string>& agentId) = 0;
};
class IConnectionStatusSink {
public:
    virtual ~IConnectionStatusSink() = default;
    virtual void NotifyConnectionStatus(int status, long timestamp, const std::optional<std::string>& agentId) = 0;
};
class IAgentSettingsSink {
public:
    virtual ~IAgentSettingsSink() = default;
    virtual void NotifyAgentSettings(unsigned hint, const std::optional<std::string>& agentId) = 0;
};
class IConnectionErrorSink {
public:
    virtual ~IConnectionErrorSink() = default;
    virtual void NotifyConnectionError(const std::string& tag, const std::string& message, int domain, int code,
                                       const std::optional<std::string>& agentId) = 0;
};
class IReportStatusSink {
public:
    virtual ~IReportStatusSink() = default;
    virtual void NotifyReportStatus(const std::optional<std::string>& agentId) = 0;
};

// context: the sink of the matching interface, registered as IXxxSink* (cast to void*).
void ForwardAgentEvent(void* context, const std::optional<std::string>& agentId,
                       const std::optional<std::string>& eventName, const NotificationDictionary& dictionary);
void ForwardConnectionStatus(void* context, const std::optional<std::string>& agentId, int status, long timestamp);
void ForwardAgentSettingsEvent(void* context, const std::optional<std::string>& agentId, unsigned hint);
void ForwardConnectionError(void* context, const std::optional<std::string>& agentId, const std::string& tag,
                            const std::string& message, int domain, int code);
void ForwardReportStatusEvent(void* context, const std::optional<std::string>& agentId);

// The programs' sender: key/value pairs in order; a null key ends the list, and so does a null
// value, after "NotifyAgentEvent: NULL value; skipping." has gone to standard error (the pairs
// before it are kept and the event is still sent). A key given twice keeps its last value.
// Any thread: the event goes through the queued sender.
void NotifyAgentEvent(const char* agentId, const char* eventName, std::initializer_list<const char*> keysAndValues);
// The dictionary NotifyAgentEvent queues (before "agent-id" and "event_name" are added), the
// warning, when one is due, written to warn.
NotificationDictionary AgentEventPairs(std::initializer_list<const char*> keysAndValues, std::FILE* warn);

}  // namespace velko::client
