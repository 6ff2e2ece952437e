#pragma once
// For tests of the settings and of what is built on them: the settings object kept inside a
// temporary home.
#include <list>
#include <string>
#include <utility>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/ConfigurationNotifications.h"
#include "tests/support/TempFolder.h"

namespace velko::testing_config {

// HOME and the XDG folders below `home`, no agent id, the settings folder worked out afresh from
// them and settings notifications handed to `manager`; all undone on destruction.
class CPrivateSettingsHome {
public:
    CPrivateSettingsHome(const std::string& home, INotificationManager* manager) : m_SavedAgentId(AgentID()) {
        m_Env.emplace_back("HOME", home);
        for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, {"XDG_DATA_HOME", "/.local/share"},
                                 {"XDG_STATE_HOME", "/.local/state"}, {"XDG_CACHE_HOME", "/.cache"}})
            m_Env.emplace_back(name, home + sub);
        SetAgentID(std::string());
        ClearConfigBasePath();
        SetNotificationManager(manager);
    }
    ~CPrivateSettingsHome() {
        SetNotificationManager(nullptr);
        ClearConfigBasePath();
        SetAgentID(m_SavedAgentId);
    }
    CPrivateSettingsHome(const CPrivateSettingsHome&) = delete;
    CPrivateSettingsHome& operator=(const CPrivateSettingsHome&) = delete;

private:
    std::string m_SavedAgentId;
    std::list<velko::testing::CEnvGuard> m_Env;  // guards restore on destruction: never moved
};

}  // namespace velko::testing_config
