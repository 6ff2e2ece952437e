#pragma once
// The populate dialog's logic: the user picks the folder the chosen projects are filled from.
// With a delegate (the subscribe dialog, which sends the subscription itself) Start hands the
// projects over with the path as the first project's "project-loader-path"; without one it asks
// for the import ("project_import_start" through the projects model) and waits up to 5 s for
// the import window's "project_import_response". The Qt dialog (PopulateProjectsDialog) draws
// and forwards. Loop thread; the port and the loop must outlive it.
#include <functional>
#include <string>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/Project.h"
#include "client/statusapp/import/ProjectLoaderController.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

inline constexpr double kPopulateRequestTimeout = 5;

class IPopulateProjectsView {
public:
    virtual ~IPopulateProjectsView() = default;
    virtual void SetProjectName(const std::string& label, const std::string& name) = 0;
    virtual void SetLocation(const std::string& path) = 0;
    virtual void SetStartEnabled(bool enabled) = 0;
    // The spinner runs and browse, Start and Cancel are disabled while a request waits.
    virtual void SetWaiting(bool waiting) = 0;
    virtual void ShowAlert(const SImportAlert& alert, std::function<void(int button)> done) = 0;
    virtual void CloseDialog() = 0;
};

class CPopulateProjects {
public:
    using TDelegate = std::function<void(const std::vector<projects::CProject>& projects)>;
    using TStarter = std::function<void(const std::vector<projects::CProject>& projects, const std::string& sourcePath)>;

    // delegate: null for the request to the import window, sent by starter.
    CPopulateProjects(projects::IAgentPort& port, platform::CEventLoop& loop, IPopulateProjectsView& view,
                      TStarter starter, TDelegate delegate = nullptr);
    ~CPopulateProjects();
    CPopulateProjects(const CPopulateProjects&) = delete;
    CPopulateProjects& operator=(const CPopulateProjects&) = delete;

    void SetProjectsList(const std::vector<projects::CProject>& projects);
    // The location field's text as typed.
    void LocationChanged(const std::string& text);
    // A folder chosen in the open panel.
    void FolderChosen(const std::string& path);
    void Start();
    void Cancel();
    void HandleProjectImportResponse(const projects::TAgentEvent& event);

    bool Waiting() const { return m_Timer != 0; }
    bool StartEnabled() const { return !m_Location.empty(); }

private:
    void StartRequestWithTimeout(double seconds);
    void StopRequest();
    void RequestTimeoutElapsed();

    projects::IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    IPopulateProjectsView& m_View;
    TStarter m_Starter;
    TDelegate m_Delegate;
    std::vector<projects::CProject> m_Projects;
    std::string m_Location;
    platform::CEventLoop::Id m_Timer = 0;
};

}  // namespace velko::statusapp
