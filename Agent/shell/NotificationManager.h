#pragma once
// The agent's end of the notification channel to the desktop programs: hands the notifications
// addressed to this agent to the registered clients, acts on the stop and connect requests,
// sends the agent's own events, connection status, errors and settings changes, and watches
// the process that started the agent.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/SessionClient.h"
#include "Agent/shell/session/SessionInterfaces.h"
#include "common/base/Error.h"
#include "common/base/Logger.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/notify/Notifications.h"
#include "common/runtime/RunLoop.h"

namespace velko {

class CConfiguration;

// CNotificationClient (common/config): the observers, called on the main thread in registration
// order. The settings object is one of them and reloads what the settings-changed hint names;
// the connection manager is another and reports its speeds on a status request.
// As IConnectionManagerNotifier it carries the connection manager's events and errors, which
// arrive on the connection threads.
class CNotificationManager : public CTarget,
                             public INotificationManager,
                             public IConnectionManagerNotifier,
                             public ISessionNotifier,
                             public CRegister<CNotificationManager, CNotificationClient> {
public:
    // Seconds between two checks of the parent process.
    static constexpr double kParentCheckInterval = 15.0;

    CNotificationManager();
    ~CNotificationManager();

    // Takes this agent's id from AgentID(), starts receiving on the calling (main) thread's loop
    // and arms the parent check there. Always true.
    bool Initialize(CConfiguration* configuration, ISessionControl* session);
    // Ends receiving and the parent check and forgets the session; sending still works.
    void Stop();

    // Whether a notification with this id is for this agent: no id, no own id, the same id, or
    // the id "0" (every agent).
    bool IsMyAgentID(const std::optional<std::string>& id) const;
    const std::optional<std::string>& AgentId() const { return m_AgentId; }

    // Agent events, from any thread. The C form takes key, value, ... pairs ended by a null
    // key or a null value.
    void NotifyAgentEvent(const char* name, ...);
    void NotifyAgentEventCoalesce(const char* name, const char* coalesceKey, ...);
    void NotifyAgentEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& parameters) override;
    // IConnectionManagerNotifier (any thread): one key and value; pairs coalesced by event name.
    void NotifyAgentEvent(const std::string& name, const std::string& key, const std::string& value) override;
    void NotifyAgentEventCoalesce(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& parameters) override;

    void AddClient(CNotificationClient* client) override { CRegister::AddClient(client); }
    void RemoveClient(CNotificationClient* client) override { CRegister::RemoveClient(client); }

    void NotifyConnectionStatusChanged(EConnectionStatus status, long time) override;
    void NotifyAgentSettingsChanged(unsigned hint) override;
    void NotifyConnectionError(const std::string& tag, const std::string& message) override;
    void NotifyConnectionError(const std::string& message, TError error);
    // The message is the localized text of key (defaultText without a translation).
    void NotifyConnectionError(const std::string& key, const std::string& defaultText, const TError& error) override;
    void ResetLastError() override;
    void ReportLastError();
    void ReportStatus();

    // Observer callbacks of the notifications (main thread).
    static void ReportStatusNotification(void* self, const std::optional<std::string>& agentId);
    static void OnAgentEvent(void* self, const std::optional<std::string>& agentId,
                             const std::optional<std::string>& eventName, const NotificationDictionary& dictionary);
    static void ConnectionStatusNotification(void* self, const std::optional<std::string>& agentId, int status,
                                             long time);
    static void ConfigurationChangedEvent(void* self, const std::optional<std::string>& agentId, unsigned hint);

    void OnCheckParentTimer(CTimer* timer);
    void CheckParentProcess();
    bool ParentCheckArmed() const { return m_ParentTimer.IsRegistered(); }

    struct SLastError {
        std::string message;
        std::string tag;
        int domain = 0;
        int code = 0;
    };
    // The errors come from the connection threads too.
    SLastError LastError() const;

    // How the agent asks itself to stop (SIGTERM to its own process) and how it tells that its
    // parent has gone (the recorded parent is no longer the parent). Tests replace them.
    void SetStopFunction(std::function<void()> stop) { m_Stop = std::move(stop); }
    void SetParentGoneFunction(std::function<bool()> gone) { m_ParentGone = std::move(gone); }

private:
    void HandleAgentEvent(const std::optional<std::string>& agentId, const std::optional<std::string>& eventName,
                          const NotificationDictionary& dictionary);

    SAgentObserver m_ReportStatusObserver;
    SAgentObserver m_AgentEventObserver;
    SAgentObserver m_ConnectionStatusObserver;
    SAgentObserver m_SettingsChangedObserver;
    CTimer m_ParentTimer;
    std::optional<std::string> m_AgentId;
    mutable CMutex m_ErrorLock;
    SLastError m_LastError;
    ISessionControl* m_Session = nullptr;
    bool m_Receiving = false;
    std::function<void()> m_Stop;
    std::function<bool()> m_ParentGone;
};

}  // namespace velko
