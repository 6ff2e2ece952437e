/*
 * Turns typed calls into signals on the session bus and turns received signals back into typed
 * observer callbacks. One process-wide centre holds the bus connection, opened at first use, and
 * the list of observations, both behind one mutex. The direct Notify functions build a dictionary
 * and emit it on the caller's thread, while queued events pass through the process-wide agent
 * event queue and end in the same Post. Registering stores the observation first, then makes sure
 * that a signal match exists and that some loop is attached. Deliver then picks the observations
 * by signal name and unpacks the dictionary into callback arguments.
 */
#include "common/notify/Notifications.h"

#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace events = contract::events;

const char* const NotificationObjectId = "com.brimo.zmr";

// Post cuts each of these names at its last dot, so the part before that dot has to stay equal to
// kBusInterface, which is what the signal match asks for.
const char* const kAgentSettingsChangedNotification = "com.velko.client.SettingsChanged";
const char* const kConnectionStatusChangedNotification = "com.velko.client.ConnectionStatusChanged";
const char* const kAgentErrorNotification = "com.velko.client.AgentError";
const char* const kAgentReportStatusNotification = "com.velko.client.ReportStatus";
const char* const kAgentEventNotification = "com.velko.client.AgentEvent";
const char* const kSilentUpgradeNotification = "com.velko.client.SilentUpgrade";

namespace {

const char* const kBusPath = "/com/brimo/zmr";  // NotificationObjectId as an object path
const char* const kBusInterface = "com.velko.client";

using Callback = std::variant<AgentSettingsCallback, ConnectionStatusCallback, AgentReportStatusCallback,
                              AgentEventCallback, AgentErrorCallback, SilentUpgradeCallback>;

// The notification each callback kind observes, in the order of Callback's alternatives.
const char* const kObservedNames[] = {kAgentSettingsChangedNotification, kConnectionStatusChangedNotification,
                                      kAgentReportStatusNotification, kAgentEventNotification,
                                      kAgentErrorNotification, kSilentUpgradeNotification};

// Takes an error number of either sign: -5 and 5 give the same text.
std::string ErrorText(int negativeErrno) { return strerror(negativeErrno < 0 ? -negativeErrno : negativeErrno); }

class CNotificationCenter : private CNoncopyable {
public:
    // Returns nothing to the caller: without a connection the notification is dropped silently
    // here, and a failed emit is logged but not repeated.
    void Post(const char* name, const NotificationDictionary& dict) {
        platform::CBusConnection* bus = Connection();
        if (!bus) return;
        std::string full = name;
        // "com.velko.client.AgentEvent" becomes interface "com.velko.client" and member
        // "AgentEvent"; Deliver joins the two again with a dot.
        size_t dot = full.rfind('.');
        int r = bus->EmitSignal(kBusPath, full.substr(0, dot), full.substr(dot + 1), dict);
        if (r < 0) VLOG(2, "Cannot post notification " << name << ": " << ErrorText(r));
    }

    // The observation is stored before the bus is tried, so it survives a failed connection and is
    // served once a later registration gets the match installed. Registering the same record twice
    // for one notification makes two observations, and both are called.
    void Register(SAgentObserver* record, void* context, Callback callback) {
        if (!record) return;
        {
            CMutexLock lock(m_Mutex);
            record->context = context;
            // The copy in the record is for its owner; Deliver calls the one kept in the entry, so
            // a record shared by several notifications still reaches the right function for each.
            std::visit([&](auto fn) { record->callback = reinterpret_cast<void*>(fn); }, callback);
            m_Entries.push_back({m_NextEntry++, record, context, callback});
        }
        platform::CBusConnection* bus = Connection();
        if (!bus) return;
        CMutexLock lock(m_Mutex);
        // One match on the interface serves all notification kinds, because Deliver sorts them by
        // name. When adding it fails, m_Matching stays false and the next registration tries
        // again.
        if (!m_Matching) {
            int error = 0;
            m_Matching = bus->AddSignalMatch(kBusPath, kBusInterface,
                                             [this](const platform::SBusSignal& s) { Deliver(s); }, &error) != 0;
            if (!m_Matching) VLOG(1, "Cannot observe notifications: " << ErrorText(error));
        }
        // A loop that is already attached is left alone, so later registrations never move the
        // callbacks elsewhere.
        if (!bus->AttachedLoop()) {
            // Callbacks belong on the main loop; a program that never named one gets its
            // callbacks on the loop of the thread that registers.
            platform::CEventLoop* main = platform::CEventLoop::Main();
            platform::CEventLoop* current = platform::CEventLoop::Current();
            if (!main || main == current) {
                Attach(*current);
            } else {
                VLOG(2, "Notification observer registered off the main thread; callbacks wait for the main loop");
            }
        }
    }

    // Works by the record's address and drops all its observations at once. Deliver calls from a
    // copy of the entry, so a callback that is already under way on another thread is not waited
    // for.
    void Remove(SAgentObserver* record) {
        CMutexLock lock(m_Mutex);
        std::erase_if(m_Entries, [&](const SEntry& e) { return e.record == record; });
    }

    // Asking for the loop that is already attached changes nothing and succeeds.
    bool Attach(platform::CEventLoop& loop) {
        platform::CBusConnection* bus = Connection();
        if (!bus) return false;
        if (bus->AttachedLoop() == &loop) return true;
        bus->Detach();  // moving to another loop: call on the old loop's thread
        return bus->Attach(loop);
    }

private:
    // The id, not the record, identifies one observation: a record removed and registered again
    // gets a new id, so a delivery that began earlier skips it.
    struct SEntry {
        uint64_t id;
        SAgentObserver* record;
        void* context;
        Callback callback;
    };

    // The connection, opened at first use; null while the session bus cannot be reached.
    platform::CBusConnection* Connection() {
        CMutexLock lock(m_Mutex);
        if (m_Bus && m_Bus->IsOpen()) return m_Bus.get();
        // A connection that was open once is not reopened; the closed object is handed out
        // instead.
        if (m_Bus && m_Opened) return m_Bus.get();  // lost: posts fail and are logged
        // The object is kept when opening fails, so the next call skips this block and just tries
        // OpenSession again.
        if (!m_Bus) {
            m_Bus = std::make_unique<platform::CBusConnection>();
            m_Bus->SetErrorHandler([](int error) {
                VLOG(1, "Lost the session bus connection: " << ErrorText(error));
            });
        }
        int r = m_Bus->OpenSession();
        if (r < 0) {
            // Each post or registration repeats the attempt while the bus is away, so the failure
            // is logged the first time and not again.
            if (!m_OpenFailureLogged) VLOG(1, "Cannot connect to the session bus: " << ErrorText(r));
            m_OpenFailureLogged = true;
            return nullptr;
        }
        m_Opened = true;
        return m_Bus.get();
    }

    void Deliver(const platform::SBusSignal& signal) {
        std::string name = signal.interface + "." + signal.member;
        // The index into kObservedNames doubles as the variant index of the callback:
        // "com.velko.client.AgentEvent" is found at 3, and AgentEventCallback is alternative 3. A
        // new notification therefore needs the same position in both lists.
        size_t kind = 0;
        while (kind < std::size(kObservedNames) && name != kObservedNames[kind]) ++kind;
        if (kind == std::size(kObservedNames)) return;

        // Collecting ids first lets callbacks register and remove observers freely, as no iterator
        // into m_Entries is held across a call. An observer added by a callback first hears the
        // next signal.
        std::vector<uint64_t> ids;
        {
            CMutexLock lock(m_Mutex);
            for (const auto& e : m_Entries)
                if (e.callback.index() == kind) ids.push_back(e.id);
        }
        const NotificationDictionary& dict = signal.dictionary;
        std::optional<std::string> agentId = dict.GetString(events::kAgentIdKey);
        for (uint64_t id : ids) {
            // Looked up again for each call: an earlier callback may have removed this one.
            std::optional<SEntry> entry;
            {
                // The entry is copied out and the lock released before the callback runs, so a
                // callback can itself post, register or remove.
                CMutexLock lock(m_Mutex);
                for (const auto& e : m_Entries)
                    if (e.id == id) entry = e;
            }
            if (!entry) continue;
            void* context = entry->context;
            // Choosing by type relies on the callback kinds having different signatures; two equal
            // ones would be the same type and get_if would not compile.
            if (auto* fn = std::get_if<AgentSettingsCallback>(&entry->callback)) {
                // The hint travels as a signed 32-bit value and is turned back into unsigned bits
                // here: -1 arrives as 4294967295.
                std::optional<int32_t> hint = dict.GetInt32("hint");
                (*fn)(context, agentId, hint ? static_cast<unsigned>(*hint) : kDefaultSettingsChangedHint);
            } else if (auto* fn = std::get_if<ConnectionStatusCallback>(&entry->callback)) {
                std::optional<int32_t> status = dict.GetInt32("status");
                // The status has no default, so an observer is not called for a signal without
                // one.
                if (!status) continue;
                std::optional<int64_t> timestamp = dict.GetInt64("timestamp");
                // A missing timestamp is replaced by the receiver's current time, shifted to count
                // from 1970 and cut to whole seconds.
                long when = timestamp ? static_cast<long>(*timestamp)
                                      : static_cast<long>(platform::Clock().AbsoluteNow() +
                                                          platform::kAbsoluteTimeIntervalSince1970);
                (*fn)(context, agentId, *status, when);
            } else if (auto* fn = std::get_if<AgentReportStatusCallback>(&entry->callback)) {
                (*fn)(context, agentId);
            } else if (auto* fn = std::get_if<AgentEventCallback>(&entry->callback)) {
                (*fn)(context, agentId, dict.GetString(events::kEventNameKey), dict);
            } else if (auto* fn = std::get_if<AgentErrorCallback>(&entry->callback)) {
                (*fn)(context, agentId, dict.GetString("tag").value_or(""), dict.GetString("message").value_or(""),
                      dict.GetInt32("domain").value_or(0), dict.GetInt32("code").value_or(0));
            } else if (auto* fn = std::get_if<SilentUpgradeCallback>(&entry->callback)) {
                (*fn)(context);
            }
        }
    }

    // Guards the fields below. It is not held while a signal is emitted or an observer's callback
    // runs.
    CMutex m_Mutex;
    std::unique_ptr<platform::CBusConnection> m_Bus;
    // Set by the first successful open and never cleared; it tells a lost connection from one that
    // was never made.
    bool m_Opened = false;
    bool m_OpenFailureLogged = false;
    bool m_Matching = false;
    std::vector<SEntry> m_Entries;
    uint64_t m_NextEntry = 1;
};

// Process-wide and never destroyed: the sender thread and late callbacks may still use them
// while the process exits.
CNotificationCenter& Center() {
    static CNotificationCenter* center = new CNotificationCenter;
    return *center;
}

}  // namespace

// The poster ends in Post, which reports no result, so an event taken from the queue while the bus
// is away is not put back.
CAgentEventQueue& AgentEventQueue() {
    static CAgentEventQueue* queue =
        new CAgentEventQueue([](const NotificationDictionary& dict) { Center().Post(kAgentEventNotification, dict); });
    return *queue;
}

// In this and the following functions the callback's type selects the variant alternative, and
// with it the notification observed. The callback must not be null, since Deliver calls it as it
// stands.
void RegisterAgentSettingsObserver(SAgentObserver* record, void* context, AgentSettingsCallback callback) {
    Center().Register(record, context, callback);
}

void RegisterConnectionStatusObserver(SAgentObserver* record, void* context, ConnectionStatusCallback callback) {
    Center().Register(record, context, callback);
}

void RegisterAgentReportStatusObserver(SAgentObserver* record, void* context, AgentReportStatusCallback callback) {
    Center().Register(record, context, callback);
}

void RegisterAgentEventObserver(SAgentObserver* record, void* context, AgentEventCallback callback) {
    Center().Register(record, context, callback);
}

void RegisterAgentErrorObserver(SAgentObserver* record, void* context, AgentErrorCallback callback) {
    Center().Register(record, context, callback);
}

void RegisterSilentUpgradeObserver(SAgentObserver* record, void* context, SilentUpgradeCallback callback) {
    Center().Register(record, context, callback);
}

void RemoveAgentObserver(SAgentObserver* record) { Center().Remove(record); }

namespace {
// An absent agent id leaves the key out, so observers receive no value rather than an empty
// string.
NotificationDictionary WithAgentId(const std::optional<std::string>& agentId) {
    NotificationDictionary dict;
    if (agentId) dict.SetString(events::kAgentIdKey, *agentId);
    return dict;
}
}  // namespace

// The hint is sent even when it is 0, so kDefaultSettingsChangedHint applies just to signals that
// lack the key.
void NotifyAgentSettingsChanged(const std::optional<std::string>& agentId, int hint) {
    NotificationDictionary dict = WithAgentId(agentId);
    dict.SetInt32("hint", hint);
    Center().Post(kAgentSettingsChangedNotification, dict);
}

void NotifyConnectionStatusChanged(const std::optional<std::string>& agentId, int status, long timestamp) {
    NotificationDictionary dict = WithAgentId(agentId);
    dict.SetInt32("status", status);
    dict.SetInt64("timestamp", timestamp);
    Center().Post(kConnectionStatusChangedNotification, dict);
}

// The keys must match those Deliver reads: it replaces a missing text by an empty one and a
// missing number by 0.
void NotifyAgentError(const std::optional<std::string>& agentId, const std::string& tag, const std::string& message,
                      int domain, int code) {
    NotificationDictionary dict = WithAgentId(agentId);
    dict.SetString("tag", tag);
    dict.SetString("message", message);
    dict.SetInt32("domain", domain);
    dict.SetInt32("code", code);
    Center().Post(kAgentErrorNotification, dict);
}

void NotifyAgentReportStatus(const std::optional<std::string>& agentId) {
    Center().Post(kAgentReportStatusNotification, WithAgentId(agentId));
}

void NotifySilentUpgrade() { Center().Post(kSilentUpgradeNotification, NotificationDictionary()); }

// Bypasses the queue, so it can overtake agent events still waiting there.
void NotifyAgentEvent(const std::optional<std::string>& agentId, const std::string& eventName,
                      std::initializer_list<std::pair<std::string, std::string>> values) {
    NotificationDictionary dict = WithAgentId(agentId);
    dict.SetString(events::kEventNameKey, eventName);
    for (const auto& [key, value] : values) dict.AddString(key, value);
    Center().Post(kAgentEventNotification, dict);
}

void QueueAgentEvent(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                     NotificationDictionary& dict) {
    AgentEventQueue().Queue(agentId, eventName, dict);
}

void QueueAgentEvent(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                     NotificationDictionary&& dict) {
    // The move is needed because a named rvalue reference is an lvalue and would select the
    // overload that takes a lent dictionary.
    AgentEventQueue().Queue(agentId, eventName, std::move(dict));
}

// Without an event name nothing is merged and the event is appended, even when keyName is absent
// too.
void QueueAgentEventCoalesce(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                             const std::optional<std::string>& keyName, NotificationDictionary& dict) {
    AgentEventQueue().QueueCoalesce(agentId, eventName, keyName, dict);
}

// Called before the first registration, this fixes the loop, since Register chooses one just when
// none is attached.
bool AttachNotificationsToLoop(platform::CEventLoop& loop) { return Center().Attach(loop); }

}  // namespace velko
