#pragma once
// Populating projects from local copies, as the tray holds it for its whole life: the import
// window (hidden until an import starts) with its controller on the session bus, over a projects
// model of its own (the subscribed projects' cache and the first account's master folder).
//
// The tray's entry points: the status menu's "Project loading..." item (MenuItemVisible,
// MenuItemTitle, ShowWindow) and the projects window's "use local files" box
// (OpenPopulateDialog). GUI thread; the loop must outlive it.
#include <memory>
#include <string>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/Project.h"
#include "client/statusapp/import/PopulateProjects.h"
#include "platform/runloop/EventLoop.h"

class QWidget;

namespace velko::projects {
class CProjectsList;
}

namespace velko::statusapp {

class CProjectLoaderController;
class CProjectLoaderWindow;
class CProjectsListImport;

class CProjectImportFeature {
public:
    // agentId: the agent that imports ("1", the first account's).
    explicit CProjectImportFeature(platform::CEventLoop& loop, const std::string& agentId = "1");
    // Over the program's own projects list and its port (both must outlive the feature).
    CProjectImportFeature(platform::CEventLoop& loop, projects::IAgentPort& port, projects::CProjectsList& list,
                          const std::string& agentId = "1");
    ~CProjectImportFeature();
    CProjectImportFeature(const CProjectImportFeature&) = delete;
    CProjectImportFeature& operator=(const CProjectImportFeature&) = delete;

    void ShowWindow();
    bool MenuItemVisible() const;
    static std::string MenuItemTitle();
    // The populate dialog for the projects, window-modal over parent when given. With a delegate
    // the projects go there (with the first one's "project-loader-path"); without one the import
    // is requested and the dialog waits for its answer.
    void OpenPopulateDialog(const std::vector<projects::CProject>& projects, QWidget* parent = nullptr,
                            CPopulateProjects::TDelegate delegate = nullptr);

    CProjectLoaderController& Controller() { return *m_Controller; }

private:
    platform::CEventLoop& m_Loop;
    void Build(const std::string& agentId);

    std::unique_ptr<projects::CBusAgentPort> m_OwnPort;
    std::unique_ptr<projects::CProjectsList> m_OwnProjects;
    projects::IAgentPort* m_Port = nullptr;
    projects::CProjectsList* m_Projects = nullptr;
    std::unique_ptr<CProjectsListImport> m_Import;
    std::unique_ptr<CProjectLoaderController> m_Controller;
    std::unique_ptr<CProjectLoaderWindow> m_Window;
};

}  // namespace velko::statusapp
