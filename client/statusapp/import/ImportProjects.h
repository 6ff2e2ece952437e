#pragma once
// The import window's view of the projects model: names by id, the folders an import may fill
// (the master project folder and the subscribed projects' folders), and the refresh after an
// import. Loop thread; the list must outlive it.
#include <functional>
#include <string>

#include "client/common/projects/ProjectsList.h"
#include "client/statusapp/import/ProjectLoaderController.h"

namespace velko::statusapp {

class CProjectsListImport : public IImportProjects {
public:
    // masterFolder: the first account's master project folder, read when asked.
    CProjectsListImport(projects::CProjectsList& list, std::function<std::string()> masterFolder);

    std::string ProjectName(const std::string& projectId) const override;
    bool IsProjectRoot(const std::string& path) const override;
    void RequestProjects() override;

private:
    projects::CProjectsList& m_List;
    std::function<std::string()> m_MasterFolder;
};

}  // namespace velko::statusapp
