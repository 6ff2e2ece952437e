/*
 * Supplies the notification manager that the settings code talks to. NotificationManager returns
 * the installed manager, or else a built-in one that turns each call into a post through
 * common/notify under this process' agent id. Callers should ask for it after any
 * SetNotificationManager call, because a reference taken earlier still points to the previous
 * manager.
 */
#include "common/config/ConfigurationNotifications.h"

#include "common/base/Logger.h"
#include "common/base/RefCounted.h"
#include "common/notify/Notifications.h"

namespace velko {

void CNotificationClient::OnAgentEvent(const std::string&, const std::map<std::string, std::string>&) {}
void CNotificationClient::OnConnectionStatusChanged(int, const long&) {}
void CNotificationClient::OnAgentSettingsChanged(unsigned) {}

namespace {

std::optional<std::string> AgentIdOrNone() {
    if (AgentID().empty()) return std::nullopt;
    return AgentID();
}

class CDirectManager : public INotificationManager, public CRegister<CDirectManager, CNotificationClient> {
public:
    // The qualified call reaches the base class's list; an unqualified one would find this
    // override and recurse.
    void AddClient(CNotificationClient* client) override { CRegister::AddClient(client); }
    void RemoveClient(CNotificationClient* client) override { CRegister::RemoveClient(client); }
    void NotifyAgentSettingsChanged(unsigned hint) override {
        // The namespace prefix selects the free function, which the member of the same name hides.
        velko::NotifyAgentSettingsChanged(AgentIdOrNone(), static_cast<int>(hint));
    }
    void NotifyAgentEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& parameters) override {
        NotificationDictionary dictionary;
        for (const auto& [key, value] : parameters) dictionary.SetString(key, value);
        QueueAgentEvent(AgentIdOrNone(), name, dictionary);
    }
    void NotifyAgentEventCoalesce(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& parameters) override {
        NotificationDictionary dictionary;
        for (const auto& [key, value] : parameters) dictionary.SetString(key, value);
        QueueAgentEventCoalesce(AgentIdOrNone(), name, std::nullopt, dictionary);
    }
};

CDirectManager& Direct() {
    static CDirectManager* manager = new CDirectManager();  // lives until exit
    return *manager;
}

// Not owned: an installed manager must outlive its use here or be replaced with null first.
INotificationManager* g_Manager = nullptr;

}  // namespace

INotificationManager& NotificationManager() { return g_Manager ? *g_Manager : Direct(); }

void SetNotificationManager(INotificationManager* manager) { g_Manager = manager; }

}  // namespace velko
