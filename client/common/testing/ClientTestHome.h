#pragma once
// Tests of the desktop programs' settings: HOME and the XDG folders inside a private temporary
// folder, the configuration folder worked out afresh from them (no agent id), all undone when
// the object goes.
#include <sys/stat.h>

#include <list>
#include <string>
#include <utility>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "tests/support/TempFolder.h"

namespace velko::client::testing {

class CClientTestHome {
public:
    CClientTestHome() : m_SavedAgentId(AgentID()) {
        const std::string home = m_Temp.Path();
        m_Env.emplace_back("HOME", home);
        for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, {"XDG_DATA_HOME", "/.local/share"},
                                 {"XDG_STATE_HOME", "/.local/state"}, {"XDG_CACHE_HOME", "/.cache"}})
            m_Env.emplace_back(name, home + sub);
        SetAgentID(std::string());
        ClearConfigBasePath();
        m_Config = m_Temp.MakeFolder(".config/com.brimo.zmr");
    }
    ~CClientTestHome() {
        ClearConfigBasePath();
        SetAgentID(m_SavedAgentId);
    }
    CClientTestHome(const CClientTestHome&) = delete;
    CClientTestHome& operator=(const CClientTestHome&) = delete;

    const std::string& Home() const { return m_Temp.Path(); }
    // The active configuration folder (agent "1"), created.
    const std::string& Config() const { return m_Config; }
    // The folder of another agent, created.
    std::string Account(const std::string& agentId) const {
        return m_Temp.MakeFolder(".config/com.brimo.zmr/account_" + agentId);
    }
    std::string Write(const std::string& relative, const std::string& text) const { return m_Temp.Write(relative, text); }

private:
    velko::testing::CTempFolder m_Temp;
    std::string m_SavedAgentId;
    std::list<velko::testing::CEnvGuard> m_Env;  // restored on destruction: never moved
    std::string m_Config;
};

}  // namespace velko::client::testing
