/*
 * Turns the policy stored in the first account's settings into calls on the projects list, and
 * resets locked settings. A list change, an agent event and a settings change all lead to
 * ApplySyncProjectsPolicy, which works out the difference from the current settings and list on
 * each run. Two sets carry state between runs: m_ProjectsToUpdate names projects whose selection
 * must be sent again, m_Requested those already asked for. ApplyConfigurationChanges keeps no
 * state and compares the settings with fixed values.
 */
#include "client/statusapp/policy/AgentPoliciesApplier.h"

#include <libxml/tree.h>

#include <algorithm>
#include <sstream>

#include "client/common/agents/LoginItems.h"
#include "common/base/Logger.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"

namespace velko::statusapp {

namespace {

// Only the space separates ids. Runs of spaces give empty pieces, which are dropped, so " p1  p2"
// gives p1 and p2, and " " gives an empty vector.
std::vector<std::string> SplitIds(const std::string& text) {
    std::vector<std::string> ids;
    std::istringstream in(text);
    std::string id;
    while (std::getline(in, id, ' '))
        if (!id.empty()) ids.push_back(id);
    return ids;
}

bool Contains(const std::vector<SPolicyProject>& projects, const std::string& id) {
    return std::any_of(projects.begin(), projects.end(), [&](const SPolicyProject& p) { return p.Id == id; });
}

}  // namespace

std::optional<SPolicyProject> ParsePolicyEntry(const std::string& xml) {
    // Checked before parsing, so that oversized text costs no XML work. A text of exactly
    // kMaxPolicyEntryBytes still passes.
    if (xml.size() > kMaxPolicyEntryBytes) return std::nullopt;
    CXmlTree root = CXmlTree::CreateFromString(xml);
    if (root.IsEmpty() || root.Name() != "project") return std::nullopt;
    SPolicyProject project;
    // The id comes from the element, not from the dictionary key, and is unescaped for comparison
    // with the ids of the projects list: "a&amp;b" becomes "a&b".
    project.Id = UnescapeString(root.Attribute("id"));
    if (project.Id.empty()) return std::nullopt;
    // The agent reads the element as the user's own selection would be: no upload source.
    if (!xmlSetProp(root.Node(), BAD_CAST "hassource", BAD_CAST "false")) return std::nullopt;
    // The dump has to come after xmlSetProp, which overwrites an existing "hassource" or adds one;
    // an earlier dump would carry the policy's own value.
    project.RequestXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request id=\"cl_sync_set_subscribe_list\">" +
                         root.ContentDump() + "</request>\n";
    return project;
}

std::vector<SPolicyProject> ParsePolicyList(plist_t dictionary) {
    std::vector<SPolicyProject> result;
    // A missing dictionary gives an empty list, which ApplySyncProjectsPolicy takes as "change
    // nothing".
    if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) return result;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dictionary, &it);
    if (!it) return result;
    size_t entries = 0;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        // The key is a copy that must be freed here, while the item still belongs to the
        // dictionary. A null item marks the end.
        plist_dict_next_item(dictionary, it, &key, &item);
        if (!item) {
            free(key);
            break;
        }
        free(key);
        // Unreadable entries count too: with 1005 entries and one unreadable among the first 1000,
        // the result holds 999.
        if (++entries > kMaxPolicyEntries) {
            VLOG(1, "ERROR: projects policy holds more than " << kMaxPolicyEntries << " entries, the rest is ignored");
            break;
        }
        std::optional<SPolicyProject> project;
        if (plist_get_node_type(item) == PLIST_STRING) {
            uint64_t length = 0;
            // The pointer leads into the node itself, so it is not freed; the std::string makes
            // the copy.
            const char* text = plist_get_string_ptr(item, &length);
            if (text) project = ParsePolicyEntry(std::string(text, static_cast<size_t>(length)));
        }
        if (!project) {
            VLOG(1, kPolicyParseError);
            continue;
        }
        result.push_back(std::move(*project));
    }
    // The iterator is a plain allocation of the library. Both ways out of the loop break rather
    // than return, so that they pass here.
    free(it);
    return result;
}

CAgentPoliciesApplier::CAgentPoliciesApplier(projects::CProjectsList& projects, projects::IAgentPort& port,
                                             SPolicyWiring wiring)
    : m_Projects(projects), m_Port(port), m_Wiring(std::move(wiring)) {
    if (!m_Wiring.isInLoginItems) m_Wiring.isInLoginItems = [] { return client::CLoginItems::IsInLoginItems(); };
    if (!m_Wiring.addToLoginItems) m_Wiring.addToLoginItems = [] { client::CLoginItems::AddToLoginItems(); };
    // Remembers the value at construction, so that the first NotifyAgentSettings forces a resend
    // only if it has changed since. It needs m_Wiring to be set already, as Settings() calls
    // through it.
    if (client::zmrAgentSettings* settings = Settings()) m_PolicyControlsProjects = settings->policyControlsProjects();
}

// The callbacks registered in Start capture this, so they must be gone before the object is.
// Without Start there is nothing to take back.
CAgentPoliciesApplier::~CAgentPoliciesApplier() {
    if (!m_Started) return;
    m_Projects.RemoveClient(this);
    m_Port.UnregisterTarget(this);
}

void CAgentPoliciesApplier::Start() {
    if (m_Started) return;
    m_Started = true;
    m_Projects.AddClient(this, [this](const projects::SProjectsChange&) { HandleProjectsUpdated(); });
    m_Port.RegisterTarget(this, kProjectsPolicyChangedEvent,
                          [this](const projects::TAgentEvent& event) { HandleProjectsPolicyChanged(event); });
}

void CAgentPoliciesApplier::HandleProjectsPolicyChanged(const projects::TAgentEvent& event) {
    auto it = event.find("projects-ids");
    if (it == event.end()) return;
    std::vector<std::string> ids = SplitIds(it->second);
    if (ids.empty()) return;
    // Set before the run that reads it. An id stays in the set until its project is really sent,
    // so one whose project is not yet known waits for a later run.
    m_ProjectsToUpdate = std::set<std::string>(ids.begin(), ids.end());
    ApplySyncProjectsPolicy(false);
}

void CAgentPoliciesApplier::HandleProjectsUpdated() { ApplySyncProjectsPolicy(false); }

// Neither argument is read: the first account's settings decide, whichever account changed. The
// lock comes last and may itself turn the projects policy on; m_PolicyControlsProjects then still
// holds the old value, so the next notification sees the difference and forces a resend.
void CAgentPoliciesApplier::NotifyAgentSettings(unsigned, const std::string&) {
    if (client::zmrAgentSettings* settings = Settings()) {
        const int32_t value = settings->policyControlsProjects();
        if (value != m_PolicyControlsProjects) {
            m_PolicyControlsProjects = value;
            ApplySyncProjectsPolicy(true);
        }
    }
    ApplyConfigurationChanges();
}

void CAgentPoliciesApplier::ApplySyncProjectsPolicy(bool force) {
    client::zmrAgentSettings* settings = Settings();
    if (!settings || settings->policyControlsProjects() != 1) return;

    std::vector<SPolicyProject> policy;
    for (SPolicyProject& entry : ParsePolicyList(settings->syncProjectsPolicyList())) {
        // The first of several entries with the same id wins, and ids the projects list does not
        // know are dropped.
        if (Contains(policy, entry.Id) || !m_Projects.projectWithId(entry.Id)) continue;
        policy.push_back(std::move(entry));
    }
    // Without this return an empty or wholly unreadable policy would unsubscribe every project. It
    // must stay ahead of the "Personal Documents" step, which could make the list non-empty.
    if (policy.empty()) return;

    // Kept with whatever selection it has: no document of ours goes with it.
    if (std::optional<projects::CProject> personal = m_Projects.mineProjectWithName(kPersonalDocumentsProject)) {
        if (!Contains(policy, personal->id())) policy.push_back({personal->id(), std::string()});
    }

    // A local copy, so the loop does not depend on the list while unsubscribeProject works on it.
    const std::vector<projects::CProject> subscribed = m_Projects.subscribedProjects();
    std::set<std::string> subscribedIds;
    for (const projects::CProject& project : subscribed) {
        subscribedIds.insert(project.id());
        // An external project is unsubscribed even when the policy names it.
        if (project.external()) {
            m_Projects.unsubscribeProject(project.id());
        } else if (!Contains(policy, project.id())) {
            m_Projects.unsubscribeProject(project.id());
        }
    }
    // Once seen subscribed, a project is no longer waited for; if its subscription is lost later,
    // it can be asked for again.
    for (const std::string& id : subscribedIds) m_Requested.erase(id);

    for (const SPolicyProject& entry : policy) {
        const bool isSubscribed = subscribedIds.count(entry.Id) != 0;
        const bool changed = m_ProjectsToUpdate.count(entry.Id) != 0;
        const bool waiting = m_Requested.count(entry.Id) != 0;
        // An unforced run sends a project only if its selection changed or it is neither
        // subscribed nor already asked for.
        if (!force && !changed && (isSubscribed || waiting)) continue;
        // Without a document of the policy a new "subscribe" would replace the selection the
        // user made: a subscribed "Personal Documents" is left alone even when forced.
        if (entry.RequestXml.empty() && isSubscribed) continue;
        // Looked up again because the unsubscriptions above may have altered the list. If it is
        // gone, its id stays in m_ProjectsToUpdate.
        std::optional<projects::CProject> project = m_Projects.projectWithId(entry.Id);
        if (!project) continue;
        if (!entry.RequestXml.empty()) project->setPartialSubscribeXML(entry.RequestXml);
        m_Projects.subscribeProject(*project);
        // A resend to a project already subscribed is not recorded, since there is no subscription
        // to wait for.
        if (!isSubscribed) m_Requested.insert(entry.Id);
        m_ProjectsToUpdate.erase(entry.Id);
    }

    if (m_Wiring.notifySettingsChanged) m_Wiring.notifySettingsChanged("1", kHintPolicyProjects);
}

void CAgentPoliciesApplier::ApplyConfigurationChanges() {
    client::zmrAgentSettings* settings = Settings();
    if (!settings || !settings->agentConfigLockedEnabled()) return;

    bool changed = false;
    // Calls the setter only on a difference and notes it in changed, so that any number of
    // corrections leads to one store and one notification.
    auto force = [&changed](auto current, auto wanted, auto set) {
        if (current == wanted) return;
        set(wanted);
        changed = true;
    };
    force(settings->remoteAccess(), true, [&](bool v) { settings->setRemoteAccess(v); });
    force(settings->askForPassword(), false, [&](bool v) { settings->setAskForPassword(v); });
    force(settings->greenCheckmarks(), true, [&](bool v) { settings->setGreenCheckmarks(v); });
    force(settings->syncProjectAcceptMode(), -1, [&](int32_t v) { settings->setSyncProjectAcceptMode(v); });
    force(settings->smartBadgeEnabled(), false, [&](bool v) { settings->setSmartBadgeEnabled(v); });
    force(settings->smartLockingEnabled(), false, [&](bool v) { settings->setSmartLockingEnabled(v); });
    force(settings->policyControlsProjects(), 1, [&](int32_t v) { settings->setPolicyControlsProjects(v); });
    force(settings->policyControlsBackup(), 1, [&](int32_t v) { settings->setPolicyControlsBackup(v); });

    // Independent of changed, and therefore ahead of the return below: the login item may be
    // missing while all the settings are right.
    if (!m_Wiring.isInLoginItems()) m_Wiring.addToLoginItems();

    if (!changed) return;
    if (!settings->store()) {
        VLOG(1, "ERROR: could not store the settings the policy locks");
        return;
    }
    if (m_Wiring.notifySettingsChanged) m_Wiring.notifySettingsChanged("1", kHintPolicyLockedSettings);
}

}  // namespace velko::statusapp
