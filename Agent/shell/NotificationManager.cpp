/*
 * Connects this agent to the notification functions in both directions. Outgoing calls turn their
 * arguments into a dictionary or an error record and send it under the agent's own id. Incoming
 * ones arrive at static callbacks, which recover the object from the context pointer, drop what is
 * meant for other agents and pass the rest to the registered clients. Initialize sets the id
 * before it registers the callbacks, and Stop undoes the registration. The last error is shared
 * between threads and guarded by its own lock; the parent timer ends in the same stop function as
 * a stop request.
 */
#include "Agent/shell/NotificationManager.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <sstream>
#include <variant>

#include "common/base/Error.h"
#include "common/contract/AgentEvents.h"
#include "common/system/SystemInfo.h"
#include "common/tasks/KernelEvents.h"

namespace velko {

namespace events = contract::events;

namespace {

// Reads key/value pairs until a null key or a null value.
NotificationDictionary DictionaryFromPairs(va_list args, std::string* logText) {
    // Every variable argument must be a const char*, the closing null included, because va_arg
    // reads each one as that type. A null value drops its key as well: "a", "1", "b", null gives
    // just a=1. With logText set, the pairs are appended as ": a=1, b=2".
    NotificationDictionary dict;
    bool first = true;
    for (;;) {
        const char* key = va_arg(args, const char*);
        if (!key) break;
        const char* value = va_arg(args, const char*);
        if (!value) break;
        dict.SetString(key, value);
        if (logText) {
            *logText += first ? ": " : ", ";
            *logText += std::string(key) + "=" + value;
        }
        first = false;
    }
    return dict;
}

std::string ValueText(const NotificationDictionary::Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* i = std::get_if<int32_t>(&value)) return std::to_string(*i);
    // The last alternative is taken without a test: std::get throws std::bad_variant_access for a
    // value that is none of the three types, so a new value type needs its own branch above.
    return std::to_string(std::get<int64_t>(value));
}

}  // namespace

// The timer is bound to its handler here but armed in Initialize. The default stop is a signal to
// the own process, so it takes the same way as a SIGTERM from outside.
CNotificationManager::CNotificationManager()
    : m_ParentTimer(this, &CNotificationManager::OnCheckParentTimer),
      m_Stop([] { kill(getpid(), SIGTERM); }),
      m_ParentGone([] { return ParentProcessGone(); }) {}

// The observers are registered with a plain pointer to this object, so they have to be removed
// before its members go.
CNotificationManager::~CNotificationManager() { Stop(); }

bool CNotificationManager::Initialize(CConfiguration*, ISessionControl* session) {
    m_Session = session;
    // An empty id is stored as no id, and IsMyAgentID then accepts every notification. The id is
    // written here without a lock and read by the sending methods, so Initialize must come before
    // other threads send.
    if (AgentID().empty()) m_AgentId.reset();
    else m_AgentId = AgentID();
    // The object passes itself as the context pointer, which the static callbacks cast back. The
    // observer records are members, as the same addresses are needed again for removal in Stop.
    RegisterAgentReportStatusObserver(&m_ReportStatusObserver, this, &ReportStatusNotification);
    RegisterAgentEventObserver(&m_AgentEventObserver, this, &OnAgentEvent);
    RegisterConnectionStatusObserver(&m_ConnectionStatusObserver, this, &ConnectionStatusNotification);
    RegisterAgentSettingsObserver(&m_SettingsChangedObserver, this, &ConfigurationChangedEvent);
    m_Receiving = true;
    m_ParentTimer.RegisterAsTimer(kParentCheckInterval, kParentCheckInterval);
    return true;
}

void CNotificationManager::Stop() {
    // The flag lets Stop run more than once, as when the destructor follows an explicit call,
    // without removing observers twice.
    if (m_Receiving) {
        RemoveAgentObserver(&m_ReportStatusObserver);
        RemoveAgentObserver(&m_AgentEventObserver);
        RemoveAgentObserver(&m_ConnectionStatusObserver);
        RemoveAgentObserver(&m_SettingsChangedObserver);
        m_Receiving = false;
    }
    m_ParentTimer.Unregister();
    // A connect request handled after this finds no session and does nothing. The agent id is
    // kept, so later events still carry it.
    m_Session = nullptr;
}

bool CNotificationManager::IsMyAgentID(const std::optional<std::string>& id) const {
    // The test for a missing own id must stand before the comparison that dereferences it. With
    // own id "7", a notification for "7", for "0" or without an id passes, and one for "8" does
    // not.
    return !id || !m_AgentId || *id == *m_AgentId || *id == "0";
}

// --- Sending --------------------------------------------------------------------------------

void CNotificationManager::NotifyAgentEvent(const char* name, ...) {
    std::string logText;
    // The null test must precede the std::string built from name. Log text is collected for the
    // show-message event alone, and just when that log level is on.
    bool log = LogEnabled(3) && name && std::string(name) == events::kShowMessage;
    va_list args;
    va_start(args, name);
    NotificationDictionary dict = DictionaryFromPairs(args, log ? &logText : nullptr);
    // After the helper has read from args, its value here is indeterminate, so va_end is the one
    // thing left to do with it.
    va_end(args);
    if (log) VLOG(3, "Agent Event " << name << logText);
    // A null name is sent as a missing one; HandleAgentEvent on the receiving side logs such an
    // event and drops it.
    QueueAgentEvent(m_AgentId, name ? std::optional<std::string>(name) : std::nullopt, dict);
}

void CNotificationManager::NotifyAgentEventCoalesce(const char* name, const char* coalesceKey, ...) {
    va_list args;
    // va_start has to name the last fixed parameter, here coalesceKey and not name.
    va_start(args, coalesceKey);
    NotificationDictionary dict = DictionaryFromPairs(args, nullptr);
    va_end(args);
    QueueAgentEventCoalesce(m_AgentId, name ? std::optional<std::string>(name) : std::nullopt,
                            coalesceKey ? std::optional<std::string>(coalesceKey) : std::nullopt, dict);
}

void CNotificationManager::NotifyAgentEvent(const std::string& name,
                                           const std::vector<std::pair<std::string, std::string>>& pairs) {
    NotificationDictionary dict;
    for (const auto& [key, value] : pairs) dict.SetString(key, value);
    // Only notices are logged: the text of every other event (a few per synced file) would be
    // built for nothing.
    if (name == events::kShowMessage && LogEnabled(3)) {
        std::string logText;
        bool first = true;
        for (const auto& [key, value] : pairs) {
            logText += (first ? ": " : ", ") + key + "=" + value;
            first = false;
        }
        VLOG(3, "Agent Event " << name << logText);
    }
    QueueAgentEvent(m_AgentId, name, std::move(dict));
}

void CNotificationManager::NotifyConnectionStatusChanged(EConnectionStatus status, long time) {
    // The member of the same name hides the free function inside the class, so the namespace has
    // to be spelled out to reach it.
    velko::NotifyConnectionStatusChanged(m_AgentId, status, time);
}

void CNotificationManager::NotifyAgentSettingsChanged(unsigned hint) {
    velko::NotifyAgentSettingsChanged(m_AgentId, int(hint));
}

void CNotificationManager::NotifyAgentEvent(const std::string& name, const std::string& key,
                                           const std::string& value) {
    // Naming the vector type selects the overload with the pair list, so a single pair gets the
    // same logging as a list.
    NotifyAgentEvent(name, std::vector<std::pair<std::string, std::string>>{{key, value}});
}

void CNotificationManager::NotifyAgentEventCoalesce(const std::string& name,
                                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
    NotificationDictionary dict;
    for (const auto& [key, value] : pairs) dict.SetString(key, value);
    QueueAgentEventCoalesce(m_AgentId, name, std::nullopt, dict);
}

void CNotificationManager::NotifyConnectionError(const std::string& tag, const std::string& message) {
    {
        // The lock covers the assignment and is released before the error is sent, so other
        // threads can read or replace the last error while sending goes on. A new error overwrites
        // the previous one.
        CMutexLock lock(m_ErrorLock);
        m_LastError = {message, tag, 0, 0};
    }
    NotifyAgentError(m_AgentId, tag, message, 0, 0);
}

void CNotificationManager::NotifyConnectionError(const std::string& message, TError error) {
    {
        CMutexLock lock(m_ErrorLock);
        // This form has a domain and code but no tag; the tagged form above stores a tag and zeros
        // for the numbers.
        m_LastError = {message, std::string(), int(error.domain), int(error.code)};
    }
    NotifyAgentError(m_AgentId, std::string(), message, int(error.domain), int(error.code));
}

void CNotificationManager::NotifyConnectionError(const std::string& key, const std::string& defaultText,
                                                const TError& error) {
    NotifyConnectionError(GetLocalizedString(key, defaultText), error);
}

CNotificationManager::SLastError CNotificationManager::LastError() const {
    // Returns a copy made under the lock, so the message, tag, domain and code belong to the same
    // error.
    CMutexLock lock(m_ErrorLock);
    return m_LastError;
}

void CNotificationManager::ResetLastError() {
    CMutexLock lock(m_ErrorLock);
    m_LastError = SLastError();
}

void CNotificationManager::ReportLastError() {
    // Works on a copy, so the lock is not held while sending. It sends even if no error is
    // recorded: after ResetLastError the texts are empty and both numbers 0.
    SLastError last = LastError();
    NotifyAgentError(m_AgentId, last.tag, last.message, last.domain, last.code);
}

void CNotificationManager::ReportStatus() {
    // Clients report first and the last error follows, even when no client is registered.
    ForEachClient([](CNotificationClient* c) { c->OnReportStatus(); });
    ReportLastError();
}

// --- Receiving ------------------------------------------------------------------------------

void CNotificationManager::ReportStatusNotification(void* self, const std::optional<std::string>& agentId) {
    auto* me = static_cast<CNotificationManager*>(self);
    if (me->IsMyAgentID(agentId)) me->ReportStatus();
}

void CNotificationManager::ConnectionStatusNotification(void* self, const std::optional<std::string>& agentId,
                                                        int status, long time) {
    auto* me = static_cast<CNotificationManager*>(self);
    if (!me->IsMyAgentID(agentId)) return;
    me->ForEachClient([&](CNotificationClient* c) { c->OnConnectionStatusChanged(status, time); });
}

void CNotificationManager::ConfigurationChangedEvent(void* self, const std::optional<std::string>& agentId,
                                                     unsigned hint) {
    auto* me = static_cast<CNotificationManager*>(self);
    if (!me->IsMyAgentID(agentId)) return;
    // The configuration is one of the clients: it reloads the files the hint names.
    me->ForEachClient([&](CNotificationClient* c) { c->OnAgentSettingsChanged(hint); });
}

void CNotificationManager::OnAgentEvent(void* self, const std::optional<std::string>& agentId,
                                        const std::optional<std::string>& eventName,
                                        const NotificationDictionary& dictionary) {
    static_cast<CNotificationManager*>(self)->HandleAgentEvent(agentId, eventName, dictionary);
}

void CNotificationManager::HandleAgentEvent(const std::optional<std::string>& agentId,
                                            const std::optional<std::string>& eventName,
                                            const NotificationDictionary& dictionary) {
    // Checked before the agent id, so a nameless event is logged even if it was addressed to
    // another agent.
    if (!eventName) {
        VLOG(1, "Invalid agent notification: no event name" << (agentId ? ", agent " + *agentId : std::string()) << ", " << dictionary.Size() << " values");
        return;
    }
    if (!IsMyAgentID(agentId)) return;
    TStringMap parameters;
    // Clients receive text whatever the sender stored: a number 7 arrives as "7".
    for (const auto& [key, value] : dictionary.Values()) parameters[key] = ValueText(value);
    const std::string& name = *eventName;
    // This event ends here and does not reach the clients.
    if (name == "crash_test") return;
    ForEachClient([&](CNotificationClient* c) { c->OnAgentEvent(name, parameters); });
    // The clients have already seen the event when the agent acts on it. Both stop requests are
    // handled alike here; a client that must tell them apart has to go by the name.
    if (name == events::kRequestStop || name == events::kRequestRelaunchStop) {
        if (m_Stop) m_Stop();
    } else if (name == events::kRequestConnect) {
        if (m_Session) m_Session->Connect();
    }
}

// --- Parent process -------------------------------------------------------------------------

void CNotificationManager::OnCheckParentTimer(CTimer*) { CheckParentProcess(); }

// Both functions are tested because the setters accept an empty std::function, and calling one
// throws std::bad_function_call. The timer is not unregistered here, so a stop function must bear
// being called again at the next check if the agent is still running.
void CNotificationManager::CheckParentProcess() {
    // The recorded parent, not "parent is 1": under a subreaper (a user service manager, a
    // container's init) an orphan is adopted by a process other than 1.
    if (m_ParentGone && m_ParentGone()) {
        VLOG(3, "Parent process exited");
        if (m_Stop) m_Stop();
    }
}

}  // namespace velko
