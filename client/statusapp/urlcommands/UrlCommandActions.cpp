/*
 * Carries out the URL commands' actions by passing them to the accounts, the desktop, the
 * agent-event controller, the projects list or a hook. No question is asked here: a command that
 * needs the user's consent reaches these methods only after CUrlCommands has got it. The projects
 * list is fetched through its hook on every call and never kept, so it may be missing one time and
 * there the next; without it the project actions do nothing.
 */
#include "client/statusapp/urlcommands/UrlCommandActions.h"

#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

using client::LogLine;

void CUrlCommandActions::Call(const std::function<void()>& hook, const char* what) {
    if (hook)
        hook();
    else
        LogLine(std::string("INFO: [log-only windows] URL command: ") + what);
}

std::vector<std::string> CUrlCommandActions::OpenableRoots() const {
    std::vector<std::string> roots = m_Accounts.OpenableRoots();
    // Without a projects list the accounts' own roots are the whole answer.
    if (projects::CProjectsList* list = Projects()) {
        for (const projects::CProject& project : list->subscribedProjects()) {
            const std::string path = project.path();
            // A project without a path adds no root, since an empty entry names no folder.
            if (!path.empty()) roots.push_back(path);
        }
    }
    return roots;
}

void CUrlCommandActions::OpenConfigFolders() {
    for (const std::string& id : m_Accounts.AgentIds())
        if (const std::optional<std::string> folder = m_Accounts.ConfigFolder(id)) m_Desktop.OpenPath(*folder);
}

void CUrlCommandActions::OpenAgentLog() {
    if (m_Hooks.agentLogPath.empty()) return;
    m_Desktop.OpenPath(m_Hooks.agentLogPath);
}

void CUrlCommandActions::LaunchUrl(const std::string& format, const std::string& agentId) {
    m_Controller.LaunchUrl(format, agentId);
}

void CUrlCommandActions::ProcessGreenCheckmarks(bool on) {
    for (const std::string& id : m_Accounts.AgentIds()) {
        // A failure for one account is logged and the loop goes on, so the hint below goes out
        // even when some settings were not stored.
        const CResult<void> stored = m_Accounts.SetGreenCheckmarks(id, on);
        if (!stored) LogLine("ERROR: " + stored.Error().Text());
    }
    if (m_Hooks.sender) m_Hooks.sender->PostSettingsChanged("1", kHintUserSettingsUpdated);
}

void CUrlCommandActions::SetCalculateSynced(bool on) {
    // The hook wins over the list; with neither, the choice is dropped without a log line.
    if (m_Hooks.setCalculateSynced)
        m_Hooks.setCalculateSynced(on);
    else if (projects::CProjectsList* list = Projects())
        list->setCalculateSynced(on);
}

std::optional<SUrlProject> CUrlCommandActions::ProjectWithName(const std::string& name) const {
    projects::CProjectsList* list = Projects();
    if (!list) return std::nullopt;
    const std::optional<projects::CProject> project = list->projectWithName(name);
    if (!project) return std::nullopt;
    return SUrlProject{project->id(), project->name()};
}

void CUrlCommandActions::CreateProject(const std::string& path, const std::string& name) {
    if (projects::CProjectsList* list = Projects()) list->createEPPath(path, name);
}

void CUrlCommandActions::SubscribeProject(const SUrlProject& project, const std::optional<std::string>& path,
                                          const std::optional<std::string>& mergeOption) {
    projects::CProjectsList* list = Projects();
    if (!list) return;
    // Looked up again by id, because the list may have changed while the question was open.
    const std::optional<projects::CProject> found = list->projectWithId(project.id);
    if (!found) {
        LogLine("Project name: " + project.name + " not found");
        return;
    }
    list->subscribeProject(*found, path, std::nullopt, mergeOption);
}

void CUrlCommandActions::UnsubscribeProject(const std::string& projectId) {
    if (projects::CProjectsList* list = Projects()) list->unsubscribeProject(projectId);
}

}  // namespace velko::statusapp
