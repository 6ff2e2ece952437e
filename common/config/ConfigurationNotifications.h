#pragma once
// The agent's end of the notification channel, as far as the settings object needs it: the
// client interface that the notification manager calls for notifications addressed to this
// agent, and the manager's operations the settings object uses (joining the client list,
// posting a settings-changed hint, queueing an agent event). Modules post their agent events
// through it too, so none of them needs the shell.
//
// The notification manager of the agent shell implements INotificationManager and installs
// itself with SetNotificationManager. Until then (and in programs without one) a built-in
// direct manager keeps the client list and posts straight through common/notify with this process'
// agent id; it receives nothing by itself.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velko {

class CNotificationClient {
public:
    virtual void OnReportStatus() = 0;
    virtual void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters);
    // status: the session's connection status value.
    virtual void OnConnectionStatusChanged(int status, const long& time);
    virtual void OnAgentSettingsChanged(unsigned hint);

protected:
    ~CNotificationClient() = default;
};

class INotificationManager {
public:
    virtual void AddClient(CNotificationClient* client) = 0;
    virtual void RemoveClient(CNotificationClient* client) = 0;
    virtual void NotifyAgentSettingsChanged(unsigned hint) = 0;
    virtual void NotifyAgentEvent(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& parameters) = 0;
    // The same, replacing an event of this name that still waits to be sent (a status that only
    // its latest value matters for). Without a queue to coalesce in: posted as it is.
    virtual void NotifyAgentEventCoalesce(const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& parameters) {
        NotifyAgentEvent(name, parameters);
    }

protected:
    ~INotificationManager() = default;
};

// The installed manager, or the direct one.
INotificationManager& NotificationManager();
// Installs a manager (null restores the direct one). Clients registered with the previous one
// stay there: install before the settings object is built.
void SetNotificationManager(INotificationManager* manager);

}  // namespace velko
