#pragma once
// The notifications the agent and the desktop programs exchange, broadcast on the session bus:
// object path "/com/brimo/zmr", interface "com.velko.client", one signal member per
// notification (the notification's name is "com.velko.client." + member), body one a{sv}
// dictionary. A process receives its own broadcasts too.
//
// Any thread may post or queue. Observer callbacks run on the loop the notifications are
// attached to: the main loop (platform::CEventLoop::Main) when the first observer is registered
// on the main thread, or the loop given to AttachNotificationsToLoop.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/notify/AgentEventQueue.h"
#include "platform/bus/Bus.h"

namespace velko {

extern const char* const NotificationObjectId;  // "com.brimo.zmr"

extern const char* const kAgentSettingsChangedNotification;  // "com.velko.client.SettingsChanged"
extern const char* const kConnectionStatusChangedNotification;  // "com.velko.client.ConnectionStatusChanged"
extern const char* const kAgentErrorNotification;  // "com.velko.client.AgentError"
extern const char* const kAgentReportStatusNotification;  // "com.velko.client.ReportStatus"
extern const char* const kAgentEventNotification;  // "com.velko.client.AgentEvent"
// "silent-upgrade" of the desktop programs (a bus member cannot hold "-"): an upgrade was
// installed, every running instance of this user's session restarts. No dictionary.
extern const char* const kSilentUpgradeNotification;  // "com.velko.client.SilentUpgrade"

// What a settings-changed notification without "hint" stands for.
constexpr unsigned kDefaultSettingsChangedHint = 0xFE87;

using AgentSettingsCallback = void (*)(void* context, const std::optional<std::string>& agentId, unsigned hint);
using ConnectionStatusCallback = void (*)(void* context, const std::optional<std::string>& agentId, int status,
                                          long timestamp);
using AgentReportStatusCallback = void (*)(void* context, const std::optional<std::string>& agentId);
using AgentEventCallback = void (*)(void* context, const std::optional<std::string>& agentId,
                                    const std::optional<std::string>& eventName,
                                    const NotificationDictionary& dictionary);
using AgentErrorCallback = void (*)(void* context, const std::optional<std::string>& agentId,
                                    const std::string& tag, const std::string& message, int domain, int code);
using SilentUpgradeCallback = void (*)(void* context);

// Owned by the caller; its address identifies the observations made with it, so it must stay
// valid until RemoveAgentObserver. The same record may observe several notifications: each
// observation keeps the callback it was registered with.
struct SAgentObserver {
    void* context = nullptr;
    void* callback = nullptr;  // the last callback registered with the record
};

void RegisterAgentSettingsObserver(SAgentObserver* record, void* context, AgentSettingsCallback callback);
void RegisterConnectionStatusObserver(SAgentObserver* record, void* context, ConnectionStatusCallback callback);
void RegisterAgentReportStatusObserver(SAgentObserver* record, void* context, AgentReportStatusCallback callback);
void RegisterAgentEventObserver(SAgentObserver* record, void* context, AgentEventCallback callback);
void RegisterAgentErrorObserver(SAgentObserver* record, void* context, AgentErrorCallback callback);
void RegisterSilentUpgradeObserver(SAgentObserver* record, void* context, SilentUpgradeCallback callback);
// Removes every observation made with the record. After it returns on the delivering loop's
// thread, no callback of the record runs any more.
void RemoveAgentObserver(SAgentObserver* record);

// Direct posts, made on the caller's thread.
void NotifyAgentSettingsChanged(const std::optional<std::string>& agentId, int hint);
void NotifyConnectionStatusChanged(const std::optional<std::string>& agentId, int status, long timestamp);
void NotifyAgentError(const std::optional<std::string>& agentId, const std::string& tag, const std::string& message,
                      int domain, int code);
void NotifyAgentReportStatus(const std::optional<std::string>& agentId);
// Reaches this user's session bus only: other users' instances are not ours to restart.
void NotifySilentUpgrade();
// The desktop programs' agent event: the event name and further string pairs.
void NotifyAgentEvent(const std::optional<std::string>& agentId, const std::string& eventName,
                      std::initializer_list<std::pair<std::string, std::string>> values = {});

// Queued posts of an agent event, sent in queue order by the sender thread. "agent-id" (when
// given) and "event_name" are added to the caller's dictionary unless it already holds them.
void QueueAgentEvent(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                     NotificationDictionary& dict);
// The same for a dictionary the caller gives away (queued without a copy).
void QueueAgentEvent(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                     NotificationDictionary&& dict);
// Replaces the newest of the 15 newest waiting events with the same agent id, event name and,
// when keyName is given, an equal value under keyName; queues at the end when none matches.
void QueueAgentEventCoalesce(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                             const std::optional<std::string>& keyName, NotificationDictionary& dict);

// Makes `loop` deliver the observer callbacks. On the loop's thread. Returns false when the
// session bus cannot be reached.
bool AttachNotificationsToLoop(platform::CEventLoop& loop);
// The process-wide agent-event queue (tests hold it to watch coalescing across processes).
CAgentEventQueue& AgentEventQueue();

}  // namespace velko
