/*
 * Answers the import's questions from the live projects list and passes refresh requests on to it,
 * keeping no copy, so each answer reflects the list at that moment.
 */
#include "client/statusapp/import/ImportProjects.h"

namespace velko::statusapp {

namespace {

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

CProjectsListImport::CProjectsListImport(projects::CProjectsList& list, std::function<std::string()> masterFolder)
    : m_List(list), m_MasterFolder(std::move(masterFolder)) {}

std::string CProjectsListImport::ProjectName(const std::string& projectId) const {
    auto project = m_List.projectWithId(projectId);
    return project ? project->name() : std::string();
}

// Compares text with trailing slashes removed: "/data/P//" matches a project at "/data/P", while
// "/data/P/sub", a relative path or an empty one does not.
bool CProjectsListImport::IsProjectRoot(const std::string& path) const {
    const std::string wanted = Trimmed(path);
    if (wanted.empty() || wanted[0] != '/') return false;
    if (m_MasterFolder && Trimmed(m_MasterFolder()) == wanted) return true;
    for (const projects::CProject& project : m_List.subscribedProjects()) {
        if (!project.path().empty() && Trimmed(project.path()) == wanted) return true;
    }
    return false;
}

void CProjectsListImport::RequestProjects() {
    m_List.requestNotSubscribedProjects();
    m_List.requestSubscribedProjects();
}

}  // namespace velko::statusapp
