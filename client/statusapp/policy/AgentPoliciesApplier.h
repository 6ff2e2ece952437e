#pragma once
// The tray's side of the account's administration policy. With "policy_projects" at 1 the
// projects named in "sync_projects_policy" (project id -> the "project" element of a
// subscription request) are subscribed with that selection and every other project is
// unsubscribed, "Personal Documents" excepted; with "policy_agent_config_locked" a fixed set of
// settings is forced back to the administrator's values and the login item kept installed.
//
// The policy comes from the service through the agent: each entry is read on its own with the
// XML reader that never loads external entities, at most kMaxPolicyEntryBytes per entry and
// kMaxPolicyEntries entries; an entry that cannot be read is logged and skipped, the others
// still apply.
//
// Triggers: a change of the projects list, the agent event "projects-policy-changed", and a
// settings change of any account (NotifyAgentSettings, which the tray's account list calls).
//
// Thread: the programs' main loop, like the projects list and the agent port; the list, the
// port and everything in SPolicyWiring must outlive the applier.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/AgentSettings.h"
#include "client/common/projects/AgentPort.h"
#include "client/common/projects/ProjectsList.h"

namespace velko::statusapp {

inline constexpr char kProjectsPolicyChangedEvent[] = "projects-policy-changed";
inline constexpr char kPersonalDocumentsProject[] = "Personal Documents";
inline constexpr size_t kMaxPolicyEntryBytes = 64 * 1024;
inline constexpr size_t kMaxPolicyEntries = 1000;
inline constexpr unsigned kHintPolicyProjects = 0x8000;
inline constexpr unsigned kHintPolicyLockedSettings = 0xC000;
inline constexpr char kPolicyParseError[] = "ERROR: Unable to parse projects list for server controlled projects";

// One policy project: its id and the subscription request document sent for it.
struct SPolicyProject {
    std::string Id;
    std::string RequestXml;
};

// The request document for one policy entry: nothing when the text is no XML document, is larger
// than kMaxPolicyEntryBytes, or its root is no "project" element with an "id". The "project"
// element goes into "<request id="cl_sync_set_subscribe_list">" with "hassource" set to "false".
std::optional<SPolicyProject> ParsePolicyEntry(const std::string& xml);

// The entries of a "sync_projects_policy" dictionary in the dictionary's order, the first
// kMaxPolicyEntries only; values that are no texts or cannot be read are logged and left out.
std::vector<SPolicyProject> ParsePolicyList(plist_t dictionary);

struct SPolicyWiring {
    // The first account's settings as last loaded (nullptr when there is no account).
    std::function<client::zmrAgentSettings*()> settings;
    // Posts the settings-changed notification to an agent.
    std::function<void(const std::string& agentId, unsigned hint)> notifySettingsChanged;
    // The login item (default: client::CLoginItems).
    std::function<bool()> isInLoginItems;
    std::function<void()> addToLoginItems;
};

class CAgentPoliciesApplier final {
public:
    CAgentPoliciesApplier(projects::CProjectsList& projects, projects::IAgentPort& port, SPolicyWiring wiring);
    ~CAgentPoliciesApplier();
    CAgentPoliciesApplier(const CAgentPoliciesApplier&) = delete;
    CAgentPoliciesApplier& operator=(const CAgentPoliciesApplier&) = delete;

    // Listens to the projects list and the agent event; the account list's settings changes
    // arrive through NotifyAgentSettings.
    void Start();

    void HandleProjectsPolicyChanged(const projects::TAgentEvent& event);
    void HandleProjectsUpdated();
    void NotifyAgentSettings(unsigned hint, const std::string& agentId);

    void ApplySyncProjectsPolicy(bool force);
    void ApplyConfigurationChanges();

    const std::set<std::string>& ProjectsToUpdate() const { return m_ProjectsToUpdate; }

private:
    client::zmrAgentSettings* Settings() const { return m_Wiring.settings ? m_Wiring.settings() : nullptr; }

    projects::CProjectsList& m_Projects;
    projects::IAgentPort& m_Port;
    SPolicyWiring m_Wiring;
    bool m_Started = false;
    std::set<std::string> m_ProjectsToUpdate;
    int32_t m_PolicyControlsProjects = -1;
    // Policy projects asked for and not yet seen subscribed: the list changes again (our own
    // unsubscriptions, the agent's answers) before the agent has taken them, and each change
    // would otherwise send them once more.
    std::set<std::string> m_Requested;
};

}  // namespace velko::statusapp
