#pragma once
// The import window's logic: populating projects from a local folder. It takes an import request
// ("project_import_start", from the populate dialog or the settings program), prepares the
// import database in the project root's ".Import" folder, runs the loader with a progress display
// every 0.2 s, then closes the database and asks the agent to import ("project-import-start"),
// and follows the agent's "project_import_event"s to a summary of how much came from the local
// copies. The Qt window (ProjectLoaderWindow) only draws SImportDisplay and forwards the user's
// clicks; alerts answer by callback.
//
// A request names the folders it works on, and any program on the session bus can send one, so
// it is checked first: the root must be the master project folder or a subscribed project's
// folder, the source an existing folder that neither holds the staging folder nor lies in it.
// Anything else is answered with "result" "9" and nothing is touched.
//
// Threads: everything here runs on the loop's thread (the GUI thread) except the loader's
// delegate calls: a digest goes straight into the import database from the loader's thread
// (only that thread uses the database while the loader copies), and a progress change only
// wakes a loop source; the window is changed on the loop's thread only. The port, the loop and
// the projects must outlive the controller.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Agent/sync/import/ProjectImport.h"
#include "client/common/projects/AgentPort.h"
#include "client/statusapp/import/ProjectLoader.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

inline constexpr char kProjectImportStart[] = "project_import_start";
inline constexpr char kProjectImportResponse[] = "project_import_response";
inline constexpr char kProjectImportEventName[] = "project_import_event";
inline constexpr double kImportProgressInterval = 0.2;

// The agent's import events (the "event" value).
enum EImportEvent {
    kImportStarted = 0,
    kImportStartFailed = 1,
    kImportReqSubscribe = 2,
    kImportSubscriptionFailed = 3,
    kImportDisconnected = 4,
    kImportReqProjectData = 5,
    kImportProjectDataReqFailed = 6,
    kImportProjectFolderFailed = 7,
    kImportStatistics = 8,
    kImportFile = 9,
    kImportFileNotFound = 10,
    kImportFolder = 11,
    kImportReqInit = 12,
    kImportReqInitFailed = 13,
    kImportFinished = 14,
};

// What the window shows: the step, six label and value pairs (the to-be-synced pair with a
// second line), the cancel button and the hide button's title.
struct SImportLine {
    bool Visible = false;
    std::string Value;
};
struct SImportDisplay {
    std::string Step;
    SImportLine Project, File, Matched, ToBeSynced, Status, Progress;
    std::string ToBeSynced2ndLine;
    bool CancelVisible = true;
    std::string HideTitle;
};

struct SImportAlert {
    bool Critical = true;
    std::string Message;
    std::string Details;
    std::vector<std::string> Buttons;  // the answer is the index of the button
};

class IProjectLoaderView {
public:
    virtual ~IProjectLoaderView() = default;
    virtual void Update(const SImportDisplay& display) = 0;
    // Brings the window to the front.
    virtual void Show() = 0;
    virtual void Hide() = 0;
    // A sheet on the window; done gets the button's index, on the loop's thread, later.
    virtual void ShowAlert(const SImportAlert& alert, std::function<void(int button)> done) = 0;
};

// What the import needs of the projects model.
class IImportProjects {
public:
    virtual ~IImportProjects() = default;
    // The project's name; empty when unknown.
    virtual std::string ProjectName(const std::string& projectId) const = 0;
    // The master project folder or a subscribed project's folder.
    virtual bool IsProjectRoot(const std::string& path) const = 0;
    // Asks for the not-subscribed and then the subscribed projects.
    virtual void RequestProjects() = 0;
};

// "params": key "=" value items, each followed by 0x18; what follows the last 0x18 is not an
// item; a value ends at a second "=".
std::vector<std::pair<std::string, std::string>> ParseImportParams(const std::string& params);

class CProjectLoaderController : private IProjectLoaderDelegate {
public:
    // agentId: the agent asked to import and answered to ("1", the first account's).
    CProjectLoaderController(projects::IAgentPort& port, platform::CEventLoop& loop, IImportProjects& projects,
                             std::string agentId = "1");
    ~CProjectLoaderController() override;
    CProjectLoaderController(const CProjectLoaderController&) = delete;
    CProjectLoaderController& operator=(const CProjectLoaderController&) = delete;

    // The window; null detaches it. Not owned.
    void SetView(IProjectLoaderView* view);

    void HandleProjectImportStart(const projects::TAgentEvent& event);
    void HandleProjectImportEvent(const projects::TAgentEvent& event);

    // The window's actions.
    void ShowWindow();
    void Close();
    void HideButtonPressed();
    void StopButtonPressed();
    // The window's close box: a running loader is cancelled.
    void WindowWillClose();

    // The loader copies or the agent imports.
    bool IsExecuting() const;
    // The status menu's "Project loading..." item: shown while something runs or the window is
    // open; its title.
    bool MenuItemVisible() const { return IsExecuting() || !m_WindowClosed; }
    static std::string MenuItemTitle();

    const SImportDisplay& Display() const { return m_Display; }
    bool ProgressTimerRunning() const { return m_Timer != 0; }
    bool ImportRunning() const { return m_ImportRunning; }
    const std::string& StagingPath() const { return m_ProjectImport.ImportPath(); }
    // Tests: waits until a running loader's thread ended and its last change was acted upon.
    void WaitForLoader();

private:
    void ProjectLoaderChanged() override;
    bool Md5Calculated(const std::string& md5, const std::string& relativePath) override;
    void ProjectLoaderEnded() override;
    void OnLoaderSource();
    void ActOnStatus(uint64_t status);

    void Reply(int result, bool running);
    bool CheckRequest(const std::string& source, const std::string& root) const;
    void SetProjects();
    void UpdateView();
    void StartProjectImport();
    void ImportFinished();
    void InvalidateTimer();
    void ClearAndHideAllLabels();
    void PhaseDisplay(const std::string& step, const std::string& status);
    void StatisticsDisplay(const std::vector<std::pair<std::string, std::string>>& params);
    void Summary();
    void Error(const std::string& text);
    void Redraw();
    void CloseWindow();

    projects::IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    IImportProjects& m_Projects;
    IProjectLoaderView* m_View = nullptr;
    std::string m_AgentId;

    sync::CProjectImport m_ProjectImport;
    std::unique_ptr<CProjectLoader> m_Loader;
    bool m_DropLoader = false;
    bool m_Stopping = false;  // "Yes" on the stop alert while copying
    platform::CEventLoop::Id m_LoaderSource = 0;
    platform::CEventLoop::Id m_Timer = 0;

    std::string m_SourcePath;
    std::vector<std::string> m_ProjectIds;
    std::vector<std::string> m_ProjectXmls;
    std::string m_ProjectRootPath;

    int m_Project = 0;
    uint64_t m_PreviousProgressStatus = 6;
    bool m_ImportRunning = false;
    bool m_WindowClosed = true;

    int m_MatchFiles = 0, m_ProcessedFiles = 0, m_TotalFiles = 0;
    int64_t m_MatchSize = 0, m_ProcessedSize = 0, m_TotalSize = 0;
    int m_AllMatchFiles = 0, m_AllTotalFiles = 0;
    int64_t m_AllMatchSize = 0, m_AllTotalSize = 0;
    std::string m_ProjectName;

    SImportDisplay m_Display;
};

}  // namespace velko::statusapp
